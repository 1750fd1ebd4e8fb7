#pragma once

#include "service/http/httprequesthandler.h"

#include <QByteArray>
#include <QCache>
#include <QMutex>
#include <QString>

class QSettings;

namespace Olvanto {

// Answers a request with a file below a document root, with a Content-Type chosen by the file
// name, a Cache-Control header, and a small in-memory cache of recently served files. Only
// regular files whose real location lies below the document root are served.
class StaticFileController : public HttpRequestHandler {
    Q_OBJECT
public:
    // settings: positioned on the group `files`; read once here.
    explicit StaticFileController(QSettings *settings, QObject *parent = nullptr);

    void service(HttpRequest &request, HttpReply &reply) override;

private:
    struct CacheEntry {
        QByteArray document;
        qint64 created = 0; // ms since the epoch
        QByteArray fileName; // the request path, "/index.html" added for a folder
    };

    void setContentType(const QString &fileName, HttpReply &reply) const;
    void setCacheControl(HttpReply &reply) const;
    void forbidden(HttpReply &reply) const;
    bool insideRoot(const QString &filePath) const;

    QString m_encoding;
    QString m_docroot;     // absolute; canonical unless it is a resource path
    bool m_resourceRoot = false;
    int m_maxAge = 0;      // ms
    int m_cacheTimeout = 0; // ms; 0: entries never expire
    int m_maxCachedFileSize = 0;
    QCache<QByteArray, CacheEntry> m_cache;
    QMutex m_mutex;
};

} // namespace Olvanto
