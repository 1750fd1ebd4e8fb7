#pragma once

// pcscd's socket path is built in: a test that runs its own pcscd with the virtual SIMs first
// takes a private mount namespace with a tmpfs on /run/pcscd, so its pcscd neither meets nor
// disturbs the system's. False, with the reason, where the process may not do that.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

inline bool privatePcscdDirectory(QString *why)
{
    if (unshare(CLONE_NEWNS) != 0) {
        *why = QStringLiteral("no mount namespace: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = QStringLiteral("cannot make mounts private");
        return false;
    }
    mkdir("/run/pcscd", 0755);
    if (mount("tmpfs", "/run/pcscd", "tmpfs", 0, "mode=0755") != 0) {
        *why = QStringLiteral("cannot mount a tmpfs on /run/pcscd");
        return false;
    }
    return true;
}

// Writes pcscd's reader entry for a vpcd slot pair listening on `port` (the next port is the
// second slot) into the file `path` of pcscd's configuration directory.
inline bool writeVpcdReader(const QString &path, int port, const QString &name = QStringLiteral("VSIM"))
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray entry = QStringLiteral("FRIENDLYNAME \"%2\"\nDEVICENAME /dev/null:%1\n"
                                            "LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID %1\n")
                                 .arg(port)
                                 .arg(name)
                                 .toLatin1();
    return f.write(entry) == entry.size();
}

// Starts pcscd in the foreground on the reader entries of `configDirectory`, its output to
// `logFile`; it goes with the calling process, also when that is killed. Extra arguments (such as
// an idle time-out) come before the configuration directory.
inline bool startSandboxPcscd(QProcess &pcscd, const QString &configDirectory, const QString &logFile,
                              const QStringList &extra = {})
{
    pcscd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    pcscd.setStandardOutputFile(logFile);
    pcscd.start(QStringLiteral("setpriv"),
                QStringList{"--pdeathsig", "KILL", "--", "pcscd", "-f"} + extra + QStringList{"-c", configDirectory});
    return pcscd.waitForStarted(10000);
}
