#pragma once

// The WebSocket client of one management server. It keeps the connection up by itself: a
// connection silent for the socket time-out (or an attempt that hangs that long) is aborted,
// and every disconnection, failed attempts included, leads to one new attempt after the
// reconnect interval, for as long as the object lives. "wss" peers are verified against the
// system's trust store; a connection with TLS errors is never used. A message above 64 KiB
// closes the connection (and so leads to a reconnection).

#include "service/samshare/backendinterface.h"

#include <QAbstractSocket>
#include <QList>
#include <QSslError>
#include <QTimer>
#include <QUrl>

class QWebSocket;

class WebsocketBackend : public BackendInterface {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 60000;
    static constexpr int kDefaultReconnectMs = 10000;
    static constexpr qint64 kMaxMessageSize = 64 * 1024;

    explicit WebsocketBackend(QObject *parent = nullptr);
    ~WebsocketBackend() override;

    QString peerHost() const override;
    QHostAddress localAddress() const override;
    bool isConnected() const;
    using BackendInterface::sendJsonMessage;

public slots:
    // {"serverUrl", "timeout", "reconnectInterval"}; a missing or non-positive time takes its
    // default.
    bool startClient(const QJsonObject &params) override;
    void sendMessage(const QByteArray &bytes) override;
    void sendJsonMessage(const QJsonObject &msg) override;
    bool stopClient() override;
    void restartClient();
    void onTextMessageReceived(const QString &text);
    void onSslErrors(const QList<QSslError> &errors);
    void onWebSocketError(QAbstractSocket::SocketError error);
    void onWebSocketDisconnected();
    void onWebSocketStateChanged(QAbstractSocket::SocketState state);
    void onSocketTimeout();
    void onWebSocketConnected();

private:
    void open();

    QUrl m_url;
    int m_timeoutMs = kDefaultTimeoutMs;
    int m_reconnectMs = kDefaultReconnectMs;
    QWebSocket *m_socket = nullptr;
    QTimer *m_idleTimer = nullptr;
    // One timer, so that a failed attempt reported twice (error and disconnection) still
    // leads to one new attempt.
    QTimer m_reconnectTimer;
    bool m_stopped = false;
};
