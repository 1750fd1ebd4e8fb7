#pragma once

#include "service/http/httplistenersettings.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>

#include <atomic>

class QTcpSocket;
class QThread;

namespace Olvanto {

class HttpRequest;
class HttpReply;
class HttpRequestHandler;

// The socket descriptor as it travels in a queued call.
typedef int tSocketDescriptor;

// Serves one TCP or TLS connection at a time in a thread of its own: reads requests, calls the
// request handler for each complete one, finishes its reply, and keeps the connection for the
// next request or closes it. The pool reuses a handler for one connection after another.
class HttpConnectionHandler : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(HttpConnectionHandler)
public:
    // sslConfiguration: null for plain HTTP.
    HttpConnectionHandler(const HttpListenerSettings &settings, HttpRequestHandler *requestHandler,
                          const QSslConfiguration *sslConfiguration);
    // Expects a stopped thread (stop(), then waitStopped()); the pool never deletes a handler
    // whose thread is still running.
    ~HttpConnectionHandler() override;

    // Busy from the moment the pool hands the handler out until its connection has ended.
    bool isBusy() const { return m_busy.load(); }
    void setBusy() { m_busy.store(true); }

    // Asks the handler's thread to end; a running request handler returns first.
    void stop();
    // Waits at most timeoutMs for the thread to end. True when it has ended.
    bool waitStopped(int timeoutMs);

public slots:
    void handleConnection(tSocketDescriptor socketDescriptor);

private slots:
    void readTimeout();
    void read();
    void disconnected();
    void thread_done();

private:
    void createSocket();
    void startRequestTimer();
    void bodyStarted();
    bool serveRequest(); // false: the connection is closing
    void closeConnection();
    void finishConnection();

    const HttpListenerSettings m_settings;
    HttpRequestHandler *m_requestHandler;
    const bool m_useSsl;
    QSslConfiguration m_sslConfiguration;
    QThread *m_thread;
    QTimer m_readTimer;
    QElapsedTimer m_requestClock; // since the current request could start
    QTcpSocket *m_socket = nullptr;
    HttpRequest *m_request = nullptr;
    std::atomic<bool> m_busy{false};
    // Set while read() runs. A request handler may run a nested event loop (a card read waits
    // in one) and a blocking write may deliver socket signals; neither may start the next
    // request or end the connection under the running one.
    bool m_inRead = false;
    bool m_disconnectPending = false; // the socket disconnected while read() ran
    bool m_closing = false;           // our side is closed; what still arrives is dropped
};

} // namespace Olvanto
