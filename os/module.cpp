#include "os/module.h"

#include <QFileInfo>

#include <dlfcn.h>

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

} // namespace os
