#pragma once

#include "service/http/httpconnectionhandler.h"
#include "service/http/httplistenersettings.h"

#include <QTcpServer>

class QSettings;

namespace Olvanto {

class HttpConnectionHandlerPool;
class HttpRequestHandler;

// Binds one TCP port and hands each accepted connection to an idle handler of its pool; when
// the pool is exhausted it answers the connection itself with a fixed 503 text and closes it.
class HttpListener : public QTcpServer {
    Q_OBJECT
    Q_DISABLE_COPY(HttpListener)
public:
    // settings: positioned on the listener's group; its keys are read here, once, and the
    // object is not used afterwards. Starts listening at once.
    HttpListener(QSettings *settings, HttpRequestHandler *requestHandler,
                 QObject *parent = nullptr);
    ~HttpListener() override;

    // Creates the pool on the first call, then binds host and port of the settings.
    void listen();

signals:
    void handleConnection(tSocketDescriptor socketDescriptor);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void refuseConnection(qintptr socketDescriptor);

    const HttpListenerSettings m_settings;
    HttpRequestHandler *m_requestHandler;
    HttpConnectionHandlerPool *m_pool = nullptr;
};

} // namespace Olvanto
