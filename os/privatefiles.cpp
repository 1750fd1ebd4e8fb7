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

// Whether what stood before may be closed to others here: only this account's own regular file
// or folder. Root could change any file, and a name that leads to another account's file, or to
// a device, is used as it is.
bool ours(const struct stat &st)
{
    return st.st_uid == ::geteuid() && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 077) != 0;
}

// Takes group's and others' rights from what stood before; the owner's stay as they were (a
// file kept read-only stays so).
void closeToOthers(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) == 0 && ours(st))
        ::fchmod(fd, st.st_mode & 0700);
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

bool makePrivateDirectory(const QString &dir, ExistingFolder existing)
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
    const QByteArray path = QFile::encodeName(clean);
    struct stat st {};
    if (::stat(path.constData(), &st) != 0 || st.st_uid != ::geteuid())
        return true;
    if (!missing.isEmpty())
        ::chmod(path.constData(), kPrivateFolder);
    else if (existing == ExistingFolder::Close && ours(st))
        ::chmod(path.constData(), st.st_mode & 0700);
    return true;
}

bool makePrivateFile(const QString &path, QString *error)
{
    // Read-only is enough to create it and to change its mode, and opens a file that is not
    // writable too (its user decides what it is for).
    const QByteArray name = QFile::encodeName(path);
    // Not held up by a pipe that stands at the name.
    int fd = ::open(name.constData(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, kPrivateFile);
    if (fd >= 0) {
        // open's mode passes through the umask: set it exactly.
        ::fchmod(fd, kPrivateFile);
    } else if (errno == EEXIST) {
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        }
        if (fd >= 0)
            closeToOthers(fd);
    }
    if (fd < 0) {
        setError(error, QStringLiteral("cannot create %1").arg(path));
        return false;
    }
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
