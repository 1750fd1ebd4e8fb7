#include "service/http/httplistener.h"

#include "service/http/httpconnectionhandlerpool.h"
#include "service/http/httpsocketclose.h"

#include <QSettings>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <unistd.h>

namespace Olvanto {

namespace {
const char kTooManyConnections[] = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\n"
                                   "Too many connections\r\n";
} // namespace

HttpListener::HttpListener(QSettings *settings, HttpRequestHandler *requestHandler)
    : HttpListener(HttpListenerSettings::read(*settings), requestHandler)
{
}

HttpListener::HttpListener(const HttpListenerSettings &settings, HttpRequestHandler *requestHandler)
    : QTcpServer(nullptr),
      m_settings(settings),
      m_requestHandler(requestHandler),
      m_creatorThread(QThread::currentThread()),
      m_thread(new QThread)
{
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    listen();
    // Connections wait in the kernel's queue until the creator's event loop next runs, as they
    // did when the creator's thread accepted them itself: whatever the creator sets up after
    // this (the request handler's paths, its devices) stands before the first request.
    const bool listening = isListening();
    if (listening)
        pauseAccepting();
    m_thread->setObjectName(QStringLiteral("HttpListener"));
    // The listening socket's notifier and the pool's cleanup timer move along and are armed
    // again in the new thread.
    m_pool->moveToThread(m_thread);
    moveToThread(m_thread);
    connect(m_thread, &QThread::finished, this, &HttpListener::thread_done, Qt::DirectConnection);
    m_thread->start(QThread::InheritPriority);
    if (listening) {
        // m_thread lives in the creator's thread; its deletion drops the call.
        QMetaObject::invokeMethod(
            m_thread,
            [this] {
                QMetaObject::invokeMethod(
                    this, [this] { resumeAccepting(); }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }
}

HttpListener::~HttpListener()
{
    // Queued behind what the thread has not done yet: moving the listener and the pool there
    // left posted calls that arm their socket notifier and timer again, and a quit ahead of them
    // would drop them (and what they hold).
    QMetaObject::invokeMethod(
        this, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    // The thread's one wait is the pool's, which is bounded (kShutdownTimeoutMs); until it has
    // ended, incomingConnection may still run on this object's members.
    m_thread->wait();
    delete m_thread;
    qDebug("HttpListener: destroyed");
}

void HttpListener::thread_done()
{
    close();
    qDebug("HttpListener: closed");
    delete m_pool;
    m_pool = nullptr;
    // Refused connections still lingering: their sockets and timers belong to this thread.
    qDeleteAll(findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly));
    // What is left of the object is destroyed by its creator, in the creator's thread.
    moveToThread(m_creatorThread);
}

void HttpListener::listen()
{
    if (!m_pool)
        m_pool = new HttpConnectionHandlerPool(m_settings, m_requestHandler);
    const QHostAddress address =
        m_settings.host.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(m_settings.host);
    // An address that does not parse binds nothing, rather than every address by accident.
    if (!address.isNull())
        QTcpServer::listen(address, m_settings.port);
    if (!isListening()) {
        qCritical("HttpListener: Cannot bind on port %i: %s", int(m_settings.port),
                  address.isNull() ? qUtf8Printable("invalid host " + m_settings.host)
                                   : qUtf8Printable(errorString()));
    } else {
        qDebug("HttpListener: Listening on port %i", int(m_settings.port));
    }
}

void HttpListener::incomingConnection(qintptr socketDescriptor)
{
    HttpConnectionHandler *handler = m_pool ? m_pool->getConnectionHandler() : nullptr;
    if (handler) {
        QMetaObject::invokeMethod(handler, "handleConnection", Qt::QueuedConnection,
                                  Q_ARG(tSocketDescriptor, tSocketDescriptor(socketDescriptor)));
        return;
    }
    refuseConnection(socketDescriptor);
}

void HttpListener::refuseConnection(qintptr socketDescriptor)
{
    qDebug("HttpListener: Too many incoming connections");
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        ::close(int(socketDescriptor));
        delete socket;
        return;
    }
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The request is never read; what the client still sends is dropped while the reply goes
    // out, so that the close does not turn into a reset that could destroy the reply.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    socket->write(kTooManyConnections, qstrlen(kTooManyConnections));
    socket->flush();
    closeGracefully(socket);
    QTimer::singleShot(kLingerMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
}

} // namespace Olvanto
