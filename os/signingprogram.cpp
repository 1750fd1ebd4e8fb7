/*
 * Starts an outside signing program, finds out whether it still runs, and ends it again. Started
 * by hand, the process launches the program detached under its own account; started by the service
 * manager, it first asks logind for the active graphical session and launches the program as that
 * session's user. The start hands back a pid and the path of a channel in the runtime directory of
 * the user the program runs as. That pid is later checked against the program's path, so callers
 * need to keep both.
 */
#include "os/signingprogram.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace os {

namespace {

const char kChannelName[] = "sign_server";

struct SessionUser {
    uid_t uid = 0;
    QString display;
    QString waylandDisplay;
};

// Blocks for up to 5 seconds each for the start and the finish. A failure gives an empty string,
// which callers read as no sessions or no properties.
QString loginctl(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("loginctl"), args);
    if (!p.waitForStarted(5000))
        return QString();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(1000);
        return QString();
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput().left(64 * 1024));
}

// The user of the active graphical session, as logind knows it.
bool activeSessionUser(SessionUser *user)
{
    const QStringList sessions = loginctl({QStringLiteral("list-sessions"), QStringLiteral("--no-legend")})
                                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : sessions) {
        const QString id = line.simplified().section(QLatin1Char(' '), 0, 0);
        if (id.isEmpty())
            continue;
        const QString props = loginctl({QStringLiteral("show-session"), id, QStringLiteral("-p"), QStringLiteral("Active"),
                                        QStringLiteral("-p"), QStringLiteral("Type"), QStringLiteral("-p"),
                                        QStringLiteral("User"), QStringLiteral("-p"), QStringLiteral("Display")});
        // Keyed by name, so the order in which loginctl prints the properties does not matter;
        // "User=1000" becomes User with the value 1000. If the call failed the map is empty and
        // the Active test skips the session.
        QMap<QString, QString> p;
        for (const QString &kv : props.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            p.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        const QString type = p.value(QStringLiteral("Type"));
        if (p.value(QStringLiteral("Active")) != QLatin1String("yes")
            || (type != QLatin1String("x11") && type != QLatin1String("wayland")))
            continue;
        bool ok = false;
        user->uid = uid_t(p.value(QStringLiteral("User")).toUInt(&ok));
        // A graphical session of root is passed over, so the program is not started as uid 0 from
        // here.
        if (!ok || user->uid == 0)
            continue;
        user->display = p.value(QStringLiteral("Display"));
        if (type == QLatin1String("wayland"))
            user->waylandDisplay = QStringLiteral("wayland-0");
        return true;
    }
    return false;
}

// fork, setsid, fork: the grandchild switches to the user and runs the program; its pid comes
// back through a pipe. Everything the child needs is prepared before the fork.
qint64 startAsUser(const QString &path, const QString &workingDirectory, const SessionUser &user)
{
    struct passwd *pw = getpwuid(user.uid);
    if (!pw) {
        qWarning() << "signing program: no account for uid" << user.uid;
        return -1;
    }
    const QByteArray program = QFile::encodeName(path);
    const QByteArray dir = QFile::encodeName(workingDirectory);
    const QByteArray name = pw->pw_name;
    const gid_t gid = pw->pw_gid;
    QList<QByteArray> env{"HOME=" + QByteArray(pw->pw_dir), "USER=" + name, "LOGNAME=" + name,
                          "PATH=/usr/local/bin:/usr/bin:/bin",
                          "XDG_RUNTIME_DIR=/run/user/" + QByteArray::number(uint(user.uid))};
    if (!user.display.isEmpty())
        env << "DISPLAY=" + user.display.toLocal8Bit();
    if (!user.waylandDisplay.isEmpty())
        env << "WAYLAND_DISPLAY=" + user.waylandDisplay.toLocal8Bit();
    // These pointers lead into the buffers of env, which must stay alive and unchanged until
    // execve.
    std::vector<char *> envp;
    for (QByteArray &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(program.constData()), nullptr};

    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (child == 0) {
        close(fds[0]);
        setsid();
        const pid_t grandchild = fork();
        // The middle process reports the pid and exits at once, which leaves the program without a
        // parent here that would have to reap it. A failed second fork sends -1 the same way.
        if (grandchild != 0) {
            const qint64 pid = grandchild;
            (void)!write(fds[1], &pid, sizeof pid);
            _exit(0);
        }
        close(fds[1]);
        // The groups must change before setuid: once the uid is given up, the process may no
        // longer set them.
        if (setgid(gid) != 0 || initgroups(name.constData(), gid) != 0 || setuid(user.uid) != 0)
            _exit(127);
        if (chdir(dir.constData()) != 0)
            (void)!chdir("/");
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    // With the parent's write end closed, read returns end of file instead of blocking if the
    // child dies before writing.
    close(fds[1]);
    qint64 pid = -1;
    if (read(fds[0], &pid, sizeof pid) != sizeof pid)
        pid = -1;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    // A positive pid means the forks succeeded; a failed user switch or execve shows only as that
    // process exiting with 127.
    return pid;
}

} // namespace

QString signingChannelPath()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QStringLiteral("/run/user/%1").arg(getuid());
    return dir + QLatin1Char('/') + QLatin1String(kChannelName);
}

SigningStart startSigningProgram(const QString &path, const QString &workingDirectory)
{
    SigningStart start;
    if (!QFileInfo(path).isExecutable()) {
        qWarning().noquote() << "signing program missing:" << path;
        return start;
    }
    if (qEnvironmentVariableIsEmpty("QUILDO_SERVICE_MANAGER")) {
        if (!QProcess::startDetached(path, {}, workingDirectory, &start.pid)) {
            qWarning().noquote() << "signing program did not start:" << path;
            start.pid = -1;
            return start;
        }
        start.channelPath = signingChannelPath();
        return start;
    }
    SessionUser user;
    if (!activeSessionUser(&user)) {
        qWarning() << "signing program: no active graphical session, nothing started";
        return start;
    }
    qInfo() << "signing program for the session user" << user.uid;
    start.pid = startAsUser(path, workingDirectory, user);
    // Built from the session user's uid, because signingChannelPath would give the directory of
    // the service's own account.
    if (start.pid > 0)
        start.channelPath = QStringLiteral("/run/user/%1/%2").arg(user.uid).arg(QLatin1String(kChannelName));
    return start;
}

// Compares device and inode of the running executable with those of path, so a pid reused by
// another program does not match, while a different name for the same file does.
bool processRuns(qint64 pid, const QString &path)
{
    if (pid <= 0)
        return false;
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (exe.isEmpty())
        return false;
    struct stat a, b;
    return stat(QFile::encodeName(exe).constData(), &a) == 0 && stat(QFile::encodeName(path).constData(), &b) == 0
           && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Returns true as well when there was nothing to end. The check also keeps pids of 0 and below
// away from kill, where they would address whole groups of processes.
bool endSigningProgram(qint64 pid, const QString &path, int graceMs)
{
    if (!processRuns(pid, path))
        return true;
    qInfo() << "close processid:" << pid;
    ::kill(pid_t(pid), SIGTERM);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < graceMs) {
        if (!processRuns(pid, path))
            return true;
        QThread::msleep(20);
    }
    ::kill(pid_t(pid), SIGKILL);
    // The clock runs on from SIGTERM: with graceMs 3000, SIGKILL follows after about 3 seconds and
    // the wait ends at about 5.
    while (clock.elapsed() < graceMs + 2000) {
        if (!processRuns(pid, path))
            return true;
        QThread::msleep(20);
    }
    return false;
}

} // namespace os
