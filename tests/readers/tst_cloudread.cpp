// Cloud reads end to end: a reader model without its own security module (the reader simulator
// behind a ZVHidDevice through the USB testbed, with the sample card) read through the service
// card reader from another thread, its card dialogue relayed by the cloud decoding client to the
// fake cloud service (sim/cloud) over a real WebSocket on 127.0.0.1; the messages in the order
// the service sees them, how each failure of the service ends the read, keep-alives, split and
// oversized messages, a changed service address, the card cache, TLS peers trusted or not, and
// that no secret reaches the log.

#include "platform/appconfig.h"
#include "fakecloud.h"
#include "platform/profile.h"
#include "platform/zvhiddevice.h"
#include "readers/idcardsamdecoder.h"
#include "readers/zvcardreader.h"
#include "samplecards.h"
#include "tests/platform/usb/usbfixture.h"
#include "tests/service/http/httptestsupport.h"

#include <QDir>
#include <QJsonArray>
#include <QMutex>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

using cloudsim::FakeCloud;
using readersim::ReaderSimulator;

namespace {

constexpr uint32_t kSuccessNotice = 0x091D;
const char kPassword[] = "pa55-Wr0ng-h0rse";

QMutex g_logLock;
QStringList g_lines;
QtMessageHandler g_previousHandler = nullptr;

void collectLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&g_logLock);
        g_lines << message;
    }
    if (type != QtDebugMsg && g_previousHandler)
        g_previousHandler(type, context, message);
}

QStringList logLines()
{
    QMutexLocker lock(&g_logLock);
    return g_lines;
}

QJsonObject object(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QJsonObject inner(const QJsonObject &envelope)
{
    return envelope.value(QStringLiteral("msg")).toObject();
}

} // namespace

using Script = std::function<void(FakeCloud &)>;
Q_DECLARE_METATYPE(Script)

class TestCloudRead : public QObject {
    Q_OBJECT

    QTemporaryDir workDir;
    QString savedDir;
    std::unique_ptr<usbsim::UsbTestbed> bed;
    int handle = -1;
    std::unique_ptr<ZVHidDevice> device;
    std::unique_ptr<ZVCardReader> reader;
    std::unique_ptr<FakeCloud> cloud;

    ReaderSimulator &sim() { return bed->simulator(handle); }

    void writeSettings(bool useCache, const QString &cmsUrl)
    {
        QSettings s(workDir.filePath(QStringLiteral("etc/cardhub.ini")), QSettings::IniFormat);
        s.setValue(QStringLiteral("reader/useCache"), useCache);
        s.setValue(QStringLiteral("reader/cmsUrl"), cmsUrl);
    }

    void newReader(const QString &url)
    {
        reader.reset();
        reader = std::make_unique<ZVCardReader>(device.get(), nullptr);
        reader->setParam(QVariantMap{{"cmsUrl", url},
                                     {"userName", "counter-7"},
                                     {"passWord", kPassword},
                                     {"longConnection", 60000}});
    }

    // Runs `work` on a thread of its own (as the service's HTTP threads do) while this thread,
    // the reader's and the fake service's, serves events.
    QString onOtherThread(std::function<QString()> work)
    {
        QString out;
        std::unique_ptr<QThread> t(QThread::create([&] { out = work(); }));
        t->start();
        if (!QTest::qWaitFor([&] { return t->isFinished(); }, 30000))
            qFatal("the read did not return");
        t->wait();
        return out;
    }

    QJsonObject syncRead(std::optional<QJsonObject> *cloudResult = nullptr)
    {
        return object(onOtherThread([&] { return reader->syncReadIDCard(QStringLiteral("{}"), cloudResult); }));
    }

    // The unbind leaves after the read's end: wait until the service has it.
    static void waitUnbound(const FakeCloud &c)
    {
        QTRY_VERIFY_WITH_TIMEOUT(c.receivedKinds().contains(QStringLiteral("SEND_MESSAGE/UNBINDSAMV")), 10000);
    }

    void waitIdle()
    {
        (void)QTest::qWaitFor([&] { return !reader || reader->readerState() == ZVCardReader::Origin; }, 10000);
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void fullReadInOrder();
    void shortRelayAndReadResult();
    void failures_data();
    void failures();
    void pingAndBrokenMessages();
    void changedAddress();
    void cardPlacedOnZV8003G();
    void cardCache_data();
    void cardCache();
    void tls_data();
    void tls();
};

void TestCloudRead::initTestCase()
{
    initProgram(Profile::Service);
    g_previousHandler = qInstallMessageHandler(collectLog);
    QVERIFY(workDir.isValid());
    QVERIFY(QDir(workDir.path()).mkpath(QStringLiteral("etc")));
    // The service's configuration, as its search would have found it.
    QCoreApplication::setApplicationName(QStringLiteral("cardhub"));
    setConfigDirForTests(workDir.filePath(QStringLiteral("etc")));
    savedDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir.path()));
    bed = std::make_unique<usbsim::UsbTestbed>();
    handle = bed->addReader(0x0483, 0x5752);
    QVERIFY(handle >= 0);
    sim().setVersion("ZV8003_V2.1_A1B2C3");
    device = std::make_unique<ZVHidDevice>(usbtest::readerId(*bed, handle));
}

void TestCloudRead::init()
{
    std::string error;
    QVERIFY2(sim().loadCard(SAMPLE_CARDS "/resident", &error), error.c_str());
    QVERIFY(device->openDevice());
    cloud = std::make_unique<FakeCloud>();
    QVERIFY(cloud->loadCard(QStringLiteral(SAMPLE_CARDS "/resident")));
    QVERIFY(cloud->listen());
    writeSettings(false, cloud->url());
    newReader(cloud->url());
    QVERIFY(reader->isCloudModel());
    sim().clearHistory();
    QMutexLocker lock(&g_logLock);
    g_lines.clear();
}

void TestCloudRead::cleanup()
{
    waitIdle();
    reader.reset();
    cloud.reset();
}

void TestCloudRead::cleanupTestCase()
{
    reader.reset();
    device.reset();
    bed.reset();
    QDir::setCurrent(savedDir);
    qInstallMessageHandler(g_previousHandler);
}

void TestCloudRead::fullReadInOrder()
{
    std::optional<QJsonObject> parsed;
    const QJsonObject r = syncRead(&parsed);
    QCOMPARE(r.value("result").toInt(-1), 0);
    const samplecards::SampleCard &card = samplecards::card(QStringLiteral("resident"));
    QCOMPARE(r.value("wzInfo").toString(),
             QString::fromUtf16(reinterpret_cast<const char16_t *>(card.text.constData()), card.text.size() / 2));
    QCOMPARE(QByteArray::fromBase64(r.value("zpWlt").toString().toLatin1()),
             QByteArray(reinterpret_cast<const char *>(card.photo.record.data()), int(card.photo.record.size())));
    QCOMPARE(reader->getCardDn(), QStringLiteral("d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"));

    // The service saw: login, SAM server, bind, the first PREREAD (steps 3 and 4) and the read
    // command, the reader's answer to the first key frame, PREREAD 6, the preread stream up to
    // step 31, and the unbind with the result.
    const QStringList kinds = cloud->receivedKinds();
    QCOMPARE(kinds.mid(0, 7), (QStringList{"SEND_LOGIN", "SEND_GETSAMVSERVER", "SEND_MESSAGE/BINDSAMV",
                                           "SEND_MESSAGE/PREREAD", "SEND_MESSAGE/QORDEP", "SEND_MESSAGE/QORDEP",
                                           "SEND_MESSAGE/PREREAD"}));
    QCOMPARE(kinds.count("SEND_MESSAGE/PREREAD"), 2 + 25);
    waitUnbound(*cloud);
    const QList<QJsonObject> msgs = cloud->receivedObjects();
    const QJsonObject login = msgs.at(0);
    QCOMPARE(login.value("pwd").toString(), QString::fromLatin1(kPassword)); // unchanged on the wire
    QCOMPARE(login.value("readerMac").toString(), QStringLiteral("A1B2C3"));
    QCOMPARE(login.value("readerType").toInt(), 5);
    QCOMPARE(login.value("control").toObject(), QJsonObject());
    QVERIFY(!msgs.at(1).contains("cloudReadCert"));
    QCOMPARE(inner(msgs.at(3)).keys(), (QStringList{"3", "4", "samvID", "type"}));
    QCOMPARE(inner(msgs.at(3)).value("samvID").toInt(), 12);
    const QByteArray command = QByteArray::fromBase64(inner(msgs.at(4)).value("data").toString().toLatin1());
    QCOMPARE(command.toHex(), QByteArray("aaaaaa9669000330013" "2"));
    QCOMPARE(inner(msgs.at(6)).keys(), (QStringList{"6", "samvID", "type"}));
    const QJsonObject unbind = inner(msgs.last());
    QCOMPARE(unbind.value("readResult").toInt(), 144);
    QCOMPARE(unbind.value("samvID").toInt(), 12);
    for (const QJsonObject &m : msgs) {
        if (m.value("cmd") == "SEND_MESSAGE") {
            QCOMPARE(m.value("from").toString(), cloud->sessionToken());
            QCOMPARE(m.value("to").toString(), cloud->deviceToken());
        }
    }
    // Without fingerprints the step-11 frame goes out with its byte at size - 5 cleared.
    for (const QJsonObject &m : msgs) {
        const QJsonObject in = inner(m);
        if (in.contains("11")) {
            const QByteArray f = QByteArray::fromBase64(in.value("11").toString().toLatin1());
            QCOMPARE(int(f.at(7 + (f.size() - 8) - 5)), 0);
            quint8 x = 0;
            for (int i = 5; i < f.size() - 1; ++i)
                x ^= quint8(f.at(i));
            QCOMPARE(x, quint8(f.at(f.size() - 1)));
        }
    }
    int notices = 0;
    for (const readersim::Request &q : sim().requests())
        notices += q.command == kSuccessNotice ? 1 : 0;
    QCOMPARE(notices, 1);

    // The link stays open: the next read goes straight to the SAM server.
    waitIdle();
    cloud->clearHistory();
    QCOMPARE(syncRead().value("result").toInt(-1), 0);
    QCOMPARE(cloud->connectionsAccepted(), 1);
    QCOMPARE(cloud->receivedKinds().first(), QStringLiteral("SEND_GETSAMVSERVER"));

    // No secret in any log line, at any level: password, session and device tokens.
    for (const QString &line : logLines()) {
        QVERIFY2(!line.contains(QLatin1String(kPassword)), qPrintable(line));
        QVERIFY2(!line.contains(cloud->sessionToken()), qPrintable(line));
        QVERIFY2(!line.contains(cloud->deviceToken()), qPrintable(line));
    }
}

void TestCloudRead::shortRelayAndReadResult()
{
    // The SAM answers the read command at once.
    cloud->setRelay(cloudsim::Relay::Short);
    QJsonObject r = syncRead();
    QCOMPARE(r.value("result").toInt(-1), 0);
    QCOMPARE(r.value("wzInfo").toString().size(), 128);
    QCOMPARE(cloud->receivedKinds().count("SEND_MESSAGE/QORDEP"), 1);

    // The service ends the read with its own result and the card it decoded.
    waitIdle();
    cloud->setRelay(cloudsim::Relay::ReadResult);
    const QJsonObject decoded{{"name", "parsed by the service"}, {"sign", "c2lnbg=="}};
    cloud->setParsed(decoded);
    std::optional<QJsonObject> parsed;
    r = syncRead(&parsed);
    QCOMPARE(r.value("result").toInt(-1), 0);
    QVERIFY(parsed.has_value());
    QCOMPARE(*parsed, decoded);
    QCOMPARE(reader->samDecoder()->uuid, QStringLiteral("read-0001"));
}

void TestCloudRead::failures_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("lastSent");

    QTest::newRow("login refused") << Script([](FakeCloud &c) { c.setLoginResult(1); }) << 178 << "SEND_LOGIN";
    QTest::newRow("login code 256 is no success") << Script([](FakeCloud &c) { c.setLoginResult(256); }) << 178
                                                  << "SEND_LOGIN";
    // The service leaves a result out when all went well.
    QTest::newRow("login code missing") << Script([](FakeCloud &c) { c.setLoginResult(cloudsim::absent()); }) << 0
                                        << "SEND_MESSAGE/UNBINDSAMV";
    QTest::newRow("login code as text 0") << Script([](FakeCloud &c) { c.setLoginResult("0"); }) << 0
                                          << "SEND_MESSAGE/UNBINDSAMV";
    QTest::newRow("no SAM server") << Script([](FakeCloud &c) { c.setServerResult(3); }) << 105 << "SEND_GETSAMVSERVER";
    QTest::newRow("bind refused") << Script([](FakeCloud &c) { c.setBindResult(1); }) << 105
                                  << "SEND_MESSAGE/BINDSAMV";
    QTest::newRow("bind result missing") << Script([](FakeCloud &c) { c.setBindResult(cloudsim::absent()); }) << 0
                                         << "SEND_MESSAGE/UNBINDSAMV";
    QTest::newRow("samvID as text") << Script([](FakeCloud &c) { c.setSamvId("12"); }) << 0
                                    << "SEND_MESSAGE/UNBINDSAMV";
    QTest::newRow("envelope refused") << Script([](FakeCloud &c) { c.setMessageResult(33); }) << 33
                                      << "SEND_MESSAGE/BINDSAMV";
    QTest::newRow("envelope code 256") << Script([](FakeCloud &c) { c.setMessageResult(256); }) << 255
                                       << "SEND_MESSAGE/BINDSAMV";
    QTest::newRow("envelope code 300") << Script([](FakeCloud &c) { c.setMessageResult(300); }) << 255
                                       << "SEND_MESSAGE/BINDSAMV";
    QTest::newRow("envelope code not a number") << Script([](FakeCloud &c) { c.setMessageResult("busy"); }) << 255
                                                << "SEND_MESSAGE/BINDSAMV";
    QTest::newRow("service silent") << Script([](FakeCloud &c) { c.setSilentOn("SEND_GETSAMVSERVER"); }) << 2
                                    << "SEND_GETSAMVSERVER";
    QTest::newRow("answers split between members") << Script([](FakeCloud &c) { c.setSplit(cloudsim::Split::BetweenMembers); })
                                                   << 2 << "SEND_LOGIN";
    QTest::newRow("answers split inside a string") << Script([](FakeCloud &c) { c.setSplit(cloudsim::Split::InsideString); })
                                                   << 0 << "SEND_MESSAGE/UNBINDSAMV";
    QTest::newRow("sixth failed read result") << Script([](FakeCloud &c) {
        c.setRelay(cloudsim::Relay::Short);
        c.setReadStatus(0x41);
    }) << 0x41 << "SEND_MESSAGE/UNBINDSAMV";
    QTest::newRow("failed service read result") << Script([](FakeCloud &c) {
        c.setRelay(cloudsim::Relay::ReadResult);
        c.setReadResult(9);
    }) << 2 << "SEND_MESSAGE/UNBINDSAMV";
    QTest::newRow("connection never opens") << Script() << 7 << "";
}

void TestCloudRead::failures()
{
    QFETCH(Script, script);
    QFETCH(int, result);
    QFETCH(QString, lastSent);
    QTcpServer mute;
    if (script) {
        script(*cloud);
    } else {
        // Accepts the connection and never answers the WebSocket handshake.
        QVERIFY(mute.listen(QHostAddress::LocalHost));
        reader->setParam({{"cmsUrl", QStringLiteral("ws://127.0.0.1:%1/").arg(mute.serverPort())}});
    }
    const QJsonObject r = syncRead();
    QCOMPARE(r.value("result").toInt(-1), result);
    QCOMPARE(r.value("errorMsg").toString(), CardReader::errorText(result));
    if (lastSent == QLatin1String("SEND_MESSAGE/UNBINDSAMV"))
        waitUnbound(*cloud);
    else
        QTest::qWait(100); // nothing more may follow
    const QStringList kinds = cloud->receivedKinds();
    QCOMPARE(kinds.isEmpty() ? QString() : kinds.last(), lastSent);
    if (lastSent == QLatin1String("SEND_MESSAGE/UNBINDSAMV"))
        QCOMPARE(inner(cloud->receivedObjects().last()).value("readResult").toInt(), result ? result : 144);
    if (result == 0x41)
        QCOMPARE(kinds.count("SEND_MESSAGE/BINDSAMV"), 1);
    // Nothing stale is carried into the next read: a good service reads the card afterwards.
    waitIdle();
    if (!script)
        return;
    auto good = std::make_unique<FakeCloud>();
    QVERIFY(good->loadCard(QStringLiteral(SAMPLE_CARDS "/resident")));
    QVERIFY(good->listen());
    reader->setParam({{"cmsUrl", good->url()}});
    QCOMPARE(syncRead().value("result").toInt(-1), 0);
}

void TestCloudRead::pingAndBrokenMessages()
{
    QCOMPARE(syncRead().value("result").toInt(-1), 0);
    waitIdle();
    waitUnbound(*cloud);
    cloud->clearHistory();
    // A PING is answered with exactly PONG, also while no read runs.
    cloud->sendRaw(QStringLiteral("{\"cmd\":\"PING\",\"seq\":7}"));
    QTRY_COMPARE(cloud->received(), QStringList{"{\"cmd\":\"PONG\"}"});
    // Oversized text that never completes, a binary message, garbage and an unknown command are
    // dropped; the link still answers afterwards.
    cloud->sendRaw(QStringLiteral("{\"cmd\":\"") + QString(IDCardSAMDecoder::kMaxPendingText, QLatin1Char('a')));
    cloud->sendRaw(QStringLiteral("]]"));
    cloud->sendRaw(QStringLiteral("{\"cmd\":\"WHAT\"}"));
    cloud->sendRaw(QStringLiteral("{\"cmd\":\"RESP_READRESULT\",\"resultCode\":0}"));
    cloud->sendRaw(QStringLiteral("{\"cmd\":\"PING\"}"));
    QTRY_COMPARE(cloud->received().size(), 2);
    QCOMPARE(cloud->received().last(), QStringLiteral("{\"cmd\":\"PONG\"}"));
    QTRY_VERIFY(!logLines().filter("message too long").isEmpty());
    // A stray result while idle neither starts nor ends a read.
    QCOMPARE(reader->readerState(), ZVCardReader::Origin);
    QCOMPARE(syncRead().value("result").toInt(-1), 0);
}

void TestCloudRead::changedAddress()
{
    QCOMPARE(syncRead().value("result").toInt(-1), 0);
    waitIdle();
    // The same address keeps the link.
    reader->setParam({{"cmsUrl", cloud->url()}});
    QTest::qWait(200);
    QCOMPARE(cloud->openConnections(), 1);
    // A new address closes it (normal closure) and the next read logs in there.
    FakeCloud second;
    QVERIFY(second.loadCard(QStringLiteral(SAMPLE_CARDS "/resident")));
    QVERIFY(second.listen());
    reader->setParam({{"cmsUrl", second.url()}});
    QTRY_COMPARE(cloud->openConnections(), 0);
    QCOMPARE(cloud->closeCode(), 1000);
    QCOMPARE(syncRead().value("result").toInt(-1), 0);
    QCOMPARE(second.receivedKinds().first(), QStringLiteral("SEND_LOGIN"));
}

// A ZV8003(G) reader reports a placed card itself; the cloud read starts from there, and the
// card answer goes back to the reader (in paced pieces) instead of the success notice.
void TestCloudRead::cardPlacedOnZV8003G()
{
    sim().setVersion("ZV8003(G)_V3_A1B2C3");
    device->closeDevice();
    QVERIFY(device->openDevice());
    newReader(cloud->url());
    sim().clearHistory();
    QSignalSpy ended(reader.get(), &ZVCardReader::readEnd);
    sim().pushFrame({0x20, 0x11, 0x90});
    QVERIFY(ended.wait(15000));
    QCOMPARE(ended.first().first().toInt(), 144);
    const samplecards::SampleCard &card = samplecards::card(QStringLiteral("resident"));
    QCOMPARE(reader->wzData, card.text);
    bool answerWritten = false;
    int notices = 0;
    QTRY_VERIFY_WITH_TIMEOUT((answerWritten = [&] {
        for (const readersim::Request &q : sim().requests())
            if (q.kind == readersim::Request::Kind::SamModule && q.frame.size() > 1000)
                return true;
        return false;
    }()), 10000);
    for (const readersim::Request &q : sim().requests())
        notices += q.command == kSuccessNotice ? 1 : 0;
    QCOMPARE(notices, 0);
    sim().setVersion("ZV8003_V2.1_A1B2C3");
    device->closeDevice();
    QVERIFY(device->openDevice());
}

void TestCloudRead::cardCache_data()
{
    QTest::addColumn<bool>("cached");
    QTest::newRow("hit") << true;
    QTest::newRow("miss") << false;
}

void TestCloudRead::cardCache()
{
    QFETCH(bool, cached);
    // The cache of a ws service listens on the fixed port 6888 of the service's host.
    QVERIFY(cloud->listenCache(6888));
    writeSettings(true, cloud->url());
    QVERIFY(device->checkphyID());
    const QString phyId = device->phyID();
    QVERIFY(!phyId.isEmpty());
    const QJsonObject card{{"name", "from the cache"}, {"phy_id", phyId}};
    if (cached)
        cloud->addCachedCard(phyId, card);

    const QJsonObject r = object(onOtherThread([&] { return reader->syncReadCard(); }));
    QCOMPARE(cloud->cacheQueries(), 1);
    const QJsonObject query = cloud->lastCacheQuery();
    QCOMPARE(query.value("phy_id").toString(), phyId);
    QCOMPARE(query.value("user_name").toString(), QStringLiteral("quildo"));
    if (cached) {
        QCOMPARE(r.value("result").toInt(-1), 6);
        QVERIFY(reader->hasPhycard);
        QCOMPARE(reader->cachedCard, card);
        QCOMPARE(cloud->connectionsAccepted(), 0);
    } else {
        QCOMPARE(r.value("result").toInt(-1), 0);
        QVERIFY(!reader->hasPhycard);
        const QJsonObject getServer = cloud->receivedObjects().at(1);
        QCOMPARE(getServer.value("cloudReadCert").toObject().value("phy_id").toString(), phyId);
    }
}

void TestCloudRead::tls_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("certificate from a trusted CA") << true;
    QTest::newRow("certificate nobody trusts") << false;
}

void TestCloudRead::tls()
{
    QFETCH(bool, trusted);
    httptest::TestPki pki;
    QVERIFY(pki.create());
    const QString name = trusted ? QStringLiteral("server") : QStringLiteral("self");
    QFile keyFile(pki.filePath(name + ".key"));
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration server = QSslConfiguration::defaultConfiguration();
    server.setLocalCertificateChain(QSslCertificate::fromPath(pki.filePath(name + ".crt")));
    server.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
    server.setPeerVerifyMode(QSslSocket::VerifyNone);
    FakeCloud secure;
    QVERIFY(secure.loadCard(QStringLiteral(SAMPLE_CARDS "/resident")));
    QVERIFY(secure.listen(0, &server));

    // The test trusts its CA for this test only.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = saved;
    trusting.addCaCertificates(pki.ca());
    QSslConfiguration::setDefaultConfiguration(trusting);
    struct Restore {
        QSslConfiguration saved;
        ~Restore() { QSslConfiguration::setDefaultConfiguration(saved); }
    } restore{saved};
    newReader(secure.url());

    const QJsonObject r = syncRead();
    if (trusted) {
        QCOMPARE(r.value("result").toInt(-1), 0);
        QCOMPARE(secure.receivedKinds().first(), QStringLiteral("SEND_LOGIN"));
    } else {
        QVERIFY(r.value("result").toInt(-1) == 2 || r.value("result").toInt(-1) == 7);
        QCOMPARE(secure.received(), QStringList());
        QVERIFY(!logLines().filter("remoteWS,sslErrors").isEmpty());
    }

    // No secret in any log line, at any level: password, session and device tokens.
    for (const QString &line : logLines()) {
        QVERIFY2(!line.contains(QLatin1String(kPassword)), qPrintable(line));
        QVERIFY2(!line.contains(secure.sessionToken()), qPrintable(line));
        QVERIFY2(!line.contains(secure.deviceToken()), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(TestCloudRead)
#include "tst_cloudread.moc"
