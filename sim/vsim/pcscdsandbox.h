#pragma once

// pcscd's socket path is built in: a test that runs its own pcscd with the virtual SIMs first
// takes a private mount namespace with a tmpfs on /run/pcscd, so its pcscd neither meets nor
// disturbs the system's. False, with the reason, where the process may not do that.

#include <QString>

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
