// The smart-card and SIM paths of the real cardhub program, asked with curl: pcscd with virtual
// SIMs (vpcd) in a private mount namespace, and the maker's reader (for the SIM writes) under
// with-reader.

#include "httptestsupport.h"
#include "virtualsim.h"
#include "pcscdsandbox.h"
#include "cardhubprocess.h"
#include "readerpolls.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

struct CurlReply {
    QByteArray status;
    httptest::Reply reply;
    QJsonObject json() const
    {
        QByteArray body = reply.body;
        // JSONP: the callback's parentheses around the object.
        const int open = body.indexOf('(');
        if (!body.startsWith('{') && open > 0 && body.endsWith(')'))
            body = body.mid(open + 1, body.size() - open - 2);
        return QJsonDocument::fromJson(body).object();
    }
};


quint16 freePortPair()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const quint16 base = quint16(20000 + QRandomGenerator::global()->bounded(30000));
        QTcpServer a, b;
        if (a.listen(QHostAddress::Any, base) && b.listen(QHostAddress::Any, quint16(base + 1)))
            return base;
    }
    return 0;
}

vsim::Bytes smspRecord()
{
    vsim::Bytes r(40, 0xFF);
    r[25] = 0x07;
    r[26] = 0x91;
    r[27] = 0x68;
    return r;
}

} // namespace

class TestSimPaths : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void simReads();
    void statusWords_data();
    void statusWords();
    void sessionPaths();
    void simWrites();
    void manyListingsThenRead();
    void concurrentReads();
    void apduListsBesideReaderRequests();
    void logsHoldNoSimData();

private:
    CurlReply curl(const QByteArray &target, const QByteArray &body = {});
    QStringList curlArgs(const QByteArray &target, const QByteArray &body) const;
    static CurlReply parse(const QByteArray &output);

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    QProcess m_pcscd;
    std::vector<std::unique_ptr<vsim::VirtualSim>> m_sims;
    std::unique_ptr<QProcess> m_cardhub;
};

void TestSimPaths::initTestCase()
{
    QString why;
    if (!privatePcscdDirectory(&why))
        QSKIP(qPrintable(why));
    QVERIFY(m_dir.isValid());
    const quint16 vpcd = freePortPair();
    QVERIFY(vpcd != 0);
    QDir().mkpath(m_dir.filePath("pcsc"));
    QVERIFY(writeVpcdReader(m_dir.filePath("pcsc/vpcd"), vpcd));
    QVERIFY(startSandboxPcscd(m_pcscd, m_dir.filePath("pcsc"), m_dir.filePath("pcscd.log"), {"-t", "20"}));
    vsim::SimFiles files;
    files.smsp = {smspRecord()};
    for (int k = 0; k < 2; ++k) {
        m_sims.emplace_back(std::make_unique<vsim::VirtualSim>(
            files, k ? vsim::VirtualSim::Protocol::T1 : vsim::VirtualSim::Protocol::T0));
        m_sims.back()->start(quint16(vpcd + k));
    }
    for (const auto &sim : m_sims)
        QTRY_VERIFY_WITH_TIMEOUT(sim->connected(), 30000);

    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    m_port = probe.serverPort();
    probe.close();
    QDir().mkpath(m_dir.filePath("etc"));
    QFile config(m_dir.filePath("etc/cardhub.ini"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("[reader]\nport=%1\nhost=127.0.0.1\nuseCache=false\n\n[readerzb]\nhost=127.0.0.1\n\n"
                                "[log]\npath=log\nmaxSeverity=5\n")
                     .arg(m_port)
                     .toUtf8());
    config.close();
    QVERIFY(cardhubprocess::copyProgram(m_dir.filePath("cardhub")));
    QVERIFY(cardhubprocess::waitForFreePorts(60000));
    m_cardhub = std::make_unique<QProcess>();
    QProcessEnvironment env = cardhubprocess::setUpProcess(*m_cardhub, m_dir.path());
    m_cardhub->setProcessEnvironment(env);
    m_cardhub->start(QStringLiteral(WITH_READER), {"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0", "--",
                                                   m_dir.filePath("cardhub"), "-e"});
    QVERIFY(m_cardhub->waitForStarted(30000));
    QVERIFY(QTest::qWaitFor([this] { return curl("/getReaderInfo").status == "200 getReaderInfo success"; }, 60000));
    // Ready when pcscd lists the readers and the card answers.
    QVERIFY(QTest::qWaitFor([this] { return curl("/readICCID").status == "200 readICCID success"; }, 60000));
}

void TestSimPaths::cleanupTestCase()
{
    if (m_cardhub)
        cardhubprocess::stop(*m_cardhub);
    for (const auto &sim : m_sims)
        sim->stop();
    if (m_pcscd.state() != QProcess::NotRunning) {
        m_pcscd.terminate();
        if (!m_pcscd.waitForFinished(10000))
            m_pcscd.kill();
    }
}

QStringList TestSimPaths::curlArgs(const QByteArray &target, const QByteArray &body) const
{
    QStringList args{"-s", "-i", "--max-time", "60"};
    if (!body.isNull())
        args << "--data-binary" << QString::fromUtf8(body) << "-H" << "Content-Type: application/json";
    return args << QStringLiteral("http://127.0.0.1:%1").arg(m_port) + QString::fromUtf8(target);
}

CurlReply TestSimPaths::parse(const QByteArray &output)
{
    CurlReply r;
    httptest::parseReply(output, r.reply, true);
    r.status = r.reply.statusLine.mid(9);
    return r;
}

CurlReply TestSimPaths::curl(const QByteArray &target, const QByteArray &body)
{
    QProcess p;
    p.start("curl", curlArgs(target, body));
    // The event loop runs meanwhile: other requests of a test may be under way.
    if (!QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, 90000))
        return {};
    return parse(p.readAllStandardOutput());
}

void TestSimPaths::simReads()
{
    CurlReply r = curl("/readICCID?param=x&callback=cb");
    QCOMPARE(r.status, QByteArray("200 readICCID success"));
    QVERIFY(r.reply.body.startsWith("cb("));
    QCOMPARE(r.json(), QJsonObject({{"ICCID", "8986000123456789012f"}, {"errorMsg", "0"}, {"result", 0}}));
    QCOMPARE(r.reply.header("Access-Control-Allow-Origin"), QByteArray("*"));
    QCOMPARE(r.reply.header("Access-Control-Allow-Credentials"), QByteArray("true"));
    QCOMPARE(r.reply.header("Access-Control-Allow-Methods"), QByteArray("*"));

    r = curl("/readIMSI");
    QCOMPARE(r.status, QByteArray("200 readIMSI success"));
    QCOMPARE(r.json().value("IMSI").toString(), QStringLiteral("809001012345678901"));
    QVERIFY(!r.reply.hasHeader("Access-Control-Allow-Origin"));

    r = curl("/SendVqApdu?cmdlist=A0A40000023F00,A0A40000022FE2,A0B000000A");
    QCOMPARE(r.status, QByteArray("200 SendVqApdu success"));
    QCOMPARE(r.json().value("IMSI").toString(), QStringLiteral("986800103254769810f29000"));
    // An APDU the card refuses to carry (no bytes) ends the list with "fail".
    r = curl("/SendVqApdu?cmdlist=A0A40000023F00,,A0B000000A");
    QCOMPARE(r.status, QByteArray("202 SendVqApdu fail"));
    QCOMPARE(r.json(), QJsonObject({{"errorMsg", "端口打开失败"}, {"result", 1}}));
}

void TestSimPaths::statusWords_data()
{
    QTest::addColumn<QByteArray>("statusWord");
    QTest::addColumn<int>("missing");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("90 00") << QByteArray::fromHex("9000") << 0 << true;
    QTest::newRow("91 08: a proactive command waits") << QByteArray::fromHex("9108") << 0 << true;
    QTest::newRow("92 00: done after retries") << QByteArray::fromHex("9200") << 0 << true;
    QTest::newRow("92 10: not a retry count") << QByteArray::fromHex("9210") << 0 << false;
    QTest::newRow("98 04: access refused") << QByteArray::fromHex("9804") << 0 << false;
    QTest::newRow("6A 82: file not found") << QByteArray::fromHex("6a82") << 0 << false;
    QTest::newRow("90 00, one byte short") << QByteArray::fromHex("9000") << 1 << false;
}

void TestSimPaths::statusWords()
{
    QFETCH(QByteArray, statusWord);
    QFETCH(int, missing);
    QFETCH(bool, accepted);
    for (const auto &sim : m_sims)
        sim->setReadBinaryEnding(quint8(statusWord.at(0)), quint8(statusWord.at(1)), size_t(missing));
    const auto restore = qScopeGuard([this] {
        for (const auto &sim : m_sims)
            sim->setReadBinaryEnding(0x90, 0x00);
    });
    const CurlReply iccid = curl("/readICCID");
    const CurlReply imsi = curl("/readIMSI");
    if (accepted) {
        QCOMPARE(iccid.status, QByteArray("200 readICCID success"));
        QCOMPARE(iccid.json().value("ICCID").toString(), QStringLiteral("8986000123456789012f"));
        QCOMPARE(imsi.status, QByteArray("200 readIMSI success"));
        QCOMPARE(imsi.json().value("IMSI").toString(), QStringLiteral("809001012345678901"));
    } else {
        QCOMPARE(iccid.status, QByteArray("202 readICCID fail"));
        QCOMPARE(iccid.json(), QJsonObject({{"errorMsg", "sim卡未插入"}, {"result", 113}}));
        QCOMPARE(imsi.status, QByteArray("202 readIMSI fail"));
        QCOMPARE(imsi.json(), QJsonObject({{"errorMsg", "端口打开失败"}, {"result", 1}}));
    }
}

void TestSimPaths::sessionPaths()
{
    CurlReply r = curl("/listCard?callback=cb");
    QCOMPARE(r.status, QByteArray("200 readDev success"));
    QCOMPARE(r.reply.header("Access-Control-Allow-Origin"), QByteArray("*"));
    const QStringList names = r.json().value("data").toString().split(';');
    QCOMPARE(names.size(), 2);
    QCOMPARE(r.json().value("err_msg").toString(), QStringLiteral("读取设备列表成功！"));

    r = curl("/api/device/ListCard", R"({"callback":"list"})");
    QCOMPARE(r.status, QByteArray("200 readDev success"));
    QVERIFY(r.reply.body.startsWith("list("));
    QCOMPARE(r.json().value("err_msg").toString(), QStringLiteral("操作成功"));

    r = curl("/api/device/ConnectCard", QJsonDocument(QJsonObject{{"CardName", names.at(1)}}).toJson(QJsonDocument::Compact));
    QCOMPARE(r.status, QByteArray("200 OK"));
    QCOMPARE(r.json().value("err_code").toInt(-1), 0);
    QCOMPARE(r.json().value("data").toString(), QStringLiteral("device_connect_card"));
    r = curl("/api/device/TransmitCard", R"({"APDU":"A0A40000023F00,A0A40000022FE2,A0B000000A"})");
    QCOMPARE(r.status, QByteArray("200 sendApdu success"));
    QCOMPARE(r.json().value("data").toString(), QStringLiteral("986800103254769810f29000"));
    // A VERIFY with a PIN: its data is a secret, whatever the card answers.
    r = curl("/api/device/TransmitCard", R"({"APDU":"A0200001083132333435363738","pin":"12345678"})");
    QVERIFY(!r.status.isEmpty());
    r = curl("/api/device/DisconnectCard");
    QCOMPARE(r.status, QByteArray("200 readDev success"));
    QCOMPARE(r.json().value("data").toString(), QStringLiteral("device_disconnect_card"));

    r = curl("/api/device/ConnectCard", "not json");
    QCOMPARE(r.status, QByteArray("200 OK"));
    QCOMPARE(r.json().value("errMsg").toString(), QStringLiteral("未设置读卡器！"));
    r = curl("/api/device/ConnectCard", R"({"CardName":"no such reader"})");
    QCOMPARE(r.status, QByteArray("202 SendVqApdu fail"));
    QCOMPARE(r.json().value("err_msg").toString(), QStringLiteral("未识别到智能卡！"));
}

void TestSimPaths::simWrites()
{
    // The writes go to the maker's reader, which records them (with-reader's simulator).
    CurlReply r = curl("/writeIMSI?imsi=460001234567890");
    QCOMPARE(r.status, QByteArray("200 writeIMSI success"));
    QCOMPARE(r.json(), QJsonObject({{"errorMsg", "0"}, {"result", 0}}));
    r = curl("/writeSMSC?number=13800138000&callback=w");
    QCOMPARE(r.status, QByteArray("200 writeSMSC success"));
    QCOMPARE(r.json().value("result").toInt(-1), 0);
    r = curl("/writeSMSC?number=1380013800");
    QCOMPARE(r.status, QByteArray("202 writeSMSC fail"));
    QCOMPARE(r.json(), QJsonObject({{"errorMsg", "数据长度不正确！"}, {"result", 1}}));
    r = curl("/writeIMSI?imsi1=460001234567890&imsi2=809460001234567890");
    QCOMPARE(r.status, QByteArray("202 readIMSI fail"));
    QCOMPARE(r.json().value("errorMsg").toString(), QStringLiteral("Data length error!"));
    // The maker's reader stays in use after the writes.
    QCOMPARE(curl("/getReaderInfo").status, QByteArray("200 getReaderInfo success"));
}

void TestSimPaths::manyListingsThenRead()
{
    // Each listing releases the context it replaces; a leak would exhaust pcscd's contexts.
    for (int i = 0; i < 100; ++i)
        QCOMPARE(curl("/listCard").status, QByteArray("200 readDev success"));
    const CurlReply r = curl("/readICCID");
    QCOMPARE(r.status, QByteArray("200 readICCID success"));
    QCOMPARE(r.json().value("ICCID").toString(), QStringLiteral("8986000123456789012f"));
}

void TestSimPaths::concurrentReads()
{
    // One whole operation at a time: concurrent reads do not interleave their APDUs.
    std::vector<std::unique_ptr<QProcess>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back(new QProcess);
        const bool imsi = i % 3 == 0;
        clients.back()->start("curl", curlArgs(imsi ? "/readIMSI" : "/readICCID", QByteArray()));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        QVERIFY(clients[i]->waitForFinished(90000));
        const CurlReply r = parse(clients[i]->readAllStandardOutput());
        if (i % 3 == 0)
            QCOMPARE(r.json().value("IMSI").toString(), QStringLiteral("809001012345678901"));
        else
            QCOMPARE(r.json().value("ICCID").toString(), QStringLiteral("8986000123456789012f"));
    }
}

// A SIM's APDU list while pages poll the card number, the reader's information and the card on
// the maker's reader: every answer is its own request's, and no list is lost to the requests
// beside it.
void TestSimPaths::apduListsBesideReaderRequests()
{
    QNetworkAccessManager http;
    const QStringList paths{"/readCardNo", "/getReaderInfo", "/readIDCard"};
    std::vector<std::unique_ptr<readerpolls::PathPoller>> polls;
    for (const QString &path : paths) {
        polls.emplace_back(new readerpolls::PathPoller(http, m_port, path));
        polls.back()->start();
    }
    const auto all = [&polls](const std::function<bool(const readerpolls::Poller &)> &holds) {
        for (const auto &poll : polls)
            if (!holds(*poll))
                return false;
        return true;
    };
    QVERIFY(QTest::qWaitFor([&] { return all([](const readerpolls::Poller &p) { return !p.answers().empty(); }); },
                            60000));
    QStringList failures;
    for (int i = 0; i < 10; ++i) {
        const CurlReply r = curl("/SendVqApdu?cmdlist=A0A40000023F00,A0A40000022FE2,A0B000000A");
        if (r.status != "200 SendVqApdu success" || r.json().value("IMSI").toString() != "986800103254769810f29000")
            failures << QStringLiteral("list #%1: ").arg(i + 1) + QString::fromUtf8(r.reply.body.left(200));
    }
    for (auto &poll : polls)
        poll->stop();
    QVERIFY(QTest::qWaitFor([&] { return all([](const readerpolls::Poller &p) { return p.idle(); }); }, 60000));
    for (size_t k = 0; k < polls.size(); ++k) {
        qInfo("%d %s answers beside 10 lists", int(polls[k]->answers().size()), qPrintable(paths.at(int(k))));
        for (const readerpolls::Answer &a : polls[k]->answers()) {
            const QJsonObject answer = QJsonDocument::fromJson(a.body).object();
            const QString wrong =
                k == 0   ? readerpolls::cardNumberWrong(a)
                : k == 1 ? (answer.value("readerVersion").toString() == "ZV8006 V1.0" ? QString() : QStringLiteral("reader info"))
                         : (answer.value("result").toInt(-1) == 0
                                    && answer.value("wzInfo").toString().startsWith(QStringLiteral("张小明"))
                                ? QString()
                                : QStringLiteral("card read"));
            if (!wrong.isEmpty())
                failures << wrong + ": " + QString::fromUtf8(a.body.left(200));
        }
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.mid(0, 10).join('\n')));
}

// Runs last: the program is ended so that its log is whole. The SIM's numbers, the written IMSI and
// service centre number and the VERIFY's PIN appear neither in the log files nor on the console,
// which are the owner's alone.
void TestSimPaths::logsHoldNoSimData()
{
    QVERIFY(m_cardhub);
    cardhubprocess::stop(*m_cardhub);
    QString text;
    for (const QString &name : {QStringLiteral("log/cardhub.log"), QStringLiteral("stdout.txt")}) {
        QFile f(m_dir.filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        text += QString::fromUtf8(f.readAll());
    }
    QVERIFY(text.contains("/readICCID"));
    for (const char *value : {"8986000123456789012", "809001012345678901", "986800103254769810", "460001234567890",
                              "13800138000", "12345678", "3132333435363738"})
        QVERIFY2(!text.contains(QLatin1String(value)), value);
    QCOMPARE(QFile::permissions(m_dir.filePath("log/cardhub.log"))
                 & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
}

QTEST_GUILESS_MAIN(TestSimPaths)
#include "tst_simpaths.moc"
