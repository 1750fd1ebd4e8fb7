/*
 * Turns a listener's settings group into a plain value, passing both TLS file names through the
 * path resolver so that later code needs no settings object.
 */
#include "service/http/httplistenersettings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace Olvanto {

QString resolveSettingsPath(const QSettings &settings, const QString &fileName)
{
    // Empty must stay empty: joined to the folder below, it would become the folder's own path.
    if (fileName.isEmpty() || QDir::isAbsolutePath(fileName))
        return fileName;
    const QString settingsFile = settings.fileName();
    if (settingsFile.isEmpty())
        return QFileInfo(fileName).absoluteFilePath();
    // With settings in /etc/app/x.ini, "../ssl/a.key" becomes /etc/ssl/a.key.
    return QDir::cleanPath(QFileInfo(settingsFile).absoluteDir().filePath(fileName));
}

HttpListenerSettings HttpListenerSettings::read(const QSettings &settings)
{
    HttpListenerSettings s;
    s.host = settings.value("host").toString();
    // Only the low 16 bits count: 65537 gives port 1, and 65536 gives 0.
    s.port = quint16(settings.value("port").toUInt() & 0xFFFF);
    // The defaults here stand in for missing keys only, not for text that fails to convert.
    s.minThreads = settings.value("minThreads", 1).toInt();
    s.maxThreads = settings.value("maxThreads", 100).toInt();
    s.cleanupInterval = settings.value("cleanupInterval", 1000).toInt();
    s.readTimeout = settings.value("readTimeout", 10000).toInt();
    s.maxRequestSize = settings.value("maxRequestSize", "1600000").toInt();
    s.maxMultiPartSize = settings.value("maxMultiPartSize", "1000000").toInt();
    const QString key = settings.value("sslKeyFile").toString();
    const QString cert = settings.value("sslCertFile").toString();
    s.sslKeyFile = resolveSettingsPath(settings, key);
    s.sslCertFile = resolveSettingsPath(settings, cert);
    return s;
}

} // namespace Olvanto
