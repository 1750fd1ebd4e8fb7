/*
 * Runs one Bluetooth scan at a time for a WebSocket client and answers with the readers found.
 * startScanBle empties the server's device map, ties the possible ends of the scan to one reply
 * and starts the timer and the agent; onDeviceDiscovered fills the map meanwhile. Whichever end
 * comes first, finished, canceled or timer, makes bleListReply send the list, and m_reported holds
 * back the others. installBleScan connects the scanner to the server's commands.
 */
#include "service/shell/blescan.h"

#include "service/shell/readerserver.h"
#include "readers/cardreader.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>
#include <QtDebug>

namespace {

constexpr int kDefaultScanSeconds = 20;
const char *const kReaderPrefixes[] = {"ZV80", "0666", "0665", "VAV"};

// Forwards the Qt agent's signals under the interface's names. The Qt agent is a child of this
// object and is deleted with it.
class QtBleDiscoveryAgent : public BleDiscoveryAgent {
public:
    explicit QtBleDiscoveryAgent(QObject *parent) : BleDiscoveryAgent(parent), m_agent(new QBluetoothDeviceDiscoveryAgent(this))
    {
        connect(m_agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this, &BleDiscoveryAgent::deviceDiscovered);
        // A device seen again (a newer signal strength) is a discovery too: the map keeps the
        // later sighting.
        connect(m_agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
                [this](const QBluetoothDeviceInfo &info, QBluetoothDeviceInfo::Fields) { emit deviceDiscovered(info); });
        connect(m_agent, &QBluetoothDeviceDiscoveryAgent::finished, this, &BleDiscoveryAgent::finished);
        connect(m_agent, &QBluetoothDeviceDiscoveryAgent::canceled, this, &BleDiscoveryAgent::canceled);
        connect(m_agent, QOverload<QBluetoothDeviceDiscoveryAgent::Error>::of(&QBluetoothDeviceDiscoveryAgent::error),
                this, [this](QBluetoothDeviceDiscoveryAgent::Error) { emit errorOccurred(m_agent->errorString()); });
    }
    void start() override { m_agent->start(); }
    void stop() override { m_agent->stop(); }
    bool isActive() const override { return m_agent->isActive(); }

private:
    QBluetoothDeviceDiscoveryAgent *m_agent;
};

} // namespace

BleDiscoveryAgent *createQtBleDiscoveryAgent(QObject *parent)
{
    return new QtBleDiscoveryAgent(parent);
}

// The server becomes the parent, so it must outlive the scanner's use of m_server. The connections
// made here last for the scanner's whole life, unlike the reply connections that startScanBle
// makes for each scan.
BleScanner::BleScanner(ReaderServer *server, BleDiscoveryAgent *agent)
    : QObject(server), m_server(server), m_agent(agent ? agent : createQtBleDiscoveryAgent(this))
{
    m_agent->setParent(this);
    connect(m_agent, &BleDiscoveryAgent::deviceDiscovered, this, &BleScanner::onDeviceDiscovered);
    connect(m_agent, &BleDiscoveryAgent::errorOccurred, this, &BleScanner::onError);
}

// For example, 0 and 300 both give 20, while 1 and 299 are kept.
int BleScanner::scanSeconds(int timeoutSec)
{
    return timeoutSec < 1 || timeoutSec > 299 ? kDefaultScanSeconds : timeoutSec;
}

bool BleScanner::isReaderName(const QString &name)
{
    for (const char *prefix : kReaderPrefixes) {
        if (name.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

void BleScanner::startScanBle(const QPointer<QWebSocket> &socket, int timeoutSec, const QString &cmd)
{
    // Must come first: a canceled signal raised inside this call still finds the earlier scan's
    // reply connections and its devices, which are dropped only below.
    stopScanBle();
    const int seconds = scanSeconds(timeoutSec);
    qInfo("scan,start");
    m_server->bleDevices.clear();
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
    }
    m_reported = false;
    for (const QMetaObject::Connection &c : qAsConst(m_replyConnections))
        disconnect(c);
    m_replyConnections.clear();
    // Socket and command are captured by value, so the report goes to the client that began this
    // scan. The QPointer turns null if that socket is deleted meanwhile.
    const auto reply = [this, socket, cmd] { bleListReply(socket, cmd); };
    m_replyConnections << connect(m_agent, &BleDiscoveryAgent::finished, this, reply)
                       << connect(m_agent, &BleDiscoveryAgent::canceled, this, reply)
                       << connect(m_timer, &QTimer::timeout, this, reply);
    // Started before the agent, because an agent that fails inside start() reaches onError, which
    // brings the report forward only if the timer is already running.
    m_timer->start(seconds * 1000);
    m_agent->start();
}

// Sends no report itself. The agent's canceled signal triggers it, and the timer, left running
// here, does so if that signal does not come.
void BleScanner::stopScanBle()
{
    if (m_agent->isActive()) {
        qInfo("scan,stop");
        m_agent->stop();
    }
}

void BleScanner::bleListReply(const QPointer<QWebSocket> &socket, const QString &cmd)
{
    if (m_reported)
        return;
    // Set before the agent is stopped below, since stop() can raise canceled and enter this method
    // again.
    m_reported = true;
    if (m_timer && m_timer->isActive())
        m_timer->stop();
    if (m_agent->isActive())
        m_agent->stop();
    QJsonArray list;
    // The map is keyed by address, so a device seen several times gives one entry with its latest
    // name and signal strength. With no readers found the list is empty and the status is still 0.
    for (auto it = m_server->bleDevices.constBegin(); it != m_server->bleDevices.constEnd(); ++it) {
        QJsonObject entry;
        entry.insert(QStringLiteral("addr"), it.key());
        entry.insert(QStringLiteral("disname"), it.value().name);
        entry.insert(QStringLiteral("rssi"), it.value().rssi);
        list.append(entry);
    }
    QJsonObject reply;
    reply.insert(QStringLiteral("message"), QStringLiteral("成功"));
    reply.insert(QStringLiteral("statuCode"), 0);
    reply.insert(QStringLiteral("cmd"), cmd);
    reply.insert(QStringLiteral("list"), list);
    // A client that went away before the end of its scan gets nothing.
    if (socket)
        emit m_server->sendReaderMsg(socket.data(), CardReader::replyText(reply));
}

void BleScanner::onDeviceDiscovered(const QBluetoothDeviceInfo &info)
{
    // A device without a name matches no prefix and is skipped, but a later update that carries
    // its name can still add it.
    const QString name = info.name();
    if (!isReaderName(name))
        return;
    const QString address = info.address().toString().toUpper();
    qInfo().noquote() << QStringLiteral("scan,add,name=%1,addr=%2,rssi=%3").arg(name, address).arg(info.rssi());
    ReaderServer::BleEntry entry;
    entry.name = name;
    entry.rssi = info.rssi();
    m_server->bleDevices.insert(address, entry);
}

// Goes through the timer instead of calling bleListReply, because only the connected lambda knows
// the socket and command to answer. An error that leaves the agent running changes nothing: the
// scan goes on to its normal end.
void BleScanner::onError(const QString &text)
{
    qInfo().noquote() << "scan,error=" + text;
    // An agent that stopped on its error (no adapter, adapter off, no Bluetooth service) sends
    // nothing more: the report goes out now rather than when the timer runs out.
    if (!m_agent->isActive() && m_timer && m_timer->isActive())
        m_timer->start(0);
}

BleScanner *installBleScan(ReaderServer *server, BleDiscoveryAgent *agent)
{
    auto *scanner = new BleScanner(server, agent);
    // The server keeps the handlers below, so they hold a guarded pointer and skip the scanner
    // once it has been deleted.
    const QPointer<BleScanner> guard(scanner);
    server->setReaderCommand(QStringLiteral("start_scan_ble"),
                             [guard](const QPointer<QWebSocket> &socket, const QJsonObject &request, QJsonObject reply) {
                                 // Out-of-range numbers (and non-numbers) become 0 before the
                                 // conversion, which would be undefined for them.
                                 const double timeout = request.value(QStringLiteral("timeout")).toDouble();
                                 // A timeout of 5.7 scans for 5 seconds; 300, or text such as "5",
                                 // is passed as 0 and so scans for 20. No acknowledgement is sent
                                 // here: the client's answer is the list at the end of the scan.
                                 if (guard)
                                     guard->startScanBle(socket, timeout >= 1 && timeout < 300 ? int(timeout) : 0,
                                                         reply.value(QStringLiteral("cmd")).toString());
                             });
    server->setReaderCommand(QStringLiteral("stop_scan_ble"),
                             [server, guard](const QPointer<QWebSocket> &socket, const QJsonObject &, QJsonObject reply) {
                                 // The client that asked for the stop gets this success reply
                                 // whether or not a scan was running; the device list goes
                                 // separately to the client that started the scan.
                                 if (guard)
                                     guard->stopScanBle();
                                 reply.insert(QStringLiteral("message"), QStringLiteral("成功"));
                                 reply.insert(QStringLiteral("statuCode"), 0);
                                 if (socket)
                                     emit server->sendReaderMsg(socket.data(), CardReader::replyText(reply));
                             });
    return scanner;
}
