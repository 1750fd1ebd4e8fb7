#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

class QTimer;
class QWebSocket;

// The WebSocket link between one cloud decoding client and the cloud decoding service. It opens
// the connection to the URL it is given ("ws" plain, "wss" over TLS), hands every received text
// message up unchanged, sends the texts handed down, and closes the connection after an idle
// time the client sets. Binary messages are dropped. It never reconnects by itself.
//
// TLS: the service's certificate chain and host name are verified against the trust store of
// the default TLS configuration; a failed verification fails the connection before anything,
// the login included, is sent.
//
// Threads: the link is created without a parent and moved to its client's worker thread before
// any slot is called; its slots run there only (queued calls and queued invocations by name),
// its signals reach the client queued. It shares no data with the client. Passwords and tokens
// are masked in its log lines; the text on the wire is unchanged.
//
// idstation calls the same link RemoteSam: its log texts differ, and on a socket error it only
// logs (the idle timer keeps running and the connection is not closed by the link).
class SAMConnector : public QObject {
    Q_OBJECT
public:
    SAMConnector();
    ~SAMConnector() override;

    // Sent by the separate-SAM reader as "name" and "pwd" of its bind request; the password is
    // never logged.
    QString userName;
    QString passWord;

signals:
    void msgReceived(QString msg);
    void connected();
    void disconnected();

public slots:
    void connectRemote(QString url);
    void connectRemote();
    void startDisconnectTimer(int timeout);
    void sendText(QString msg);
    void sendMessage(QVariantMap msg);
    void close();

private:
    void onSocketError();
    void onIdle();
    bool isOpen() const;

    QString url;
    QWebSocket *remoteWS = nullptr;
    QTimer *disconnectTimer = nullptr;
};

// idstation's name for the same link.
using RemoteSam = SAMConnector;

class QThread;

// The worker thread of one client's link: starts the thread with a new link in it, and at the
// end stops the thread and deletes the link there, in its own thread (the thread's last act).
class SAMConnectorThread {
public:
    explicit SAMConnectorThread(QObject *owner);
    ~SAMConnectorThread();
    SAMConnectorThread(const SAMConnectorThread &) = delete;
    SAMConnectorThread &operator=(const SAMConnectorThread &) = delete;

    SAMConnector *link() const { return m_link; }

private:
    QThread *m_thread = nullptr;
    SAMConnector *m_link = nullptr;
};
