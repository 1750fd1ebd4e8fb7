/*
 * Hands connection handlers, each with its own thread, to incoming connections and takes idle ones
 * back out of service. getConnectionHandler() reuses an idle handler or creates one up to
 * maxThreads, and a timer runs cleanup() to shrink the pool again. The handler list is shared by
 * both and by the destructor, so each works on it under m_mutex. A handler is deleted only once
 * its thread has ended; one that does not stop in time is dropped from the list and left
 * allocated.
 */
#include "service/http/httpconnectionhandlerpool.h"

#include "service/http/httpconnectionhandler.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace Olvanto {

HttpConnectionHandlerPool::HttpConnectionHandlerPool(const HttpListenerSettings &settings,
                                                     HttpRequestHandler *requestHandler)
    : m_settings(settings), m_requestHandler(requestHandler), m_cleanupTimer(this)
{
    // Must precede the first getConnectionHandler(): a handler copies the TLS configuration when
    // it is constructed, so a later change would not reach it.
    loadSslConfig();
    m_cleanupTimer.start(m_settings.cleanupInterval);
    connect(&m_cleanupTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool()
{
    m_cleanupTimer.stop();
    QMutexLocker lock(&m_mutex);
    for (HttpConnectionHandler *handler : qAsConst(m_pool))
        handler->stop(); // all at once, so their shut-downs overlap
    // One time budget for the whole pool. Once it is used up, the remaining waits are 0 ms, which
    // still deletes the handlers whose threads have already ended.
    QDeadlineTimer deadline(kShutdownTimeoutMs);
    for (HttpConnectionHandler *handler : qAsConst(m_pool)) {
        if (handler->waitStopped(int(deadline.remainingTime())))
            delete handler;
        else
            qCritical("HttpConnectionHandlerPool: connection handler (%p) still serving a "
                      "request, left to finish on its own",
                      static_cast<void *>(handler));
    }
    m_pool.clear();
    qDebug("HttpConnectionHandlerPool (%p): destroyed", static_cast<void *>(this));
}

HttpConnectionHandler *HttpConnectionHandlerPool::getConnectionHandler()
{
    QMutexLocker lock(&m_mutex);
    for (HttpConnectionHandler *handler : qAsConst(m_pool)) {
        if (!handler->isBusy()) {
            // Marked while the mutex is held, before the connection reaches the handler's thread;
            // otherwise a second call could pick the same handler, or cleanup() retire it.
            handler->setBusy();
            return handler;
        }
    }
    if (m_pool.size() < m_settings.maxThreads) {
        auto *handler = new HttpConnectionHandler(m_settings, m_requestHandler,
                                                  m_useSsl ? &m_sslConfiguration : nullptr);
        handler->setBusy();
        m_pool.append(handler);
        return handler;
    }
    // Every handler is busy and the pool is full, so the caller must cope with null.
    return nullptr;
}

bool HttpConnectionHandlerPool::stopHandler(HttpConnectionHandler *handler, int timeoutMs)
{
    handler->stop();
    if (handler->waitStopped(timeoutMs)) {
        delete handler;
        return true;
    }
    qCritical("HttpConnectionHandlerPool: connection handler (%p) did not stop, left to finish "
              "on its own",
              static_cast<void *>(handler));
    return false;
}

void HttpConnectionHandlerPool::cleanup()
{
    QMutexLocker lock(&m_mutex);
    int idle = 0;
    for (int i = 0; i < m_pool.size(); ++i) {
        HttpConnectionHandler *handler = m_pool.at(i);
        if (handler->isBusy())
            continue;
        // Retires at most one handler per run. With minThreads 2 and five idle handlers, the third
        // idle one goes now, and two more runs bring the pool down to two.
        if (++idle > m_settings.minThreads) {
            // Removed before stopping, because a handler told to quit must not be handed out
            // again, whether or not its thread ends in time.
            m_pool.removeAt(i);
            // An idle handler's thread only waits for events, so it ends at once.
            stopHandler(handler, kShutdownTimeoutMs);
            qDebug("HttpConnectionHandlerPool: Removed connection handler (%p), pool size is "
                   "now %i",
                   static_cast<void *>(handler), int(m_pool.size()));
#ifdef __GLIBC__
            // The retired thread's buffers were spread over the allocator's arenas, where free
            // pages stay resident until they are handed back explicitly; without this the
            // service keeps the memory of its busiest moment for good.
            malloc_trim(0);
#endif
            break;
        }
    }
}

void HttpConnectionHandlerPool::loadSslConfig()
{
    const QString keyFileName = m_settings.sslKeyFile;
    const QString certFileName = m_settings.sslCertFile;
    if (keyFileName.isEmpty() || certFileName.isEmpty())
        return;

    QFile certFile(certFileName);
    if (!certFile.open(QIODevice::ReadOnly)) {
        qCritical("HttpConnectionHandlerPool: cannot open sslCertFile %s",
                  qUtf8Printable(certFileName));
        return;
    }
    const QSslCertificate certificate(&certFile, QSsl::Pem);
    certFile.close();

    QFile keyFile(keyFileName);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        qCritical("HttpConnectionHandlerPool: cannot open sslKeyFile %s",
                  qUtf8Printable(keyFileName));
        return;
    }
    const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
    keyFile.close();

    m_sslConfiguration = QSslConfiguration();
    m_sslConfiguration.setLocalCertificate(certificate);
    m_sslConfiguration.setPrivateKey(key);
    // Clients are not asked for certificates; only today's secure protocol versions are spoken.
    m_sslConfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_sslConfiguration.setProtocol(QSsl::SecureProtocols);
    // Set last, so handlers use TLS only after both files were opened and the configuration is
    // filled in.
    m_useSsl = true;
    qDebug("HttpConnectionHandlerPool: SSL settings loaded");
}

} // namespace Olvanto
