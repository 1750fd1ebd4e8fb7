// Bluetooth reader discovery through the reader WebSocket API in process: scans driven by a
// scripted discovery agent (the seam in front of Qt Bluetooth), and one scan with Qt Bluetooth's
// own agent on this machine, which has no adapter.

#include "service/shell/blescan.h"
#include "service/shell/readerserver.h"

#include <QBluetoothAddress>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>

namespace {

// Plays the discovery agent without any radio: it flips a flag, counts the calls and emits a
// signal when a case asks for one. The test therefore decides when a device is seen and when a
// scan finishes or is cancelled.
class ScriptedAgent : public BleDiscoveryAgent {
public:
    using BleDiscoveryAgent::BleDiscoveryAgent;
    void start() override
    {
        active = true;
        ++starts;
    }
    void stop() override
    {
        active = false;
        ++stops;
        // The cancellation comes from the event loop, after the caller of stop() has returned, not
        // from inside the call. With this as context, a pending shot is dropped when the agent is
        // destroyed.
        if (cancelOnStop)
            QTimer::singleShot(0, this, [this] { emit canceled(); });
    }
    bool isActive() const override { return active; }

    void see(const QString &address, const QString &name, qint16 rssi)
    {
        QBluetoothDeviceInfo info(QBluetoothAddress(address), name, 0);
        info.setRssi(rssi);
        emit deviceDiscovered(info);
    }
    // Clears the flag before emitting, so a slot that asks isActive() while handling the signal
    // already sees an idle agent.
    void finish()
    {
        active = false;
        emit finished();
    }

    bool active = false;
    // While this is false, stop() emits nothing at all, so a report that follows it cannot depend
    // on a signal from the agent.
    bool cancelOnStop = false;
    int starts = 0;
    int stops = 0;
};

// One connection to the reader port that keeps the replies in order of arrival, so a case can wait
// for the nth and look at it by index. The receiving lambda holds this, so a Client must stay
// where it was created while its socket lives.
class Client {
public:
    bool open()
    {
        socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [this](const QString &m) {
            messages << QJsonDocument::fromJson(m.toUtf8()).object();
        });
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(ReaderServer::kReaderPort)));
        // qWaitFor keeps the event loop turning, which the socket needs for its handshake; a plain
        // sleep would stall it.
        return QTest::qWaitFor([this] { return socket->state() == QAbstractSocket::ConnectedState; }, 10000);
    }
    void send(const QJsonObject &o) { socket->sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson())); }
    // The count is the total since the connection was opened, not the number of new messages. More
    // than count also passes, which is why some cases check the exact size afterwards.
    bool waitFor(int count, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return messages.size() >= count; }, ms);
    }
    std::unique_ptr<QWebSocket> socket;
    QList<QJsonObject> messages;
};

QStringList addresses(const QJsonObject &reply)
{
    QStringList out;
    for (const QJsonValue &v : reply.value("list").toArray())
        out << v.toObject().value("addr").toString();
    return out;
}

} // namespace

class TestBleScan : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void timeouts_data();
    void timeouts();
    void readerNames_data();
    void readerNames();
    void scanReportsReadersOnce();
    void timerEndsAScan();
    void newScanTakesOverAndKeepsOtherConnections();
    void stopReportsThroughCancellation();
    void clientGoneBeforeReport();
    void noAdapterReportsEmptyAtOnce();

private:
    QTemporaryDir m_dir;
    // The server gets raw pointers to both settings objects, so they have to outlive it;
    // cleanupTestCase() deletes the server while they still exist.
    std::unique_ptr<QSettings> m_reader;
    std::unique_ptr<QSettings> m_readerzb;
    ReaderServer *m_server = nullptr;
    // Not deleted by the test itself. init() replaces it right after deleting the scanner it was
    // handed to, so no case may use a pointer from an earlier one.
    ScriptedAgent *m_agent = nullptr;
    BleScanner *m_scanner = nullptr;
};

void TestBleScan::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString file = m_dir.filePath("cardhub.ini");
    {
        // The block ends the writer before the readers are made; QSettings writes pending changes
        // out when it is destroyed.
        QSettings w(file, QSettings::IniFormat);
        w.setValue("reader/port", 0);
        w.setValue("readerzb/port", 0);
    }
    m_reader = std::make_unique<QSettings>(file, QSettings::IniFormat);
    m_reader->beginGroup("reader");
    m_readerzb = std::make_unique<QSettings>(file, QSettings::IniFormat);
    m_readerzb->beginGroup("readerzb");
    m_server = new ReaderServer(m_reader.get(), m_readerzb.get());
}

void TestBleScan::cleanupTestCase()
{
    delete m_server;
}

void TestBleScan::init()
{
    // Each case installs a fresh scanner (the commands go to the last one installed).
    delete m_scanner;
    // init() also runs before each data row. A new agent means that starts and stops count from 0
    // and cancelOnStop is off again.
    m_agent = new ScriptedAgent;
    m_scanner = installBleScan(m_server, m_agent);
}

void TestBleScan::timeouts_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("seconds");
    // The rows pin the edges: 1 and 299 are taken as given, while 0, -5 and 300 become 20. A value
    // too large falls back to the default and is not cut to 299.
    QTest::newRow("0") << 0 << 20;
    QTest::newRow("negative") << -5 << 20;
    QTest::newRow("300") << 300 << 20;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("299") << 299 << 299;
}

void TestBleScan::timeouts()
{
    QFETCH(int, timeout);
    QFETCH(int, seconds);
    QCOMPARE(BleScanner::scanSeconds(timeout), seconds);
}

void TestBleScan::readerNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("reader");
    QTest::newRow("ZV80 upper") << "ZV8003-1234" << true;
    QTest::newRow("zv80 lower") << "zv80x" << true;
    QTest::newRow("0666") << "0666A" << true;
    QTest::newRow("0665") << "0665" << true;
    QTest::newRow("vav") << "vav-9" << true;
    QTest::newRow("prefix further in") << "MyZV80" << false;
    QTest::newRow("empty") << "" << false;
}

void TestBleScan::readerNames()
{
    QFETCH(QString, name);
    QFETCH(bool, reader);
    QCOMPARE(BleScanner::isReaderName(name), reader);
}

void TestBleScan::scanReportsReadersOnce()
{
    Client client;
    QVERIFY(client.open());
    client.send({{"cmd", "get_ble_list"}});
    QVERIFY(client.waitFor(1));
    QCOMPARE(client.messages.at(0).value("list").toArray().size(), 0);

    // Two seconds leave room to finish by hand first, yet are short enough for the wait at the end
    // to outlast the timer.
    client.send({{"cmd", "start_scan_ble"}, {"timeout", 2}});
    // A start sends no reply, so the agent's flag is the only sign that the command has arrived.
    QVERIFY(QTest::qWaitFor([&] { return m_agent->active; }, 10000));
    m_agent->see("00:11:22:33:44:CC", "ZV8003-C", -70);
    m_agent->see("00:11:22:33:44:AA", "vav reader", -40);
    m_agent->see("00:11:22:33:44:BB", "Phone ZV80", -30);       // the prefix further in: not a reader
    m_agent->see("00:11:22:33:44:CC", "ZV8003-C2", -55);        // seen again: the later sighting counts
    client.send({{"cmd", "get_ble_list"}});
    QVERIFY(client.waitFor(2));
    // Four sightings give two entries: the phone is left out and CC appears once. AA comes first
    // although CC was seen before it, so the list does not keep the order of arrival.
    QCOMPARE(addresses(client.messages.at(1)), QStringList({"00:11:22:33:44:AA", "00:11:22:33:44:CC"}));
    QVERIFY(client.messages.size() == 2);   // nothing sent for the start itself

    m_agent->finish();
    QVERIFY(client.waitFor(3));
    const QJsonObject report = client.messages.at(2);
    QCOMPARE(report.value("cmd").toString(), QStringLiteral("start_scan_ble"));
    QCOMPARE(report.value("message").toString(), QStringLiteral("成功"));
    // A missing statuCode would read as -1, so it cannot pass for success.
    QCOMPARE(report.value("statuCode").toInt(-1), 0);
    const QJsonArray list = report.value("list").toArray();
    QCOMPARE(list.size(), 2);
    // Comparing the whole object shows that both name and strength come from the second sighting,
    // -55 and not -70, and that no further field is sent.
    QCOMPARE(list.at(1).toObject(), QJsonObject({{"addr", "00:11:22:33:44:CC"}, {"disname", "ZV8003-C2"}, {"rssi", -55}}));
    // The timer that would have ended the scan sends no second report.
    QTest::qWait(2500);
    QCOMPARE(client.messages.size(), 3);
}

void TestBleScan::timerEndsAScan()
{
    Client client;
    QVERIFY(client.open());
    QElapsedTimer clock;
    clock.start();
    client.send({{"cmd", "start_scan_ble"}, {"timeout", 1}});
    QVERIFY(QTest::qWaitFor([&] { return m_agent->active; }, 10000));
    m_agent->see("AA:BB:CC:00:00:01", "0666-1", -20);
    QVERIFY(client.waitFor(1, 15000));
    // The clock started before the command was sent. 900 instead of 1000 leaves slack, because a
    // coarse Qt timer may fire up to 5 percent early.
    QVERIFY(clock.elapsed() >= 900);
    QCOMPARE(addresses(client.messages.at(0)), QStringList({"AA:BB:CC:00:00:01"}));
    QVERIFY(!m_agent->active);   // the report stops the agent
}

void TestBleScan::newScanTakesOverAndKeepsOtherConnections()
{
    int othersFinished = 0;
    // A second listener on the same signal: had the takeover cut all connections of the agent, the
    // count would stay 0. The lambda refers to a local, so this agent must not finish again after
    // the case returns.
    connect(m_agent, &BleDiscoveryAgent::finished, this, [&othersFinished] { ++othersFinished; });
    Client first, second;
    QVERIFY(first.open());
    QVERIFY(second.open());
    first.send({{"cmd", "start_scan_ble"}, {"timeout", 30}});
    // Waits on the counter, not on active, because active is already true when the second start is
    // awaited.
    QVERIFY(QTest::qWaitFor([&] { return m_agent->starts == 1; }, 10000));
    m_agent->see("00:00:00:00:00:01", "ZV80-old", -1);
    second.send({{"cmd", "start_scan_ble"}, {"timeout", 30}});
    QVERIFY(QTest::qWaitFor([&] { return m_agent->starts == 2; }, 10000));
    QCOMPARE(m_agent->stops, 1);   // the running scan was stopped
    m_agent->see("00:00:00:00:00:02", "ZV80-new", -2);
    m_agent->finish();
    QVERIFY(second.waitFor(1));
    QCOMPARE(addresses(second.messages.at(0)), QStringList({"00:00:00:00:00:02"}));   // the map was emptied
    // Gives a stray report time to reach the first client, whose scan was taken over and who must
    // hear nothing.
    QTest::qWait(200);
    QCOMPARE(first.messages.size(), 0);
    QCOMPARE(othersFinished, 1);
}

void TestBleScan::stopReportsThroughCancellation()
{
    m_agent->cancelOnStop = true;
    Client client;
    QVERIFY(client.open());
    client.send({{"cmd", "stop_scan_ble"}});   // nothing running: only the answer
    QVERIFY(client.waitFor(1));
    QCOMPARE(client.messages.at(0), QJsonObject({{"cmd", "stop_scan_ble"}, {"message", "成功"}, {"statuCode", 0}}));
    QCOMPARE(m_agent->stops, 0);
    client.send({{"cmd", "start_scan_ble"}, {"timeout", 60}});
    QVERIFY(QTest::qWaitFor([&] { return m_agent->active; }, 10000));
    client.send({{"cmd", "stop_scan_ble"}});
    // Three in total: the earlier answer, the answer to this stop and the report of the scan. With
    // a timeout of 60 seconds the report cannot come from the timer.
    QVERIFY(client.waitFor(3));
    // The two messages may come in either order, so they are compared as a set; two equal ones
    // would leave a single element and fail.
    QSet<QString> kinds{client.messages.at(1).value("cmd").toString(), client.messages.at(2).value("cmd").toString()};
    QCOMPARE(kinds, QSet<QString>({"stop_scan_ble", "start_scan_ble"}));
}

void TestBleScan::clientGoneBeforeReport()
{
    Client client;
    QVERIFY(client.open());
    client.send({{"cmd", "start_scan_ble"}, {"timeout", 30}});
    QVERIFY(QTest::qWaitFor([&] { return m_agent->active; }, 10000));
    client.socket.reset();
    // Lets the server notice the closed connection before the scan finishes.
    QTest::qWait(200);
    m_agent->finish();   // the report has nobody to go to; nothing breaks
    Client later;
    QVERIFY(later.open());
    later.send({{"cmd", "get_ble_list"}});
    QVERIFY(later.waitFor(1));
}

void TestBleScan::noAdapterReportsEmptyAtOnce()
{
    // init() has installed the scripted scanner; it goes first, and the next call passes no agent,
    // so Qt's own is used.
    delete m_scanner;
    m_scanner = installBleScan(m_server);
    m_agent = nullptr;
    Client client;
    QVERIFY(client.open());
    QElapsedTimer clock;
    clock.start();
    client.send({{"cmd", "start_scan_ble"}, {"timeout", 60}});
    // Waiting at most 30 seconds for a scan of 60 shows that the report was not brought by the
    // timer.
    QVERIFY(client.waitFor(1, 30000));
    qInfo("report after %lld ms", clock.elapsed());
    const QJsonObject report = client.messages.at(0);
    QCOMPARE(report.value("cmd").toString(), QStringLiteral("start_scan_ble"));
    QCOMPARE(report.value("statuCode").toInt(-1), 0);
    QCOMPARE(report.value("list").toArray().size(), 0);
    QVERIFY(!m_scanner->agent()->isActive());
}

QTEST_GUILESS_MAIN(TestBleScan)
#include "tst_blescan.moc"
