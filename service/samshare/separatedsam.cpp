/*
 * Lends the terminal's SAM readers to remote clients through one WebSocket connection per
 * configured management server. Server messages are dispatched by their cmd. A direct client binds
 * with BIND_SAM and then reads through an encrypted RemoteClient kept in m_clients under the SAM
 * number; a relayed client sends BINDSAMV inside SEND_MESSAGE and is then held by the SAMVDevice
 * itself. Both kinds use the same readers, so direct reads are refused during a relayed binding,
 * and relayed binding avoids a recent direct read. Reader and binding changes ask for a status
 * report through one shared timer, which merges requests that come close together.
 */
#include "service/samshare/separatedsam.h"

#include "platform/logsetup.h"
#include "platform/zvdevice.h"
#include "service/samshare/remoteclient.h"
#include "service/samshare/samframes.h"
#include "service/samshare/websocketbackend.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QSettings>
#include <QtDebug>

using samshare::samvIdOf;

namespace {

// Compared as a prefix of the reader's version text, so whatever follows the model name does not
// matter.
const char kSharedModel[] = "DU8000(RER)";

// A missing key and a value that is not a string both give an empty string; a JSON number is not
// converted to text.
QString text(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

}  // namespace

// Returned by reference so that the caller can advance it. The count is shared by all objects of
// the class, and being unsigned it wraps to 0 after 4294967295.
quint32 &SeparatedSAM::bindCounter()
{
    static quint32 counter = 0;
    return counter;
}

// Works without settings too: the timers then take their defaults and no server connection is
// made.
SeparatedSAM::SeparatedSAM(QSettings *settings, QObject *parent) : QObject(parent), m_settings(settings)
{
    // This setting is in seconds, although it is read through settingMs; the default of 30 becomes
    // 30000 ms below.
    const int checkSeconds = settingMs("check_device_interval", 30);
    m_checkTimer = new QTimer(this);
    connect(m_checkTimer, &QTimer::timeout, this, &SeparatedSAM::checkDevice);
    m_checkTimer->start(checkSeconds * 1000);

    // Each start gives one report. sendStatusToAllCMSDuration is what arms it again.
    m_statusTimer.setSingleShot(true);
    m_statusTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_statusTimer, &QTimer::timeout, this, &SeparatedSAM::sendStatusToAllCMS);

    const QString ivText = settings ? settings->value(QStringLiteral("des_iv")).toString() : QString();
    if (!ivText.isEmpty()) {
        QByteArray iv;
        if (samshare::strictFromHex(ivText, &iv) && iv.size() == 8) {
            // The first byte ends up highest: the digits 0102030405060708 become the number
            // 0x0102030405060708. Without the quint8 cast a byte of 0x80 or more could be
            // sign-extended and set all the bits above it.
            for (char c : qAsConst(iv))
                m_desIv = (m_desIv << 8) | quint8(c);
        } else {
            qWarning("sam_decoder/des_iv is not 16 hexadecimal digits; the zero vector is used");
        }
    }

    // Empty parts are skipped, so a doubled or trailing bar does not create a connection without
    // an address.
    const QStringList urls = (settings ? settings->value(QStringLiteral("cms_url")).toString() : QString())
                                 .split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList shown;
    for (const QString &u : urls)
        shown << samshare::logUrl(u);
    qInfo() << "cms url " << shown;
    const int socketTimeout = settingMs("socket_timeout", WebsocketBackend::kDefaultTimeoutMs);
    const int reconnect = settingMs("reconnect_interval", WebsocketBackend::kDefaultReconnectMs);
    for (const QString &url : urls) {
        auto *backend = new WebsocketBackend(this);
        // The signals are connected before startClient, so that no early event is missed. The
        // slots find out which server is meant through sender().
        connect(backend, &BackendInterface::signalJsonMsgReceived, this, &SeparatedSAM::slotServerJsonMessage);
        connect(backend, &BackendInterface::signalSocketConnected, this, &SeparatedSAM::slotBackendConnected);
        connect(backend, &BackendInterface::signalSocketDisconnected, this, &SeparatedSAM::slotBackendDisconnected);
        QJsonObject params;
        params.insert(QStringLiteral("timeout"), socketTimeout);
        params.insert(QStringLiteral("serverUrl"), url);
        params.insert(QStringLiteral("reconnectInterval"), reconnect);
        backend->startClient(params);
        m_connections.append(backend);
    }
}

SeparatedSAM::~SeparatedSAM()
{
    // The clients and devices are children; the direct clients go first so that none of them
    // outlives the connection it speaks through.
    const auto clients = m_clients;
    // Deleting a client runs the destroyed handler set in handle_BIND_SAM, which looks into
    // m_clients. With the map emptied first it finds nothing, and the loop runs over a copy that
    // nobody changes.
    m_clients.clear();
    for (const QPointer<RemoteClient> &c : clients)
        delete c.data();
    const auto devices = m_devices;
    m_devices.clear();
    for (const QPointer<SAMVDevice> &d : devices)
        delete d.data();
}

// The unit is the caller's affair; only the number is checked. Text that is not a number takes the
// default, just as a missing setting does.
int SeparatedSAM::settingMs(const char *key, int defaultValue) const
{
    if (!m_settings)
        return defaultValue;
    bool ok = false;
    const int v = m_settings->value(QLatin1String(key), defaultValue).toInt(&ok);
    // Zero or negative times would spin or stop the timers: they take the default.
    return ok && v > 0 ? v : defaultValue;
}

// Entries whose device is already gone are left out, so callers may use the pointers without a
// test. The two binding searches use positions in this list, which hold only for the list just
// built.
QList<SAMVDevice *> SeparatedSAM::sharedSams() const
{
    QList<SAMVDevice *> list;
    for (const QPointer<SAMVDevice> &d : m_devices) {
        if (d)
            list.append(d.data());
    }
    return list;
}

// A reader whose number has not been read yet has samvNum 0. Callers must therefore reject 0
// first, as handle_READ and the check in handleClientMessage do, or they could get such a reader.
SAMVDevice *SeparatedSAM::findDeviceBySamvId(quint32 samvNum) const
{
    for (SAMVDevice *d : sharedSams()) {
        if (d->samvNum() == samvNum)
            return d;
    }
    return nullptr;
}

// Gives -1 while no report is scheduled, as QTimer does for an inactive timer.
int SeparatedSAM::statusTimerRemaining() const
{
    return m_statusTimer.remainingTime();
}

// --- readers ---------------------------------------------------------------------------------

void SeparatedSAM::onDeviceInserted(ZVDevice *device)
{
    // The last test keeps a repeated announcement of the same reader from creating a second
    // SAMVDevice for it.
    if (!device || !device->version().startsWith(QLatin1String(kSharedModel)) || m_devices.contains(device))
        return;
    // Read for each inserted reader, so a changed setting applies to readers inserted afterwards
    // and not to those already present.
    const int bindMaxTime = settingMs("bindMaxTime", 10000);
    auto *samv = new SAMVDevice(device, bindMaxTime, this);
    samv->setVersion(device->version());
    connect(samv, &SAMVDevice::samStateChanged, this, &SeparatedSAM::onSamStateChanged);
    m_devices.insert(device, samv);
    // Makes the next status report rebuild its list of SAM ids from the readers present.
    m_samIds.clear();
    // The device controller closes the reader's transport right after announcing it; the
    // query runs once that has happened and opens the reader again.
    QTimer::singleShot(0, samv, &SAMVDevice::ReadSamNumber);
}

void SeparatedSAM::onDeviceRemoved(ZVDevice *device)
{
    // An unknown reader gives a null pointer here, and the call then only schedules a report.
    QPointer<SAMVDevice> samv = m_devices.take(device);
    if (samv) {
        // Done while the SAM number is still at hand, since the direct client is found by it.
        removeDirectClient(samv->samvNum());
        // No frame may reach the device any more.
        samv->disconnect(this);
        if (device)
            device->disconnect(samv.data());
        // Deletion waits for the event loop, so that a call of this object still on the stack can
        // return.
        samv->deleteLater();
    }
    sendStatusToAllCMSDuration(10);
}

void SeparatedSAM::removeDirectClient(quint32 samvNum)
{
    // The entry leaves the map before the client is deleted, so the destroyed handler no longer
    // finds it. A SAM without a direct client is a normal case and changes nothing.
    QPointer<RemoteClient> client = m_clients.take(samvNum);
    if (client)
        delete client.data();
}

void SeparatedSAM::checkDevice()
{
    const QList<SAMVDevice *> sams = sharedSams();
    qInfo() << "SeparatedSAM::checkDevice size " << sams.size();
    for (SAMVDevice *samv : sams) {
        // The bound relayed client is in charge of the SAM's dialogue, and a status query would
        // put a foreign frame into it.
        if (samv->remoteClient()) {
            qWarning().noquote() << samv->samvStr() << " has remote client, do not check status";
            continue;
        }
        // A status query in the middle of a direct read would take the SAM's next frame as its
        // answer and hand its own answer to the borrower as a read result.
        if (directReadActive(samv->samvNum(), samv->bindMaxTime())) {
            qWarning().noquote() << samv->samvStr() << " has a direct read, do not check status";
            continue;
        }
        // The result is ignored: a query refused because another is pending, or because the reader
        // did not open, is simply tried again at the next round.
        samv->CheckStatus();
    }
    // The 20 ms do not wait for the answers, which may take up to 1000 ms. A change to a state
    // handled in onSamStateChanged schedules a report of its own.
    sendStatusToAllCMSDuration(20);
}

void SeparatedSAM::onSamStateChanged(SAMVDevice::SAMState state)
{
    qInfo() << "state change " << int(state);
    switch (state) {
    case SAMVDevice::RS_ERROR:
        // A delay of 0 also brings forward a report that is already waiting, so an error is not
        // held back by an earlier Ready or UNBIND.
        sendStatusToAllCMSDuration(0);
        break;
    case SAMVDevice::Ready:
        sendStatusToAllCMSDuration(50);
        break;
    case SAMVDevice::UNBIND:
        sendStatusToAllCMSDuration(100);
        break;
    default:
        break;
    }
}

// --- connections and login -------------------------------------------------------------------

void SeparatedSAM::slotBackendConnected()
{
    // sender() is set only when a signal calls this slot; a plain call would find no connection
    // and do nothing.
    auto *connection = qobject_cast<BackendInterface *>(sender());
    if (connection)
        sendLogin(connection);
}

void SeparatedSAM::slotBackendDisconnected()
{
    auto *connection = qobject_cast<BackendInterface *>(sender());
    qWarning().noquote() << "socket disconnect " << (connection ? connection->peerHost() : QString());
}

void SeparatedSAM::sendLogin(BackendInterface *connection)
{
    qInfo("WebSocket connected and start login");
    const QHostAddress local = connection->localAddress();
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            // The tolerant comparison also matches an IPv4 address that the socket reports in its
            // IPv6-mapped form. If no interface matches, m_mac keeps its previous value.
            if (entry.ip().isEqual(local, QHostAddress::TolerantConversion))
                m_mac = iface.hardwareAddress();
        }
    }
    qInfo().noquote() << "Login mac is " << m_mac << " local addr " << local.toString();
    QJsonObject login;
    login.insert(QStringLiteral("cmd"), QStringLiteral("SEND_LOGIN"));
    login.insert(QStringLiteral("role"), QStringLiteral("terminal"));
    login.insert(QStringLiteral("mac"), m_mac);
    login.insert(QStringLiteral("devType"), QStringLiteral("SAMVDistribute"));
    login.insert(QStringLiteral("softwareVersion"), QStringLiteral("3.0.8.3"));
    login.insert(QStringLiteral("localIp"), local.toString());
    login.insert(QStringLiteral("desc"), QStringLiteral("A service to support ZV device"));
    connection->sendJsonMessage(login);
}

// --- dispatch --------------------------------------------------------------------------------

void SeparatedSAM::slotServerJsonMessage(const QJsonObject &msg)
{
    auto *connection = qobject_cast<BackendInterface *>(sender());
    if (connection)
        handleServerMessage(msg, connection);
}

void SeparatedSAM::handleServerMessage(const QJsonObject &msg, BackendInterface *connection)
{
    const QString cmd = text(msg, "cmd");
    if (cmd == QLatin1String("RESP_LOGIN")) {
        // A reply without a resultCode counts as success, because toInt() gives 0 for a missing
        // value.
        const int code = msg.value(QStringLiteral("resultCode")).toInt();
        if (code != 0) {
            qWarning() << "login failed " << code;
            return;
        }
        // Must be stored before any binding or read is answered, since those replies carry it as
        // terminalToken.
        connection->setSessionToken(text(msg, "sessionToken"));
        qInfo("login success ");
        sendStatusToAllCMSDuration(0);
    } else if (cmd == QLatin1String("PING")) {
        // Answered at once and to the asking server alone, without the shared status timer.
        replyStatus(connection);
    } else if (cmd == QLatin1String("RESP_STATUS")) {
    } else if (cmd == QLatin1String("RESP_MESSAGE")) {
        const int code = msg.value(QStringLiteral("resultCode")).toInt();
        if (code != 0)
            qWarning() << "RESP_MESSAGE resultCode" << code;
    } else if (cmd == QLatin1String("BIND_SAM")) {
        handle_BIND_SAM(msg, connection);
    } else if (cmd == QLatin1String("READ_CARD")) {
        qDebug("SeparatedSAM::handle_READ_CARD");
        handle_READ(msg, connection, true);
    } else if (cmd == QLatin1String("READ_MSG")) {
        handle_READ(msg, connection, false);
    } else if (cmd == QLatin1String("SEND_MESSAGE")) {
        // The envelope names the relayed client in "from"; the real request is the inner object,
        // and its answer goes back by sendPeerMessage to that same token.
        handleClientMessage(text(msg, "from"), msg.value(QStringLiteral("msg")).toObject(), connection);
    } else if (cmd == QLatin1String("CONTROL")) {
        handleControl(msg);
    } else if (cmd == QLatin1String("SEND_GETSAMVSERVER")) {
        // Starting from a copy returns the request's other fields unchanged, so the asker can
        // match the reply to its request.
        QJsonObject reply = msg;
        reply.insert(QStringLiteral("cmd"), QStringLiteral("RESP_GETSAMVSERVER"));
        reply.insert(QStringLiteral("deviceTocken"), connection->sessionToken());
        reply.insert(QStringLiteral("deviceMac"), m_mac);
        reply.insert(QStringLiteral("resultCode"), 0);
        connection->sendJsonMessage(reply);
    } else {
        // RESP_STATUS has an empty branch above so that it does not end up here as unknown. The
        // text comes from outside, so the log takes at most 64 characters of it.
        qWarning().noquote() << "not process cmd " << cmd.left(64);
    }
}

void SeparatedSAM::handleControl(const QJsonObject &msg)
{
    const QString action = text(msg, "action");
    qInfo().noquote() << "receive action " << action.left(64);
    if (action == QLatin1String("update")) {
        qInfo().noquote() << "url str " << samshare::logUrl(text(msg, "updateUrl"));
        // The 0 switches off the minimum gap between reports, so this one goes out immediately.
        sendStatusToCMS(0);
    } else if (action == QLatin1String("check")) {
        checkDevice();
    } else if (action == QLatin1String("restart")) {
        qWarning() << "a management server asked for a restart: the service ends with exit code"
                   << kRestartExitCode;
        // This runs inside a call that came from a connection owned by this object. Deleting
        // directly would destroy both while they are still on the stack. exit() only tells the
        // event loop to end, and control still returns to the caller.
        deleteLater();
        QCoreApplication::exit(kRestartExitCode);
    }
}

// --- direct binding --------------------------------------------------------------------------

void SeparatedSAM::handle_BIND_SAM(const QJsonObject &msg, BackendInterface *connection)
{
    const QString clientToken = text(msg, "clientToken");
    const QList<SAMVDevice *> sams = sharedSams();
    const int n = sams.size();
    SAMVDevice *chosen = nullptr;
    int pos = -1;
    // Each reader is tried at most once. With no readers the loop body never runs, so the
    // remainder by n is never taken with n = 0.
    for (int i = 0; i < n; ++i) {
        // Round robin: with 3 readers and the counter at 7 the order is 1, 2, 0. The counter also
        // moves past busy readers, so the next binding starts behind the last one tried.
        const int p = int(bindCounter() % quint32(n));
        ++bindCounter();
        if (sams.at(p)->isFree()) {
            chosen = sams.at(p);
            pos = p;
            break;
        }
    }
    QByteArray key;
    const bool keyOk = samshare::strictFromHex(text(msg, "key"), &key) && RemoteClient::isUsableKey(key);
    // A bad key turns the request into a refusal before any existing client of the SAM is touched;
    // the answer is then the same 105 as when no reader is free.
    if (chosen && !keyOk) {
        qWarning().noquote() << "BIND_SAM refused: the session key is not 16 or 24 bytes of hexadecimal; client "
                             << maskSecret(clientToken);
        chosen = nullptr;
    }

    QJsonObject reply;
    reply.insert(QStringLiteral("cmd"), QStringLiteral("BIND_SAM"));
    reply.insert(QStringLiteral("role"), QStringLiteral("terminal"));
    reply.insert(QStringLiteral("clientToken"), clientToken);
    reply.insert(QStringLiteral("terminalToken"), connection->sessionToken());
    if (chosen) {
        const quint32 number = chosen->samvNum();
        // One dialogue per SAM: an earlier direct client of this SAM is replaced.
        removeDirectClient(number);
        // Created only after the earlier client was removed, because both use the same key in
        // m_clients. Key, vector and SAM number are set before the client is entered there, where
        // handle_READ can find it.
        auto *client = new RemoteClient(clientToken, connection, this);
        client->setEncrypted(true);
        client->setUserName(text(msg, "userName"));
        client->setSamvNum(number);
        client->setKey(key);
        client->setIv(m_desIv);
        m_clients.insert(number, client);
        QPointer<SAMVDevice> samv = chosen;
        // This connection and the next form the whole direct path: the client's frames go to the
        // reader, and the SAM's frames come back as localCardData.
        connect(client, &RemoteClient::writeToDevice, chosen, [samv](const QByteArray &frame) {
            if (samv)
                samv->writeToReader(frame);
        });
        connect(chosen, &SAMVDevice::localCardData, client, &RemoteClient::recvCardData);
        connect(client, &QObject::destroyed, this, [this, number, client](QObject *) {
            qInfo() << number << "destroyed";
            // Only this client's own entry: a later binding of the same SAM stays.
            auto it = m_clients.find(number);
            // When destroyed is emitted the QPointer is already null, hence the isNull test. The
            // captured client pointer serves only for comparison and must not be dereferenced, as
            // the object behind it is being destroyed.
            if (it != m_clients.end() && (it->isNull() || it->data() == client))
                m_clients.erase(it);
        });
        qInfo().noquote() << "handle_BIND_SAM bind device at pos " << pos << " sam " << number
                          << connection->peerHost();
        reply.insert(QStringLiteral("result"), 0);
        // The number is unsigned with 32 bits and would not always fit an int: 3000000000 would
        // turn into -1294967296.
        reply.insert(QStringLiteral("samvID"), qint64(number));
    } else {
        qWarning().noquote() << maskSecret(clientToken) << " not enough device for client from "
                             << connection->peerHost();
        // The key differs from the success case, which reports under "result".
        reply.insert(QStringLiteral("resultCode"), 105);
    }
    // Only arms the timer, so the reply below is sent before the report.
    sendStatusToAllCMSDuration(10);
    connection->sendJsonMessage(reply);
}

void SeparatedSAM::handle_READ(const QJsonObject &msg, BackendInterface *connection, bool readCard)
{
    const QString clientToken = text(msg, "clientToken");
    const quint32 samvID = samvIdOf(msg.value(QStringLiteral("samvID")));
    const char *name = readCard ? "READ_CARD" : "READ_MSG";
    // The tests below build on each other: 101 without a usable id, 103 when the SAM has no direct
    // client, 102 when the token is another client's or a relayed client holds the SAM. Knowing
    // the SAM number alone is thus not enough to read.
    int refusal = 0;
    RemoteClient *client = nullptr;
    if (samvID == 0) {
        refusal = 101;
        qWarning().noquote() << name << " can not get samvID,   peer " << connection->peerHost();
    } else if (!(client = m_clients.value(samvID).data())) {
        refusal = 103;
        qWarning().noquote() << name << " can find samv " << samvID << maskSecret(clientToken)
                             << connection->peerHost();
    } else if (client->clientToken() != clientToken) {
        refusal = 102;
        qWarning().noquote() << name << " client not bound " << maskSecret(clientToken) << connection->peerHost();
    } else if (SAMVDevice *samv = findDeviceBySamvId(samvID); samv && samv->remoteClient()) {
        // The SAM is in a relayed dialogue: a direct frame would break into it.
        refusal = 102;
        qWarning().noquote() << name << " sam " << samvID << " is bound to a relayed client "
                             << maskSecret(clientToken) << connection->peerHost();
    }
    if (refusal) {
        QJsonObject reply;
        reply.insert(QStringLiteral("cmd"), QStringLiteral("READ_RESULT"));
        reply.insert(QStringLiteral("clientToken"), clientToken);
        reply.insert(QStringLiteral("terminalToken"), connection->sessionToken());
        reply.insert(QStringLiteral("resultCode"), refusal);
        connection->sendJsonMessage(reply);
        return;
    }
    if (readCard)
        client->handle_READ_CARD(msg);
    else
        client->handle_READ_MSG(msg);
}

bool SeparatedSAM::directReadActive(quint32 samvNum, int withinMs) const
{
    // Being bound does not count as active, only recent use does. With withinMs at 10000, a client
    // idle for 9999 ms still blocks the SAM and one idle for 10000 ms no longer does. A SAM
    // without a direct client gives false.
    const RemoteClient *client = m_clients.value(samvNum).data();
    return client && client->idleMs() < withinMs;
}

// --- relayed binding -------------------------------------------------------------------------

void SeparatedSAM::handleClientMessage(const QString &from, const QJsonObject &inner, BackendInterface *connection)
{
    const QString type = text(inner, "type");
    const quint32 samvID = samvIdOf(inner.value(QStringLiteral("samvID")));
    const QString peer = maskSecret(from) + QLatin1Char(' ') + connection->peerHost();
    // The refusal a relayed message about one SAM gets, 0 when it may go on.
    auto check = [&](const char *noId, const char *noSam, const char *notBound, SAMVDevice **found) -> int {
        // The device is handed out only on success, so the caller's samv stays null after a
        // refusal. BINDSAMV does not use this check, as it has no SAM yet.
        if (samvID == 0) {
            qWarning().noquote() << noId << peer;
            return 101;
        }
        SAMVDevice *samv = findDeviceBySamvId(samvID);
        if (!samv) {
            qWarning().noquote() << noSam << samvID << peer;
            return 103;
        }
        if (!samv->isBoundClient(from)) {
            qWarning().noquote() << notBound << samvID << peer;
            return 102;
        }
        *found = samv;
        return 0;
    };

    SAMVDevice *samv = nullptr;
    if (type == QLatin1String("QORDEP")) {
        const int code = check("QORDEP can not get samvID, peer ", "QORDEP can find samv ",
                               "QORDEP client not bound  ", &samv);
        if (code) {
            // The copy keeps the client's other fields, while the data is blanked so that the
            // refused command is not sent back.
            QJsonObject answer = inner;
            answer.insert(QStringLiteral("data"), QString());
            answer.insert(QStringLiteral("result"), code);
            connection->sendPeerMessage(from, answer);
            return;
        }
        // Stored before the frame is passed on, because the dialogue which that frame drives may
        // already need the cached answers.
        if (inner.contains(QStringLiteral("preread")))
            samv->setPreread(inner.value(QStringLiteral("preread")).toObject().toVariantMap());
        QByteArray frame;
        if (!samshare::strictFromHex(text(inner, "data"), &frame)) {
            qWarning("QORDEP data is not hexadecimal, dropped");
            return;
        }
        samv->onRecvRemoteData(frame);
    } else if (type == QLatin1String("PREREAD")) {
        // Built afresh instead of copied, so a refusal does not carry the preread content back. A
        // successful PREREAD gets no answer.
        QJsonObject answer;
        answer.insert(QStringLiteral("type"), QStringLiteral("PREREAD"));
        if (samvID != 0)
            answer.insert(QStringLiteral("samvID"), qint64(samvID));
        const int code = check("PREREAD  samvID param error ", "PREREAD not find device ",
                               "PREREAD client not bind on device ", &samv);
        if (code) {
            answer.insert(QStringLiteral("result"), code);
            connection->sendPeerMessage(from, answer);
            return;
        }
        samv->setPreread(inner.toVariantMap());
    } else if (type == QLatin1String("BINDSAMV")) {
        const QList<SAMVDevice *> sams = sharedSams();
        const int n = sams.size();
        // The stored index may lie past the end, after the last position was used or after readers
        // went away. With no readers it becomes 0 and neither search loop runs.
        if (m_relayIndex >= n)
            m_relayIndex = 0;
        const int start = m_relayIndex;
        // Moves on by one per request, whichever reader is found: with 3 readers and start 2 the
        // search goes 2, 0, 1, and the next request starts again at 0.
        m_relayIndex = start + 1;
        // Direct clients are kept in m_clients, outside the SAMVDevice, so a running direct read
        // has to be asked for separately from isFree.
        auto eligible = [&](SAMVDevice *d) {
            return d->isFree() && !directReadActive(d->samvNum(), d->bindMaxTime());
        };
        for (int p = start; p < n && !samv; ++p) {
            if (eligible(sams.at(p))) {
                samv = sams.at(p);
                qInfo() << "search first , bind device at pos " << p;
            }
        }
        for (int p = 0; p < start && !samv; ++p) {
            if (eligible(sams.at(p))) {
                samv = sams.at(p);
                qInfo() << "search second , bind device at pos " << p;
            }
        }
        QJsonObject answer = inner;
        if (samv) {
            auto *client = new RemoteClient(from, connection, this);
            client->setUserName(text(inner, "userName"));
            // The device takes the client over here and deletes it on release, so this class must
            // not delete it. Unlike a direct client it is not put into m_clients and gets no key.
            samv->setRemoteClient(client);
            answer.insert(QStringLiteral("result"), 0);
            answer.insert(QStringLiteral("samvID"), qint64(samv->samvNum()));
        } else {
            qWarning().noquote() << peer << " not enough device for client from ";
            answer.insert(QStringLiteral("result"), 105);
        }
        // Even a delay of 0 waits for the event loop, so the client's answer below goes out first.
        sendStatusToAllCMSDuration(0);
        connection->sendPeerMessage(from, answer);
    } else if (type == QLatin1String("UNBINDSAMV")) {
        int code = check("UNBINDSAMV samvID param error ", "UNBINDSAMV not find device ",
                         "UNBINDSAMV client not bind on device sam ", &samv);
        // Deletes the bound client. The answer below does not need it, as it is sent through the
        // connection.
        if (!code)
            samv->setRemoteClient(nullptr);
        QJsonObject answer = inner;
        answer.insert(QStringLiteral("result"), code);
        connection->sendPeerMessage(from, answer);
    } else {
        qWarning().noquote() << "can not process msg type " << type.left(64);
    }
}

// --- status ----------------------------------------------------------------------------------

QJsonObject SeparatedSAM::getSamStatus()
{
    const QList<SAMVDevice *> sams = sharedSams();
    // Fewer ids than readers means that some reader had no number when the list was built, so the
    // list is built again. More ids than readers leaves it alone, which keeps a removed reader in
    // the report.
    if (m_samIds.size() < sams.size()) {
        qInfo("maybe device is reading sam_a id, clear the SAM_AIDs");
        m_samIds.clear();
    }
    if (m_samIds.isEmpty()) {
        qInfo("sam id empty reset samid by device list");
        for (SAMVDevice *d : sams) {
            // A reader still without a number is left out. The list then stays shorter than the
            // number of readers, and the next report tries again.
            if (!d->samvStr().isEmpty())
                m_samIds.append(d->samvStr());
        }
    }
    QJsonArray entries;
    int freeCount = 0;
    for (const QString &id : qAsConst(m_samIds)) {
        QJsonObject entry;
        SAMVDevice *found = nullptr;
        for (SAMVDevice *d : sams) {
            if (d->samvStr() == id) {
                found = d;
                break;
            }
        }
        if (found) {
            entry.insert(QStringLiteral("samvNumber"), qint64(found->samvNum()));
            entry.insert(QStringLiteral("peerName"), found->peerName());
            entry.insert(QStringLiteral("samvStr"), id);
            entry.insert(QStringLiteral("state"), int(found->state()));
            entry.insert(QStringLiteral("version"), found->version());
            entry.insert(QStringLiteral("statistics"), found->statistics());
        } else {
            // The SAM was listed earlier but its reader is gone or no longer carries this number;
            // it is reported as an error instead of vanishing silently.
            qWarning().noquote() << "unfind sam " << id;
            entry.insert(QStringLiteral("samvStr"), id);
            entry.insert(QStringLiteral("peerName"), QStringLiteral("error!"));
            entry.insert(QStringLiteral("state"), -1);
        }
        // An empty peerName is what marks a SAM as free. The "error!" text of a missing one
        // therefore also keeps it out of the count.
        if (entry.value(QStringLiteral("peerName")).toString().isEmpty())
            ++freeCount;
        entries.append(entry);
    }
    QJsonObject status;
    status.insert(QStringLiteral("samv_status"), entries);
    // Counts missing SAMs too: with 3 ids and one reader pulled out, the total stays 3 while at
    // most 2 can be free.
    status.insert(QStringLiteral("samv_total"), m_samIds.size());
    status.insert(QStringLiteral("samv_free"), freeCount);
    qInfo() << "getSamStatus sam free " << freeCount;
    return status;
}

void SeparatedSAM::sendStatusToAllCMS()
{
    // Built once, so every server gets the same snapshot.
    QJsonObject status = getSamStatus();
    status.insert(QStringLiteral("cmd"), QStringLiteral("SEND_STATUS"));
    for (BackendInterface *c : qAsConst(m_connections))
        c->sendJsonMessage(status);
}

void SeparatedSAM::replyStatus(BackendInterface *connection)
{
    QJsonObject status = getSamStatus();
    status.insert(QStringLiteral("cmd"), QStringLiteral("SEND_STATUS"));
    connection->sendJsonMessage(status);
}

void SeparatedSAM::sendStatusToAllCMSDuration(int delayMs)
{
    const int remaining = m_statusTimer.isActive() ? m_statusTimer.remainingTime() : 0;
    qDebug() << "sendStatusToAllCMSDuration " << delayMs << " timer " << remaining;
    // A negative delay cancels the waiting report.
    if (delayMs < 0) {
        m_statusTimer.stop();
        return;
    }
    // The earlier time wins: with 80 ms left a request for 20 restarts the timer at 20, while with
    // 15 ms left a request for 50 changes nothing. Repeated requests therefore cannot push a
    // report back.
    if (remaining <= 0 || remaining > delayMs)
        m_statusTimer.start(delayMs);
}

void SeparatedSAM::sendStatusToCMS(int escapeMs)
{
    qDebug() << "sendStatusToCMS " << escapeMs;
    const QTime now = QTime::currentTime();
    const int elapsed = m_lastStatus.msecsTo(now);
    // The time of day starts over at midnight: from 23:59:59.900 to 00:00:00.100 elapsed is
    // -86399800. The test for negative values lets the report through then instead of blocking it.
    if (escapeMs > 0 && elapsed >= 0 && elapsed < escapeMs) {
        qInfo() << "send status too quick in " << elapsed << " with escape " << escapeMs;
        return;
    }
    sendStatusToAllCMS();
    // Only reports sent by this method count for the gap; those from the timer or for a PING leave
    // it unchanged.
    m_lastStatus = now;
}
