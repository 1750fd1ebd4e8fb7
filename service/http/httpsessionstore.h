#pragma once

#include "service/http/httpsession.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QTimer>

class QSettings;

namespace Olvanto {

class HttpRequest;
class HttpReply;

// Keeps the sessions of one listener's clients, finds a client's session again by the cookie
// its browser sends back, and drops sessions unused for the expiration time. Its methods may
// be called from every connection handler's thread at once.
//
// Keys of its settings group, read once: expirationTime (ms, default 3600000), cookieName
// (default "sessionid"), cookiePath (default "/"), cookieDomain (default none).
class HttpSessionStore : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(HttpSessionStore)
public:
    HttpSessionStore(QSettings *settings, QObject *parent = nullptr);
    ~HttpSessionStore() override;

    // The id of the client's session: one this request's reply already carries in its cookie,
    // else the one the request's cookie names. Empty unless the store holds that session.
    QByteArray sessionId(const HttpRequest &request, const HttpReply &reply);

    // The client's session, marked as used and its cookie renewed on the reply. Without one, a
    // new session when allowCreate (its cookie set on the reply), else a null session. Cookies
    // only reach the client when this runs before the reply's first write.
    HttpSession session(const HttpRequest &request, HttpReply &reply, bool allowCreate = true);
    // The session of that id, marked as used, or a null session.
    HttpSession session(const QByteArray &id);

    void removeSession(const HttpSession &session);
    int count() const;

public slots:
    // Drops every session unused for longer than the expiration time; runs every minute.
    void sessionTimerEvent();

private:
    void setCookie(HttpReply &reply, const QByteArray &id) const;

    QByteArray m_cookieName;
    QByteArray m_cookiePath;
    QByteArray m_cookieDomain;
    qint64 m_expirationTime;
    QMap<QByteArray, HttpSession> m_sessions; // by id
    mutable QMutex m_mutex;                    // guards m_sessions
    QTimer m_timer;
};

} // namespace Olvanto
