#include "service/http/httplistener.h"

#include "service/http/httpconnectionhandlerpool.h"
#include "service/http/httpsocketclose.h"

#include <QSettings>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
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
    if (listening) {
        // QTcpServer's own accepting stays off for good: acceptConnections() takes them.
        pauseAccepting();
        m_listenDescriptor = int(socketDescriptor());
    }
    m_thread->setObjectName(QStringLiteral("HttpListener"));
    // The pool's cleanup timer moves along and is armed again in the new thread; the notifier
    // that accepts is made there.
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
                    this, [this] { startAccepting(); }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }
}

HttpListener::~HttpListener()
{
    // The port closes first, from here and at once, whatever the listener's thread is doing: the
    // system turns new connections away and resets those still in its queue, and the thread's
    // next accept finds the port closed.
    if (m_listenDescriptor >= 0)
        ::shutdown(m_listenDescriptor, SHUT_RDWR);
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
    delete m_acceptNotifier; // before its descriptor closes
    m_acceptNotifier = nullptr;
    close();
    qDebug("HttpListener: closed");
    delete m_pool;
    m_pool = nullptr;
    // Refused connections still lingering, or dropped and not yet deleted: their sockets and
    // timers belong to this thread.
    m_refused.clear();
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
        // The port it got: a group without one listens on a port the system chose.
        qDebug("HttpListener: Listening on port %i", int(serverPort()));
    }
}

void HttpListener::startAccepting()
{
    m_acceptNotifier = new QSocketNotifier(m_listenDescriptor, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &HttpListener::acceptConnections);
}

void HttpListener::acceptConnections()
{
    // A few at a time: the notifier fires again on the next turn of the event loop while
    // connections wait, and in between everything else of this thread runs.
    for (int turn = 0; turn < kAcceptBatch; ++turn) {
        const int descriptor =
            ::accept4(m_listenDescriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            m_acceptFailureLogged = false;
            incomingConnection(descriptor);
            continue;
        }
        const int error = errno;
        switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return; // nothing waits any more
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            continue; // that one connection is lost; the next may be fine
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // Out of descriptors or memory: the connections wait in the system's queue, and
            // accepting rests rather than spinning on the same failure.
            if (!m_acceptFailureLogged) {
                qWarning("HttpListener: cannot accept a connection: %s", std::strerror(error));
                m_acceptFailureLogged = true;
            }
            m_acceptNotifier->setEnabled(false);
            QTimer::singleShot(kAcceptRetryMs, m_acceptNotifier,
                               [notifier = m_acceptNotifier] { notifier->setEnabled(true); });
            return;
        default:
            // The port was closed (the listener is ending) or is broken: nothing more arrives.
            qDebug("HttpListener: accepting ended: %s", std::strerror(error));
            m_acceptNotifier->setEnabled(false);
            return;
        }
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
    // The oldest refused connection has had the longest time to take its reply; it makes room.
    if (m_refused.size() >= kMaxRefusedOpen)
        dropRefused(m_refused.first());
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        ::close(int(socketDescriptor));
        delete socket;
        return;
    }
    m_refused.append(socket);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropRefused(socket); });
    // The request is never read; what the client still sends is dropped while the reply goes
    // out, so that the close does not turn into a reset that could destroy the reply.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    socket->write(kTooManyConnections, qstrlen(kTooManyConnections));
    socket->flush();
    closeGracefully(socket);
    QTimer::singleShot(kLingerMs, socket, [this, socket] { dropRefused(socket); });
}

void HttpListener::dropRefused(QTcpSocket *socket)
{
    if (!m_refused.removeOne(socket))
        return; // already dropped
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

} // namespace Olvanto
