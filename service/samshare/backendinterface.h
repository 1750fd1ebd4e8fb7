#pragma once

// A transport between the SAM-sharing terminal and one management server: JSON objects both
// ways, and the session token the server issued at login. The terminal only knows this
// interface; the WebSocket client is the one transport the system uses.

#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

class BackendInterface : public QObject {
    Q_OBJECT
public:
    explicit BackendInterface(QObject *parent = nullptr);
    ~BackendInterface() override;

    // {"cmd": "SEND_MESSAGE", "to", "from": the session token, "msg"}.
    virtual void sendPeerMessage(const QString &to, const QVariantMap &msg);
    virtual void sendPeerMessage(const QString &to, const QJsonObject &msg);
    virtual QString peerHost() const = 0;
    virtual QHostAddress localAddress() const = 0;

    QString sessionToken() const { return m_sessionToken; }
    void setSessionToken(const QString &token) { m_sessionToken = token; }

signals:
    void signalJsonMsgReceived(const QJsonObject &msg);
    void signalSocketConnected();
    void signalSocketDisconnected();
    void signalSocketError(int code);

public slots:
    virtual bool startClient(const QJsonObject &params) = 0;
    virtual bool stopClient() = 0;
    virtual void sendJsonMessage(const QVariantMap &msg);
    // Compact JSON, passed on as UTF-8 bytes.
    virtual void sendJsonMessage(const QJsonObject &msg);
    virtual void sendMessage(const QByteArray &bytes) = 0;

private:
    QString m_sessionToken;
};
