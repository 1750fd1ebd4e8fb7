// SAM sharing end to end between two real cardhub programs: A (a cloud reader model with a card)
// reads through the fake cloud in its management-server role, which lends it the SAM of B (no
// reader port, a SAM box on 0483:5751). Each runs in console mode from a folder of its own under
// with-reader; the fake cloud runs in this process.

#include "fakecloud.h"
#include "cardhubprocess.h"
#include "logprivacy.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>

namespace {

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

class TestSamShareProcesses : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void relayedRead();
    void directRead();
    void terminalDroppedMidRead();
    void scriptedServer();
    void lentSamLeftAloneByLocalApi();

private:
    bool prepare(QTemporaryDir &dir, const QByteArray &config);
    std::unique_ptr<QProcess> launch(QTemporaryDir &dir, const QStringList &readerArgs);
    static void stop(std::unique_ptr<QProcess> &p);
    // Waits for a status report of B, received after `from`, with a free SAM.
    bool waitFreeSam(int from, int ms = 60000);
    QJsonObject readCard();
    QString logOf(QTemporaryDir &dir) const { return QString::fromUtf8(readFile(dir.filePath("log/cardhub.log"))); }

    cloudsim::FakeCloud m_cloud;
    QTemporaryDir m_a, m_b;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_procA, m_procB;
};

bool TestSamShareProcesses::prepare(QTemporaryDir &dir, const QByteArray &config)
{
    if (!dir.isValid() || !QDir().mkpath(dir.filePath("etc")))
        return false;
    QFile::remove(dir.filePath("cardhub"));
    if (!cardhubprocess::copyProgram(dir.filePath("cardhub")))
        return false;
    QFile::copy(QStringLiteral(WLT_LIBRARY), dir.filePath("libwlt.so"));
    return writeFile(dir.filePath("etc/cardhub.ini"), config);
}

std::unique_ptr<QProcess> TestSamShareProcesses::launch(QTemporaryDir &dir, const QStringList &readerArgs)
{
    auto p = std::make_unique<QProcess>();
    p->setWorkingDirectory(dir.path());
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(dir.filePath("stdout.txt"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILDO_SERVICE_DIR", dir.filePath("svc"));
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    p->setProcessEnvironment(env);
    p->start(QStringLiteral(WITH_READER), readerArgs + QStringList{"--", dir.filePath("cardhub"), "-e"});
    if (!p->waitForStarted(30000))
        return nullptr;
    return p;
}

void TestSamShareProcesses::stop(std::unique_ptr<QProcess> &p)
{
    if (!p)
        return;
    cardhubprocess::stop(*p);
    p.reset();
}

bool TestSamShareProcesses::waitFreeSam(int from, int ms)
{
    return QTest::qWaitFor(
        [&] {
            const QList<QJsonObject> seen = m_cloud.receivedObjects();
            for (int i = from; i < seen.size(); ++i)
                if (seen.at(i).value("cmd").toString() == "SEND_STATUS" && seen.at(i).value("samv_free").toInt() >= 1)
                    return true;
            return false;
        },
        ms);
}

QJsonObject TestSamShareProcesses::readCard()
{
    QProcess curl;
    curl.start("curl", {"-s", "--max-time", "60", QStringLiteral("http://127.0.0.1:%1/readCard").arg(m_port)});
    // The fake cloud lives in this thread: wait with the events running.
    if (!curl.waitForStarted(30000)
        || !QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 90000))
        return {};
    return QJsonDocument::fromJson(curl.readAllStandardOutput()).object();
}

void TestSamShareProcesses::initTestCase()
{
    m_cloud.setLending(true);
    QVERIFY(m_cloud.loadCard(SAMPLE_CARDS "/resident"));
    QVERIFY(m_cloud.listen(0));
    const QByteArray url = m_cloud.url().toUtf8();

    QVERIFY(prepare(m_b, "[sam_decoder]\ncms_url=" + url + "|\nreconnect_interval=500\nbindMaxTime=3000\n"
                         "\n[log]\npath=log\nmaxSeverity=5\n"));
    m_procB = launch(m_b, {"--sam-box"});
    QVERIFY(m_procB);
    QVERIFY2(waitFreeSam(0), qPrintable(logOf(m_b).right(3000)));

    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    m_port = probe.serverPort();
    probe.close();
    QVERIFY(prepare(m_a, QStringLiteral("[reader]\nport=%1\nhost=127.0.0.1\nuseCache=false\ncmsUrl=").arg(m_port).toUtf8()
                             + url + "\nuserName=counter-7\npassWord=secret-7\nlongConnection=60000\n"
                             + "\n[readerzb]\nhost=127.0.0.1\n\n[log]\npath=log\nmaxSeverity=5\n"));
    m_procA = launch(m_a, {"--card", SAMPLE_CARDS "/resident", "--version", "ZV8003_V2.1_A1B2C3"});
    QVERIFY(m_procA);
    QVERIFY(QTest::qWaitFor([&] { return logOf(m_a).contains("has started"); }, 60000));
    // The API answers as soon as A has started; its reader is announced by the first device poll.
    QVERIFY(QTest::qWaitFor(
        [&] {
            QProcess curl;
            curl.start("curl", {"-s", "-i", "--max-time", "20", QStringLiteral("http://127.0.0.1:%1/getReaderInfo").arg(m_port)});
            return curl.waitForStarted(30000) && QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 30000)
                   && curl.readAllStandardOutput().contains(" 200 getReaderInfo success");
        },
        60000));
}

void TestSamShareProcesses::cleanupTestCase()
{
    stop(m_procA);
    stop(m_procB);
    // The relayed and direct reads of the card left nothing of it in either program's log or
    // console (the logs are whole once the programs have ended).
    for (QTemporaryDir *dir : {&m_a, &m_b}) {
        const QString text = logOf(*dir) + QString::fromUtf8(readFile(dir->filePath("stdout.txt")));
        const QString found = logprivacy::firstFound(text, logprivacy::cardValues(QStringLiteral("resident")));
        QVERIFY2(found.isEmpty(), qPrintable(dir->path() + ": " + found));
    }
}

void TestSamShareProcesses::relayedRead()
{
    const int from = m_cloud.received().size();
    const QJsonObject reply = readCard();
    QVERIFY2(reply.value("result").toInt(-1) == 0, QJsonDocument(reply).toJson().constData());
    const QJsonObject card = QJsonDocument::fromJson(reply.value("read_result").toString().toUtf8()).object();
    QCOMPARE(card["name"].toString(), QStringLiteral("张小明"));
    QCOMPARE(card["idNum"].toString(), QStringLiteral("110101198001010017"));
    // The card went through B's SAM: A's frames were routed to it and B released it again.
    QVERIFY(m_cloud.routed().contains("SEND_MESSAGE/QORDEP"));
    QVERIFY(m_cloud.routed().contains("SEND_MESSAGE/PREREAD"));
    QVERIFY(m_cloud.routed().contains("SEND_MESSAGE/UNBINDSAMV"));
    QVERIFY(waitFreeSam(from));
    // Tokens and the password never reach either log.
    const QRegularExpression token(QStringLiteral("(terminal|client)-\\d+-7f3a"));
    QVERIFY(!logOf(m_a).contains(token));
    QVERIFY(!logOf(m_b).contains(token));
    QVERIFY(!logOf(m_a).contains("secret-7"));
}

void TestSamShareProcesses::directRead()
{
    // K3 differs from K1: the terminal encrypts with K1 K2 K3 and decrypts with K1 K2 K1.
    const QByteArray key = QByteArray::fromHex("0123456789abcdeffedcba987654321089abcdef01234567");
    QVERIFY(waitFreeSam(0));
    QVERIFY(m_cloud.borrow(key));
    QVERIFY(QTest::qWaitFor([&] { return !m_cloud.borrowResult().isEmpty(); }, 30000));
    const QJsonObject result = m_cloud.borrowResult();
    QCOMPARE(result.value("cmd").toString(), QStringLiteral("READ_RESULT"));
    QCOMPARE(result.value("resultCode").toInt(-1), 0);
    const QByteArray frame = QByteArray::fromHex(result.value("data").toString().toLatin1());
    const QByteArray expected = QByteArray::fromHex("0000900100" "0400") + readFile(SAMPLE_CARDS "/resident/text.bin")
                                + readFile(SAMPLE_CARDS "/resident/photo.bin");
    QCOMPARE(frame.mid(7, frame.size() - 8), expected);
    QVERIFY(!logOf(m_b).contains(QString::fromLatin1(key.toHex())));
}

void TestSamShareProcesses::terminalDroppedMidRead()
{
    // B's connection goes down once A's read command is on its way: A's read ends by its
    // watchdog, B logs in again, its SAM is released after bindMaxTime, and the next read works.
    m_cloud.setDropTerminalOnRead(true);
    const QJsonObject dropped = readCard();
    QCOMPARE(dropped.value("result").toInt(-1), 2);
    QVERIFY(m_cloud.routed().contains("dropped"));
    const int from = m_cloud.received().size();
    QVERIFY(QTest::qWaitFor([&] { return m_cloud.terminals() == 1; }, 30000));
    QVERIFY(waitFreeSam(from));
    const QJsonObject again = readCard();
    QVERIFY2(again.value("result").toInt(-1) == 0, QJsonDocument(again).toJson().constData());
}

void TestSamShareProcesses::scriptedServer()
{
    // The fake cloud's line script against the running terminal B: it answers PING on that
    // connection, shrugs off texts that are no JSON and halves of a split message, answers
    // SEND_GETSAMVSERVER, and comes back and logs in again after an oversize message closed
    // its link and after a dropped connection (reconnect_interval 500 ms).
    QSignalSpy finished(&m_cloud, &cloudsim::FakeCloud::scriptFinished);
    QStringList failed;
    connect(&m_cloud, &cloudsim::FakeCloud::scriptLine, this, [&](const QString &line, bool ok) {
        if (!ok)
            failed << line;
    });
    m_cloud.runScript({
        "ping",
        "expect SEND_STATUS 5000",
        "garbage",
        "split {\"cmd\":\"PING\"}",
        "ping",
        "expect SEND_STATUS 5000",
        "send {\"cmd\":\"SEND_GETSAMVSERVER\",\"clientToken\":\"nobody\",\"keep\":7}",
        "expect RESP_GETSAMVSERVER 5000",
        "oversize",
        "expect SEND_LOGIN 10000",
        "stall 200",
        "drop",
        "wait 300",
        "expect SEND_LOGIN 10000",
        "bogus-verb",
    });
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().first().toBool(), false);
    QCOMPARE(failed, QStringList{"bogus-verb"});
    QVERIFY(QTest::qWaitFor([&] { return m_cloud.terminals() == 1; }, 10000));
    // The terminal's answer keeps the request's other members and names its token deviceTocken.
    int answers = 0;
    for (const QJsonObject &o : m_cloud.receivedObjects()) {
        if (o.value("cmd").toString() == "RESP_GETSAMVSERVER" && o.value("clientToken").toString() == "nobody") {
            ++answers;
            QCOMPARE(o.value("keep").toInt(), 7);
            QVERIFY(o.contains("deviceTocken"));
            QCOMPARE(o.value("resultCode").toInt(-1), 0);
        }
    }
    QCOMPARE(answers, 1);
    QVERIFY(m_procB->state() == QProcess::Running);
}

void TestSamShareProcesses::lentSamLeftAloneByLocalApi()
{
    // B again, now also serving the local API: its SAM box is a security module on loan, never
    // the device that local commands go to. A (which holds the fixed ports) goes first.
    stop(m_procA);
    stop(m_procB);
    QVERIFY(prepare(m_b, QStringLiteral("[reader]\nport=%1\nhost=127.0.0.1\nuseCache=false\n\n[readerzb]\nhost=127.0.0.1\n"
                                        "\n[sam_decoder]\ncms_url=").arg(m_port).toUtf8()
                             + m_cloud.url().toUtf8() + "|\nreconnect_interval=500\nbindMaxTime=3000\n"
                             + "\n[log]\npath=log\nmaxSeverity=5\n"));
    QVERIFY(cardhubprocess::waitForFreePorts(60000));
    const int from = m_cloud.received().size();
    m_procB = launch(m_b, {"--sam-box"});
    QVERIFY(m_procB);
    QVERIFY2(waitFreeSam(from), qPrintable(logOf(m_b).right(3000)));

    // The terminal may be lending before the local API listens.
    QVERIFY2(QTest::qWaitFor([&] { return logOf(m_b).contains("ReaderServer,listen,port=35561,res=true"); }, 60000),
             qPrintable(logOf(m_b).left(3000)));
    QWebSocket local;
    QStringList answers;
    connect(&local, &QWebSocket::textMessageReceived, [&answers](const QString &m) { answers << m; });
    local.open(QUrl("ws://127.0.0.1:35561"));
    QVERIFY(QTest::qWaitFor([&] { return local.state() == QAbstractSocket::ConnectedState; }, 30000));

    // The borrower's dialogue and the local commands that need a device, side by side.
    const QByteArray key = QByteArray::fromHex("0123456789abcdeffedcba987654321089abcdef01234567");
    QVERIFY(QTest::qWaitFor([&] { return m_cloud.terminals() == 1; }, 30000));
    QVERIFY(m_cloud.borrow(key));
    const QStringList commands{R"({"cmd":"verifyNetIdCard","pic":""})", R"({"cmd":"scanCode"})",
                               R"({"cmd":"VerifySIMID","codeData":"c","pic":""})"};
    for (const QString &command : commands)
        local.sendTextMessage(command);
    QVERIFY(QTest::qWaitFor([&] { return answers.size() == commands.size(); }, 30000));
    for (const QString &answer : qAsConst(answers)) {
        const QJsonObject o = QJsonDocument::fromJson(answer.toUtf8()).object();
        QCOMPARE(o.value("errorMsg").toString(), QStringLiteral("设备未连接"));
        QCOMPARE(o.value("resultFalg").toString(), QStringLiteral("10401"));
    }
    QVERIFY(QTest::qWaitFor([&] { return !m_cloud.borrowResult().isEmpty(); }, 30000));
    const QJsonObject result = m_cloud.borrowResult();
    QCOMPARE(result.value("resultCode").toInt(-1), 0);
    const QByteArray frame = QByteArray::fromHex(result.value("data").toString().toLatin1());
    QCOMPARE(frame.mid(14, 256), readFile(SAMPLE_CARDS "/resident/text.bin"));
}

QTEST_GUILESS_MAIN(TestSamShareProcesses)
#include "tst_samshareprocesses.moc"
