#include "os/module.h"

#include "os/privatefiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

namespace os {

namespace {
// The state directory systemd gave the service, or empty: the first of its colon-separated list
// is the service's own.
QString serviceStateDirectory()
{
    const QString dir = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    return dir.startsWith(QLatin1Char('/')) ? dir : QString();
}

Dl_info ownModule()
{
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&moduleHandle), &info);
    return info;
}
} // namespace

void *moduleHandle()
{
    return ownModule().dli_fbase;
}

QString moduleDirectory()
{
    const Dl_info info = ownModule();
    if (!info.dli_fname || !*info.dli_fname)
        return QString();
    // Shared libraries are reported by the absolute path the loader found; the main program by
    // the name it was started with, which may be relative to a directory since left: /proc
    // knows its real file.
    QString file = QString::fromLocal8Bit(info.dli_fname);
    if (!file.startsWith(QLatin1Char('/')))
        file = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFileInfo(file).canonicalPath();
}

QString programDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

QStringList libraryDirectories()
{
    QStringList dirs{programDirectory()};
#ifdef CARDHUB_PRIVATE_LIBDIR
    const QString privateDir = QStringLiteral(CARDHUB_PRIVATE_LIBDIR);
    if (!dirs.contains(privateDir))
        dirs << privateDir;
#endif
    return dirs;
}

QString findLibrary(const QString &fileName)
{
    for (const QString &dir : libraryDirectories()) {
        if (dir.isEmpty())
            continue;
        const QString path = QDir(dir).absoluteFilePath(fileName);
        if (QFileInfo(path).isFile())
            return path;
    }
    return QString();
}

bool installedProgram()
{
#ifdef CARDHUB_INSTALL_BINDIR
    return programDirectory() == QStringLiteral(CARDHUB_INSTALL_BINDIR);
#else
    return false;
#endif
}

QString programDataDirectory(const QString &programName)
{
    if (!installedProgram())
        return programDirectory();
    const QString service = serviceStateDirectory();
    if (!service.isEmpty())
        return service;
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (!base.startsWith(QLatin1Char('/')))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QLatin1Char('/') + programName;
}

bool makeProgramDataDirectory(const QString &programName)
{
    const QString dir = programDataDirectory(programName);
    if (!installedProgram())
        return QFileInfo(dir).isDir();
    // systemd made the service's directory with the mode its unit sets; the user's state folder
    // holds the log and the last portrait, and is the user's alone.
    if (!serviceStateDirectory().isEmpty())
        return QDir().mkpath(dir);
    return makePrivateDirectory(dir);
}

} // namespace os
