// The reader WebSocket API (port 35561): JSON commands keyed by "cmd", each answered to the
// socket that sent it. Runs on the application thread, one message at a time; a card, passport
// or network identity read waits in a nested event loop, so further messages (and the socket's
// own close) may arrive meanwhile. Whether such a message may reach the reader is decided in one
// place, admitReaderCommand, from the table of readeraccess.h.

#include "service/shell/readerserver.h"
#include "service/shell/readeraccess.h"

#include "platform/logsetup.h"
#include "platform/zvbledevice.h"
#include "platform/zvdevice.h"
#include "readers/cardreader.h"
#include "readers/cardrecord.h"
#include "readers/zvcardreader.h"
#include "service/features/commandtext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QWebSocket>
#include <QtDebug>

#include <algorithm>
#include <optional>

namespace {

// The answer to "read_card_info" without a reader, written exactly as it stands (no "cmd").
const char kReadCardInfoNoDevice[] =
    R"({"errorMsg":"设备未连接","resultFalg":"10401", "status":"1","verderId":"1000"})";

QJsonObject withMessage(QJsonObject reply, const QString &message, int statusCode)
{
    reply.insert(QStringLiteral("message"), message);
    reply.insert(QStringLiteral("statuCode"), statusCode);
    return reply;
}

// The request as a log line may show it: the command and the names of its members. Members
// may carry personal data (a document's number and dates, a portrait), which go to debug only.
QString requestSummary(const QJsonObject &request)
{
    return QStringLiteral("{cmd=%1 members=%2}")
        .arg(request.value(QStringLiteral("cmd")).toVariant().toString(), request.keys().join(QLatin1Char(',')));
}

} // namespace

void ReaderServer::onreaderMsg(QWebSocket *socket, QString msg)
{
    const QPointer<QWebSocket> client(socket);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(msg.toUtf8(), &error);
    QJsonObject request;
    if (error.error != QJsonParseError::NoError) {
        qWarning().noquote() << "onreaderMsg:err=" + error.errorString() + ",msg=" << clientMessage(msg);
    } else if (!doc.isObject()) {
        qWarning().noquote() << "onreaderMsg:err,msg=" << clientMessage(msg);
        return;
    } else {
        request = doc.object();
    }
    qInfo().noquote() << "onreaderMsg:" + requestSummary(request);
    qDebug().noquote() << "onreaderMsg:" + clientMessage(QJsonDocument(request).toJson(QJsonDocument::Compact));
    if (!request.contains(QStringLiteral("cmd")))
        return;
    const QString cmd = request.value(QStringLiteral("cmd")).toString();
    QJsonObject reply;
    reply.insert(QStringLiteral("cmd"), cmd);

    const auto &table = builtInCommands();
    const auto builtIn = std::find_if(table.begin(), table.end(),
                                      [&cmd](const BuiltInCommand &c) { return cmd == QLatin1String(c.cmd); });
    ReaderCommand command;
    if (builtIn == table.end()) {
        {
            QMutexLocker lock(&m_featureMutex);
            command = m_readerCommands.value(cmd);
        }
        if (!command) {
            qDebug().noquote() << "onreaderMsg: no handler for" << cmd.left(64);
            return;
        }
    }

    // Whether the command may reach the reader now is decided here, for every command alike.
    ReaderSlot slot;
    QString answer = admitReaderCommand(cmd, reply, slot);
    if (answer.isEmpty()) {
        if (command) {
            command(client, request, reply);
            return;
        }
        answer = builtIn->run(*this, request, reply, slot);
    }
    // The client may have gone while the command waited.
    if (client)
        emit sendReaderMsg(client.data(), answer);
}

QString ReaderServer::admitReaderCommand(const QString &cmd, QJsonObject &reply, ReaderSlot &slot)
{
    const ReaderCommandAccess access = readerCommandAccess(cmd.toUtf8().constData());
    switch (access.check) {
    case DeviceCheck::None:
        break;
    case DeviceCheck::CardReader: {
        QSharedPointer<CardReader> reader;
        if (!getCardReader(&reader)) {
            qWarning("ReaderServer::service readCardNo no device");
            return QString::fromUtf8(kReadCardInfoNoDevice);
        }
        break;
    }
    case DeviceCheck::CurrentDevice: {
        const QString noDevice = scanCode(reply);
        if (!noDevice.isEmpty())
            return noDevice;
        break;
    }
    }
    const bool reachesReader = access.use == ReaderUse::Reader || access.use == ReaderUse::ReaderLater
                               || (access.use == ReaderUse::BluetoothReader && bluetoothDevice());
    if (!reachesReader)
        return QString();
    slot.emplace();
    if (!slot->acquired()) {
        qInfo().noquote() << "onreaderMsg: the reader is busy, refused" << cmd.left(64);
        QJsonObject busy = reply;
        busy.insert(QLatin1String(access.codeKey), int(CardReader::DeviceBusy));
        busy.insert(QLatin1String(access.textKey), CardReader::errorText(CardReader::DeviceBusy));
        return CardReader::replyText(busy);
    }
    // Its own thread takes the slot again when it reaches the reader.
    if (access.use == ReaderUse::ReaderLater)
        slot->release();
    return QString();
}

// The commands the server answers itself; the features' commands come from setReaderCommand.
const std::vector<ReaderServer::BuiltInCommand> &ReaderServer::builtInCommands()
{
    using Request = const QJsonObject &;
    static const std::vector<BuiltInCommand> table = {
        {"set_app_param",
         [](ReaderServer &, Request, Request reply, ReaderSlot &) {
             return CardReader::replyText(withMessage(reply, QStringLiteral("成功"), 0));
         }},
        {"read_card_info",
         [](ReaderServer &server, Request, Request, ReaderSlot &slot) {
             const QString answer = server.readCardInfo(slot);
             qDebug().noquote() << "sendReaderMsg(websocket, r),r=" + personalJson(answer);
             return answer;
         }},
        {"open_device",
         [](ReaderServer &server, Request, Request reply, ReaderSlot &) {
             QSharedPointer<CardReader> reader;
             const bool found = server.getCardReader(&reader);
             return CardReader::replyText(
                 withMessage(reply, found ? QStringLiteral("成功") : QStringLiteral("打开设备失败"), 0));
         }},
        {"close_device",
         [](ReaderServer &, Request, Request reply, ReaderSlot &) {
             return CardReader::replyText(withMessage(reply, QStringLiteral("成功"), 0));
         }},
        {"scanCode",
         [](ReaderServer &server, Request, Request reply, ReaderSlot &) {
             // The device is held for the exchange: it may be unplugged meanwhile.
             const QSharedPointer<ZVDevice> device = server.currentDevice();
             QJsonObject noDevice = reply;
             const QString refusal = device ? QString() : server.scanCode(noDevice);
             return startCodeScan(device.data(), reply.toVariantMap(), refusal);
         }},
        {"get_ble_list",
         [](ReaderServer &server, Request, Request reply, ReaderSlot &) {
             QJsonObject listed = withMessage(reply, QStringLiteral("成功"), 0);
             listed.insert(QStringLiteral("list"), server.bleList());
             return CardReader::replyText(listed);
         }},
        {"open_ble_device",
         [](ReaderServer &server, Request request, Request reply, ReaderSlot &) {
             const bool opened = server.openBleDevice(request.value(QStringLiteral("addr")).toString());
             return CardReader::replyText(
                 withMessage(reply, opened ? QStringLiteral("成功") : QStringLiteral("失败"), opened ? 0 : 1));
         }},
        {"close_ble_device",
         [](ReaderServer &server, Request, Request reply, ReaderSlot &) {
             server.closeBleDevice();
             return CardReader::replyText(withMessage(reply, QStringLiteral("成功"), 0));
         }},
    };
    return table;
}

QStringList ReaderServer::readerCommands() const
{
    const QStringList builtIn = commandtext::names(builtInCommands());
    QMutexLocker lock(&m_featureMutex);
    return builtIn + m_readerCommands.keys();
}

QString ReaderServer::readCardInfo(ReaderSlot &slot)
{
    QSharedPointer<CardReader> reader;
    if (!getCardReader(&reader)) {
        qWarning("ReaderServer::service readCardNo no device");
        return QString::fromUtf8(kReadCardInfoNoDevice);
    }
    reader->setParam(m_appParams);
    auto *zv = qobject_cast<ZVCardReader *>(reader.data());
    std::optional<QJsonObject> cloud;
    const QString readerReply = zv ? zv->syncReadCard(&cloud) : reader->syncReadCard();
    QJsonObject cached;
    const bool fromCache = takeCachedCard(*reader, &cached);
    // Free for the next read before the record is built.
    slot.reset();
    if (fromCache)
        return cardrecord::parseDataHasPhycard(readerReply, cached);
    return cardrecord::parseData(readerReply, reader->getCardDn(), cloud);
}

bool ReaderServer::openBleDevice(const QString &address)
{
    closeBleDevice();
    auto *device = new ZVBleDevice(address);
    const QSharedPointer<ZVDevice> shared(device, [](ZVDevice *d) { d->deleteLater(); });
    const bool opened = device->openDevice();
    // The reader is made here, on the application thread that owns it, once the device is open
    // (its greeting goes to the open transport); later card reads go to it even when the open
    // failed, until "close_ble_device".
    auto *reader = new ZVCardReader(device, nullptr);
    reader->setParam(m_readerParams);
    connect(reader, &ZVCardReader::sendReaderMsg, this, &ReaderServer::forwardReaderPush);
    const QSharedPointer<CardReader> sharedReader = shareReader(reader, shared);
    QMutexLocker lock(&m_stateMutex);
    m_bleDevice = shared;
    m_bleReader = sharedReader;
    return opened;
}

void ReaderServer::closeBleDevice()
{
    QSharedPointer<ZVDevice> device;
    QSharedPointer<CardReader> reader;
    {
        QMutexLocker lock(&m_stateMutex);
        device.swap(m_bleDevice);
        reader.swap(m_bleReader);
    }
    // A read still running on an HTTP thread keeps both until it returns.
    reader.reset();
    if (device)
        device->closeDevice();
}

QJsonArray ReaderServer::bleList() const
{
    QJsonArray list;
    for (auto it = bleDevices.constBegin(); it != bleDevices.constEnd(); ++it) {
        QJsonObject entry;
        entry.insert(QStringLiteral("addr"), it.key());
        entry.insert(QStringLiteral("disname"), it.value().name);
        entry.insert(QStringLiteral("rssi"), it.value().rssi);
        list.append(entry);
    }
    return list;
}
