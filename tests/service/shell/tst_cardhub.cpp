// The cardhub program run for real: its command line (texts and exit codes) against the service
// control layer in its directory mode, the states the service reports through systemd's notify
// protocol (the test listens as systemd would), and start-up and shut-down in console mode.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The text is compared character by character, tabs included; %1 stands for the program path,
// which commandLine() fills in.
const QString kUsage = QStringLiteral(
    "\n%1 -[i|u|e|t|p|r|c|v|h]\n"
    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
    "\t-u(ninstall)\t: Uninstall the service.\n"
    "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
    "\t-t(erminate)\t: Stop the service.\n"
    "\t-p(ause)\t: Pause the service.\n"
    "\t-r(esume)\t: Resume a paused service.\n"
    "\t-c(ommand) num\t: Send user code num to the service.\n"
    "\t-v(ersion)\t: Print version and status information.\n"
    "\t-h(elp)   \t: Show this help\n"
    "\tNo arguments\t: Start the service.\n");

// The relative log path ends up beside the program, where readLog() looks for it, so each prepared
// directory has its own log.
const QByteArray kConfig = "[reader]\nuseCache=false\n\n[log]\npath=log\nmaxSeverity=5\n";

struct Result {
    // A real exit status lies between 0 and 255, so a run that timed out, crashed or never started
    // cannot match an expected code.
    int code = -1000;
    QString out;
    QString err;
};

// A datagram socket in the place of systemd's notify socket.
class NotifyListener {
public:
    explicit NotifyListener(const QString &path) : m_path(path)
    {
        // Non-blocking, so that states() can drain what has arrived and return; close-on-exec, so
        // that the programs started by the test do not inherit the descriptor.
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path has to fit into sun_path together with its terminator, so the temporary
        // directory must not lie too deep; qstrncpy cuts a longer one.
        qstrncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof(addr.sun_path));
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    ~NotifyListener()
    {
        if (m_fd >= 0)
            close(m_fd);
        // Closing a Unix socket leaves its name in the file system, so the name is removed
        // separately.
        QFile::remove(m_path);
    }
    bool ok() const { return m_ok; }

    // The STATUS= texts received so far, repeated reports of a state counted once.
    QStringList states()
    {
        char buf[512];
        ssize_t n;
        // Each recv takes one datagram, which may hold several lines, such as a readiness line
        // followed by a status line. The loop ends when nothing is waiting, or on an error.
        while ((n = recv(m_fd, buf, sizeof(buf), 0)) > 0) {
            for (const QByteArray &line : QByteArray(buf, int(n)).split('\n')) {
                if (line.startsWith("STATUS=")) {
                    const QString s = QString::fromUtf8(line.mid(7));
                    // Only the last entry is compared: running, running, paused becomes running,
                    // paused, but a running that follows a pause is recorded again.
                    if (m_states.isEmpty() || m_states.last() != s)
                        m_states << s;
                }
            }
        }
        return m_states;
    }

private:
    QString m_path;
    int m_fd = -1;
    bool m_ok = false;
    // Grows over the listener's whole life, so each comparison has to name the full history and
    // not just the latest change.
    QStringList m_states;
};

} // namespace

// Runs a copy of the real binary as a child process and judges it by exit code, output, log and
// the files in the service directory. The cases share that directory, and cleanup() removes the
// unit after each one, so every case starts with nothing installed.
class TestCardhub : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void commandLine_data();
    void commandLine();
    void installAccount_data();
    void installAccount();
    void installIntoUnwritableDirectory();
    void serviceLifecycle();
    void consoleStopsOnSignal_data();
    void consoleStopsOnSignal();
    void noConfigurationFile_data();
    void noConfigurationFile();

private:
    // A directory with the program and, when given, its configuration in etc/.
    QString prepare(const QString &name, const QByteArray &config);
    Result run(const QString &program, const QStringList &args, const QProcessEnvironment &extra = {});
    QProcessEnvironment baseEnvironment() const;
    QString readLog(const QString &dir) const;
    void uninstall();

    QTemporaryDir m_tmp;
    QString m_program;
};

QString TestCardhub::prepare(const QString &name, const QByteArray &config)
{
    const QString dir = m_tmp.filePath(name);
    QDir().mkpath(dir + "/etc");
    const QString program = dir + "/cardhub";
    // QFile::copy refuses to overwrite, so a directory prepared by an earlier row keeps its copy.
    // The copy also takes over the permissions, which keeps it executable.
    if (!QFile::exists(program))
        QFile::copy(QStringLiteral(CARDHUB_BINARY), program);
    // Empty content means no configuration file at all, which is what noConfigurationFile() relies
    // on.
    if (!config.isEmpty()) {
        QFile f(dir + "/etc/cardhub.ini");
        f.open(QIODevice::WriteOnly);
        f.write(config);
    }
    return program;
}

void TestCardhub::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_program = prepare("bin", kConfig);
    QVERIFY(QFileInfo(m_program).isExecutable());
}

// Starts from the caller's environment but sends the service directory into the temporary one. The
// two removed variables could be set where the tests are run, for instance under systemd, and
// would then reach the program.
QProcessEnvironment TestCardhub::baseEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILDO_SERVICE_DIR", m_tmp.filePath("svc"));
    env.remove("NOTIFY_SOCKET");
    env.remove("QUILDO_SERVICE_MANAGER");
    return env;
}

// Runs the program to its end and collects its result. After 60 seconds it is killed and the
// untouched Result goes back, with code -1000 and no output.
Result TestCardhub::run(const QString &program, const QStringList &args, const QProcessEnvironment &extra)
{
    QProcess p;
    QProcessEnvironment env = baseEnvironment();
    // Applied after the removals in baseEnvironment(), so a case can put NOTIFY_SOCKET back or
    // move the service directory.
    for (const QString &k : extra.keys())
        env.insert(k, extra.value(k));
    p.setProcessEnvironment(env);
    p.start(program, args);
    Result r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    // exitCode() means nothing after a crash, so a crash gets the same impossible code as a
    // timeout.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1000;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// A log that does not exist yet reads as empty text, so callers can poll with it while the program
// is still starting.
QString TestCardhub::readLog(const QString &dir) const
{
    QFile f(dir + "/log/cardhub.log");
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

// Removes the unit file directly instead of running the program with -u, so cleaning up does not
// depend on the code under test.
void TestCardhub::uninstall()
{
    QFile::remove(m_tmp.filePath("svc/cardhub.service"));
}

void TestCardhub::cleanup()
{
    // A service a failed test left running is stopped by its process id.
    QFile state(m_tmp.filePath("svc/cardhub.state"));
    if (state.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = state.readAll().simplified().split(' ');
        // The process id is the second word. toInt() gives 0 for text that is no number, and
        // kill() with 0 would signal the test's own process group, so only a positive id may get
        // through.
        if (parts.size() == 2 && parts[0] != "1" && parts[1].toInt() > 0)
            kill(parts[1].toInt(), SIGKILL);
    }
    uninstall();
}

void TestCardhub::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");  // a part of standard error; empty: none expected
    const QString notStarted = "The service cardhub could not start\n Run with argument -h for help.\n";
    // Leaves %1 for the program path, which is not part of the data row.
    const QString version = "The service\n\tcardhub\n\t%1\n\nis not installed and not running\n\n";
    QTest::newRow("-h") << QStringList{"-h"} << 0 << kUsage << "";
    QTest::newRow("-help") << QStringList{"-help"} << 0 << kUsage << "";
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version << "";
    QTest::newRow("-version") << QStringList{"-version"} << 0 << version << "";
    QTest::newRow("-u not installed") << QStringList{"-u"} << 0 << "" << "The service cardhub is not installed\n";
    QTest::newRow("-uninstall not installed") << QStringList{"-uninstall"} << 0 << "" << "The service cardhub is not installed\n";
    QTest::newRow("no argument, not installed") << QStringList{} << 252 << "" << notStarted;
    QTest::newRow("unknown option") << QStringList{"-s"} << 252 << "" << notStarted;
    QTest::newRow("options are case-sensitive") << QStringList{"-H"} << 252 << "" << notStarted;
    // The exit code is 0 although the stop failed, so the message is the only thing that tells the
    // two outcomes apart.
    QTest::newRow("-t not running") << QStringList{"-t"} << 0 << "" << "The service could not be stopped.";
    QTest::newRow("-p not running") << QStringList{"-p"} << 0 << "" << "";
    QTest::newRow("-r not running") << QStringList{"-r"} << 0 << "" << "";
    QTest::newRow("-c without a code") << QStringList{"-c"} << 0 << "" << "";
    QTest::newRow("-c 200") << QStringList{"-c", "200"} << 0 << "" << "";
    QTest::newRow("-command abc") << QStringList{"-command", "abc"} << 0 << "" << "";
}

void TestCardhub::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Result r = run(m_program, args);
    QCOMPARE(r.code, code);
    // Only a text with a marker goes through arg(); on one without, Qt prints a warning about a
    // missing argument.
    QCOMPARE(r.out, out.contains("%1") ? out.arg(m_program) : out);
    // Silence needs a test of its own: contains() is true for an empty string, whatever was
    // printed.
    if (err.isEmpty())
        QCOMPARE(r.err, QString());
    else
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
}

void TestCardhub::installAccount_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("userLine");  // empty: the unit names no user
    QTest::addColumn<bool>("passwordNote");
    QTest::newRow("no account") << QStringList{"-i"} << "" << false;
    QTest::newRow("LocalSystem") << QStringList{"-install", "LocalSystem"} << "" << false;
    QTest::newRow(".\\LocalSystem") << QStringList{"-i", ".\\LocalSystem"} << "" << false;
    QTest::newRow("plain account with password") << QStringList{"-i", "svcuser", "s3cret!"} << "User=svcuser\n" << true;
    // The part before the backslash is dropped: OFFICE\bob gives User=bob.
    QTest::newRow("account with a domain") << QStringList{"-i", "OFFICE\\bob"} << "User=bob\n" << false;
}

void TestCardhub::installAccount()
{
    QFETCH(QStringList, args);
    QFETCH(QString, userLine);
    QFETCH(bool, passwordNote);
    const Result r = run(m_program, args);
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out, QStringLiteral("The service cardhub has been installed under: %1\n").arg(m_program));
    // Comparing with the flag checks both directions: the note appears when a password was given
    // and is absent when none was.
    QCOMPARE(r.err.contains("not stored"), passwordNote);
    QFile unit(m_tmp.filePath("svc/cardhub.service"));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(unit.readAll());
    QVERIFY(text.contains("Description=Quildo Device Service\n"));
    QVERIFY(text.contains(QStringLiteral("ExecStart=\"%1\"\n").arg(m_program)));
    // A management server's restart ends the service with 773 (status 5): it comes back.
    QVERIFY(text.contains("\nRestartForceExitStatus=5\n"));
    if (userLine.isEmpty())
        QVERIFY(!text.contains("User="));
    else
        QVERIFY(text.contains(userLine));
    // Checked in each row, though only the row with a password could put it there.
    QVERIFY(!text.contains("s3cret"));

    // A second install changes nothing; uninstall removes it.
    const Result again = run(m_program, {"-i", "other"});
    QCOMPARE(again.code, 0);
    // Exit code 0 goes with a message on standard error here, so a caller that only looks at the
    // code sees a success.
    QCOMPARE(again.err, QStringLiteral("The service cardhub is already installed\n"));
    const Result u = run(m_program, {"-u"});
    QCOMPARE(u.code, 0);
    QCOMPARE(u.out, QStringLiteral("The service cardhub has been uninstalled.\n"));
    // exists() looks the name up again, so the file still being open in this test does not hide
    // its removal.
    QVERIFY(!unit.exists());
}

void TestCardhub::installIntoUnwritableDirectory()
{
    QFile blocker(m_tmp.filePath("afile"));
    // An ordinary file stands where a parent directory would be needed, so afile/svc cannot be
    // created. This holds for root as well, whom permission bits would not stop.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QProcessEnvironment env;
    env.insert("QUILDO_SERVICE_DIR", m_tmp.filePath("afile/svc"));
    const Result r = run(m_program, {"-i"}, env);
    QCOMPARE(r.code, 255);
    QVERIFY2(r.err.startsWith("The service cardhub could not be installed\n"), qPrintable(r.err));
    QCOMPARE(r.out, QString());

    // An account name that would write more than a user into the unit is refused.
    const Result bad = run(m_program, {"-i", "bob\nExecStartPre=/bin/false"});
    // This run uses the normal service directory, so the refusal comes from the line break in the
    // name and not from the blocked path.
    QCOMPARE(bad.code, 255);
    QVERIFY(!QFile::exists(m_tmp.filePath("svc/cardhub.service")));
}

void TestCardhub::serviceLifecycle()
{
    QCOMPARE(run(m_program, {"-i"}).code, 0);
    // The socket must be bound before the service starts; a datagram sent to a name that does not
    // exist is lost, and start pending would be missing.
    NotifyListener notify(m_tmp.filePath("notify.sock"));
    QVERIFY(notify.ok());
    QProcessEnvironment env;
    // Only the starting run gets this variable. The later commands run without it, so the states
    // seen afterwards come from the service process.
    env.insert("NOTIFY_SOCKET", m_tmp.filePath("notify.sock"));

    // Started from a console without an option: the manager starts the installed service.
    const Result start = run(m_program, {}, env);
    QCOMPARE(start.code, 0);
    QCOMPARE(start.err, QString());
    // Polled, because the starting command may return before the service has reported that it
    // runs.
    QTRY_COMPARE_WITH_TIMEOUT(notify.states(), (QStringList{"start pending", "running"}), 30000);
    QVERIFY(run(m_program, {"-v"}).out.contains("is installed and running\n"));
    // A second start while it runs fails.
    QCOMPARE(run(m_program, {}).code, 252);

    QCOMPARE(run(m_program, {"-p"}).code, 0);
    // Compared at once, without polling: -p may return only after the service has reported paused.
    QCOMPARE(notify.states(), (QStringList{"start pending", "running", "pause pending", "paused"}));
    QCOMPARE(run(m_program, {"-r"}).code, 0);
    QCOMPARE(run(m_program, {"-c", "7"}).code, 0);
    // The user code 7 adds no state; the list ends with the running that the resume brought.
    QCOMPARE(notify.states(), (QStringList{"start pending", "running", "pause pending", "paused",
                                           "continue pending", "running"}));

    QFile stateFile(m_tmp.filePath("svc/cardhub.state"));
    QVERIFY(stateFile.open(QIODevice::ReadOnly));
    // Read while the service runs, because the id is needed after the stop for the process check
    // and the log. A missing second word becomes 0 and fails the check below.
    const int pid = stateFile.readAll().simplified().split(' ').value(1).toInt();
    stateFile.close();
    QVERIFY(pid > 0);

    const Result stop = run(m_program, {"-t"});
    QCOMPARE(stop.code, 0);
    QCOMPARE(stop.err, QString());
    QTRY_COMPARE_WITH_TIMEOUT(notify.states(),
                              (QStringList{"start pending", "running", "pause pending", "paused",
                                           "continue pending", "running", "stop pending", "stopped"}),
                              20000);
    // Signal 0 delivers nothing and only asks whether the process exists, so this waits until it
    // is really gone and not just reported as stopped.
    QTRY_VERIFY_WITH_TIMEOUT(kill(pid, 0) != 0, 20000);
    QVERIFY(run(m_program, {"-v"}).out.contains("is installed and not running\n"));
    // The control socket went with the service.
    QVERIFY(!QFile::exists(m_tmp.filePath("svc/cardhub.control")));

    const QString log = readLog(QFileInfo(m_program).absolutePath());
    // The id in the log has to equal the one from the state file, which ties both to the same
    // process.
    QVERIFY(log.contains("ZV Service has started, version 3.0.9.0 ,processId= " + QString::number(pid)));
    QVERIFY(log.contains("ServiceHelper: Service has been stopped"));
}

void TestCardhub::consoleStopsOnSignal_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestCardhub::consoleStopsOnSignal()
{
    QFETCH(int, sig);
    // One directory for each signal, for example console15 for SIGTERM on Linux. With a shared
    // log, the records of the first row would satisfy the waits of the second before its program
    // is up.
    const QString program = prepare(QStringLiteral("console%1").arg(sig), kConfig);
    const QString dir = QFileInfo(program).absolutePath();
    QProcess p;
    p.setProcessEnvironment(baseEnvironment());
    p.start(program, {"-e"});
    QVERIFY(p.waitForStarted(10000));
    // Kept now, because processId() returns 0 once the process has ended.
    const qint64 pid = p.processId();
    QTRY_VERIFY_WITH_TIMEOUT(readLog(dir).contains("ZV Service has started"), 30000);
    // The signal is sent only after both records are there, so the shut-down starts from a running
    // program and not from the middle of its start.
    QTRY_VERIFY_WITH_TIMEOUT(readLog(dir).contains("no card reader is attached"), 30000);
    kill(pid_t(pid), sig);
    QVERIFY(p.waitForFinished(30000));
    // An unhandled signal would show up as a crash exit, so a normal exit with 0 proves that the
    // program caught it and ended by itself.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    const QString log = readLog(dir);
    // Without `port` in `reader` there is no local API; the controller runs all the same.
    QVERIFY(log.contains("no reader port "));
    QVERIFY(log.contains("DeviceController::DeviceController"));
    QVERIFY(log.contains("ServiceHelper: Service has been stopped"));
    // The first record is written before logging is set up: to the default output.
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(err.contains("ZV Service starting, version 3.0.9.0 ,processId= " + QString::number(pid)),
             qPrintable(err));
    QVERIFY(!log.contains("ZV Service starting"));
}

void TestCardhub::noConfigurationFile_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("-e") << QStringList{"-e"};
    QTest::newRow("-exec") << QStringList{"-exec"};
}

// Without a configuration file the search says where it looked, in its order, so that a user
// knows where to put the file; then the program ends cleanly with 1.
void TestCardhub::noConfigurationFile()
{
    QFETCH(QStringList, args);
    // The program lies four directories below the temporary one, so climbing up to three levels
    // stays within directories made for this case. Four levels reach the temporary directory
    // itself and five its parent.
    const QString program = prepare("noconfig/a/b/bin", QByteArray());
    // The path of the directory with symbolic links resolved, as the program prints it.
    const QString a = QFileInfo(program).canonicalPath();
    QStringList expected;
    // Cleaning shortens the climbs: from noconfig/a/b/bin, the entry with /../../etc becomes
    // noconfig/a/etc. None of these places may hold a cardhub.ini, the ones under /etc included,
    // or the case fails on that machine.
    for (const QString &dir : {a, a + "/etc", a + "/../../etc", a + "/../cardhub/etc", a + "/../../cardhub/etc",
                               a + "/../../../cardhub/etc", a + "/../../../../cardhub/etc",
                               a + "/../../../../../cardhub/etc", a + "/../etc", QStringLiteral("/etc/xdg/Quildo"),
                               QStringLiteral("/etc/opt"), QStringLiteral("/etc")})
        expected << QDir::cleanPath(dir) + "/cardhub.ini not found";
    const Result r = run(program, args);
    QCOMPARE(r.code, 1);
    QStringList said;
    for (const QString &line : r.err.split('\n')) {
        if (line.endsWith("cardhub.ini not found"))
            said << line;
    }
    // Equal lists mean the same order, with no place missing and none tried twice.
    QCOMPARE(said, expected);
    const int fatal = r.err.indexOf("Cannot find config file cardhub.ini");
    // The fatal message has to follow the last place searched. If it were missing, indexOf() would
    // give -1, which is never greater, so that fails too.
    QVERIFY2(fatal > r.err.lastIndexOf("cardhub.ini not found"), qPrintable(r.err));
    QCOMPARE(r.out, QString());
}

QTEST_GUILESS_MAIN(TestCardhub)
#include "tst_cardhub.moc"
