#include "service/http/httpconnectionhandler.h"

#include "service/http/httpreply.h"
#include "service/http/httprequest.h"
#include "service/http/httprequesthandler.h"
#include "service/http/httpsocketclose.h"

#include <QSslSocket>
#include <QThread>

#include <exception>

#include <unistd.h>

namespace Olvanto {

namespace {

// Bytes a connection may hold unread in its socket; more waits in the kernel, so a client that
// keeps sending while its request is served cannot grow our memory.
constexpr qint64 kReadBufferSize = 256 * 1024;

const char kRefusedReply[] = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n"
                             "413 Entity too large\r\n";

// The answer to a refused request, by the status the request gives for its refusal.
QByteArray refusalText(int status)
{
    switch (status) {
    case 400:
        return "HTTP/1.1 400 bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n";
    case 500:
        return "HTTP/1.1 500 internal server error\r\nConnection: close\r\n\r\n"
               "500 Internal server error\r\n";
    case 501:
        return "HTTP/1.1 501 not implemented\r\nConnection: close\r\n\r\n"
               "501 Not implemented\r\n";
    default:
        return kRefusedReply;
    }
}

// A body may take the read time-out plus this long for every 64 KiB it announces.
constexpr qint64 kBodyMsPer64KiB = 1000;

} // namespace

HttpConnectionHandler::HttpConnectionHandler(const HttpListenerSettings &settings,
                                             HttpRequestHandler *requestHandler,
                                             const QSslConfiguration *sslConfiguration)
    : m_settings(settings),
      m_requestHandler(requestHandler),
      m_useSsl(sslConfiguration != nullptr),
      m_sslConfiguration(sslConfiguration ? *sslConfiguration : QSslConfiguration()),
      m_thread(new QThread),
      m_readTimer(this)
{
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    m_thread->start(QThread::InheritPriority);
    qDebug("HttpConnectionHandler (%p): thread started", static_cast<void *>(this));
    m_readTimer.setSingleShot(true);
    createSocket();
    moveToThread(m_thread); // the timer and the socket are children and move along

    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnectionHandler::read);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnectionHandler::disconnected);
    connect(&m_readTimer, &QTimer::timeout, this, &HttpConnectionHandler::readTimeout);
    connect(m_thread, &QThread::finished, this, &HttpConnectionHandler::thread_done,
            Qt::DirectConnection);
    qDebug("HttpConnectionHandler (%p): constructed", static_cast<void *>(this));
}

HttpConnectionHandler::~HttpConnectionHandler()
{
    stop();
    if (waitStopped(1000))
        delete m_thread;
    else // never deleted while it runs; the pool only deletes stopped handlers
        qCritical("HttpConnectionHandler (%p): thread still running", static_cast<void *>(this));
    delete m_request;
    qDebug("HttpConnectionHandler (%p): destroyed", static_cast<void *>(this));
}

void HttpConnectionHandler::createSocket()
{
    if (m_useSsl) {
        auto *ssl = new QSslSocket(this);
        ssl->setSslConfiguration(m_sslConfiguration);
        m_socket = ssl;
        qDebug("HttpConnectionHandler (%p): SSL is enabled", static_cast<void *>(this));
    } else {
        m_socket = new QTcpSocket(this);
    }
}

void HttpConnectionHandler::stop()
{
    m_thread->quit();
}

bool HttpConnectionHandler::waitStopped(int timeoutMs)
{
    return m_thread->wait(ulong(qMax(0, timeoutMs)));
}

void HttpConnectionHandler::thread_done()
{
    m_readTimer.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
        m_socket = nullptr;
    }
    delete m_request;
    m_request = nullptr;
    qDebug("HttpConnectionHandler (%p): thread stopped", static_cast<void *>(this));
}

void HttpConnectionHandler::handleConnection(tSocketDescriptor socketDescriptor)
{
    qDebug("HttpConnectionHandler (%p): handle new connection", static_cast<void *>(this));
    m_busy.store(true);
    delete m_request;
    m_request = nullptr;
    m_closing = false;
    m_disconnectPending = false;

    // Nothing of the previous connection may stay in the reused socket. A TLS socket only
    // resets its encryption state when a connection attempt starts, hence the attempt that is
    // aborted at once.
    m_socket->blockSignals(true);
    if (m_useSsl)
        m_socket->connectToHost(QString(), 0);
    m_socket->abort();
    m_socket->blockSignals(false);

    if (!m_socket->setSocketDescriptor(socketDescriptor)) {
        qCritical("HttpConnectionHandler (%p): cannot initialize socket: %s",
                  static_cast<void *>(this), qUtf8Printable(m_socket->errorString()));
        // The descriptor is ours and the connection will never be served: close it, and go
        // back to the pool's idle handlers.
        if (socketDescriptor >= 0)
            ::close(socketDescriptor);
        m_busy.store(false);
        return;
    }
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->setReadBufferSize(kReadBufferSize);
    if (m_useSsl) {
        qDebug("HttpConnectionHandler (%p): Starting encryption", static_cast<void *>(this));
        static_cast<QSslSocket *>(m_socket)->startServerEncryption();
    }
    startRequestTimer();
}

void HttpConnectionHandler::startRequestTimer()
{
    m_requestClock.start();
    m_readTimer.start(m_settings.readTimeout);
}

void HttpConnectionHandler::bodyStarted()
{
    // The whole request gets one budget: a body whose bytes trickle in, each well within the
    // time-out, would otherwise hold the handler for ever.
    const qint64 announced = m_request->announcedBodySize();
    const qint64 budget = m_settings.readTimeout + (announced + 65535) / 65536 * kBodyMsPer64KiB;
    m_readTimer.start(int(qBound<qint64>(0, budget - m_requestClock.elapsed(), INT_MAX)));

    // A client that asked whether to send its body gets the go-ahead, unless the body is
    // already on its way.
    if (qstricmp(m_request->header("Expect").constData(), "100-continue") == 0
        && qstricmp(m_request->version().constData(), "HTTP/1.0") != 0
        && m_socket->bytesAvailable() == 0) {
        m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        m_socket->flush();
    }
}

void HttpConnectionHandler::read()
{
    if (m_inRead)
        return; // the running call goes on with these bytes once the request handler returns
    if (m_closing) {
        m_socket->readAll();
        return;
    }
    m_inRead = true;
    while (m_socket->bytesAvailable() > 0 && !m_closing
           && m_socket->state() == QAbstractSocket::ConnectedState) {
        if (!m_request)
            m_request = new HttpRequest(m_settings);
        qDebug("HttpConnectionHandler::read 1");

        while (m_socket->bytesAvailable() > 0 && m_request->state() != HttpRequest::Complete
               && m_request->state() != HttpRequest::Aborted) {
            const qint64 before = m_socket->bytesAvailable();
            const HttpRequest::State stateBefore = m_request->state();
            m_request->readFromSocket(m_socket);
            if (stateBefore != HttpRequest::ReadingBody
                && m_request->state() == HttpRequest::ReadingBody)
                bodyStarted();
            if (m_socket->bytesAvailable() == before && m_request->state() == stateBefore)
                break; // nothing taken: wait for more bytes
        }

        if (m_request->state() == HttpRequest::Aborted) {
            qDebug("HttpConnectionHandler::read 2");
            m_socket->write(refusalText(m_request->refusalStatus()));
            closeConnection();
            delete m_request;
            m_request = nullptr;
            break;
        }
        if (m_request->state() != HttpRequest::Complete)
            break;
        if (!serveRequest())
            break;
    }
    m_inRead = false;
    if (m_disconnectPending)
        finishConnection();
}

bool HttpConnectionHandler::serveRequest()
{
    qDebug("HttpConnectionHandler::read 3");
    m_readTimer.stop();
    qDebug("HttpConnectionHandler (%p): received request", static_cast<void *>(this));

    HttpReply reply(m_socket, m_request->method() == "HEAD", m_settings.writeTimeout);
    bool closeAfter = qstricmp(m_request->header("Connection").constData(), "close") == 0;
    qDebug("HttpConnectionHandler::read closeConnection=%s", closeAfter ? "true" : "false");
    if (closeAfter) {
        reply.setHeader("Connection", "close");
    } else if (qstricmp(m_request->version().constData(), "HTTP/1.0") == 0) {
        // HTTP/1.0 knows no chunked transfer: the end of the connection ends the body.
        closeAfter = true;
        reply.setHeader("Connection", "close");
    }

    try {
        m_requestHandler->service(*m_request, reply);
    } catch (const std::exception &e) {
        qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request "
                  "handler: %s",
                  static_cast<void *>(this), e.what());
    } catch (...) {
        qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request "
                  "handler",
                  static_cast<void *>(this));
    }
    if (!reply.lastPartSent())
        reply.write(QByteArray(), true);
    qDebug("HttpConnectionHandler (%p): finished request", static_cast<void *>(this));

    if (!closeAfter) {
        const QMap<QByteArray, QByteArray> &headers = reply.headers();
        closeAfter = qstricmp(headers.value("Connection").constData(), "close") == 0
                     || (!headers.contains("Content-Length")
                         && qstricmp(headers.value("Transfer-Encoding").constData(), "chunked")
                                != 0);
    }
    delete m_request;
    m_request = nullptr;
    if (closeAfter) {
        closeConnection();
        return false;
    }
    startRequestTimer();
    return true;
}

void HttpConnectionHandler::closeConnection()
{
    flushSocket(m_socket, m_settings.writeTimeout);
    m_closing = true;
    closeGracefully(m_socket);
    // What the client sent beyond the refused or last request is dropped, so that the socket
    // keeps reading until the client closes.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->readAll();
    // Bounds the wait for the client's end of the connection; readTimeout() then cuts it.
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_readTimer.start(kLingerMs);
}

void HttpConnectionHandler::readTimeout()
{
    if (m_inRead)
        return;
    if (m_closing) {
        m_socket->abort();
        return;
    }
    qDebug("HttpConnectionHandler (%p): read timeout occured", static_cast<void *>(this));
    delete m_request;
    m_request = nullptr;
    closeConnection();
}

void HttpConnectionHandler::disconnected()
{
    if (m_inRead) {
        m_disconnectPending = true;
        return;
    }
    finishConnection();
}

void HttpConnectionHandler::finishConnection()
{
    m_disconnectPending = false;
    m_closing = false;
    m_socket->close();
    m_readTimer.stop();
    delete m_request;
    m_request = nullptr;
    m_busy.store(false); // from here the pool may hand the handler out again
    // Written once the handler is free, so that whoever reads the log may rely on it.
    qDebug("HttpConnectionHandler (%p): disconnected", static_cast<void *>(this));
}

} // namespace Olvanto
