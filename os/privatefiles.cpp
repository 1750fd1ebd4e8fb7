#include "os/privatefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;

void setError(QString *error, const QString &what)
{
    if (error)
        *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// Closes an open file to others. Another account's file cannot be changed, and is used as it is.
void closeToOthers(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != kPrivateFile)
        ::fchmod(fd, kPrivateFile);
}

bool writeAll(int fd, const QByteArray &data)
{
    const char *at = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= n;
    }
    return true;
}

} // namespace

bool makePrivateDirectory(const QString &dir)
{
    const QString clean = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    QStringList missing;
    for (QString d = clean; !d.isEmpty() && !QFileInfo::exists(d);) {
        missing.prepend(d);
        const QString parent = QFileInfo(d).path();
        if (parent == d)
            break;
        d = parent;
    }
    for (const QString &d : qAsConst(missing)) {
        // mkdir's mode passes through the umask, which may only take bits away from 0700; the
        // chmod below sets it exactly for the folder itself.
        if (::mkdir(QFile::encodeName(d).constData(), kPrivateFolder) != 0 && !QFileInfo(d).isDir())
            return false;
    }
    if (!QFileInfo(clean).isDir())
        return false;
    ::chmod(QFile::encodeName(clean).constData(), kPrivateFolder);
    return true;
}

bool makePrivateFile(const QString &path, QString *error)
{
    // Read-only is enough to create it and to change its mode, and opens a file that is not
    // writable too (its user decides what it is for).
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, kPrivateFile);
    if (fd < 0) {
        setError(error, QStringLiteral("cannot create %1").arg(path));
        return false;
    }
    closeToOthers(fd);
    ::close(fd);
    return true;
}

bool writePrivateFile(const QString &path, const QByteArray &data, QString *error)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray temporary = target + ".XXXXXX";
    // mkostemp makes the file 0600 itself; the umask can only take bits away.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        setError(error, QStringLiteral("cannot create a file beside %1").arg(path));
        return false;
    }
    ::fchmod(fd, kPrivateFile);
    const bool written = writeAll(fd, data);
    if (!written)
        setError(error, QStringLiteral("cannot write %1").arg(path));
    const bool closed = ::close(fd) == 0;
    if (written && !closed)
        setError(error, QStringLiteral("cannot write %1").arg(path));
    if (!written || !closed) {
        ::unlink(temporary.constData());
        return false;
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        setError(error, QStringLiteral("cannot replace %1").arg(path));
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

} // namespace os
