// The local API server in process, on real sockets: the HTTP dispatcher and its card and reader
// paths, the reader WebSocket commands, the device-to-reader map and the read-in-progress flag,
// with scripted card readers in place of the reader hardware.

#include "httptestsupport.h"

#include "platform/zvdevice.h"
#include "readers/cardreader.h"
#include "readers/sdtcardreader.h"
#include "readers/zvcardreader.h"
#include "service/http/httplistener.h"
#include "service/http/httpreply.h"
#include "service/shell/jsonp.h"
#include "service/shell/readerserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QTcpServer>
#include <QWebSocket>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

using httptest::Client;
using httptest::Reply;

namespace {

class FakeDevice : public ZVDevice {
public:
    explicit FakeDevice(const QString &version) { setVersion(version); }
    bool openDevice() override { return true; }
    bool closeDevice() override { return true; }
    bool sendAndRecvProtocal(ZVProtocal *, int) override { return false; }
    bool recvProtocal(ZVProtocal *, int) override { return false; }
    bool isOpen() override { return true; }
    QString deviceName() override { return QStringLiteral("fake ") + version(); }
    void sendCommand(QByteArray) override {}
};

// A reader whose reads answer a fixed text; a read may be held until the test lets it go.
class FakeReader : public CardReader {
public:
    // The reader gets a bare device pointer. addReader therefore also hands the shared device to
    // the server and keeps it in m_devices, so that it outlives the reader's use of it.
    explicit FakeReader(ZVDevice *device) : CardReader(device, nullptr) {}
    // Both card reads go through read(), so they are counted and can be held. readCardNo answers
    // directly, which lets /readCardNo be answered while another read is held.
    QString syncReadIDCard(QString) override { return read(); }
    QString syncReadCard() override { return read(); }
    QString readCardNo(QString) override { return QStringLiteral("{\"cardNo\":\"0102\"}"); }

    // Returned as it stands. A test that wants a decoded card record must set an answer with
    // "wzInfo" in it first.
    QString answer = QStringLiteral("{\"errorMsg\":\"0\",\"result\":0}");
    // Set it before the request is sent and clear it once no read is running. Holding works just
    // for reads served off the test's thread: one on that thread would wait for a permit that the
    // same thread has yet to give.
    bool hold = false;
    // Gains one permit as each read begins, so a test can wait for the moment a read is under way.
    QSemaphore entered;
    QSemaphore release;
    // Runs inside the read, after it has been counted and before it can be held. An empty function
    // is skipped.
    std::function<void()> duringRead;
    // Atomic because a server thread may count a read while the test's thread looks at the number.
    std::atomic<int> reads{0};

private:
    QString read()
    {
        // The count and the permit come before the hook and the hold, so a test sees that the read
        // has begun even while it is stuck in either of them.
        ++reads;
        entered.release();
        if (duringRead)
            duringRead();
        if (hold)
            release.acquire();
        return answer;
    }
};

QSharedPointer<ZVDevice> makeDevice(const QString &version)
{
    // Dropping the last reference merely posts the deletion. The tests must deliver the
    // DeferredDelete events themselves before they can check that a device is gone.
    return QSharedPointer<ZVDevice>(new FakeDevice(version), [](ZVDevice *d) { d->deleteLater(); });
}

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// A resident card's text block: name at 0, sex at 15, nation at 16, the rest blank.
QString residentText()
{
    // Positions count characters, not UTF-8 bytes: the two-character name is padded to 15, "1"
    // lands at 15 and "01" at 16 and 17. The 18 characters are then padded to 128.
    QString text = QStringLiteral("张三").leftJustified(15, QLatin1Char(' '));
    text += QStringLiteral("101");
    return text.leftJustified(128, QLatin1Char(' '));
}

// A client of the reader WebSocket that keeps every text message in order of arrival. The
// receiving lambda holds `this`, so an opened client has to stay at its address.
class WsClient {
public:
    bool open()
    {
        socket.reset(new QWebSocket);
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                         [this](const QString &m) { messages << m; });
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(ReaderServer::kReaderPort)));
        // True once this side is connected. The server may not have registered the client yet,
        // which matters to tests that depend on the order of clients.
        return QTest::qWaitFor([this] { return socket->state() == QAbstractSocket::ConnectedState; }, 10000);
    }
    // Sends and waits for the next message.
    QString ask(const QString &text)
    {
        // The answer is the message at the index that was next when the request went out. With two
        // messages held, it is messages.at(2). A message pushed by the server in between would be
        // taken for the answer.
        const int before = messages.size();
        socket->sendTextMessage(text);
        // After 15 seconds without a message the result is an empty string, which then fails the
        // caller's comparison.
        if (!QTest::qWaitFor([&] { return messages.size() > before; }, 15000))
            return QString();
        return messages.at(before);
    }
    std::unique_ptr<QWebSocket> socket;
    QStringList messages;
};

// QJsonObject sorts its keys, so the order in which a test lists the members does not matter. The
// text is indented by four blanks and ends in a line feed, and the replies are compared with it
// byte for byte.
QString indented(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}

} // namespace

// One server is shared by all the tests, since its WebSocket ports are fixed and a second server
// could not bind them. Each test adds its own devices and cleanup() takes them out again, so every
// test starts with no reader.
class TestReaderServer : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase once at first, cleanup after each test function and each data
    // row, and cleanupTestCase at the end. A slot ending in _data supplies the rows of the test
    // with the same name.
    void initTestCase();
    void cleanup();
    void pathsWithoutReader_data();
    void pathsWithoutReader();
    void pathsWithReader_data();
    void pathsWithReader();
    void readerList();
    void readCardRecord();
    void concurrentReadsOneProceeds();
    void readSlotFreedOnException();
    void devicesMakeReaders_data();
    void devicesMakeReaders();
    void readerOutlivesUnplugDuringRead();
    void commandsWithoutReader_data();
    void commandsWithoutReader();
    void ignoredMessages();
    void featureCommandHook();
    void readCardInfo();
    void clientClosesDuringRead();
    void scanPushGoesToFirstClient();
    void bluetoothReaderTakesReads();
    void oversizedMessageClosesOnlyThatClient();
    void callbackNames_data();
    void callbackNames();
    void helpers();
    void listenerAddresses_data();
    void listenerAddresses();
    void cleanupTestCase();

private:
    QSharedPointer<FakeReader> addReader(const QString &version, QSharedPointer<ZVDevice> *deviceOut = nullptr);
    Reply httpGet(const QByteArray &target);

    // Declared before the settings, so it is destroyed after them and their file still has its
    // folder when they go.
    QTemporaryDir m_dir;
    // The server is given raw pointers to both settings objects and does not own them, so it is
    // deleted in cleanupTestCase, before these members are destroyed.
    std::unique_ptr<QSettings> m_reader;
    std::unique_ptr<QSettings> m_readerzb;
    ReaderServer *m_server = nullptr;
    quint16 m_port = 0;
    // What cleanup() takes off the server. The list also keeps each device alive, so a test about
    // a device's lifetime must leave its device out. A device already removed by its test is
    // removed a second time here, which the server has to accept.
    QList<QSharedPointer<ZVDevice>> m_devices;
};

void TestReaderServer::initTestCase()
{
    // Must come before the server is made: the check at the end looks for a line logged in its
    // constructor.
    httptest::LogCapture::install();
    QVERIFY(m_dir.isValid());
    // Listening on port 0 makes the system choose a free port. The probe closes again so that the
    // server can bind the number written to the settings.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    m_port = probe.serverPort();
    probe.close();
    // Under the document root docroot, this file answers to /test/page.txt.
    QDir().mkpath(m_dir.filePath("docroot/test"));
    QFile page(m_dir.filePath("docroot/test/page.txt"));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write("static page");
    page.close();
    const QString file = m_dir.filePath("cardhub.ini");
    {
        // The inner block ends the writer's life, which puts the values on disk before the two
        // readers open the file.
        QSettings w(file, QSettings::IniFormat);
        w.setValue("reader/port", m_port);
        w.setValue("reader/host", "127.0.0.1");
        w.setValue("readerzb/host", "127.0.0.1");
        w.setValue("files/path", m_dir.filePath("docroot"));
    }
    m_reader.reset(new QSettings(file, QSettings::IniFormat));
    // The server gets each settings object already inside its group, so it can ask both for the
    // same plain keys, such as host.
    m_reader->beginGroup("reader");
    m_readerzb.reset(new QSettings(file, QSettings::IniFormat));
    m_readerzb->beginGroup("readerzb");
    m_server = new ReaderServer(m_reader.get(), m_readerzb.get());
    QVERIFY(m_server->readerListener() && m_server->readerListener()->isListening());
    QVERIFY(m_server->readerzbListener() && m_server->readerzbListener()->isListening());
    // The WebSocket port is fixed, unlike the HTTP one, so this fails when another program on the
    // machine holds 35561.
    QCOMPARE(httptest::LogCapture::count("ReaderServer,listen,port=35561,res=true"), 1);
}

void TestReaderServer::cleanup()
{
    // The server must let go of its devices and readers first. Then the list drops its references,
    // which posts the deletions, and only then can the events below carry them out.
    for (const QSharedPointer<ZVDevice> &d : qAsConst(m_devices))
        m_server->onDeviceRemoved(d);
    m_devices.clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The slot is shared by the whole process. One left taken would turn the card reads of the
    // following tests into busy answers, so the leak is caught in the test that caused it.
    QVERIFY(!CardReadSlot::taken());
}

// Puts a scripted reader into the device map directly, without onDeviceInserted, which would
// choose a real reader class by the version text.
QSharedPointer<FakeReader> TestReaderServer::addReader(const QString &version, QSharedPointer<ZVDevice> *deviceOut)
{
    const QSharedPointer<ZVDevice> device = makeDevice(version);
    // A request may hold the last reference on a server thread. With deleteLater the reader is
    // still destroyed in the thread it was made in.
    QSharedPointer<FakeReader> reader(new FakeReader(device.data()), [](FakeReader *r) { r->deleteLater(); });
    m_server->setDeviceReader(device, reader);
    m_devices << device;
    if (deviceOut)
        *deviceOut = device;
    return reader;
}

// Each call uses a connection of its own. A failed connection or request yields the status line
// "no reply", so the caller's comparison fails with a readable text.
Reply TestReaderServer::httpGet(const QByteArray &target)
{
    Client client;
    Reply reply;
    if (!client.connectTo(m_port) || !httptest::request(client, get(target), reply))
        reply.statusLine = "no reply";
    return reply;
}

void TestReaderServer::pathsWithoutReader_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("allowOrigin");
    // The blank after the comma belongs to the expected bytes: bodies are compared as text, not as
    // parsed JSON.
    const QByteArray noDevice = R"({"result":1, "errorMsg":"设备不存在"})";
    QTest::newRow("OPTIONS") << QByteArray("OPTIONS /readCard HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("200 OK")
                             << QByteArray() << false;
    QTest::newRow("readCardNo") << get("/readCardNo") << QByteArray("202 readCardNo no device") << noDevice << false;
    QTest::newRow("readCardNo, callback") << get("/readCardNo?callback=cb") << QByteArray("202 readCardNo no device")
                                          << "cb(" + noDevice + ")" << false;
    // Without a reader this path names the failure in its own words, unlike /readCardNo and
    // /readCard, which share the noDevice text.
    QTest::newRow("readIDCard") << get("/readIDCard?callback=a.b") << QByteArray("202 readIDCard no device")
                                << QByteArray(R"(a.b({"result":1, "errorMsg":"readIDCard no device"}))") << false;
    // Of these rows, the two for /readCard are the ones that expect the
    // Access-Control-Allow-Origin header.
    QTest::newRow("readCard") << get("/readCard") << QByteArray("202 readIDCard no device") << noDevice << true;
    // The brackets make this no callback name, so the answer is the bare JSON, the same as with no
    // callback at all.
    QTest::newRow("readCard, script as callback") << get("/readCard?callback=alert(document.cookie)//")
                                                  << QByteArray("202 readIDCard no device") << noDevice << true;
    QTest::newRow("getReaderInfo") << get("/getReaderInfo") << QByteArray("202 getReaderInfo no device") << noDevice
                                   << false;
    QTest::newRow("readDev") << get("/readDev?cmdlist=x") << QByteArray("202 readDev fail")
                             << QByteArray("{\n    \"errorMsg\": \"数据传输错误\",\n    \"result\": 3\n}\n") << false;
    QTest::newRow("api/readCard") << get("/api/readCard") << QByteArray("202 readCardNo no device")
                                  << QByteArray(R"({"errorMsg":"设备未连接","resultFalg":"10401", "status":"1","verderId":"1"})")
                                  << false;
    // With no reader the list is not empty: it holds one object with an error text, and the status
    // is still 200.
    QTest::newRow("getCardReaderList")
        << get("/getCardReaderList?callback=cb") << QByteArray("200 OK")
        << QByteArray(R"(cb([{"error":"当前未检测到可用设备，请查看设备驱动或者重新插拔设备！"}]))") << false;
    // An empty record gives the same code 8 on both unpacking paths, but /wltUnpack reports it as
    // JSON under status 200, while /unpackwlt answers 501 with plain text.
    QTest::newRow("wltUnpack, empty record") << get("/wltUnpack") << QByteArray("200 wltUnpack end")
                                             << QByteArray("{\n    \"result\": 8\n}\n") << false;
    QTest::newRow("unpackwlt, empty body") << QByteArray("POST /unpackwlt HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                                           << QByteArray("501 wltUnpack result error")
                                           << QByteArray("unpack result error 8") << false;
    QTest::newRow("static file") << get("/test/page.txt") << QByteArray("200 OK") << QByteArray("static page") << false;
    // A path must match whole and in its exact letter case. Neither a longer path nor an
    // upper-case one reaches the card handlers.
    QTest::newRow("one more character") << get("/readCardNoX") << QByteArray("404 Not found")
                                        << QByteArray("The URL is wrong.") << false;
    QTest::newRow("other letter case") << get("/READCARD") << QByteArray("404 Not found")
                                       << QByteArray("The URL is wrong.") << false;
    // Feature paths exist once setHttpFeature has installed them. featureCommandHook installs
    // /readIMSI on this same server, so this row uses a path that no test here installs.
    QTest::newRow("feature path not installed") << get("/readICCID") << QByteArray("404 Not found")
                                                << QByteArray("The URL is wrong.") << false;
}

void TestReaderServer::pathsWithoutReader()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, allowOrigin);
    Client client;
    QVERIFY(client.connectTo(m_port));
    Reply reply;
    QVERIFY(httptest::request(client, request, reply));
    QCOMPARE(reply.statusLine, "HTTP/1.1 " + status);
    QCOMPARE(reply.body, body);
    // The server adds "ngq" to its answers, the 404 ones included, but not to the answer to
    // OPTIONS.
    QCOMPARE(reply.header("ngq"), request.startsWith("OPTIONS") ? QByteArray() : QByteArray("*"));
    QCOMPARE(reply.hasHeader("Access-Control-Allow-Origin"), allowOrigin);
    // The JSON answers carry no Content-Type. Just the static file's answer may have one.
    QVERIFY(!reply.hasHeader("Content-Type") || request.contains("/test/"));
    // The connection serves the next request.
    QVERIFY(httptest::request(client, get("/readDev"), reply));
    QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 202 readDev fail"));
}

// The rows give the version the fake device reports, since /getReaderInfo and /readDev build their
// answers from it.
void TestReaderServer::pathsWithReader_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("body");
    const QByteArray answer = R"({"errorMsg":"0","result":0})";
    QTest::newRow("readCardNo") << QByteArray("/readCardNo") << "ZV8006" << QByteArray("200 readIDCard success")
                                << QByteArray(R"({"cardNo":"0102"})");
    QTest::newRow("readIDCard, callback") << QByteArray("/readIDCard?callback=done") << "ZV8006"
                                          << QByteArray("200 readIDCard success") << "done(" + answer + ")";
    // This path ignores the callback: the body is the bare answer, where /readIDCard wraps the
    // same text in done(...).
    QTest::newRow("api/readCard") << QByteArray("/api/readCard?callback=done") << "ZV8006"
                                  << QByteArray("200 readIDCard success") << answer;
    QTest::newRow("getReaderInfo") << QByteArray("/getReaderInfo") << "ZV8006 V2"
                                   << QByteArray("200 getReaderInfo success")
                                   << QByteArray(R"({"errorMsg":"0","readerParam":"fake ZV8006 V2","readerVersion":"ZV8006 V2","result":0})");
    QTest::newRow("readDev") << QByteArray("/readDev") << "ZV8006 V2" << QByteArray("200 readDev success")
                             << QByteArray("{\n    \"errorMsg\": \"0\",\n    \"factory\": \"QUILDO\",\n    \"result\": 0,\n"
                                           "    \"version\": \"ZV8006 V2\"\n}\n");
    // A device that reports no version counts as a failed transfer, with the same body as when no
    // device is there.
    QTest::newRow("readDev, empty version") << QByteArray("/readDev") << "" << QByteArray("202 readDev fail")
                                            << QByteArray("{\n    \"errorMsg\": \"数据传输错误\",\n    \"result\": 3\n}\n");
}

void TestReaderServer::pathsWithReader()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, version);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, body);
    addReader(version);
    const Reply reply = httpGet(target);
    QCOMPARE(reply.statusLine, "HTTP/1.1 " + status);
    QCOMPARE(reply.body, body);
}

void TestReaderServer::readerList()
{
    addReader("ZV8006 A");
    addReader("DA8001_B");
    const QJsonArray list = QJsonDocument::fromJson(httpGet("/getCardReaderList").body).array();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list.at(0)["index"].toInt(), 0);
    QCOMPARE(list.at(1)["index"].toInt(), 1);
    // The index follows the place in the list, but which device comes first is not promised, so
    // the versions are sorted before they are compared.
    QStringList versions{list.at(0)["version"].toString(), list.at(1)["version"].toString()};
    versions.sort();
    QCOMPARE(versions, (QStringList{"DA8001_B", "ZV8006 A"}));
    QVERIFY(list.at(0)["info"].toString().startsWith("fake "));
}

void TestReaderServer::readCardRecord()
{
    const QSharedPointer<FakeReader> reader = addReader("ZV8006");
    QJsonObject answer{{"errorMsg", "0"}, {"result", 0}, {"wzInfo", residentText()}, {"zpWlt", ""}};
    reader->answer = QString::fromUtf8(QJsonDocument(answer).toJson());
    // The param value decodes to an empty JSON object, {}.
    const Reply reply = httpGet("/readCard?param=%7B%7D&callback=show");
    QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 readIDCard success"));
    QCOMPARE(reply.header("Access-Control-Allow-Origin"), QByteArray("*"));
    QVERIFY(reply.body.startsWith("show({") && reply.body.endsWith("}\n)"));
    // Cuts the five characters "show(" off the front and the closing bracket off the end. A body
    // of "show({}\n)" has 9 bytes, so mid(5, 3) leaves "{}\n".
    const QJsonObject record = QJsonDocument::fromJson(reply.body.mid(5, reply.body.size() - 6)).object();
    QCOMPARE(record["cmd"].toString(), QStringLiteral("read_card_info"));
    QCOMPARE(record["result"].toInt(), 0);
    // read_result is itself JSON text inside a JSON string, so it has to be parsed a second time.
    const QJsonObject card = QJsonDocument::fromJson(record["read_result"].toString().toUtf8()).object();
    QCOMPARE(card["name"].toString(), QStringLiteral("张三"));
}

// Twenty clients ask for a read at once. One read is held in the reader while the other nineteen
// must be told busy right away, neither queued nor passed on to the reader.
void TestReaderServer::concurrentReadsOneProceeds()
{
    const QSharedPointer<FakeReader> reader = addReader("ZV8006");
    reader->hold = true;
    const QByteArray busy = CardReader::resultReply(CardReader::DeviceBusy).toUtf8();
    QCOMPARE(busy, QByteArray("{\n    \"errorMsg\": \"设备忙\",\n    \"result\": 164\n}\n"));

    constexpr int kClients = 20;
    std::vector<std::unique_ptr<Client>> clients;
    // All connections are made before the first request goes out, so the requests arrive close
    // together.
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(new Client);
        QVERIFY(clients.back()->connectTo(m_port));
    }
    for (auto &c : clients)
        c->send(get("/readIDCard"));
    // Each poll parses every client's bytes afresh and collects just the complete answers, so
    // `out` is cleared first to avoid counting an answer twice.
    auto replies = [&clients](QList<Reply> *out) {
        out->clear();
        for (auto &c : clients) {
            Reply r;
            if (httptest::parseReply(c->received, r, c->closed) > 0)
                out->append(r);
        }
        return out->size();
    };
    QList<Reply> got;
    // Nineteen and not twenty: the held read cannot answer yet. Waiting for an exact number also
    // fails if two reads get through.
    QVERIFY(QTest::qWaitFor([&] { return replies(&got) == kClients - 1; }, 30000));
    QVERIFY(reader->entered.tryAcquire(1, 10000));
    for (const Reply &r : qAsConst(got)) {
        // Busy is reported in the body alone. The status line is the same as for a successful
        // read.
        QCOMPARE(r.statusLine, QByteArray("HTTP/1.1 200 readIDCard success"));
        QCOMPARE(r.body, busy);
    }
    // While the read runs: the other reading paths and the WebSocket read are busy too; the
    // paths that do not read a card are answered.
    QCOMPARE(httpGet("/readCard").body.contains("\"result\": 164"), true);
    QCOMPARE(httpGet("/api/readCard").body, busy);
    // Reading the card number does not take the read slot, so it succeeds during the held read.
    QCOMPARE(httpGet("/readCardNo").statusLine, QByteArray("HTTP/1.1 200 readIDCard success"));
    WsClient ws;
    QVERIFY(ws.open());
    // The WebSocket answer is the busy reply with the command's name added.
    QCOMPARE(ws.ask(R"({"cmd":"read_card_info"})"),
             indented({{"cmd", "read_card_info"}, {"errorMsg", "设备忙"}, {"result", 164}}));
    // Still one after 22 refused HTTP reads and one refused WebSocket read: a refusal happens
    // before the reader is touched.
    QCOMPARE(reader->reads.load(), 1);

    // One permit is enough, as a single read is waiting.
    reader->release.release();
    QVERIFY(QTest::qWaitFor([&] { return replies(&got) == kClients; }, 30000));
    // The missing blank matters: the scripted answer holds "result":0, while busy answers are
    // indented and hold "result": 164. The 1L matches the signed type that count_if returns, as
    // QCOMPARE wants equal types.
    QCOMPARE(std::count_if(got.begin(), got.end(), [](const Reply &r) { return r.body.contains("\"result\":0"); }), 1L);
    // The permit is used up by now, so a further read with hold still set would wait for good.
    reader->hold = false;
    QCOMPARE(httpGet("/readIDCard").body, QByteArray(R"({"errorMsg":"0","result":0})"));
}

void TestReaderServer::readSlotFreedOnException()
{
    try {
        // Unwinding destroys `second` and then `slot`. No statement frees the slot by hand, so it
        // is free afterwards only if the destructor does it.
        CardReadSlot slot;
        QVERIFY(slot.acquired());
        CardReadSlot second;
        QVERIFY(!second.acquired());
        throw std::runtime_error("reader failed");
    } catch (const std::runtime_error &) {
    }
    QVERIFY(!CardReadSlot::taken());
    // A new holder can take the slot after the exception. It gives it back at the end of the test,
    // before cleanup() checks.
    CardReadSlot again;
    QVERIFY(again.acquired());
}

void TestReaderServer::devicesMakeReaders_data()
{
    // The reader is chosen from the version text. An empty kind means that the device gets no
    // reader.
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("kind");
    QTest::newRow("ZV8003") << "ZV8003(M) V1" << "ZVCardReader";
    QTest::newRow("DU8000") << "DU8000 V1" << "ZVCardReader";
    QTest::newRow("ZV8006") << "ZV8006" << "ZVCardReader";
    QTest::newRow("DO8010") << "DO8010" << "ZVCardReader";
    QTest::newRow("ZV8007") << "ZV8007" << "ZVCardReader";
    QTest::newRow("vendor SDK") << "DA8001_0102" << "SDTCardReader";
    // Begins like the DU8000 row above but must make no reader, so the longer "DU8000(RER)" has to
    // be told apart from plain DU8000.
    QTest::newRow("shared SAM module") << "DU8000(RER) V1" << "";
    QTest::newRow("unlisted model") << "XY1000" << "";
    QTest::newRow("lower case") << "zv8006" << "";
}

void TestReaderServer::devicesMakeReaders()
{
    QFETCH(QString, version);
    QFETCH(QString, kind);
    const QSharedPointer<ZVDevice> device = makeDevice(version);
    m_devices << device;
    m_server->onDeviceInserted(device);
    // A security module for SAM sharing is never the device local commands go to.
    if (version.startsWith("DU8000(RER)"))
        QVERIFY(m_server->currentDevice() != device);
    else
        QCOMPARE(m_server->currentDevice(), device);
    QSharedPointer<CardReader> reader;
    QCOMPARE(m_server->getCardReader(&reader), !kind.isEmpty());
    if (kind.isEmpty())
        return;
    QCOMPARE(QString::fromLatin1(reader->metaObject()->className()), kind);
    QCOMPARE(reader->readerDevice(), device.data());

    // Announced again: a new reader, the old one deleted once nothing uses it.
    QPointer<CardReader> first(reader.data());
    // This reference would keep the old reader alive and the check below would fail, so it goes
    // before the device is announced again.
    reader.reset();
    m_server->onDeviceInserted(device);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
    QVERIFY(m_server->getCardReader(&reader));

    m_server->onDeviceRemoved(device);
    // Removing the device also clears it as the current one, so later commands are not sent to a
    // device that has gone.
    QVERIFY(m_server->currentDevice().isNull());
    QSharedPointer<CardReader> none;
    QVERIFY(!m_server->getCardReader(&none));
}

// A read in progress holds a shared reference to its reader, and through it the device. Pulling
// the plug must not destroy either until that read lets go.
void TestReaderServer::readerOutlivesUnplugDuringRead()
{
    // Not added to m_devices, because that list would keep the device alive and the last check
    // could not hold.
    QSharedPointer<ZVDevice> device = makeDevice("ZV8006");
    QPointer<ZVDevice> deviceAlive(device.data());
    m_server->onDeviceInserted(device);
    QSharedPointer<CardReader> inUse;
    QVERIFY(m_server->getCardReader(&inUse));
    QPointer<CardReader> readerAlive(inUse.data());

    m_server->onDeviceRemoved(device);
    // With the test's own reference gone, just `inUse` can still keep the reader and its device
    // from deletion.
    device.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(readerAlive && deviceAlive);
    QCOMPARE(inUse->readerDevice(), deviceAlive.data());

    inUse.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The first pass destroys the reader, which may be what releases the device and posts its
    // deletion. The second pass covers that later event.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(readerAlive.isNull());
    QVERIFY(deviceAlive.isNull());
}

void TestReaderServer::commandsWithoutReader_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("reply");
    // Unknown members are accepted and not echoed in the reply.
    QTest::newRow("set_app_param with members")
        << R"({"cmd":"set_app_param","x":[1,2],"y":{"z":null}})"
        << "{\n    \"cmd\": \"set_app_param\",\n    \"message\": \"成功\",\n    \"statuCode\": 0\n}\n";
    // This reply is a fixed text and carries no "cmd", so a client cannot match it to its request
    // by name. Its verderId is "1000", where the HTTP path /api/readCard sends "1".
    QTest::newRow("read_card_info") << R"({"cmd":"read_card_info"})"
                                    << R"({"errorMsg":"设备未连接","resultFalg":"10401", "status":"1","verderId":"1000"})";
    // The failure shows in the message alone: statuCode is 0 here as it is on success.
    QTest::newRow("open_device") << R"({"cmd":"open_device"})"
                                 << indented({{"cmd", "open_device"}, {"message", "打开设备失败"}, {"statuCode", 0}});
    QTest::newRow("close_device") << R"({"cmd":"close_device"})"
                                  << indented({{"cmd", "close_device"}, {"message", "成功"}, {"statuCode", 0}});
    QTest::newRow("get_ble_list") << R"({"cmd":"get_ble_list"})"
                                  << indented({{"cmd", "get_ble_list"}, {"list", QJsonArray()}, {"message", "成功"},
                                               {"statuCode", 0}});
    QTest::newRow("scanCode") << R"({"cmd":"scanCode"})"
                              << indented({{"cmd", "scanCode"}, {"errorMsg", "设备未连接"}, {"resultFalg", "10401"},
                                           {"status", "1"}});
    QTest::newRow("close_ble_device") << R"({"cmd":"close_ble_device"})"
                                      << indented({{"cmd", "close_ble_device"}, {"message", "成功"}, {"statuCode", 0}});
}

void TestReaderServer::commandsWithoutReader()
{
    QFETCH(QString, request);
    QFETCH(QString, reply);
    WsClient ws;
    QVERIFY(ws.open());
    QCOMPARE(ws.ask(request), reply);
}

void TestReaderServer::ignoredMessages()
{
    WsClient ws;
    QVERIFY(ws.open());
    // Covers text that is no JSON, JSON that is no object, a missing, wrongly cased or numeric
    // "cmd", a feature command that is not installed, and bytes that are not valid UTF-8. None may
    // be answered or cost the client its connection.
    for (const char *text : {"not json", "[1,2]", R"({"command":"set_app_param"})", R"({"cmd":"SET_APP_PARAM"})",
                             R"({"cmd":7})", R"({"cmd":"readPassport"})", "\xff\xfe{"})
        ws.socket->sendTextMessage(QString::fromUtf8(text));
    // Messages are handled in order: the first answer is the one to the last request.
    QCOMPARE(ws.ask(R"({"cmd":"close_device"})"),
             indented({{"cmd", "close_device"}, {"message", "成功"}, {"statuCode", 0}}));
    // A single message shows that none of the bad ones drew an answer of its own.
    QCOMPARE(ws.messages.size(), 1);
}

void TestReaderServer::featureCommandHook()
{
    QString seen;
    // The handler receives a reply that already holds "cmd": it inserts just statuCode, yet the
    // client gets both.
    m_server->setReaderCommand("record_getName", [this, &seen](const QPointer<QWebSocket> &socket,
                                                               const QJsonObject &request, QJsonObject reply) {
        seen = request.value("extra").toString();
        reply.insert("statuCode", 0);
        // The socket comes as a QPointer, which turns null if the client goes away before the
        // handler answers.
        emit m_server->sendReaderMsg(socket.data(), indented(reply));
    });
    WsClient ws;
    QVERIFY(ws.open());
    QCOMPARE(ws.ask(R"({"cmd":"record_getName","extra":"e"})"), indented({{"cmd", "record_getName"}, {"statuCode", 0}}));
    QCOMPARE(seen, QStringLiteral("e"));

    m_server->setHttpFeature("/readIMSI", [](Olvanto::HttpRequest &, Olvanto::HttpReply &reply, bool) {
        reply.write("imsi", true);
    });
    const Reply reply = httpGet("/readIMSI");
    QCOMPARE(reply.body, QByteArray("imsi"));
    // The handler writes a body and no header, so "ngq" is put there by the dispatcher for
    // installed paths too.
    QCOMPARE(reply.header("ngq"), QByteArray("*"));
}

void TestReaderServer::readCardInfo()
{
    const QSharedPointer<FakeReader> reader = addReader("ZV8006");
    QJsonObject answer{{"errorMsg", "0"}, {"result", 0}, {"wzInfo", residentText()}, {"zpWlt", ""}};
    reader->answer = QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    WsClient ws;
    QVERIFY(ws.open());
    QCOMPARE(ws.ask(R"({"cmd":"open_device"})"),
             indented({{"cmd", "open_device"}, {"message", "成功"}, {"statuCode", 0}}));
    const QJsonObject record = QJsonDocument::fromJson(ws.ask(R"({"cmd":"read_card_info"})").toUtf8()).object();
    QCOMPARE(record["cmd"].toString(), QStringLiteral("read_card_info"));
    QCOMPARE(QJsonDocument::fromJson(record["read_result"].toString().toUtf8())["name"].toString(), QStringLiteral("张三"));
    // Opening the device does not read the card: the one read belongs to read_card_info.
    QCOMPARE(reader->reads.load(), 1);
}

void TestReaderServer::clientClosesDuringRead()
{
    const QSharedPointer<FakeReader> reader = addReader("ZV8006");
    WsClient leaving;
    QVERIFY(leaving.open());
    // The read waits (as a reader's read does) while its client goes away and the server drops
    // the client's socket; the answer then has nowhere to go.
    reader->duringRead = [&leaving] {
        // Drops the connection of the very client whose request is being served, then runs an
        // event loop for 500 ms so that the disconnect is handled before the read returns.
        leaving.socket->abort();
        QEventLoop wait;
        QTimer::singleShot(500, &wait, &QEventLoop::quit);
        wait.exec();
    };
    leaving.socket->sendTextMessage(R"({"cmd":"read_card_info"})");
    // Either the read has already begun or the wait lets it begin. Both ways the hook has been
    // reached before it is cleared.
    QVERIFY(reader->entered.tryAcquire(1, 0) || QTest::qWaitFor([&] { return reader->reads.load() == 1; }, 10000));
    // The hook refers to this test's local client, so it must not stay on the reader.
    reader->duringRead = nullptr;
    WsClient staying;
    QVERIFY(staying.open());
    // An answer to a second client shows that the server survived the reply to the closed socket.
    QCOMPARE(staying.ask(R"({"cmd":"close_device"})"),
             indented({{"cmd", "close_device"}, {"message", "成功"}, {"statuCode", 0}}));
}

// A code scanned by the reader is pushed without a request. It goes to the client that connected
// first, and to the next one once that client has left.
void TestReaderServer::scanPushGoesToFirstClient()
{
    const QSharedPointer<ZVDevice> device = makeDevice("ZV8006");
    m_devices << device;
    // Goes through onDeviceInserted because the push needs a real ZVCardReader with its signal
    // wired to the server. addReader would put in a FakeReader.
    m_server->onDeviceInserted(device);
    QSharedPointer<CardReader> reader;
    QVERIFY(m_server->getCardReader(&reader));
    auto *zv = qobject_cast<ZVCardReader *>(reader.data());
    QVERIFY(zv);
    WsClient first, second;
    QVERIFY(first.open());
    QVERIFY(second.open());
    // Being connected on the client's side does not mean the server has listed the client yet, so
    // this gives it time to take in both.
    QTest::qWait(100);
    emit zv->sendReaderMsg("pushed 1");
    QVERIFY(QTest::qWaitFor([&] { return first.messages == QStringList{"pushed 1"}; }, 10000));
    first.socket->close();
    QVERIFY(QTest::qWaitFor([&] { return first.socket->state() == QAbstractSocket::UnconnectedState; }, 10000));
    // Gives the server time to drop the first client, or the next push could still be aimed at it.
    QTest::qWait(200);
    emit zv->sendReaderMsg("pushed 2");
    // Comparing the whole list also shows that the second client did not get "pushed 1".
    QVERIFY(QTest::qWaitFor([&] { return second.messages == QStringList{"pushed 2"}; }, 10000));
    QCOMPARE(first.messages.size(), 1);
}

void TestReaderServer::bluetoothReaderTakesReads()
{
    // A working USB reader is present, so a read that fell back to it would succeed and be
    // counted.
    const QSharedPointer<FakeReader> usb = addReader("ZV8006");
    WsClient ws;
    QVERIFY(ws.open());
    // No Bluetooth reader answers at this address: the open fails, yet reads go to it.
    QCOMPARE(ws.ask(R"({"cmd":"open_ble_device","addr":"00:11:22:33:44:55"})"),
             indented({{"cmd", "open_ble_device"}, {"message", "失败"}, {"statuCode", 1}}));
    QSharedPointer<CardReader> reader;
    QVERIFY(m_server->getCardReader(&reader));
    QVERIFY(qobject_cast<ZVCardReader *>(reader.data()));
    QVERIFY(reader.data() != usb.data());
    const QJsonObject record = QJsonDocument::fromJson(ws.ask(R"({"cmd":"read_card_info"})").toUtf8()).object();
    QCOMPARE(record["cmd"].toString(), QStringLiteral("read_card_info"));
    // The read fails on the unconnected Bluetooth reader instead of quietly using the card on the
    // USB one.
    QVERIFY(record["result"].toInt() != 0);
    QCOMPARE(usb->reads.load(), 0);
    // Not in the device map, so not listed.
    QCOMPARE(QJsonDocument::fromJson(httpGet("/getCardReaderList").body).array().size(), 1);

    QPointer<CardReader> bluetooth(reader.data());
    // The reader can be deleted on close_ble_device only if the test no longer shares it.
    reader.reset();
    QCOMPARE(ws.ask(R"({"cmd":"close_ble_device"})"),
             indented({{"cmd", "close_ble_device"}, {"message", "成功"}, {"statuCode", 0}}));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(bluetooth.isNull());
    QVERIFY(m_server->getCardReader(&reader));
    // Closing the Bluetooth reader gives the reads back to the USB reader.
    QCOMPARE(reader.data(), static_cast<CardReader *>(usb.data()));
}

void TestReaderServer::oversizedMessageClosesOnlyThatClient()
{
    WsClient big, other;
    QVERIFY(big.open());
    QVERIFY(other.open());
    // All ASCII, so characters and bytes are the same number and the message is 16 bytes over the
    // limit.
    big.socket->sendTextMessage(QString(int(ReaderServer::kMaxIncomingMessage) + 16, QLatin1Char('a')));
    QVERIFY(QTest::qWaitFor([&] { return big.socket->state() == QAbstractSocket::UnconnectedState; }, 20000));
    // The connection is closed without an answer.
    QVERIFY(big.messages.isEmpty());
    QCOMPARE(other.ask(R"({"cmd":"close_device"})"),
             indented({{"cmd", "close_device"}, {"message", "成功"}, {"statuCode", 0}}));
}

void TestReaderServer::callbackNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("accepted");
    // An accepted name is one or more identifiers joined by dots, with $ and _ allowed. Each part
    // must be non-empty and must not begin with a digit.
    QTest::newRow("plain") << QByteArray("cb") << true;
    QTest::newRow("jQuery") << QByteArray("jQuery112409_1700000000000") << true;
    QTest::newRow("path") << QByteArray("app.cards.$done") << true;
    QTest::newRow("digit first") << QByteArray("1cb") << false;
    QTest::newRow("call") << QByteArray("alert(1)") << false;
    QTest::newRow("script end") << QByteArray("cb</script>") << false;
    QTest::newRow("empty part") << QByteArray("a..b") << false;
    QTest::newRow("trailing dot") << QByteArray("a.") << false;
    QTest::newRow("blank") << QByteArray("a b") << false;
    QTest::newRow("too long") << QByteArray(300, 'a') << false;
}

void TestReaderServer::callbackNames()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, accepted);
    QCOMPARE(isCallbackName(name), accepted);
    // A refused name does not fail the request, the body just stays unwrapped: "cb" gives cb({}),
    // while "1cb" gives {}.
    QCOMPARE(jsonpBody("{}", name), accepted ? name + "({})" : QByteArray("{}"));
}

void TestReaderServer::helpers()
{
    QString imsi = "460001234567890";
    ReaderServer::formatImsiForSim(imsi);
    // After the leading 08, a 9 is put before the 15 digits and each pair is swapped: 94 60 00 12
    // 34 56 78 90 becomes 49 06 00 21 43 65 87 09.
    QCOMPARE(imsi, QStringLiteral("084906002143658709"));
    QString sixteen = "4600012345678901";
    ReaderServer::formatImsiForSim(sixteen);
    // Sixteen digits are too many, and the string is emptied instead of cut.
    QCOMPARE(sixteen, QString());

    QByteArray data;
    // Steps of 7 modulo 256 pass through all byte values within 256 steps, so 300 bytes contain
    // each value at least once.
    for (int i = 0; i < 300; ++i)
        data.append(char(i * 7));
    const QByteArray b64 = data.toBase64();
    // 300 bytes make 400 Base64 characters, wrapped into five lines of 76 and one of 20. The
    // decoder must skip the line ends. As 300 divides by 3 there is no padding, which the two
    // short inputs below cover.
    QByteArray wrapped;
    for (int i = 0; i < b64.size(); i += 76)
        wrapped += b64.mid(i, 76) + "\r\n";
    QCOMPARE(ReaderServer::decodeBase64(wrapped), data);
    QCOMPARE(ReaderServer::decodeBase64("YQ=="), QByteArray("a"));
    QCOMPARE(ReaderServer::decodeBase64("YWI="), QByteArray("ab"));
}

void TestReaderServer::listenerAddresses_data()
{
    QTest::addColumn<QVariant>("readerHost"); // invalid: no key
    QTest::addColumn<QVariant>("readerzbHost");
    QTest::addColumn<QString>("readerzbAddress"); // empty: not listening; "any": every address
    const QVariant none;
    QTest::newRow("readerzb without host follows reader") << QVariant("127.0.0.1") << none << "127.0.0.1";
    QTest::newRow("readerzb with empty host follows reader") << QVariant("127.0.0.1") << QVariant("") << "127.0.0.1";
    QTest::newRow("readerzb's own host") << QVariant("127.0.0.1") << QVariant("127.0.0.2") << "127.0.0.2";
    // With no host anywhere the listener takes every address, so keeping the service local depends
    // on the configuration naming a host.
    QTest::newRow("no host in either") << none << none << "any";
    // A host that cannot be parsed leaves the listener closed. It must not fall back to every
    // address.
    QTest::newRow("reader host that does not parse") << QVariant("localhost.invalid") << none << "";
}

// The second HTTP listener binds where the first does unless its group names a host of its own:
// a file that keeps `reader` to this machine and lacks the key in `readerzb` must not open the
// second card API to the network.
void TestReaderServer::listenerAddresses()
{
    QFETCH(QVariant, readerHost);
    QFETCH(QVariant, readerzbHost);
    QFETCH(QString, readerzbAddress);
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    // Each row gets a file of its own, so no key from an earlier row is left in it.
    const QString file = m_dir.filePath(QStringLiteral("listeners-%1.ini").arg(QTest::currentDataTag()).replace(' ', '_'));
    {
        QSettings w(file, QSettings::IniFormat);
        w.setValue("reader/port", port);
        // An invalid QVariant leaves the key out, which is a different case from a key with an
        // empty value.
        if (readerHost.isValid())
            w.setValue("reader/host", readerHost);
        // Port 0 lets the system choose, so this listener cannot collide with that of the shared
        // server.
        w.setValue("readerzb/port", 0);
        if (readerzbHost.isValid())
            w.setValue("readerzb/host", readerzbHost);
    }
    QSettings reader(file, QSettings::IniFormat);
    reader.beginGroup("reader");
    QSettings readerzb(file, QSettings::IniFormat);
    readerzb.beginGroup("readerzb");
    // The fixed WebSocket ports are this test's server's: this one's stay closed.
    std::unique_ptr<ReaderServer> server(new ReaderServer(&reader, &readerzb));
    Olvanto::HttpListener *zb = server->readerzbListener();
    QVERIFY(zb);
    QCOMPARE(zb->isListening(), !readerzbAddress.isEmpty());
    // "any" stands for QHostAddress::Any. It is translated here because the other rows hold
    // literal addresses.
    if (!readerzbAddress.isEmpty())
        QCOMPARE(zb->serverAddress(), readerzbAddress == "any" ? QHostAddress(QHostAddress::Any) : QHostAddress(readerzbAddress));
}

void TestReaderServer::cleanupTestCase()
{
    // Torn down with an open HTTP connection and connected WebSocket clients.
    Client idle;
    QVERIFY(idle.connectTo(m_port));
    Reply reply;
    // After a complete exchange the connection stays open and idle, which is the state the
    // server's destructor has to deal with.
    QVERIFY(httptest::request(idle, get("/readDev"), reply));
    WsClient ws;
    QVERIFY(ws.open());
    // Deleted here and not left to the end, while the settings it was given still exist and an
    // event loop can carry the closing to the clients.
    delete m_server;
    m_server = nullptr;
    // Both clients must see their connection end, so the destructor closes its sockets and does
    // not just abandon them.
    QVERIFY(QTest::qWaitFor([&] { return ws.socket->state() == QAbstractSocket::UnconnectedState; }, 10000));
    QVERIFY(idle.waitForClose());
}

// Sockets and deferred deletion need an application object. This main makes one without a GUI, so
// the test runs without a display.
QTEST_GUILESS_MAIN(TestReaderServer)
#include "tst_readerserver.moc"
