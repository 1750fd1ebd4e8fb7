#pragma once

#include "service/http/httpconnectionhandler.h"
#include "service/http/httplistenersettings.h"

#include <QTcpServer>

class QSettings;
class QThread;

namespace Olvanto {

class HttpConnectionHandlerPool;
class HttpRequestHandler;

// Binds one TCP port and hands each accepted connection to an idle handler of its pool; when
// the pool is exhausted it answers the connection itself with a fixed 503 text and closes it.
//
// Accepting and refusing run in a thread of the listener's own, together with its pool: a flood
// of connections keeps that thread busy, never the thread that created the listener, whose
// events a card read waits on. The listener therefore has no parent; its creator deletes it.
class HttpListener : public QTcpServer {
    Q_OBJECT
    Q_DISABLE_COPY(HttpListener)
public:
    // settings: positioned on the listener's group; its keys are read here, once, and the
    // object is not used afterwards. Binds at once, in the calling thread, so that
    // isListening() and serverPort() tell the result on return; then accepts in its own thread,
    // from the moment the calling thread's event loop next runs.
    HttpListener(QSettings *settings, HttpRequestHandler *requestHandler);
    // The same with the keys already read (and adjusted by the caller).
    HttpListener(const HttpListenerSettings &settings, HttpRequestHandler *requestHandler);
    // Ends the listener's thread, which closes the port and stops the pool's handlers there.
    ~HttpListener() override;

signals:
    void handleConnection(tSocketDescriptor socketDescriptor);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    // Creates the pool on the first call, then binds host and port of the settings. Called by
    // the constructor, before the listener moves to its thread.
    void listen();
    void refuseConnection(qintptr socketDescriptor);
    // The last work of the listener's thread: close, stop the pool, drop refused connections.
    void thread_done();

    const HttpListenerSettings m_settings;
    HttpRequestHandler *m_requestHandler;
    HttpConnectionHandlerPool *m_pool = nullptr;
    QThread *const m_creatorThread;
    QThread *const m_thread;
};

} // namespace Olvanto
