/*
 * Keeps a session's id, last use and values in one block that its copies share, so the block lives
 * until the last copy goes. A null session has no block, which is why the methods test m_data
 * before they lock. The mutex covers one call at a time: between a get() and a following set(),
 * another thread may change the value.
 */
#include "service/http/httpsession.h"

#include <QDateTime>
#include <QMutex>
#include <QRandomGenerator>

namespace Olvanto {

struct HttpSession::Data {
    QByteArray id;
    qint64 lastAccess = 0;
    QMap<QByteArray, QVariant> values;
    mutable QMutex mutex; // guards lastAccess and values
};

HttpSession::HttpSession(bool canStore)
{
    if (!canStore)
        return;
    m_data.reset(new Data);
    // The id is all that proves a client's right to the session: it must not be guessable.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    // Four 32-bit words are 16 bytes, which toHex() turns into 32 digits.
    m_data->id = QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toHex();
    m_data->lastAccess = QDateTime::currentMSecsSinceEpoch();
}

// Takes no lock, since the id is written only in the constructor.
QByteArray HttpSession::id() const
{
    return m_data ? m_data->id : QByteArray();
}

void HttpSession::set(const QByteArray &key, const QVariant &value)
{
    if (!m_data)
        return;
    QMutexLocker lock(&m_data->mutex);
    m_data->values.insert(key, value);
}

void HttpSession::remove(const QByteArray &key)
{
    if (!m_data)
        return;
    QMutexLocker lock(&m_data->mutex);
    m_data->values.remove(key);
}

QVariant HttpSession::get(const QByteArray &key) const
{
    if (!m_data)
        return QVariant();
    QMutexLocker lock(&m_data->mutex);
    return m_data->values.value(key);
}

bool HttpSession::contains(const QByteArray &key) const
{
    if (!m_data)
        return false;
    QMutexLocker lock(&m_data->mutex);
    return m_data->values.contains(key);
}

QMap<QByteArray, QVariant> HttpSession::all() const
{
    if (!m_data)
        return {};
    QMutexLocker lock(&m_data->mutex);
    // The copy is made under the lock, so later changes to the session do not show in it.
    return m_data->values;
}

qint64 HttpSession::lastAccess() const
{
    if (!m_data)
        return 0;
    QMutexLocker lock(&m_data->mutex);
    return m_data->lastAccess;
}

void HttpSession::setLastAccess()
{
    if (!m_data)
        return;
    QMutexLocker lock(&m_data->mutex);
    m_data->lastAccess = QDateTime::currentMSecsSinceEpoch();
}

} // namespace Olvanto
