/*
 * Runs a WebSocket connection as a loop driven by two timers. startClient stores the address and
 * times and opens the socket; the idle timer guards each attempt and the silence between text
 * messages. Errors, time-outs and disconnections all end in onWebSocketDisconnected, which arms
 * the reconnect timer, and that timer leads through restartClient back to open. m_stopped breaks
 * the loop, so it must be set before the socket is closed on purpose.
 */
#include "service/samshare/websocketbackend.h"

#include "platform/logsetup.h"
#include "service/samshare/samframes.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QWebSocket>
#include <QtDebug>

WebsocketBackend::WebsocketBackend(QObject *parent) : BackendInterface(parent)
{
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::Version13);
    m_socket->setMaxAllowedIncomingMessageSize(quint64(kMaxMessageSize));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(kMaxMessageSize));
    // Created without a parent, like the socket above, so the destructor has to delete both.
    m_idleTimer = new QTimer;
    m_idleTimer->setSingleShot(true);
    m_reconnectTimer.setSingleShot(true);
    connect(m_socket, &QWebSocket::connected, this, &WebsocketBackend::onWebSocketConnected);
    connect(m_socket, &QWebSocket::disconnected, this, &WebsocketBackend::onWebSocketDisconnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &WebsocketBackend::onTextMessageReceived);
    // QWebSocket::error names both a getter and a signal, so the signal's overload has to be
    // selected.
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &WebsocketBackend::onWebSocketError);
    connect(m_socket, &QWebSocket::sslErrors, this, &WebsocketBackend::onSslErrors);
    connect(m_idleTimer, &QTimer::timeout, this, &WebsocketBackend::onSocketTimeout);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &WebsocketBackend::restartClient);
}

WebsocketBackend::~WebsocketBackend()
{
    qDebug("destroy WebsocketClient start");
    m_stopped = true;
    m_reconnectTimer.stop();
    delete m_idleTimer;
    m_idleTimer = nullptr;
    // No reconnection from the socket's last signals.
    m_socket->disconnect(this);
    m_socket->abort();
    delete m_socket;
    m_socket = nullptr;
    qDebug("destroy WebsocketClient end");
}

bool WebsocketBackend::startClient(const QJsonObject &params)
{
    // toInt falls back to the default for a missing or non-numeric value, but passes 0 and
    // negative numbers through; the checks below replace those, so a timeout of 0 becomes 60000.
    const int timeout = params.value(QStringLiteral("timeout")).toInt(kDefaultTimeoutMs);
    const int reconnect = params.value(QStringLiteral("reconnectInterval")).toInt(kDefaultReconnectMs);
    m_url = QUrl(params.value(QStringLiteral("serverUrl")).toString());
    m_timeoutMs = timeout > 0 ? timeout : kDefaultTimeoutMs;
    m_reconnectMs = reconnect > 0 ? reconnect : kDefaultReconnectMs;
    qInfo().noquote() << "WebsocketBackend::startClient -- " << samshare::logUrl(m_url) << "timeout"
                      << m_timeoutMs << "reconnectInterval" << m_reconnectMs;
    if (m_url.scheme() == QLatin1String("ws"))
        qWarning().noquote() << "WebsocketBackend: " << samshare::logUrl(m_url)
                             << "is not encrypted; tokens and frames cross the network in the clear";
    // Cleared before opening, so that a client stopped earlier reconnects again. The return value
    // only says that the attempt has begun; its outcome arrives as a signal.
    m_stopped = false;
    open();
    return true;
}

void WebsocketBackend::open()
{
    m_socket->open(m_url);
    // Started with the attempt, so it also covers a connect or handshake that hangs. Connecting
    // does not restart it: the first text message must arrive within m_timeoutMs of this call.
    m_idleTimer->start(m_timeoutMs);
}

bool WebsocketBackend::stopClient()
{
    // Set before close(), whose disconnected signal would otherwise arm a new attempt. For the
    // same reason signalSocketDisconnected is not emitted for a deliberate stop.
    m_stopped = true;
    m_reconnectTimer.stop();
    m_idleTimer->stop();
    m_socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    return true;
}

void WebsocketBackend::restartClient()
{
    if (m_stopped)
        return;
    qInfo().noquote() << "re open " << samshare::logUrl(m_url);
    open();
}

bool WebsocketBackend::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void WebsocketBackend::sendMessage(const QByteArray &bytes)
{
    m_socket->sendBinaryMessage(bytes);
    m_socket->flush();
}

void WebsocketBackend::sendJsonMessage(const QJsonObject &msg)
{
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact)));
    m_socket->flush();
}

QString WebsocketBackend::peerHost() const
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return QString();
    return m_socket->peerName().isEmpty() ? m_socket->peerAddress().toString() : m_socket->peerName();
}

QHostAddress WebsocketBackend::localAddress() const
{
    return m_socket->localAddress();
}

void WebsocketBackend::onTextMessageReceived(const QString &text)
{
    // Restarted before parsing, so even malformed text counts as a sign of life. Sending does not
    // restart the timer.
    m_idleTimer->start(m_timeoutMs);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
    {
        // The text may carry a key or a token: only its size goes above debug level.
        qWarning().noquote() << " parse message , error: " << error.errorString() << " , message: "
                             << text.size() << "characters";
        qDebug().noquote() << " , message: " << clientMessage(text);
    }
    // Text that failed to parse, or whose top level is not an object, gives an empty object here,
    // and the signal is still emitted.
    const QJsonObject object = doc.object();
    emit signalJsonMsgReceived(object);
}

void WebsocketBackend::onSocketTimeout()
{
    qWarning().noquote() << "socket is timeout ,abort it " << samshare::logUrl(m_url);
    // close() tries an orderly goodbye; abort() then drops the connection without waiting for a
    // peer that may no longer answer.
    m_socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    m_socket->abort();
    // An attempt that never got a TCP connection may leave no disconnection behind.
    if (m_socket->state() == QAbstractSocket::UnconnectedState && !m_reconnectTimer.isActive())
        onWebSocketDisconnected();
}

void WebsocketBackend::onWebSocketDisconnected()
{
    // One loss can be reported by the error, the disconnection and the time-out. The first report
    // arms the timer and the later ones return here, so listeners get one signal per loss,
    // including for an attempt that never connected.
    if (m_stopped || m_reconnectTimer.isActive())
        return;
    m_idleTimer->stop();
    qInfo().noquote() << "socket disconnected and reopen " << samshare::logUrl(m_url) << "after "
                      << m_reconnectMs;
    // Armed before the signal goes out, so a slot that calls stopClient also cancels this attempt.
    m_reconnectTimer.start(m_reconnectMs);
    emit signalSocketDisconnected();
}

void WebsocketBackend::onWebSocketStateChanged(QAbstractSocket::SocketState) {}

void WebsocketBackend::onWebSocketConnected()
{
    // A retry still pending would call open() on the connection that has just come up.
    m_reconnectTimer.stop();
    emit signalSocketConnected();
}

void WebsocketBackend::onWebSocketError(QAbstractSocket::SocketError error)
{
    qWarning().noquote() << samshare::logUrl(m_url) << " socket  error " << int(error) << "   "
                         << m_socket->errorString();
    // In other states the socket is still to report its disconnection, and that signal starts the
    // retry.
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        onWebSocketDisconnected();
}

void WebsocketBackend::onSslErrors(const QList<QSslError> &errors)
{
    // The connection is not used: without ignoreSslErrors the handshake fails and the
    // disconnection path retries later.
    qWarning() << "WebsocketClient::onSslErrors " << errors;
}
