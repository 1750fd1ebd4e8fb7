#pragma once

#include "service/http/httplistenersettings.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>

namespace Olvanto {

class HttpConnectionHandler;
class HttpRequestHandler;

// The connection handlers of one listener: created on demand up to maxThreads, reused while
// idle, and retired one per cleanup tick while more than minThreads are idle.
class HttpConnectionHandlerPool : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(HttpConnectionHandlerPool)
public:
    HttpConnectionHandlerPool(const HttpListenerSettings &settings,
                              HttpRequestHandler *requestHandler);
    // Stops every handler and waits for their threads, kShutdownTimeoutMs in all.
    ~HttpConnectionHandlerPool() override;

    // A handler already marked busy, or none when maxThreads handlers are busy.
    HttpConnectionHandler *getConnectionHandler();

    // A handler still serving a request this long after the pool was told to go is left to
    // finish on its own (a card read waits up to 10 s).
    static constexpr int kShutdownTimeoutMs = 15000;

public slots:
    void cleanup();

private:
    void loadSslConfig();
    static bool stopHandler(HttpConnectionHandler *handler, int timeoutMs);

    const HttpListenerSettings m_settings;
    HttpRequestHandler *m_requestHandler;
    bool m_useSsl = false;
    QSslConfiguration m_sslConfiguration;
    QList<HttpConnectionHandler *> m_pool; // oldest first
    QMutex m_mutex;
    QTimer m_cleanupTimer;
};

} // namespace Olvanto
