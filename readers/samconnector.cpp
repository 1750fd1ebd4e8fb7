#include "readers/samconnector.h"

#include "platform/logsetup.h"
#include "platform/profile.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslError>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QtDebug>

namespace {

bool desktop()
{
    return profile() != Profile::Service;
}

// idstation's form of a message for its log: the frames carried in base64 inside "msg" are
// shown in hexadecimal; secrets are masked either way.
QString framesShownInHex(const QString &text)
{
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return maskSecretsInText(text) + QStringLiteral(",===error");
    QJsonObject o = doc.object();
    QJsonObject msg = o.value(QStringLiteral("msg")).toObject();
    for (auto it = msg.begin(); it != msg.end(); ++it) {
        bool step = false;
        const int n = it.key().toInt(&step);
        if ((it.key() == QLatin1String("data") || (step && n >= 1 && n <= 43)) && it.value().isString())
            it.value() = QString::fromLatin1(QByteArray::fromBase64(it.value().toString().toLatin1()).toHex());
    }
    if (o.contains(QStringLiteral("msg")))
        o.insert(QStringLiteral("msg"), msg);
    return maskSecretsInText(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

} // namespace

SAMConnector::SAMConnector()
{
    remoteWS = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    disconnectTimer = new QTimer(this);
    disconnectTimer->setSingleShot(true);
    connect(remoteWS, &QWebSocket::connected, this, &SAMConnector::connected);
    connect(remoteWS, &QWebSocket::disconnected, this, &SAMConnector::disconnected);
    connect(remoteWS, &QWebSocket::textMessageReceived, this, &SAMConnector::msgReceived);
    connect(remoteWS, &QWebSocket::sslErrors, this, [](const QList<QSslError> &errors) {
        // Verification failed: the handshake is not continued (nothing ignores the errors), so
        // the connection fails through the socket error path and nothing is ever sent.
        if (desktop())
            qWarning() << "sam ssl error " << errors.size();
        else
            qWarning() << "remoteWS,sslErrors" << errors.size();
    });
    connect(remoteWS, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &SAMConnector::onSocketError);
    connect(disconnectTimer, &QTimer::timeout, this, &SAMConnector::onIdle);
}

SAMConnector::~SAMConnector()
{
    qDebug() << "RemoteSam::~RemoteSam";
}

bool SAMConnector::isOpen() const
{
    return remoteWS->state() == QAbstractSocket::ConnectedState;
}

void SAMConnector::connectRemote(QString newUrl)
{
    if (desktop())
        qInfo().noquote() << "RemoteSam::connectRemote " << logUrl(newUrl);
    else
        qInfo().noquote() << "SAMConnector::connectRemote,0," << logUrl(newUrl);
    url = newUrl;
    remoteWS->open(QUrl(url, QUrl::TolerantMode));
}

void SAMConnector::connectRemote()
{
    qInfo().noquote() << "SAMConnector::connectRemote,1," << logUrl(url);
    remoteWS->open(QUrl(url, QUrl::TolerantMode));
}

void SAMConnector::startDisconnectTimer(int timeout)
{
    if (desktop())
        qInfo() << "RemoteSam::startDisconnectTimer" << timeout;
    else
        qInfo() << "SAMConnector::startDisconnectTimer" << timeout;
    disconnectTimer->start(qMax(0, timeout));
}

void SAMConnector::sendText(QString msg)
{
    if (!desktop())
        qDebug().noquote() << "RemoteSam::sendText" << clientMessage(msg);
    if (isOpen()) {
        remoteWS->sendTextMessage(msg);
        remoteWS->flush();
    }
    if (desktop())
        qDebug().noquote() << "sendText,2,data=" << (personalDataLogged() ? framesShownInHex(msg) : clientMessage(msg));
}

void SAMConnector::sendMessage(QVariantMap msg)
{
    const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(msg)).toJson(QJsonDocument::Compact);
    const int nul = json.indexOf('\0');
    sendText(QString::fromUtf8(nul < 0 ? json : json.left(nul)));
}

void SAMConnector::close()
{
    if (isOpen())
        remoteWS->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void SAMConnector::onSocketError()
{
    const QAbstractSocket::SocketError error = remoteWS->error();
    const QString text = remoteWS->errorString();
    if (desktop()) {
        qWarning().noquote() << logUrl(url) << " socket  error " << error << "   " << text;
        return;
    }
    const bool valid = isOpen();
    qWarning().noquote() << logUrl(url) << " QWebSocket::error " << error << "   " << text << (valid ? "true" : "false");
    disconnectTimer->stop();
    if (valid)
        remoteWS->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void SAMConnector::onIdle()
{
    if (desktop())
        qInfo().noquote() << "disconnectTimer close remoteSam" << logUrl(url);
    else
        qInfo().noquote() << "SAMConnector::disconnectTimer close remoteSam" << logUrl(url);
    remoteWS->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

SAMConnectorThread::SAMConnectorThread(QObject *owner)
{
    m_thread = new QThread(owner);
    m_thread->setObjectName(QStringLiteral("cloud link"));
    m_link = new SAMConnector;
    m_link->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_link, &QObject::deleteLater);
    m_thread->start(QThread::InheritPriority);
}

SAMConnectorThread::~SAMConnectorThread()
{
    m_thread->quit();
    // The thread only runs the socket; it ends at once unless the system hangs.
    if (!m_thread->wait(10000)) {
        qCritical() << "the cloud link's thread did not end";
        m_thread->setParent(nullptr); // leaked rather than destroyed while running
    }
}
