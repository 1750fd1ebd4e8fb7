/*
 * Installs, starts, stops and queries a service from outside, and gives the service process itself
 * a dispatcher that receives control codes and reports its state. With systemd the manager side
 * calls systemctl; otherwise it works in a directory that holds the unit, state file and control
 * socket, and launches the program itself, passing context through environment variables. Inside
 * the service, runServiceDispatcher must be entered before registerServiceControlHandler, which
 * serviceMain is expected to call. Control codes come in over the local socket, termination
 * signals through a pipe, and both end in the registered handler. Reporting ServiceStopped is what
 * ends the dispatcher's loop; g_dispatcher, under its mutex, ties these functions together.
 */
#include "os/servicecontrol.h"

#include "os/serviceunit.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace os {

namespace {

// These three variables are the contract between ServiceManager::start, which sets them for the
// child, and the child's dispatcher and path functions, which read them.
constexpr char kManagerEnv[] = "QUILDO_SERVICE_MANAGER";
constexpr char kDirEnv[] = "QUILDO_SERVICE_DIR";
constexpr char kArgsEnv[] = "QUILDO_SERVICE_ARGS";
constexpr char kUnitDir[] = "/etc/systemd/system";
// A control request is one short line; anything longer is not ours.
constexpr int kMaxControlLine = 16;
// Limits the wait for a request or for its reply to be written, so a silent client holds up the
// dispatcher's thread only briefly. The client also uses it for connecting.
constexpr int kControlReadMs = 2000;
// Much longer than the read limit, because the service answers only after its handler has
// returned, and a stop may take a while.
constexpr int kControlReplyMs = 20000;

bool systemdRuns()
{
    // The directory exists only when systemd is the running init system; an installed systemctl
    // alone does not show that, as in a container.
    return QFileInfo(QStringLiteral("/run/systemd/system")).isDir()
           && !QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty();
}

// The directory mode's directory: the override, else one per user.
QString directoryModePath()
{
    // A relative override is resolved against the working directory. start() hands the child the
    // absolute result, since the child runs in its program's directory and would otherwise resolve
    // it differently.
    const QString over = qEnvironmentVariable(kDirEnv);
    if (!over.isEmpty())
        return QDir::cleanPath(QDir(over).absolutePath());
    if (geteuid() == 0)
        return QStringLiteral("/var/lib/quildo/services");
    return QDir::homePath() + QStringLiteral("/.local/state/quildo/services");
}

bool useDirectoryMode()
{
    // Setting the directory variable forces directory mode even where systemd runs, which also
    // keeps a child launched by start() in the mode of its manager.
    return !qEnvironmentVariable(kDirEnv).isEmpty() || !systemdRuns();
}

QString controlSocketPathFor(const QString &name)
{
    // The service listens on this path and the manager connects to it, each computing it for
    // itself, so both must see the same mode and directory.
    if (useDirectoryMode())
        return directoryModePath() + QLatin1Char('/') + name + QStringLiteral(".control");
    return QStringLiteral("/run/") + name + QStringLiteral("/control");
}

QString stateFilePathFor(const QString &name)
{
    return directoryModePath() + QLatin1Char('/') + name + QStringLiteral(".state");
}

bool makePrivateDir(const QString &path, QString *error)
{
    // mkpath also succeeds for a directory that already exists, so the permissions below are
    // applied to old and new directories alike.
    if (!QDir().mkpath(path)) {
        *error = QStringLiteral("cannot create the directory %1").arg(path);
        return false;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

// The account as the Windows manager takes it (".\" in front of a plain name, "\LocalSystem"
// meaning none), then the user name systemd runs the unit as: the part after the last backslash.
// Empty: no account (root).
QString unitUser(const QString &account)
{
    if (account.isEmpty())
        return QString();
    // Worked through: "bob" becomes ".\bob" and yields "bob"; "LocalSystem" becomes
    // ".\LocalSystem" and yields an empty text; "DOM\bob" yields "bob".
    QString full = account;
    if (!full.contains(QLatin1Char('\\')))
        full = QStringLiteral(".\\") + full;
    if (full.endsWith(QStringLiteral("\\LocalSystem")))
        return QString();
    return full.mid(full.lastIndexOf(QLatin1Char('\\')) + 1);
}

// A line break would begin a new directive in the unit, and a double quote would end the quoted
// ExecStart path that start() reads back.
bool safeUnitValue(const QString &text)
{
    return !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))
           && !text.contains(QLatin1Char('"'));
}

QByteArray notifyText(int state)
{
    // READY=1 and STOPPING=1 are the lines systemd acts on; STATUS is only shown to people. A
    // state not listed gives an empty text, which sendNotify drops.
    switch (state) {
    case ServiceStartPending: return "STATUS=start pending";
    case ServiceRunning: return "READY=1\nSTATUS=running";
    case ServiceStopPending: return "STOPPING=1\nSTATUS=stop pending";
    case ServicePausePending: return "STATUS=pause pending";
    case ServicePaused: return "STATUS=paused";
    case ServiceContinuePending: return "STATUS=continue pending";
    case ServiceStopped: return "STATUS=stopped";
    default: return QByteArray();
    }
}

// systemd's notify protocol: one datagram to the socket named in NOTIFY_SOCKET ("@" stands for
// the abstract namespace).
void sendNotify(const QByteArray &text)
{
    const QByteArray path = qgetenv("NOTIFY_SOCKET");
    if (path.isEmpty() || text.isEmpty())
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name must be shorter than the field, so that at least one zero byte of the cleared
    // structure remains behind a file system path.
    if (path.size() >= int(sizeof(addr.sun_path)))
        return;
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = 0;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // The length covers exactly the bytes of the name: in the abstract namespace trailing zeros
    // would count as part of it and address a different socket.
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
    (void)sendto(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr *>(&addr), len);
    close(fd);
}

// The state file of the directory mode: "<state> <pid>".
bool readStateFile(const QString &name, int *state, qint64 *pid)
{
    QFile f(stateFilePathFor(name));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // simplified() drops the final newline, so "4 1234\n" splits into "4" and "1234". On a false
    // return the two outputs may already have been overwritten.
    const QList<QByteArray> parts = f.read(64).simplified().split(' ');
    if (parts.size() != 2)
        return false;
    bool ok1 = false, ok2 = false;
    *state = parts[0].toInt(&ok1);
    *pid = parts[1].toLongLong(&ok2);
    return ok1 && ok2 && *pid > 0;
}

bool processAlive(qint64 pid)
{
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
    // does but belongs to another user. The test for a positive number matters because kill treats
    // 0 and negative values as process groups.
    return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// --- the running service's side ------------------------------------------------------------

std::atomic<int> g_currentState{ServiceStopped};

// The dispatcher's objects, which live on its thread.
struct Dispatcher {
    // Null until serviceMain has returned; reportServiceState then has only `stopped` to leave its
    // message in.
    QEventLoop *loop = nullptr;
    QLocalServer *server = nullptr;
    QSocketNotifier *signalNotifier = nullptr;
    // The copy used for termination signals; the socket's connection lambda holds its own.
    std::function<void(int)> handler;
    QString socketPath;
    bool stopped = false;
};
// Guards g_dispatcher and the fields other threads may reach through it. It is not recursive, so a
// service's handler must not be called while it is held.
QMutex g_dispatcherMutex;
// Points to a local of runServiceDispatcher, so it is non-null only while that function runs.
Dispatcher *g_dispatcher = nullptr;

// Whether the peer of a control connection may control the service: its owner or root.
bool peerAllowed(QLocalSocket *socket)
{
    // The kernel supplies these credentials for the connected peer; the client does not send them
    // itself.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

// Handles one request from start to end on the calling thread, with blocking waits, so further
// connections are served only after it returns.
void serveControlConnection(QLocalSocket *socket, const std::function<void(int)> &handler)
{
    if (!peerAllowed(socket)) {
        qWarning("service control: connection of another user refused");
        return;
    }
    QByteArray line;
    // At most 17 bytes are taken in, one more than allowed, which is how the check below tells a
    // line that is too long from one that just fits. A timeout or a closed connection leaves the
    // line without its newline, and it is dropped unanswered.
    while (!line.contains('\n') && line.size() <= kMaxControlLine) {
        if (!socket->bytesAvailable() && !socket->waitForReadyRead(kControlReadMs))
            break;
        line += socket->read(kMaxControlLine + 1 - line.size());
    }
    if (!line.contains('\n') || line.size() > kMaxControlLine)
        return;
    bool ok = false;
    const int code = line.trimmed().toInt(&ok);
    if (!ok || code < 0 || code > 255)
        return;
    // The handler runs before the reply is made, so the number sent back is the state it has
    // reported by then; stop() relies on this.
    handler(code);
    socket->write(QByteArray::number(g_currentState.load()) + '\n');
    socket->waitForBytesWritten(kControlReadMs);
}

// Carries signals from the handler to the event loop: the handler writes to end 1, the
// dispatcher's notifier watches end 0.
int g_signalPipe[2] = {-1, -1};
std::atomic<int> g_lastSignal{0};

// Restricted to what may be done inside a signal handler: an atomic store and a write. The signal
// is stored before the byte is written, so whoever the byte wakes finds it; errno is restored
// because the interrupted code may be about to read it.
void onTerminationSignal(int sig)
{
    const int saved = errno;
    g_lastSignal.store(sig);
    if (g_signalPipe[1] >= 0) {
        const char c = char(sig);
        (void)!write(g_signalPipe[1], &c, 1);
    }
    errno = saved;
}

} // namespace

// --- manager side ------------------------------------------------------------------------------

ServiceManager::ServiceManager(const QString &serviceName)
    : m_name(serviceName), m_systemd(!useDirectoryMode())
{
    // The mode is fixed here for the object's lifetime, and only the directory belonging to that
    // mode is filled in.
    if (m_systemd)
        m_unitDir = QString::fromLatin1(kUnitDir);
    else
        m_dir = directoryModePath();
}

bool ServiceManager::isAvailable() const
{
    if (m_systemd)
        return true;
    // In directory mode being available means that the directory can be made, so asking creates
    // it; install() relies on that before it writes the unit.
    QString error;
    if (!makePrivateDir(m_dir, &error)) {
        m_error = error;
        return false;
    }
    return true;
}

bool ServiceManager::usesSystemd() const { return m_systemd; }

QString ServiceManager::registryDirectory() const { return m_dir; }

QString ServiceManager::errorString() const { return m_error; }

QString ServiceManager::unitFilePath() const
{
    // Both modes use the same unit format. In directory mode the file is the registration itself,
    // from which start() reads the program.
    return (m_systemd ? m_unitDir : m_dir) + QLatin1Char('/') + m_name + QStringLiteral(".service");
}

QString ServiceManager::controlSocketPath() const { return controlSocketPathFor(m_name); }

bool ServiceManager::systemctl(const QStringList &args, int timeoutMs) const
{
    QProcess p;
    // systemctl explains failures on its error stream; merging the streams lets readAll below pick
    // that text up for m_error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("systemctl"), args);
    // Also false when systemctl could not be started. After a timeout the process is killed and
    // waited for once more, so that it has ended before the QProcess is destroyed.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        m_error = QStringLiteral("systemctl %1 did not finish").arg(args.join(QLatin1Char(' ')));
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QString::fromLocal8Bit(p.readAll()).trimmed();
        return false;
    }
    return true;
}

bool ServiceManager::install(const ServiceConfig &config)
{
    // The first character may not be a hyphen, and one dollar sign is accepted at the end, so
    // "svc-1" and "host$" pass while "-x" does not. An empty user skips the test, as it stands for
    // no account.
    static const QRegularExpression userName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*\\$?$"));
    const QString user = unitUser(config.account);
    if (!user.isEmpty() && !userName.match(user).hasMatch()) {
        m_error = QStringLiteral("the account name is not a user name");
        return false;
    }
    if (!safeUnitValue(config.program) || !safeUnitValue(config.description)) {
        m_error = QStringLiteral("the program path or the description cannot stand in a unit");
        return false;
    }
    if (!isAvailable())
        return false;
    os::ServiceUnit text;
    text.name = m_name;
    text.description = config.description;
    text.program = config.program;
    text.user = user;
    const QByteArray unit = serviceUnitText(text);

    // The text goes to a temporary file that replaces the unit only at commit, so a failed write
    // leaves an earlier registration in place.
    QSaveFile f(unitFilePath());
    if (!f.open(QIODevice::WriteOnly) || f.write(unit) != unit.size() || !f.commit()) {
        m_error = QStringLiteral("cannot write %1: %2").arg(unitFilePath(), f.errorString());
        return false;
    }
    if (m_systemd) {
        if (!systemctl({QStringLiteral("daemon-reload")})
            || (config.automaticStart && !systemctl({QStringLiteral("enable"), m_name + ".service"}))) {
            // Without a successful reload and enable the installation is undone, and the second
            // reload makes systemd forget the unit. If that reload succeeds, m_error still holds
            // the first failure's reason.
            QFile::remove(unitFilePath());
            systemctl({QStringLiteral("daemon-reload")});
            return false;
        }
    }
    return true;
}

bool ServiceManager::uninstall()
{
    if (!isInstalled()) {
        m_error = QStringLiteral("the service is not installed");
        return false;
    }
    // Done while the unit file still exists, as it describes the links to be removed. The result
    // is ignored, so a failure here does not stop the removal. A running service is not stopped.
    if (m_systemd)
        systemctl({QStringLiteral("disable"), m_name + ".service"});
    if (!QFile::remove(unitFilePath())) {
        m_error = QStringLiteral("cannot remove %1").arg(unitFilePath());
        return false;
    }
    if (m_systemd)
        systemctl({QStringLiteral("daemon-reload")});
    return true;
}

bool ServiceManager::isInstalled() const
{
    return QFileInfo(unitFilePath()).isFile();
}

bool ServiceManager::isRunning() const
{
    // systemctl answers through its exit code, so an inactive service and a failed query both come
    // back as false.
    if (m_systemd)
        return systemctl({QStringLiteral("is-active"), QStringLiteral("--quiet"), m_name + ".service"});
    int state = 0;
    qint64 pid = 0;
    // All three tests are needed: a service that crashed leaves a state file that still says
    // running, and only its dead process shows that it is stale.
    return readStateFile(m_name, &state, &pid) && state != ServiceStopped && processAlive(pid);
}

bool ServiceManager::start(const QStringList &arguments)
{
    // systemd launches what the unit names, so `arguments` has an effect in directory mode only.
    if (m_systemd)
        return systemctl({QStringLiteral("start"), m_name + ".service"});
    QFile unit(unitFilePath());
    if (!unit.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("the service is not installed");
        return false;
    }
    if (isRunning()) {
        m_error = QStringLiteral("the service is already running");
        return false;
    }
    // Accepts a line that holds one quoted path and nothing after it: ExecStart="/opt/a b/svc"
    // gives /opt/a b/svc, spaces included.
    static const QRegularExpression exec(QStringLiteral("^ExecStart=\"([^\"]+)\"$"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = exec.match(QString::fromUtf8(unit.read(1 << 16)));
    if (!m.hasMatch()) {
        m_error = QStringLiteral("the registration names no program");
        return false;
    }
    const QString program = m.captured(1);
    // Sent as a JSON array, so that spaces, quotes and empty arguments survive the single
    // variable: "a b" and "c" become ["a b","c"], which runServiceDispatcher unpacks.
    QJsonArray args;
    for (const QString &a : arguments)
        args.append(a);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kManagerEnv), QStringLiteral("1"));
    env.insert(QString::fromLatin1(kDirEnv), m_dir);
    env.insert(QString::fromLatin1(kArgsEnv), QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)));
    QProcess p;
    p.setProgram(program);
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QFileInfo(program).absolutePath());
    // The service is detached and must not hold on to the caller's terminal or pipes.
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    // Success means only that the process was launched. Whether the service came up is seen later,
    // through the state file that isRunning reads.
    if (!p.startDetached()) {
        m_error = QStringLiteral("cannot start %1: %2").arg(program, p.errorString());
        return false;
    }
    return true;
}

bool ServiceManager::stop()
{
    // systemctl waits until the unit has stopped, hence the far longer limit of two minutes.
    if (m_systemd)
        return systemctl({QStringLiteral("stop"), m_name + ".service"}, 120000);
    if (!isRunning()) {
        m_error = QStringLiteral("the service is not running");
        return false;
    }
    int state = 0;
    if (!sendControl(ControlStop, &state))
        return false;
    // The handler may have finished the stop before the reply was written. Otherwise the state
    // file and process are polled, ten times 200 ms, so for about two seconds more.
    if (state == ServiceStopped)
        return true;
    for (int i = 0; i < 10; ++i) {
        QThread::msleep(200);
        if (!isRunning())
            return true;
    }
    m_error = QStringLiteral("the service did not stop in time");
    return false;
}

bool ServiceManager::control(int code)
{
    if (!isRunning()) {
        m_error = QStringLiteral("the service is not running");
        return false;
    }
    int state = 0;
    // The state in the reply is discarded; success means that the service answered, not that it
    // changed state.
    return sendControl(code, &state);
}

bool ServiceManager::sendControl(int code, int *state)
{
    QLocalSocket socket;
    socket.connectToServer(controlSocketPath());
    if (!socket.waitForConnected(kControlReadMs)) {
        m_error = socket.errorString();
        return false;
    }
    socket.write(QByteArray::number(code) + '\n');
    socket.flush();
    QByteArray reply;
    // The time limit applies to each wait for more data. A closed connection ends the loop too,
    // which is how a refused or malformed request shows up here: no newline, so the error below.
    while (!reply.contains('\n') && reply.size() <= kMaxControlLine
           && socket.waitForReadyRead(kControlReplyMs))
        reply += socket.read(kMaxControlLine);
    if (!reply.contains('\n')) {
        m_error = QStringLiteral("the service did not answer the control request");
        return false;
    }
    *state = reply.trimmed().toInt();
    return true;
}

// --- the running service ---------------------------------------------------------------------

bool startedByServiceManager()
{
    return qEnvironmentVariable(kManagerEnv) == QLatin1String("1");
}

bool registerServiceControlHandler(const QString &serviceName, std::function<void(int code)> handler)
{
    // Held throughout, so the dispatcher cannot go away between this check and the storing of the
    // server in it.
    QMutexLocker lock(&g_dispatcherMutex);
    if (!g_dispatcher)
        return false;
    const QString path = controlSocketPathFor(serviceName);
    QString error;
    if (!makePrivateDir(QFileInfo(path).absolutePath(), &error)) {
        qWarning("service control: %s", qUtf8Printable(error));
        return false;
    }
    {
        // Another instance that still answers keeps its socket.
        QLocalSocket probe;
        // Must come before removeServer below, which would otherwise take the socket file from a
        // live instance and leave it unreachable.
        probe.connectToServer(path);
        if (probe.waitForConnected(200)) {
            qWarning("service control: %s is in use by a running instance", qUtf8Printable(path));
            return false;
        }
    }
    // A process that was killed leaves its socket file behind, and listen would fail on a name
    // that exists.
    QLocalServer::removeServer(path);
    // Belongs to the thread that calls this function. Connections are announced only while an
    // event loop runs there, so the call has to be made on the dispatcher's thread.
    auto *server = new QLocalServer;
    // Takes effect only when set before listen; it limits the socket file to its owner, in
    // addition to the check of each peer.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        qWarning("service control: cannot listen on %s: %s", qUtf8Printable(path),
                 qUtf8Printable(server->errorString()));
        delete server;
        return false;
    }
    g_dispatcher->server = server;
    g_dispatcher->socketPath = path;
    g_dispatcher->handler = handler;
    QObject::connect(server, &QLocalServer::newConnection, server, [server, handler] {
        while (QLocalSocket *socket = server->nextPendingConnection()) {
            serveControlConnection(socket, handler);
            socket->disconnectFromServer();
            delete socket;
        }
    });
    return true;
}

// Runs the service on the calling thread and returns once it has stopped: 0 after a run,
// kErrorNotStartedByManager for a program started by hand, EBUSY when a dispatcher is already
// active. serviceMain has to return for the final loop to start.
int runServiceDispatcher(const QString &serviceName,
                         const std::function<void(const QStringList &arguments)> &serviceMain)
{
    if (!startedByServiceManager())
        return kErrorNotStartedByManager;
    Dispatcher dispatcher;
    {
        QMutexLocker lock(&g_dispatcherMutex);
        if (g_dispatcher)
            return EBUSY;
        g_dispatcher = &dispatcher;
    }
    // A service outlives the terminal or session that started it.
    signal(SIGHUP, SIG_IGN);
    const int fd = installTerminationSignals();
    if (fd >= 0) {
        dispatcher.signalNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        QObject::connect(dispatcher.signalNotifier, &QSocketNotifier::activated, [] {
            // The pipe has to be emptied first: the notifier fires for as long as unread bytes
            // remain.
            takeTerminationSignal();
            std::function<void(int)> handler;
            {
                // The handler is copied under the lock and called outside it, because a handler
                // that reports ServiceStopped makes reportServiceState take the same mutex and
                // would block forever.
                QMutexLocker lock(&g_dispatcherMutex);
                if (g_dispatcher)
                    handler = g_dispatcher->handler;
            }
            if (handler)
                handler(ControlStop);
        });
    }

    // The service name comes first, then what start() was given. A missing or unreadable variable
    // parses to an empty array and adds nothing.
    QStringList args{serviceName};
    const QJsonArray extra = QJsonDocument::fromJson(qgetenv(kArgsEnv)).array();
    for (const QJsonValue &v : extra)
        args << v.toString();
    serviceMain(args);

    // Made once serviceMain has seen the application made: an event loop made before it only
    // warns, into the journal at every start.
    QEventLoop loop;
    bool run = false;
    {
        QMutexLocker lock(&g_dispatcherMutex);
        dispatcher.loop = &loop;
        // Without a registered control socket, or when the stop was already reported during
        // serviceMain, nothing is left to wait for and the loop is skipped.
        run = dispatcher.server && !dispatcher.stopped;
    }
    if (run)
        loop.exec();

    // Keeps other threads' reports out during the teardown. Declared last, it is released before
    // `loop` and `dispatcher` are destroyed, and by then g_dispatcher is null, so a late report
    // finds nothing to touch.
    QMutexLocker lock(&g_dispatcherMutex);
    delete dispatcher.signalNotifier;
    if (dispatcher.server) {
        dispatcher.server->close();
        delete dispatcher.server;
        QFile::remove(dispatcher.socketPath);
    }
    g_dispatcher = nullptr;
    return 0;
}

void reportServiceState(const QString &serviceName, int state)
{
    // Stored first, as the reply to a control request is read from here as soon as the handler
    // returns.
    g_currentState.store(state);
    sendNotify(notifyText(state));
    if (useDirectoryMode()) {
        // Replaced as a whole at commit, so isRunning in another process reads the old line or the
        // new one, not half of one.
        QSaveFile f(stateFilePathFor(serviceName));
        if (f.open(QIODevice::WriteOnly)) {
            f.write(QByteArray::number(state) + ' ' + QByteArray::number(qint64(getpid())) + '\n');
            f.commit();
        }
    }
    if (state == ServiceStopped) {
        QMutexLocker lock(&g_dispatcherMutex);
        if (g_dispatcher) {
            g_dispatcher->stopped = true;
            // Queued, so that a report made before the loop runs still ends it; a report made
            // before the loop exists is seen through `stopped`.
            if (QEventLoop *loop = g_dispatcher->loop)
                QMetaObject::invokeMethod(loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
        }
    }
}

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

void writeEventLog(const QString &source, const QString &message, int type)
{
    // Types 1, 2 and 3 map to error, warning and information; any other value is logged as a
    // notice.
    int priority = LOG_NOTICE;
    if (type == 1)
        priority = LOG_ERR;
    else if (type == 2)
        priority = LOG_WARNING;
    else if (type == 3)
        priority = LOG_INFO;
    // openlog keeps the pointer rather than a copy, so these bytes must live until closelog.
    const QByteArray ident = source.toUtf8();
    openlog(ident.constData(), LOG_PID, LOG_DAEMON);
    // The message goes in as an argument, so a percent sign in it is not taken for a format.
    syslog(priority, "%s", message.toUtf8().constData());
    closelog();
}

int installTerminationSignals()
{
    // Only the first successful call sets things up; later calls return the same descriptor, which
    // stays owned by this code and must not be closed by the caller.
    if (g_signalPipe[0] < 0) {
        // Non-blocking at both ends: a full pipe cannot hang the signal handler, and the draining
        // loop ends when the pipe is empty. The pipe exists before the handlers are installed, so
        // an early signal has somewhere to go.
        if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return -1;
        struct sigaction sa {};
        sa.sa_handler = onTerminationSignal;
        sigemptyset(&sa.sa_mask);
        // System calls that can be restarted carry on after the signal instead of failing with
        // EINTR.
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }
    return g_signalPipe[0];
}

int takeTerminationSignal()
{
    char buf[16];
    // Empties the pipe whatever the number of bytes, so several signals that arrive before this
    // call count as one, and the last of them is returned.
    while (g_signalPipe[0] >= 0 && read(g_signalPipe[0], buf, sizeof(buf)) > 0) {
    }
    // Reading and clearing in one step keeps a signal that arrives at this moment from being lost;
    // 0 means none was pending.
    return g_lastSignal.exchange(0);
}

} // namespace os
