#pragma once

#include "service/http/httpsocketclose.h"

#include <QByteArray>
#include <QMap>

class QAbstractSocket;

namespace Olvanto {

// The reply to one request, written straight to the connection's socket: status line and
// headers before the first body bytes, then the body with a Content-Length (written in one
// last part) or in chunks (written in several parts), or raw when the connection closes after.
class HttpReply {
public:
    // headersOnly: the reply to a HEAD request, which gets the status and headers a GET would
    // get and no body bytes. writeTimeoutMs: the most time the reply may spend, in all, waiting
    // for the client to take its bytes; past it the connection is cut.
    explicit HttpReply(QAbstractSocket *socket, bool headersOnly = false,
                       int writeTimeoutMs = kWriteTimeoutMs);

    HttpReply(const HttpReply &) = delete;
    HttpReply &operator=(const HttpReply &) = delete;

    // Both reach the client only when set before the first write. A header name or value that
    // holds a CR, LF or NUL byte is refused (it could end the header early); such bytes in the
    // reason text become blanks.
    void setStatus(int statusCode, const QByteArray &reason);
    void setHeader(const QByteArray &name, const QByteArray &value);

    int status() const { return m_status; }
    const QMap<QByteArray, QByteArray> &headers() const { return m_headers; }

    // Sends the headers if they are not sent yet, then the data; the last part ends the reply.
    void write(const QByteArray &data, bool lastPart = false);
    bool lastPartSent() const { return m_lastPartSent; }

private:
    QByteArray headerBlock() const;
    QByteArray framed(const QByteArray &data) const;
    bool writeRaw(const QByteArray &data);
    bool waitForDrain();

    QAbstractSocket *m_socket;
    const bool m_headersOnly;
    const int m_writeTimeoutMs;
    qint64 m_waitedMs = 0; // time spent so far waiting for the client to take bytes
    int m_status = 200;
    QByteArray m_reason = "OK";
    QMap<QByteArray, QByteArray> m_headers; // exact names, sent in the map's byte order
    bool m_headersSent = false;
    bool m_lastPartSent = false;
    bool m_chunked = false;
};

} // namespace Olvanto
