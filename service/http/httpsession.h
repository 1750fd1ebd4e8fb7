#pragma once

#include <QByteArray>
#include <QMap>
#include <QSharedPointer>
#include <QVariant>

namespace Olvanto {

// The data one client keeps on the server between requests, found again through a session
// cookie. Copies share one session: a value set through any copy is seen through all of them,
// from any thread.
class HttpSession {
public:
    // A null session, unless canStore: then a new session with a fresh random id.
    explicit HttpSession(bool canStore = false);

    bool isNull() const { return !m_data; }
    // 32 hexadecimal digits from the system's random source; empty for a null session.
    QByteArray id() const;

    // A null session stores nothing and reads as empty.
    void set(const QByteArray &key, const QVariant &value);
    void remove(const QByteArray &key);
    QVariant get(const QByteArray &key) const;
    bool contains(const QByteArray &key) const;
    QMap<QByteArray, QVariant> all() const;

    // Milliseconds since the epoch of the last use through the store.
    qint64 lastAccess() const;
    void setLastAccess();

    bool operator==(const HttpSession &other) const { return m_data == other.m_data; }

private:
    struct Data;
    QSharedPointer<Data> m_data;
};

} // namespace Olvanto
