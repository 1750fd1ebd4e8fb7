/*
 * Finds the directory holding the program's .ini file, and gives out the file's path and one
 * shared QSettings on it. The search takes the first match in a fixed list and remembers it in a
 * global; a failed search is not remembered, so the next call looks again. findConfigDir, and with
 * it configFilePath and appSettings, ends the process when there is no file, while
 * lookForConfigDir and foundConfigFile return an empty text.
 */
#include "platform/appconfig.h"

#include "os/module.h"
#include "platform/profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QTextCodec>

namespace {
// Guards both globals below. It is not recursive, so a function holding it must not call another
// one that locks it.
QMutex g_configMutex;
QString g_configDir;
QSettings *g_settings = nullptr;
} // namespace

QStringList configDirCandidates(const QString &appDir, const QString &appName,
                                const QString &orgName, const QString &root)
{
    const QString a = appDir;
    const QString n = appName;
    QString r = root;
    if (!r.endsWith(QLatin1Char('/')))
        r += QLatin1Char('/');
    // The order is the priority. cleanPath works on the text alone: for /opt/app/bin and the name
    // app, the third entry becomes /opt/etc and the fifth /opt/app/etc, whether or not they exist.
    return {
        QDir::cleanPath(a),
        QDir::cleanPath(a + "/etc"),
        QDir::cleanPath(a + "/../../etc"),
        QDir::cleanPath(a + "/../" + n + "/etc"),
        QDir::cleanPath(a + "/../../" + n + "/etc"),
        QDir::cleanPath(a + "/../../../" + n + "/etc"),
        QDir::cleanPath(a + "/../../../../" + n + "/etc"),
        QDir::cleanPath(a + "/../../../../../" + n + "/etc"),
        QDir::cleanPath(a + "/../etc"),
        r + "etc/xdg/" + orgName,
        r + "etc/opt",
        r + "etc",
    };
}

QString searchConfigDir(const QStringList &candidates, const QString &appName)
{
    const QString fileName = appName + ".ini";
    for (const QString &dir : candidates) {
        const QString file = dir + "/" + fileName;
        if (profile() == Profile::Desktop)
            qInfo("configFile=%s", qUtf8Printable(file));
        // A directory that happens to bear the file's name does not count as a match.
        if (QFileInfo(file).isFile()) {
            qDebug("Using config file %s", qUtf8Printable(file));
            return dir;
        }
    }
    return QString();
}

namespace {
// The places the running program looks in for its configuration file.
QStringList programConfigDirCandidates(const QString &name)
{
    return configDirCandidates(QCoreApplication::applicationDirPath(), name, QCoreApplication::organizationName());
}
} // namespace

QString lookForConfigDir()
{
    QMutexLocker lock(&g_configMutex);
    if (!g_configDir.isEmpty())
        return g_configDir;
    const QString name = QCoreApplication::applicationName();
    const QStringList candidates = programConfigDirCandidates(name);
    g_configDir = searchConfigDir(candidates, name);
    if (g_configDir.isEmpty()) {
        const QString fileName = name + ".ini";
        for (const QString &dir : candidates)
            qWarning("%s/%s not found", qUtf8Printable(dir), qUtf8Printable(fileName));
    }
    return g_configDir;
}

QString findConfigDir()
{
    const QString dir = lookForConfigDir();
    if (dir.isEmpty())
        qFatal("Cannot find config file %s", qUtf8Printable(QCoreApplication::applicationName() + ".ini"));
    return dir;
}

QString foundConfigFile()
{
    QMutexLocker lock(&g_configMutex);
    const QString name = QCoreApplication::applicationName();
    // Searches directly instead of through lookForConfigDir, which would lock the held mutex again
    // and warn about each candidate.
    if (g_configDir.isEmpty())
        g_configDir = searchConfigDir(programConfigDirCandidates(name), name);
    const QString file = QStringLiteral("%1/%2.ini").arg(g_configDir, name);
    // A file removed since is not made anew by a later write-back.
    if (g_configDir.isEmpty() || !QFileInfo(file).isFile())
        return QString();
    return file;
}

void writeBackSetting(QSettings &settings, const QString &key, const QVariant &value)
{
    // Settings opened on an empty path, as foundConfigFile may return, have no file to write to.
    if (settings.fileName().isEmpty())
        return;
    settings.setValue(key, value);
    // setValue changes only the copy in memory; sync writes it out now, so that the status checked
    // next reflects this write.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qWarning("cannot write %s back to %s: the file is not writable", qUtf8Printable(key),
                 qUtf8Printable(settings.fileName()));
}

void setConfigDirForTests(const QString &dir)
{
    QMutexLocker lock(&g_configMutex);
    // An empty `dir` makes the next lookup search again. A settings object that appSettings has
    // already created keeps its file.
    g_configDir = dir;
}

QString configFilePath()
{
    return QStringLiteral("%1/%2.ini").arg(findConfigDir(), QCoreApplication::applicationName());
}

QSettings *appSettings()
{
    // The path is resolved before locking, because configFilePath leads to lookForConfigDir, which
    // takes the same mutex and would deadlock.
    const QString path = configFilePath();
    QMutexLocker lock(&g_configMutex);
    if (!g_settings) {
        // The application object owns the settings, so callers must not delete them.
        g_settings = new QSettings(path, QSettings::IniFormat, QCoreApplication::instance());
        // The codec has to be set before the first value is read, or text outside ASCII would be
        // decoded differently.
        g_settings->setIniCodec(QTextCodec::codecForLocale());
    }
    return g_settings;
}

void *moduleHandle()
{
    return os::moduleHandle();
}

QString moduleDirectory()
{
    return os::moduleDirectory();
}
