#include "os/module.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>
#include <unistd.h>

namespace os {

namespace {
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

DataDirectoryContext DataDirectoryContext::current()
{
    DataDirectoryContext context;
    context.installed = installedProgram();
    context.programDirectory = os::programDirectory();
    context.stateDirectory = qEnvironmentVariable("STATE_DIRECTORY");
    context.root = geteuid() == 0;
    context.xdgStateHome = qEnvironmentVariable("XDG_STATE_HOME");
    context.home = QDir::homePath();
    return context;
}

QString programDataDirectory(const QString &programName, const DataDirectoryContext &context)
{
    if (!context.installed)
        return context.programDirectory;
    // systemd names the service's directories in a colon-separated list; the first is its own.
    const QString service = context.stateDirectory.section(QLatin1Char(':'), 0, 0);
    if (service.startsWith(QLatin1Char('/')))
        return service;
#if defined(CARDHUB_SERVICE_NAME) && defined(CARDHUB_STATE_DIR)
    // The service started by root by hand keeps its files where the unit would: a second copy
    // of photos and recordings in root's home would be found by nobody.
    if (context.root && programName == QLatin1String(CARDHUB_SERVICE_NAME))
        return QStringLiteral(CARDHUB_STATE_DIR);
#endif
    QString base = context.xdgStateHome;
    if (!base.startsWith(QLatin1Char('/')))
        base = context.home + QStringLiteral("/.local/state");
    return base + QLatin1Char('/') + programName;
}

QString programDataDirectory(const QString &programName)
{
    return programDataDirectory(programName, DataDirectoryContext::current());
}

} // namespace os
