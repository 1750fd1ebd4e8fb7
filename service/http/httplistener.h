#pragma once

#include "service/http/httpconnectionhandler.h"
#include "service/http/httplistenersettings.h"

#include <QList>
#include <QTcpServer>

class QSettings;
class QSocketNotifier;
class QTcpSocket;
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
//
// The listener accepts by itself, a few connections at a time, rather than in QTcpServer's loop,
// which goes on accepting for as long as connections keep arriving: between two turns its thread
// must close the refused connections, run their timers and see its own end, whatever the load.
// Refused connections whose reply is still on its way are few by construction: beyond
// kMaxRefusedOpen the oldest is let go.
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
    // Closes the port at once, so that whatever still arrives is turned away by the system, then
    // ends the listener's thread, which stops the pool's handlers there.
    ~HttpListener() override;

    // Connections taken in one turn of the listener's event loop.
    static constexpr int kAcceptBatch = 16;
    // Refused connections kept open at most, each until the client has its reply.
    static constexpr int kMaxRefusedOpen = 64;
    // How long accepting rests when the process is out of descriptors or memory; meanwhile new
    // connections wait in the system's queue.
    static constexpr int kAcceptRetryMs = 100;

signals:
    void handleConnection(tSocketDescriptor socketDescriptor);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    // Creates the pool on the first call, then binds host and port of the settings. Called by
    // the constructor, before the listener moves to its thread.
    void listen();
    // In the listener's thread, once the creator's event loop has run.
    void startAccepting();
    void acceptConnections();
    void refuseConnection(qintptr socketDescriptor);
    // Closes a refused connection and forgets it.
    void dropRefused(QTcpSocket *socket);
    // The last work of the listener's thread: close, stop the pool, drop refused connections.
    void thread_done();

    const HttpListenerSettings m_settings;
    HttpRequestHandler *m_requestHandler;
    HttpConnectionHandlerPool *m_pool = nullptr;
    int m_listenDescriptor = -1; // set once before the thread starts
    QSocketNotifier *m_acceptNotifier = nullptr;
    bool m_acceptFailureLogged = false;
    QList<QTcpSocket *> m_refused; // oldest first
    QThread *const m_creatorThread;
    QThread *const m_thread;
};

} // namespace Olvanto
