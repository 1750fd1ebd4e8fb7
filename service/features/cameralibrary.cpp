/*
 * Loads a native camera library at first use and runs its operations one at a time. An operation
 * runs under m_lock and hands call() a lambda that casts the entry point to its real signature;
 * call() binds if needed, looks the entry up by name and turns the return value and message buffer
 * into a CameraResult. Photographs go through photographCall(), which takes the lock itself and
 * adds the file handling around call(). folder() takes the same non-recursive lock, so a path must
 * be worked out before the operation that uses it starts.
 */
#include "service/features/cameralibrary.h"

#include "os/module.h"
#include "os/privatefiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstring>
#include <vector>

namespace {

// The position in this list is the index into m_entries: capClose is 1 and lands in m_entries[1].
// The count must stay equal to the 9 in bind(), entry() and the array's declaration.
const char *const kNames[] = {"capOpen",           "capClose",    "capOpenMasterVideo",
                              "capOpenSecondary",  "capPhotograph", "capPhotographSecondary",
                              "capOpenVideo",      "capGetDeviceInfo", "capPhotographMaster"};

using OpenFn = int (*)(int, char *);
using CloseFn = int (*)(char *);
using OpenMasterVideoFn = int (*)(int, int, int, const char *, char *);
using OpenSecondaryFn = int (*)(int, char *);
using PhotographFn = int (*)(const char *, char *);
using PhotographSecondaryFn = int (*)(const char *, int, char *);
using OpenVideoFn = int (*)(int, char *, int, int);
using DeviceInfoFn = int (*)(void *, int, char *);
using PhotographMasterFn = int (*)(const char *, int, int, const char *, char *);

// The library where the program's libraries are (beside it, where Windows' loader looks first,
// then the package's library directory); otherwise the bare name,
// which the dynamic loader searches for in its own places. Never the working directory.
QString cameraLibraryFile()
{
    const QString found = os::findLibrary(QStringLiteral("libVontra_Cap.so"));
    // The fallback has no prefix or suffix because QLibrary adds the platform's own, such as
    // libVontra_Cap.so on Linux.
    return found.isEmpty() ? QStringLiteral("Vontra_Cap") : found;
}

QString bufferText(const std::vector<char> &buffer)
{
    // A message that fills all 4096 bytes of a small buffer without a NUL yields 4096 bytes, not a
    // read past the end.
    const size_t n = strnlen(buffer.data(), buffer.size());
    return QString::fromLocal8Bit(buffer.data(), int(n));
}

} // namespace

QString CameraDeviceInfo::field(int offset, int width) const
{
    // A productId that fills its 60 bytes stops there instead of running on into creditCode at
    // offset 60. The caller keeps offset + width within kSize.
    const size_t n = strnlen(bytes + offset, size_t(width));
    return QString::fromUtf8(bytes + offset, int(n));
}

CameraLibrary &CameraLibrary::instance()
{
    // C++ initialises a function-local static once even when several threads arrive here together.
    static CameraLibrary library;
    return library;
}

CameraLibrary::CameraLibrary() = default;

QStringList CameraLibrary::operationNames()
{
    QStringList names;
    for (const char *n : kNames)
        names << QString::fromLatin1(n);
    return names;
}

void CameraLibrary::setFolder(const QString &folder)
{
    QMutexLocker lock(&m_lock);
    m_folder = folder;
}

QString CameraLibrary::folder() const
{
    QString dir;
    {
        // The lock covers only the copy, so the directory work below does not hold up a camera
        // call.
        QMutexLocker lock(&m_lock);
        dir = m_folder;
    }
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/Vontra_Camera");
    // Photographs of documents and faces: readable by the service's user only.
    os::makePrivateDirectory(dir);
    return dir;
}

QString CameraLibrary::photoPath() const
{
    return folder() + QStringLiteral("/photo.jpg");
}

QString CameraLibrary::previewPath() const
{
    return folder() + QStringLiteral("/playphoto.jpg");
}

bool CameraLibrary::bind(QString *why)
{
    if (m_bound)
        return true;
    m_library.setFileName(cameraLibraryFile());
    if (!m_library.load()) {
        *why = QStringLiteral("camera library not loaded: ") + m_library.errorString();
        qWarning().noquote() << "Vontra_Cap:" << *why;
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        m_entries[i] = reinterpret_cast<void *>(m_library.resolve(kNames[i]));
        if (!m_entries[i]) {
            *why = QStringLiteral("camera library lacks %1").arg(QLatin1String(kNames[i]));
            qWarning().noquote() << "Vontra_Cap:" << *why;
            // One missing name undoes the whole binding. Entries already resolved stay in
            // m_entries, but while m_bound is false call() returns before looking one up, and the
            // next attempt overwrites them.
            m_library.unload();
            return false;
        }
    }
    m_bound = true;
    return true;
}

void *CameraLibrary::entry(const char *name) const
{
    for (int i = 0; i < 9; ++i)
        if (std::strcmp(kNames[i], name) == 0)
            return m_entries[i];
    return nullptr;
}

// The caller holds m_lock, because binding and lookup use the shared library handle and entry
// table.
template <typename Call>
CameraResult CameraLibrary::call(const char *name, int bufferSize, Call &&invoke)
{
    CameraResult result;
    QString why;
    if (!bind(&why)) {
        result.code = kNotBound;
        result.message = why;
        return result;
    }
    std::vector<char> buffer(size_t(bufferSize), 0);
    // After a successful bind() the entry is non-null for every name in kNames. The cast inside
    // the lambda must fit the name passed with it; the compiler cannot check that pairing.
    result.code = invoke(entry(name), buffer.data());
    result.message = bufferText(buffer);
    return result;
}

template <typename Call>
CameraResult CameraLibrary::photographCall(const char *name, const QString &path, int bufferSize, Call &&invoke)
{
    QMutexLocker lock(&m_lock);
    // Without this, a failed call could read back the previous picture as if it were the new one.
    QFile::remove(path);
    // Kept in a local so that the constData() pointer stays valid for the whole library call.
    const QByteArray file = QFile::encodeName(path);
    CameraResult result =
        call(name, bufferSize, [&](void *fn, char *buffer) { return invoke(fn, file.constData(), buffer); });
    QFile f(path);
    // The read does not depend on result.code, which is left for the caller. The size is tested
    // before readAll(), so a file above 64 MiB (67108864 bytes) is not loaded and result.file
    // stays empty.
    if (f.open(QIODevice::ReadOnly) && f.size() <= kMaxPhotoFile) {
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        result.file = f.readAll();
    }
    return result;
}

CameraResult CameraLibrary::open(int index, int bufferSize)
{
    QMutexLocker lock(&m_lock);
    return call("capOpen", bufferSize, [&](void *fn, char *b) { return reinterpret_cast<OpenFn>(fn)(index, b); });
}

CameraResult CameraLibrary::close(int bufferSize)
{
    QMutexLocker lock(&m_lock);
    return call("capClose", bufferSize, [&](void *fn, char *b) { return reinterpret_cast<CloseFn>(fn)(b); });
}

CameraResult CameraLibrary::openMasterVideo(int cameraIndex, const QByteArray &resolution, int bufferSize)
{
    QMutexLocker lock(&m_lock);
    return call("capOpenMasterVideo", bufferSize, [&](void *fn, char *b) {
        return reinterpret_cast<OpenMasterVideoFn>(fn)(0, cameraIndex, 0, resolution.constData(), b);
    });
}

CameraResult CameraLibrary::openSecondary(int bufferSize)
{
    QMutexLocker lock(&m_lock);
    return call("capOpenSecondary", bufferSize,
                [&](void *fn, char *b) { return reinterpret_cast<OpenSecondaryFn>(fn)(0, b); });
}

CameraResult CameraLibrary::openVideo(int width, int height, int bufferSize)
{
    QMutexLocker lock(&m_lock);
    return call("capOpenVideo", bufferSize,
                [&](void *fn, char *b) { return reinterpret_cast<OpenVideoFn>(fn)(0, b, width, height); });
}

CameraResult CameraLibrary::deviceInfo(int cameraIndex, CameraDeviceInfo *info, int bufferSize)
{
    QMutexLocker lock(&m_lock);
    // Clears what an earlier call left, so fields the library does not fill read as empty texts.
    std::memset(info->bytes, 0, sizeof info->bytes);
    // The struct's own address serves as the library's buffer because bytes is its only data
    // member; a member placed before it would shift every offset.
    return call("capGetDeviceInfo", bufferSize,
                [&](void *fn, char *b) { return reinterpret_cast<DeviceInfoFn>(fn)(info, cameraIndex, b); });
}

CameraResult CameraLibrary::photograph(const QString &path, int bufferSize)
{
    // No lock is taken here because photographCall() takes it, and locking m_lock twice on one
    // thread would deadlock.
    return photographCall("capPhotograph", path, bufferSize, [&](void *fn, const char *file, char *b) {
        return reinterpret_cast<PhotographFn>(fn)(file, b);
    });
}

CameraResult CameraLibrary::photographSecondary(const QString &path, int option, int bufferSize)
{
    return photographCall("capPhotographSecondary", path, bufferSize, [&](void *fn, const char *file, char *b) {
        return reinterpret_cast<PhotographSecondaryFn>(fn)(file, option, b);
    });
}

CameraResult CameraLibrary::photographMaster(const QString &path, int rotation, int option, const QByteArray &mask,
                                             int bufferSize)
{
    return photographCall("capPhotographMaster", path, bufferSize, [&](void *fn, const char *file, char *b) {
        return reinterpret_cast<PhotographMasterFn>(fn)(file, rotation, option, mask.constData(), b);
    });
}
