#include "service/http/httpreply.h"

#include "service/http/httpsocketclose.h"

#include <QAbstractSocket>
#include <QElapsedTimer>

namespace Olvanto {

namespace {

// The socket's output buffer is kept near this size: a large body written in several parts does
// not pile up in memory ahead of a slow client.
constexpr qint64 kOutputBufferLimit = 16384;

bool holdsLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

} // namespace

HttpReply::HttpReply(QAbstractSocket *socket, bool headersOnly, int writeTimeoutMs)
    : m_socket(socket), m_headersOnly(headersOnly), m_writeTimeoutMs(writeTimeoutMs)
{
}

void HttpReply::setStatus(int statusCode, const QByteArray &reason)
{
    m_status = statusCode;
    m_reason = reason;
    for (char &c : m_reason) {
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    }
}

void HttpReply::setHeader(const QByteArray &name, const QByteArray &value)
{
    if (name.isEmpty() || holdsLineBreak(name) || holdsLineBreak(value)) {
        qWarning("HttpReply: refused header %s, its name or value holds a line break",
                 name.left(64).replace('\r', ' ').replace('\n', ' ').constData());
        return;
    }
    m_headers.insert(name, value);
}

QByteArray HttpReply::headerBlock() const
{
    QByteArray block;
    block.reserve(64 + m_headers.size() * 48);
    block.append("HTTP/1.1 ").append(QByteArray::number(m_status)).append(' ').append(m_reason);
    block.append("\r\n");
    for (auto it = m_headers.cbegin(); it != m_headers.cend(); ++it)
        block.append(it.key()).append(": ").append(it.value()).append("\r\n");
    block.append("\r\n");
    return block;
}

QByteArray HttpReply::framed(const QByteArray &data) const
{
    if (data.isEmpty() || !m_chunked)
        return data;
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

void HttpReply::write(const QByteArray &data, bool lastPart)
{
    if (m_lastPartSent)
        return;
    QByteArray out;
    if (!m_headersSent) {
        if (lastPart) {
            m_headers.insert("Content-Length", QByteArray::number(data.size()));
        } else {
            const QByteArray connection = m_headers.contains("Connection")
                                              ? m_headers.value("Connection")
                                              : m_headers.value("connection");
            // A reply followed by a closed connection needs neither length nor chunks.
            if (qstricmp(connection.constData(), "close") != 0) {
                m_headers.insert("Transfer-Encoding", "chunked");
                m_chunked = true;
            }
        }
        out = headerBlock();
        m_headersSent = true;
        // A reply whose whole body is known goes out with its headers in one write, so the
        // client gets it in one segment.
        if (!lastPart) {
            writeRaw(out);
            m_socket->flush();
            out.clear();
        }
    }
    // The headers above are those a GET gets; a HEAD reply stops there.
    if (!m_headersOnly) {
        out.append(framed(data));
        if (lastPart && m_chunked)
            out.append("0\r\n\r\n");
    }
    if (!out.isEmpty())
        writeRaw(out);
    if (lastPart) {
        m_socket->flush();
        m_lastPartSent = true;
    }
}

bool HttpReply::waitForDrain()
{
    // The waits of one reply share one budget: a client that takes a few bytes now and then
    // must not hold the connection handler for ever.
    QElapsedTimer clock;
    clock.start();
    const qint64 waitedBefore = m_waitedMs;
    m_socket->flush();
    while (pendingOutput(m_socket) > kOutputBufferLimit) {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return false;
        m_waitedMs = waitedBefore + clock.elapsed();
        const qint64 left = m_writeTimeoutMs - m_waitedMs;
        if (left <= 0 || !m_socket->waitForBytesWritten(int(left))) {
            m_waitedMs = waitedBefore + clock.elapsed();
            qWarning("HttpReply: the client took too little data in %lli ms, connection dropped",
                     m_waitedMs);
            cutConnection(m_socket);
            return false;
        }
    }
    m_waitedMs = waitedBefore + clock.elapsed();
    return true;
}

bool HttpReply::writeRaw(const QByteArray &data)
{
    qint64 written = 0;
    while (written < data.size()) {
        if (!m_socket->isOpen() || m_socket->state() != QAbstractSocket::ConnectedState)
            return false;
        if (pendingOutput(m_socket) > kOutputBufferLimit && !waitForDrain())
            return false;
        const qint64 piece = qMin<qint64>(data.size() - written, kOutputBufferLimit);
        const qint64 n = m_socket->write(data.constData() + written, piece);
        if (n < 0)
            return false;
        written += n;
    }
    return true;
}

} // namespace Olvanto
