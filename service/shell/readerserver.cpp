#include "service/shell/readerserver.h"

#include "platform/httpdownload.h"
#include "platform/zvdevice.h"
#include "readers/cardreader.h"
#include "readers/sdtcardreader.h"
#include "readers/zvcardreader.h"
#include "service/features/smartcard.h"
#include "service/http/httplistener.h"
#include "service/http/staticfilecontroller.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTextCodec>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtDebug>

#include <atomic>
#include <memory>

// --- the read-in-progress flag -------------------------------------------------------------------

namespace {

// 0 when free; taken by an atomic exchange, so that of two reads exactly one proceeds.
std::atomic<int> g_readInProgress{0};

bool startsWithAny(const QString &text, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes) {
        if (text.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

} // namespace

CardReadSlot::CardReadSlot() : m_acquired(g_readInProgress.exchange(1, std::memory_order_acq_rel) == 0) {}

CardReadSlot::~CardReadSlot()
{
    release();
}

void CardReadSlot::release()
{
    if (!m_acquired)
        return;
    m_acquired = false;
    g_readInProgress.store(0, std::memory_order_release);
}

bool CardReadSlot::taken()
{
    return g_readInProgress.load(std::memory_order_acquire) != 0;
}

// --- construction ----------------------------------------------------------------------------------

ReaderServer::ReaderServer(QSettings *readerSettings, QSettings *readerzbSettings, QObject *parent)
    : Olvanto::HttpRequestHandler(parent), m_readerSettings(readerSettings)
{
    qRegisterMetaType<QWebSocket *>("QWebSocket*");
    qRegisterMetaType<QSharedPointer<ZVDevice>>("QSharedPointer<ZVDevice>");

    const QString configFile = readerSettings->fileName();
    qDebug().noquote() << "reader server " + configFile;
    auto *fileSettings = new QSettings(configFile, QSettings::IniFormat, this);
    fileSettings->setIniCodec(QTextCodec::codecForLocale());
    fileSettings->beginGroup(QStringLiteral("files"));
    m_staticFiles = new Olvanto::StaticFileController(fileSettings, this);

    for (const QString &key : readerSettings->childKeys())
        m_readerParams.insert(key, readerSettings->value(key));

    m_readerServer = createServer(QStringLiteral("ServerReader"), kReaderPort);
    m_cameraServer = createServer(QStringLiteral("ServerGpyztd"), kCameraPort);
    m_framePushServer = createServer(QStringLiteral("ServerGphoto"), kFramePushPort);
    m_signatureServer = createServer(QStringLiteral("ServerSxbztd"), kSignaturePort);

    connect(this, &ReaderServer::sendReaderMsg, this, &ReaderServer::sendReaderMsgSlot);
    connect(m_readerServer, &QWebSocketServer::newConnection, this, &ReaderServer::onNewConnectionReader);
    connect(m_cameraServer, &QWebSocketServer::newConnection, this, &ReaderServer::onNewConnectionGpyztd);
    connect(m_framePushServer, &QWebSocketServer::newConnection, this, &ReaderServer::onNewConnectionGphoto);
    connect(m_signatureServer, &QWebSocketServer::newConnection, this, &ReaderServer::onNewConnectionSxbztd);
    connect(this, &ReaderServer::readerMsg, this, &ReaderServer::onreaderMsg);
    // The liveness photos go to the frame-push client that connected last, once each.
    connect(this, &ReaderServer::sendLivenessPhoto, this, [this](const QString &text) {
        if (m_framePushClient && m_framePushClient->isValid())
            m_framePushClient->sendTextMessage(text);
    });
    // The listeners come last: their threads call `service` as soon as a request arrives, and
    // everything it uses must stand by then.
    if (readerSettings->value(QStringLiteral("port")).toInt() > 0) {
        m_listener = new Olvanto::HttpListener(readerSettings, this);
        // Without a `host` of its own the second card API stays where the first is: a file
        // that keeps `reader` to this machine and drops the key in `readerzb` must not open the
        // same card reads to the network.
        Olvanto::HttpListenerSettings zb = Olvanto::HttpListenerSettings::read(*readerzbSettings);
        if (zb.host.isEmpty())
            zb.host = listenHost();
        m_listenerZb = new Olvanto::HttpListener(zb, this);
    }
}

QString ReaderServer::configFile() const
{
    return m_readerSettings->fileName();
}

ReaderServer::~ReaderServer()
{
    // The listeners join their connection threads: from here on no request runs in `service`.
    delete m_listener;
    m_listener = nullptr;
    delete m_listenerZb;
    m_listenerZb = nullptr;
    // No client message arrives once the servers and their sockets are gone.
    for (QWebSocketServer *server : {m_readerServer, m_cameraServer, m_framePushServer, m_signatureServer})
        delete server;
    m_readerServer = m_cameraServer = m_framePushServer = m_signatureServer = nullptr;
    for (QList<QPointer<QWebSocket>> *clients :
         {&m_readerClients, &m_cameraClients, &m_framePushClients, &m_signatureClients}) {
        const QList<QPointer<QWebSocket>> sockets = *clients;
        clients->clear();
        for (const QPointer<QWebSocket> &socket : sockets) {
            if (!socket)
                continue;
            // Its close must not reach this half-destroyed server.
            QObject::disconnect(socket.data(), nullptr, this, nullptr);
            delete socket.data();
        }
    }
    QMutexLocker lock(&m_mapMutex);
    m_devices.clear();
    QMutexLocker stateLock(&m_stateMutex);
    m_bleReader.reset();
    m_bleDevice.reset();
    m_currentDevice.reset();
}

QString ReaderServer::listenHost() const
{
    return m_readerSettings->value(QStringLiteral("host")).toString();
}

QWebSocketServer *ReaderServer::createServer(const QString &name, quint16 port)
{
    auto *server = new QWebSocketServer(name, QWebSocketServer::NonSecureMode, this);
    // The WebSocket servers follow the `reader` listener's address, so that a service kept to
    // this machine is kept to it on every port; without `host` they listen on every address.
    const QString host = listenHost();
    const QHostAddress address = host.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(host);
    // An address that does not parse binds nothing, rather than every address by accident.
    const bool ok = !address.isNull() && server->listen(address, port);
    qInfo().noquote() << "ReaderServer,listen,port=" + QString::number(port) + ",res=" + (ok ? "true" : "false");
    return server;
}

// --- WebSocket clients -----------------------------------------------------------------------------

QWebSocket *ReaderServer::acceptClient(QWebSocketServer *server, QList<QPointer<QWebSocket>> &clients,
                                       const char *logFormat)
{
    QWebSocket *socket = server->nextPendingConnection();
    if (!socket)
        return nullptr;
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessage);
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessage);
    clients.append(socket);
    qDebug().noquote() << QString::fromLatin1(logFormat).arg(socket->peerAddress().toString()).arg(socket->peerPort());
    connect(socket, &QWebSocket::disconnected, this, [this, &clients, socket] {
        forgetClient(clients, socket);
        socket->deleteLater();
    });
    return socket;
}

void ReaderServer::forgetClient(QList<QPointer<QWebSocket>> &clients, QWebSocket *socket)
{
    for (int i = clients.size() - 1; i >= 0; --i) {
        if (clients.at(i).isNull() || clients.at(i).data() == socket)
            clients.removeAt(i);
    }
}

void ReaderServer::onNewConnectionReader()
{
    QWebSocket *socket = acceptClient(m_readerServer, m_readerClients, "[New reader Connect] Address:%1  Port:%2");
    if (!socket)
        return;
    // Queued: a command may wait in a nested event loop, where the client's socket can close and
    // be deleted; it must not be inside its own signal then.
    const QPointer<QWebSocket> client(socket);
    connect(
        socket, &QWebSocket::textMessageReceived, this,
        [this, client](const QString &message) {
            if (client)
                emit readerMsg(client.data(), message);
        },
        Qt::QueuedConnection);
}

void ReaderServer::onNewConnectionGpyztd()
{
    QWebSocket *socket = acceptClient(m_cameraServer, m_cameraClients, "[New Gpyztd Connect] Address:%1  Port:%2");
    if (!socket)
        return;
    connect(socket, &QWebSocket::textMessageReceived, this, &ReaderServer::readGpy);
    connect(this, &ReaderServer::sendGpyztdMsg, socket, &QWebSocket::sendTextMessage);
}

void ReaderServer::onNewConnectionGphoto()
{
    QWebSocket *socket = acceptClient(m_framePushServer, m_framePushClients, "[New Gphoto Connect] Address:%1  Port:%2");
    if (!socket)
        return;
    m_framePushClient = socket;
    connect(this, &ReaderServer::sendGphotoMsg, socket, &QWebSocket::sendTextMessage);
}

void ReaderServer::onNewConnectionSxbztd()
{
    QWebSocket *socket = acceptClient(m_signatureServer, m_signatureClients, "[New Sxbztd Connect] Address:%1  Port:%2");
    if (!socket)
        return;
    connect(socket, &QWebSocket::textMessageReceived, this, &ReaderServer::readSxp);
    connect(this, &ReaderServer::sendSxbztdMsg, socket, &QWebSocket::sendTextMessage);
}

void ReaderServer::sendReaderMsgSlot(QWebSocket *socket, QString text)
{
    // The pointer may name a socket that closed (and went) since the message was made: only a
    // client still in the list is written to.
    if (!socket)
        return;
    for (const QPointer<QWebSocket> &client : qAsConst(m_readerClients)) {
        if (client.data() == socket) {
            if (socket->isValid())
                socket->sendTextMessage(text);
            return;
        }
    }
}

void ReaderServer::forwardReaderPush(const QString &text)
{
    for (const QPointer<QWebSocket> &client : qAsConst(m_readerClients)) {
        if (client) {
            emit sendReaderMsg(client.data(), text);
            return;
        }
    }
}

// --- devices and readers ---------------------------------------------------------------------------

QSharedPointer<CardReader> ReaderServer::shareReader(CardReader *reader, const QSharedPointer<ZVDevice> &device)
{
    auto keptDevice = std::make_shared<QSharedPointer<ZVDevice>>(device);
    return QSharedPointer<CardReader>(reader, [keptDevice](CardReader *r) {
        r->deleteLater();
        // The device's own deferred deletion is posted after the reader's.
        keptDevice->reset();
    });
}

void ReaderServer::onDeviceInserted(QSharedPointer<ZVDevice> device)
{
    if (!device)
        return;
    const QString version = device->version();
    // A security module for SAM sharing: the sharing terminal lends it to remote readers, and a
    // local command written into it in the middle of a borrower's dialogue would break that
    // read. It never becomes the device the local API's commands go to.
    if (version.startsWith(QLatin1String("DU8000(RER)")))
        return;
    {
        QMutexLocker lock(&m_stateMutex);
        m_currentDevice = device;
    }
    qInfo().noquote() << "reader server on device insert " + version;
    if (startsWithAny(version, {"ZV8003", "DU8000", "ZV8006", "DO8010", "ZV8007"})) {
        auto *reader = new ZVCardReader(device.data(), nullptr);
        reader->setParam(m_readerParams);
        connect(reader, &ZVCardReader::sendReaderMsg, this, &ReaderServer::forwardReaderPush);
        setDeviceReader(device, shareReader(reader, device));
        return;
    }
    if (version.startsWith(QLatin1String("DA8001"))) {
        auto *reader = new SDTCardReader(device.data(), nullptr);
        reader->setParam(m_readerParams);
        setDeviceReader(device, shareReader(reader, device));
    }
}

void ReaderServer::setDeviceReader(const QSharedPointer<ZVDevice> &device, const QSharedPointer<CardReader> &reader)
{
    QSharedPointer<CardReader> previous;
    {
        QMutexLocker lock(&m_mapMutex);
        DeviceEntry &entry = m_devices[device.data()];
        previous = entry.reader;
        entry.device = device;
        entry.reader = reader;
    }
    // The replaced reader goes when its last read has returned (outside the lock).
    previous.reset();
}

void ReaderServer::onDeviceRemoved(QSharedPointer<ZVDevice> device)
{
    if (!device)
        return;
    qDebug().noquote() << "reader server on device remove  " + device->version();
    {
        QMutexLocker lock(&m_stateMutex);
        m_currentDevice.reset();
    }
    DeviceEntry entry;
    {
        QMutexLocker lock(&m_mapMutex);
        entry = m_devices.take(device.data());
    }
    if (entry.reader)
        qWarning().noquote() << "ReaderServer::onDeviceRemoved" << device->deviceName() << device->version();
}

bool ReaderServer::getCardReader(QSharedPointer<CardReader> *reader)
{
    reader->reset();
    {
        QMutexLocker lock(&m_stateMutex);
        if (m_bleDevice) {
            qInfo("getCardReader,1");
            // The Bluetooth reader is made with its device, on the application thread, by
            // "open_ble_device"; it is always there while the device is.
            if (m_bleReader)
                qInfo("getCardReader,3");
            *reader = m_bleReader;
            return !reader->isNull();
        }
    }
    qInfo("getCardReader,4");
    {
        QMutexLocker lock(&m_mapMutex);
        if (!m_devices.isEmpty()) {
            qInfo("getCardReader,5");
            *reader = m_devices.first().reader;
        }
    }
    if (reader->isNull()) {
        qInfo("getCardReader,6");
        return false;
    }
    return true;
}

bool ReaderServer::takeCachedCard(CardReader &reader, QJsonObject *card)
{
    if (!reader.hasPhycard)
        return false;
    reader.hasPhycard = false;
    *card = reader.cachedCard;
    auto *zv = qobject_cast<ZVCardReader *>(&reader);
    if (zv && zv->isExtendedModel())
        reader.notifyReadSuccess();
    return true;
}

QSharedPointer<ZVDevice> ReaderServer::currentDevice() const
{
    QMutexLocker lock(&m_stateMutex);
    return m_currentDevice;
}

QSharedPointer<ZVDevice> ReaderServer::bluetoothDevice() const
{
    QMutexLocker lock(&m_stateMutex);
    return m_bleDevice;
}

QList<QSharedPointer<CardReader>> ReaderServer::cardReaders() const
{
    QList<QSharedPointer<CardReader>> readers;
    QMutexLocker lock(&m_mapMutex);
    for (const DeviceEntry &entry : m_devices)
        readers.append(entry.reader);
    return readers;
}

QString ReaderServer::scanCode(QJsonObject &reply) const
{
    if (currentDevice())
        return QString();
    reply.insert(QStringLiteral("errorMsg"), QStringLiteral("设备未连接"));
    reply.insert(QStringLiteral("resultFalg"), QStringLiteral("10401"));
    reply.insert(QStringLiteral("status"), QStringLiteral("1"));
    qWarning("ReaderServer::scanCode readCardNo no device");
    return CardReader::replyText(reply);
}

// --- feature hooks ---------------------------------------------------------------------------------

void ReaderServer::setHttpFeature(const QByteArray &path, HttpFeature handler)
{
    QMutexLocker lock(&m_featureMutex);
    m_httpFeatures.insert(path, std::move(handler));
}

void ReaderServer::setReaderCommand(const QString &cmd, ReaderCommand handler)
{
    QMutexLocker lock(&m_featureMutex);
    m_readerCommands.insert(cmd, std::move(handler));
}

// --- small helpers ---------------------------------------------------------------------------------

QString ReaderServer::setHttpAddress(const QString &path)
{
    return configuredCloudHttpAddress(path);
}

QByteArray ReaderServer::decodeBase64(const QByteArray &text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return 0;
    };
    QByteArray clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n')
            clean.append(c);
    }
    QByteArray out;
    out.reserve(clean.size() / 4 * 3 + 3);
    // A text that ends inside a group of four is decoded as far as its characters go.
    for (int i = 0; i + 1 < clean.size(); i += 4) {
        const int a = value(clean.at(i));
        const int b = value(clean.at(i + 1));
        out.append(char((a << 2) | (b >> 4)));
        if (i + 2 >= clean.size() || clean.at(i + 2) == '=')
            break;
        const int c = value(clean.at(i + 2));
        out.append(char(((b & 0x0F) << 4) | (c >> 2)));
        if (i + 3 >= clean.size() || clean.at(i + 3) == '=')
            break;
        const int d = value(clean.at(i + 3));
        out.append(char(((c & 0x03) << 6) | d));
    }
    return out;
}

bool ReaderServer::writeBase64File(const QByteArray &base64, const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = decodeBase64(base64);
    return file.write(bytes) == bytes.size();
}

void ReaderServer::formatImsiForSim(QString &text)
{
    text = ::formatImsiForSim(text);
}
