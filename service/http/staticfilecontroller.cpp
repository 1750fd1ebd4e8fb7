/*
 * Answers a request from memory when a fresh cached copy exists, otherwise from a file below the
 * document root. On a miss the path passes a textual check and a check of its real location, then
 * the file goes out block by block while a copy is collected for the cache. A hit needs neither
 * check, because a path that failed them was not stored. The cache is shared between requests
 * behind m_mutex, which is held for lookup and insertion but not while a file is read or a reply
 * is written.
 */
#include "service/http/staticfilecontroller.h"

#include "service/http/httplistenersettings.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace Olvanto {

namespace {
constexpr qint64 kBlockSize = 65536;
} // namespace

StaticFileController::StaticFileController(QSettings *settings, QObject *parent)
    : HttpRequestHandler(parent)
{
    m_maxAge = settings->value("maxAge", "60000").toInt();
    m_encoding = settings->value("encoding", "UTF-8").toString();
    QString root = settings->value("path", ".").toString();
    // Resource paths are compiled into the program and have no real location on disk, so they are
    // kept as given and skip the later comparison with the root.
    m_resourceRoot = root.startsWith(":/") || root.startsWith("qrc://");
    if (m_resourceRoot) {
        m_docroot = root;
    } else {
        root = resolveSettingsPath(*settings, root);
        // Files are compared against the real location of the root, so that no symbolic link
        // and no ".." leads out of it.
        const QString canonical = QFileInfo(root).canonicalFilePath();
        m_docroot = canonical.isEmpty() ? QDir::cleanPath(root) : canonical;
        if (canonical.isEmpty())
            qWarning("StaticFileController: document root %s does not exist",
                     qUtf8Printable(m_docroot));
    }
    qDebug("StaticFileController: docroot=%s, encoding=%s, maxAge=%i", qUtf8Printable(m_docroot),
           qUtf8Printable(m_encoding), m_maxAge);
    m_maxCachedFileSize = settings->value("maxCachedFileSize", "65536").toInt();
    const int cacheSize = settings->value("cacheSize", "1000000").toInt();
    // Costs are document sizes in bytes, so the default of 1000000 holds 15 documents of 65536
    // bytes; beyond that QCache drops the least recently used ones.
    m_cache.setMaxCost(cacheSize);
    m_cacheTimeout = settings->value("cacheTime", "60000").toInt();
    qDebug("StaticFileController: cache timeout=%i, size=%i", m_cacheTimeout, cacheSize);
}

void StaticFileController::service(HttpRequest &request, HttpReply &reply)
{
    QByteArray path = request.path();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    {
        QMutexLocker lock(&m_mutex);
        const CacheEntry *entry = m_cache.object(path);
        // With a timeout of 60000 an entry created at 100000 is served while now is below 160000.
        // An older one counts as a miss and is replaced if the file is cached again.
        if (entry && (m_cacheTimeout == 0 || entry->created > now - m_cacheTimeout)) {
            // Copied before unlocking, because the cache owns the entry and an insert for another
            // request may delete it.
            const QByteArray document = entry->document;
            const QByteArray fileName = entry->fileName;
            lock.unlock();
            qDebug("StaticFileController: Cache hit for %s", path.constData());
            setContentType(QString::fromUtf8(fileName), reply);
            setCacheControl(reply);
            reply.write(document, true);
            return;
        }
    }
    qDebug("StaticFileController: Cache miss for %s", path.constData());

    // Refused before the file system is asked. The test is textual, so a name such as /..data gets
    // 403 as well.
    if (path.contains("/..") || path.contains("\\..") || path.contains('\0')) {
        qWarning("StaticFileController: detected forbidden characters in path %s",
                 path.constData());
        forbidden(reply);
        return;
    }

    if (QFileInfo(m_docroot + QString::fromUtf8(path)).isDir())
        path += "/index.html";
    const QString requested = m_docroot + QString::fromUtf8(path);
    QString fileName = requested;
    if (!m_resourceRoot) {
        const QFileInfo info(requested);
        // Catches a symbolic link below the root that points elsewhere. A path that does not exist
        // has no canonical form and goes on to the 404 below.
        if (info.exists() && !insideRoot(info.canonicalFilePath())) {
            qWarning("StaticFileController: path %s leads outside the document root",
                     path.constData());
            forbidden(reply);
            return;
        }
        if (info.exists())
            fileName = info.canonicalFilePath();
        // Folders without index.html, devices and pipes are no documents.
        if (info.exists() && !info.isFile()) {
            reply.setStatus(404, "not found");
            reply.write("404 not found", true);
            return;
        }
    }

    QFile file(fileName);
    qDebug("StaticFileController: Open file %s", qUtf8Printable(file.fileName()));
    if (!file.open(QIODevice::ReadOnly)) {
        if (file.exists()) {
            qWarning("StaticFileController: Cannot open existing file %s for reading",
                     qUtf8Printable(file.fileName()));
            forbidden(reply);
        } else {
            reply.setStatus(404, "not found");
            reply.write("404 not found", true);
        }
        return;
    }

    // Chosen by the requested name, not by the target of a symbolic link, so that a later hit,
    // which has just the stored path, gives the same header.
    setContentType(QString::fromUtf8(path), reply);
    setCacheControl(reply);
    if (request.method() == "HEAD") {
        // The headers a GET of the file gets (its body would go out in chunks), without
        // reading a file that no one receives.
        reply.write(QByteArray());
        return;
    }
    const qint64 size = file.size();
    bool keep = size <= m_maxCachedFileSize;
    QByteArray document;
    bool complete = false;
    while (true) {
        const QByteArray block = file.read(kBlockSize);
        if (block.isEmpty()) {
            // An empty block means the end or a read error; only the end without an error makes
            // the document complete.
            complete = file.atEnd() && file.error() == QFileDevice::NoError;
            break;
        }
        reply.write(block);
        if (keep && document.size() + block.size() > m_maxCachedFileSize) {
            keep = false; // the file grew while it was read
            document.clear();
        } else if (keep) {
            document.append(block);
        }
    }
    file.close();

    // Only a document read whole is kept; a cut one would be served again later.
    if (keep && complete && document.size() == size) {
        auto *entry = new CacheEntry;
        entry->document = document;
        entry->created = now;
        entry->fileName = path;
        QMutexLocker lock(&m_mutex);
        // Keyed by the path as requested, without an added /index.html, so the next request for
        // the folder hits. The cache takes ownership and deletes the entry at once if its cost
        // exceeds the whole cache size.
        m_cache.insert(request.path(), entry, int(qMin<qint64>(size, INT_MAX)));
    }
}

bool StaticFileController::insideRoot(const QString &filePath) const
{
    if (filePath.isEmpty())
        return false;
    // The general test below would look for a leading "//" here, which a canonical path does not
    // have.
    if (m_docroot == "/")
        return filePath.startsWith('/');
    // The added slash keeps a sibling folder out: with the root /srv/www, /srv/www/a.txt matches
    // but /srv/www-old/a.txt does not.
    return filePath == m_docroot || filePath.startsWith(m_docroot + '/');
}

void StaticFileController::forbidden(HttpReply &reply) const
{
    reply.setStatus(403, "forbidden");
    reply.write("403 forbidden", true);
}

void StaticFileController::setCacheControl(HttpReply &reply) const
{
    // The setting is in milliseconds, the header in seconds: 60000 becomes max-age=60, and a value
    // below 1000 becomes 0.
    reply.setHeader("Cache-Control", "max-age=" + QByteArray::number(m_maxAge / 1000));
}

void StaticFileController::setContentType(const QString &fileName, HttpReply &reply) const
{
    static const struct {
        const char *ending;
        const char *type;
        bool text;
    } kTypes[] = {
        {".png", "image/png", false},
        {".jpg", "image/jpeg", false},
        {".gif", "image/gif", false},
        {".pdf", "application/pdf", false},
        {".txt", "text/plain; charset=", true},
        {".html", "text/html; charset=", true},
        {".htm", "text/html; charset=", true},
        {".css", "text/css", false},
        {".js", "text/javascript", false},
        {".svg", "image/svg+xml", false},
        {".woff", "font/woff", false},
        {".woff2", "font/woff2", false},
        {".ttf", "application/x-font-ttf", false},
        {".eot", "application/vnd.ms-fontobject", false},
        {".otf", "application/font-otf", false},
        {".json", "application/json", false},
        {".xml", "text/xml", false},
    };
    for (const auto &t : kTypes) {
        // Case counts, so a.PNG matches no ending and gets no Content-Type here. The whole ending
        // must match, so .woff does not catch .woff2 and the order of the table does not matter.
        if (fileName.endsWith(QLatin1String(t.ending))) {
            QByteArray type(t.type);
            if (t.text)
                type += m_encoding.toUtf8();
            reply.setHeader("Content-Type", type);
            return;
        }
    }
    qDebug("StaticFileController: unknown MIME type for filename '%s'", qUtf8Printable(fileName));
}

} // namespace Olvanto
