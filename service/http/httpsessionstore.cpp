/*
 * Maps ids from cookies to sessions shared with the request handlers. A request's lookup first
 * settles the id, then fetches and marks the session, and last writes the cookie to the reply.
 * Each step takes m_mutex for itself, because the mutex is not recursive and must be free when the
 * next step locks it. Where both locks are needed, the store's comes before the session's own.
 */
#include "service/http/httpsessionstore.h"

#include "platform/logsetup.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

#include <QDateTime>
#include <QSettings>

namespace Olvanto {

namespace {

// Expiry is only checked at this interval, so a session may outlast its expiration time by up to
// about a minute.
constexpr int kCleanupIntervalMs = 60000;

// The value of the cookie of that name in a Cookie header ("a=1; b=2") or a Set-Cookie value
// ("a=1; Path=/"), or empty.
QByteArray cookieValue(const QByteArray &header, const QByteArray &name)
{
    for (const QByteArray &pair : header.split(';')) {
        // Only the first '=' splits the pair: "a=b=c" gives the value "b=c" for the name "a".
        const int equals = pair.indexOf('=');
        if (equals > 0 && pair.left(equals).trimmed() == name)
            return pair.mid(equals + 1).trimmed();
    }
    return QByteArray();
}

} // namespace

HttpSessionStore::HttpSessionStore(QSettings *settings, QObject *parent)
    : QObject(parent), m_timer(this)
{
    m_cookieName = settings->value("cookieName", "sessionid").toByteArray();
    m_cookiePath = settings->value("cookiePath", "/").toByteArray();
    m_cookieDomain = settings->value("cookieDomain").toByteArray();
    m_expirationTime = settings->value("expirationTime", 3600000).toLongLong();
    connect(&m_timer, &QTimer::timeout, this, &HttpSessionStore::sessionTimerEvent);
    m_timer.start(kCleanupIntervalMs);
}

HttpSessionStore::~HttpSessionStore() = default;

QByteArray HttpSessionStore::sessionId(const HttpRequest &request, const HttpReply &reply)
{
    // The reply comes first: a session created earlier in this same request is not yet in the
    // cookie the client sent.
    QByteArray id = cookieValue(reply.headers().value("Set-Cookie"), m_cookieName);
    if (id.isEmpty())
        id = cookieValue(request.header("Cookie"), m_cookieName);
    QMutexLocker lock(&m_mutex);
    return m_sessions.contains(id) ? id : QByteArray();
}

HttpSession HttpSessionStore::session(const HttpRequest &request, HttpReply &reply,
                                      bool allowCreate)
{
    const QByteArray id = sessionId(request, reply);
    // The sweep may drop the session after sessionId() has found it; the result is then null and
    // the request goes on as one without a session.
    HttpSession found = session(id);
    if (!found.isNull()) {
        setCookie(reply, id);
        return found;
    }
    if (!allowCreate)
        return HttpSession();
    HttpSession created(true);
    {
        QMutexLocker lock(&m_mutex);
        m_sessions.insert(created.id(), created);
    }
    qDebug("HttpSessionStore: new session %s", qUtf8Printable(maskSecret(created.id())));
    setCookie(reply, created.id());
    return created;
}

HttpSession HttpSessionStore::session(const QByteArray &id)
{
    QMutexLocker lock(&m_mutex);
    // An unknown id yields a null session, on which setLastAccess() does nothing. Marking under
    // the store's lock keeps the sweep from dropping the session between lookup and marking.
    HttpSession found = m_sessions.value(id);
    found.setLastAccess();
    return found;
}

void HttpSessionStore::removeSession(const HttpSession &session)
{
    QMutexLocker lock(&m_mutex);
    m_sessions.remove(session.id());
}

int HttpSessionStore::count() const
{
    QMutexLocker lock(&m_mutex);
    return m_sessions.size();
}

void HttpSessionStore::sessionTimerEvent()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QMutexLocker lock(&m_mutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (now - it.value().lastAccess() > m_expirationTime) {
            // Logged before the erase, which invalidates the iterator and its key. Copies still
            // held by a request handler keep their data.
            qDebug("HttpSessionStore: session %s expired", qUtf8Printable(maskSecret(it.key())));
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
}

// Max-Age counts in seconds, so the default 3600000 ms becomes 3600. Sending it again restarts the
// browser's countdown.
void HttpSessionStore::setCookie(HttpReply &reply, const QByteArray &id) const
{
    // Scripts have no use for the id, so they cannot read it (HttpOnly).
    QByteArray cookie = m_cookieName + '=' + id + "; Max-Age="
                        + QByteArray::number(m_expirationTime / 1000) + "; Path=" + m_cookiePath;
    if (!m_cookieDomain.isEmpty())
        cookie += "; Domain=" + m_cookieDomain;
    reply.setHeader("Set-Cookie", cookie + "; HttpOnly; SameSite=Lax");
}

} // namespace Olvanto
