// One reader, many callers, as counter pages use the real cardhub program under with-reader: one
// long operation on the reader repeated, and beside it clients that poll another request without
// a pause, each asking again as soon as its answer is in. Every answer must be its own request's
// right answer, or the busy or time-out answer of that request, within the request's bound, and
// no long operation may be lost to the polling. The polls run for the whole of the long
// operations, so each phase of a long operation meets a poll; what starts and stops them is the
// answers coming in, never a pause.

#include "cardhubprocess.h"
#include "jp2encode.h"
#include "passportfixture.h"
#include "readerpolls.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>
#include <vector>

using namespace readerpolls;

namespace {

// Card read: at most 10000 ms.
constexpr int kCardReadBoundMs = 10000;

// How long a long operation that answers busy (another read holds the reader) is asked again,
// at once each time, as a page would, before the row fails for it. Beside a poller that reads
// again as soon as it has read, only the moments between two of its reads are free.
constexpr int kBusyWindowMs = 60000;
// What the simulated scanner reads.
const char kScannedCode[] = "SCAN-4711-CODE";

enum class LongOp { CardRead, CloudCardRead, PassportRead, NetIdCardRead, CodeScan };
enum class Beside { CardNumber, ReaderInfo, CardRead, ReaderCommands };
// Reader commands answer within this, busy or not (a passport read takes seconds).
constexpr int kReaderCommandBoundMs = 20000;

const QJsonObject kPassportRead{{"cmd", "readPassport"}, {"idNum", "L898902C3"}, {"birthday", "19740812"},
                                {"expireDate", "20120415"}};
const QJsonObject kNetIdCardRead{{"cmd", "verifyNetIdCard"}, {"pic", ""}};

// The card read's busy answer.
const QJsonObject kBusyRead{{"errorMsg", "设备忙"}, {"result", 164}};

// Reader commands of the WebSocket API, one after another in turn, on a connection of its own.
// What the reader sends by itself (a scanned code) goes to every client and is no answer.
class CommandPoller : public Poller {
public:
    explicit CommandPoller(const std::vector<QJsonObject> &commands) : m_commands(commands)
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &m) {
            const QJsonObject o = QJsonDocument::fromJson(m.toUtf8()).object();
            if (m_asked.isEmpty() || (o.value("cmd").toString() == "scanCode" && o.contains("codeData")))
                return;
            const QString cmd = std::exchange(m_asked, QString());
            answered(m.toUtf8(), cmd);
        });
    }
    bool open()
    {
        m_socket.open(QUrl("ws://127.0.0.1:35561"));
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 20000);
    }

private:
    void ask() override
    {
        const QJsonObject &command = m_commands.at(m_next++ % m_commands.size());
        m_asked = command.value("cmd").toString();
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact)));
    }

    std::vector<QJsonObject> m_commands;
    size_t m_next = 0;
    QString m_asked;
    QWebSocket m_socket;
};

QJsonObject object(const QByteArray &body) { return QJsonDocument::fromJson(body).object(); }

// The members of `answer` that `expected` names, so that a check does not depend on the members
// a reply carries besides.
bool carries(const QJsonObject &answer, const QJsonObject &expected)
{
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (answer.value(it.key()) != it.value())
            return false;
    }
    return true;
}

// The openssl command's output, empty when it fails.
QByteArray openssl(const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.start("openssl", args);
    p.write(input);
    p.closeWriteChannel();
    return p.waitForFinished(30000) && p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

Q_DECLARE_METATYPE(LongOp)
Q_DECLARE_METATYPE(Beside)

class TestSharedReader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void pairsOnOneReader_data();
    void pairsOnOneReader();

private:
    bool start(const QStringList &readerArgs, const QByteArray &readerKeys);
    void stop();
    QString log() const;
    // Runs the long operation once (again while it answers busy, when `busyAllowed`); empty
    // when it gave its right answer, else what went wrong.
    QString runLongOp(LongOp op, bool busyAllowed, QNetworkAccessManager &http, QWebSocket &socket);
    QString runLongOpOnce(LongOp op, bool busyAllowed, bool *busy, QNetworkAccessManager &http, QWebSocket &socket);
    // What is wrong with one answer of the request polled beside, or empty.
    QString checkBeside(Beside beside, const Answer &answer);

    QTemporaryDir m_dir;
    QTemporaryDir m_chip;
    QTemporaryDir m_netid;
    // The service's side of the network identity service's keys.
    QByteArray m_netidKeys;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
    // What /getReaderInfo answers: the simulated reader's version.
    QJsonObject m_readerInfo;
    // The fake cloud decoding service of the cloud reader model, and its address.
    QProcess m_cloud;
    QByteArray m_cloudUrl;
    int m_cardsRead = 0;
};

void TestSharedReader::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    m_port = probe.serverPort();
    probe.close();
    QDir().mkpath(m_dir.filePath("etc"));
    QVERIFY(cardhubprocess::copyProgram(m_dir.filePath("cardhub")));
    QVERIFY(QFile::copy(QStringLiteral(WLT_LIBRARY), m_dir.filePath("libwlt.so")));

    // A passport chip with the ICAO 9303 specimen, beside the resident card on the same reader.
    QImage face(48, 64, QImage::Format_RGB888);
    face.fill(QColor(200, 170, 150));
    QPainter(&face).fillRect(12, 16, 24, 12, QColor(40, 60, 120));
    const QByteArray jp2 = jp2test::encode(face);
    QVERIFY(!jp2.isEmpty());
    QVERIFY(writeFile(m_chip.filePath("dg1.bin"), passportfixture::dg1()));
    QVERIFY(writeFile(m_chip.filePath("dg2.bin"), passportfixture::dg2(jp2)));
    QVERIFY(writeFile(m_chip.filePath("dg11.bin"), passportfixture::dg11({{"\x5F\x0E", "ERIKSSON<<ANNA<MARIA"}})));

    // The network identity service behind the reader, holding the public half of the service's
    // key and the AES key and signing secret the service has.
    const QByteArray pem = openssl({"genrsa", "-traditional", "1024"});
    QVERIFY(pem.startsWith("-----BEGIN RSA PRIVATE KEY-----"));
    QVERIFY(writeFile(m_netid.filePath("key.pem"), openssl({"rsa", "-pubout"}, pem)));
    QVERIFY(writeFile(m_netid.filePath("aes.hex"), "000102030405060708090a0b0c0d0e0f"));
    QVERIFY(writeFile(m_netid.filePath("secret.txt"), "s3cret-sign"));
    QVERIFY(writeFile(m_netid.filePath("answer.json"), R"({"msgCd":"NX00000","pId":"P-42"})"));
    QVERIFY(writeFile(m_netid.filePath("card.bin"), "0123456789IDENTITY-DATA"));
    QByteArray body;
    for (const QByteArray &line : pem.split('\n'))
        if (!line.startsWith("-----"))
            body += line;
    m_netidKeys = "\n[netid]\naesKey=000102030405060708090a0b0c0d0e0f\nsignSecret=s3cret-sign\nprivateKey=" + body + "\n";

    // The cloud that decrypts the card for a reader model without a security module of its own.
    m_cloudUrl = cardhubprocess::startFakeCloud(m_cloud, QStringLiteral(FAKE_CLOUD), {"--card", SAMPLE_CARDS "/resident"});
    QVERIFY2(m_cloudUrl.startsWith("ws://127.0.0.1:"), m_cloudUrl.constData());
}

void TestSharedReader::cleanupTestCase()
{
    m_cloud.terminate();
    m_cloud.waitForFinished(10000);
}

bool TestSharedReader::start(const QStringList &readerArgs, const QByteArray &readerKeys)
{
    // The last version named is the reader's.
    const int version = readerArgs.lastIndexOf("--version");
    m_readerInfo = QJsonObject{{"readerVersion", readerArgs.value(version + 1)}, {"result", 0}};
    QFile config(m_dir.filePath("etc/cardhub.ini"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    config.write(QStringLiteral("[reader]\nport=%1\nhost=127.0.0.1\nuseCache=false\n").arg(m_port).toUtf8() + readerKeys
                 + "\n[readerzb]\nhost=127.0.0.1\n\n[log]\npath=log\nmaxSeverity=5\n" + m_netidKeys);
    config.close();
    QDir(m_dir.filePath("log")).removeRecursively();
    if (!cardhubprocess::waitForFreePorts(60000)) {
        qWarning("the service's WebSocket ports stay taken");
        return false;
    }
    m_process.reset(new QProcess);
    m_process->setProcessEnvironment(cardhubprocess::setUpProcess(*m_process, m_dir.path()));
    m_process->start(QStringLiteral(WITH_READER), readerArgs + QStringList{"--", m_dir.filePath("cardhub"), "-e"});
    if (!m_process->waitForStarted(30000))
        return false;
    // Up once the reader is announced and the reader WebSocket listens.
    QNetworkAccessManager http;
    return QTest::qWaitFor(
        [&] {
            std::unique_ptr<QNetworkReply> reply(http.get(httpRequest(m_port, "/getReaderInfo")));
            if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
                return false;
            return carries(object(reply->readAll()), m_readerInfo)
                   && log().contains("ZV Service has started");
        },
        60000);
}

void TestSharedReader::stop()
{
    if (!m_process)
        return;
    cardhubprocess::stop(*m_process);
    m_process.reset();
}

void TestSharedReader::cleanup()
{
    stop();
}

QString TestSharedReader::log() const
{
    QFile f(m_dir.filePath("log/cardhub.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString TestSharedReader::runLongOp(LongOp op, bool busyAllowed, QNetworkAccessManager &http, QWebSocket &socket)
{
    QElapsedTimer busyFor;
    busyFor.start();
    int refused = 0;
    while (busyFor.elapsed() < kBusyWindowMs) {
        bool busy = false;
        const QString failure = runLongOpOnce(op, busyAllowed, &busy, http, socket);
        if (!busy)
            return failure;
        ++refused;
    }
    return QStringLiteral("busy %1 times in %2 ms").arg(refused).arg(busyFor.elapsed());
}

QString TestSharedReader::runLongOpOnce(LongOp op, bool busyAllowed, bool *busy, QNetworkAccessManager &http,
                                        QWebSocket &socket)
{
    QElapsedTimer clock;
    clock.start();
    if (op == LongOp::CardRead || op == LongOp::CloudCardRead) {
        std::unique_ptr<QNetworkReply> reply(http.get(httpRequest(m_port, "/readIDCard")));
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, kCardReadBoundMs + 30000))
            return QStringLiteral("card read: no answer");
        const QByteArray body = reply->readAll();
        const QJsonObject answer = object(body);
        // Beside another card read, one of the two answers busy; which one is the race's.
        if (busyAllowed && carries(answer, kBusyRead)) {
            *busy = true;
            return QString();
        }
        ++m_cardsRead;
        if (answer.value("result").toInt(-1) != 0 || !answer.value("wzInfo").toString().startsWith(QStringLiteral("张小明")))
            return QStringLiteral("card read: ") + QString::fromUtf8(body.left(200));
        if (clock.elapsed() > kCardReadBoundMs + kTransportSlackMs)
            return QStringLiteral("card read took %1 ms").arg(clock.elapsed());
        return QString();
    }
    QStringList messages;
    const QMetaObject::Connection c = QObject::connect(&socket, &QWebSocket::textMessageReceived,
                                                       [&messages](const QString &m) { messages << m; });
    const auto disconnect = qScopeGuard([c] { QObject::disconnect(c); });
    const QJsonObject request = op == LongOp::PassportRead    ? kPassportRead
                                : op == LongOp::NetIdCardRead ? kNetIdCardRead
                                                              : QJsonObject{{"cmd", "scanCode"}};
    const QString cmd = request.value("cmd").toString();
    socket.sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    // Codes that other clients' scans bring come to every client; they answer nothing asked.
    const auto isCode = [](const QString &m) { return object(m.toUtf8()).contains("codeData"); };
    const auto firstAnswer = [&] {
        for (int i = 0; i < messages.size(); ++i)
            if (!isCode(messages.at(i)))
                return i;
        return -1;
    };
    if (!QTest::qWaitFor([&] { return firstAnswer() >= 0; }, 90000))
        return cmd + QStringLiteral(": no answer");
    const int answerAt = firstAnswer();
    const QJsonObject answer = object(messages.at(answerAt).toUtf8());
    if (busyAllowed && isBusyAnswer(answer, cmd)) {
        *busy = true;
        return QString();
    }
    if (op == LongOp::CodeScan) {
        if (answer != QJsonObject{{"cmd", "scanCode"}, {"errorMsg", "等待扫码"}, {"statuCode", 0}})
            return QStringLiteral("code scan: ") + messages.at(answerAt).left(200);
        // The code comes when the person shows it, by itself.
        if (!QTest::qWaitFor([&] { return messages.size() > answerAt + 1; }, 20000))
            return QStringLiteral("code scan: the scanned code never came");
        const QJsonObject scanned = object(messages.at(answerAt + 1).toUtf8());
        if (scanned.value("cmd").toString() != cmd || scanned.value("statuCode").toInt() != 1
            || scanned.value("codeData").toString() != QLatin1String(kScannedCode))
            return QStringLiteral("code scan: ") + messages.at(answerAt + 1).left(200);
        return QString();
    }
    if (op == LongOp::NetIdCardRead) {
        if (answer.value("errorMsg").toString() != QStringLiteral("成功") || answer.value("pId").toString() != "P-42")
            return QStringLiteral("network identity card read: ") + messages.at(answerAt).left(200);
        return QString();
    }
    const QJsonObject document = object(answer.value("read_result").toString().toUtf8());
    if (answer.value("result").toInt(-1) != 0 || document.value("idNum").toString() != QStringLiteral("L898902C3"))
        return QStringLiteral("passport read: ") + messages.at(answerAt).left(200);
    return QString();
}

QString TestSharedReader::checkBeside(Beside beside, const Answer &answer)
{
    const QJsonObject reply = object(answer.body);
    const QString shown = QString::fromUtf8(answer.body.left(200));
    switch (beside) {
    case Beside::CardNumber:
        return cardNumberWrong(answer);
    case Beside::ReaderInfo:
        return carries(reply, m_readerInfo) ? QString() : QStringLiteral("reader info: ") + shown;
    case Beside::CardRead:
        if (carries(reply, kBusyRead))
            return QString();
        ++m_cardsRead;
        if (reply.value("result").toInt(-1) != 0 || !reply.value("wzInfo").toString().startsWith(QStringLiteral("张小明")))
            return QStringLiteral("second card read: ") + shown;
        if (answer.ms > kCardReadBoundMs + kTransportSlackMs)
            return QStringLiteral("second card read took %1 ms").arg(answer.ms);
        return QString();
    case Beside::ReaderCommands: {
        const QString wrong = answer.cmd + QStringLiteral(": ") + shown;
        if (reply.value("cmd").toString() != answer.cmd)
            return wrong;
        if (answer.ms > kReaderCommandBoundMs)
            return answer.cmd + QStringLiteral(" took %1 ms").arg(answer.ms);
        if (isBusyAnswer(reply, answer.cmd))
            return QString();
        // The reading commands give what they read; the others only their own reply.
        if (answer.cmd == "read_card_info") {
            ++m_cardsRead;
            return reply.value("result").toInt(-1) == 0
                           && cardhubprocess::recordCard(answer.body)["name"].toString() == QStringLiteral("张小明")
                       ? QString()
                       : wrong;
        }
        if (answer.cmd == "readPassport")
            return reply.value("result").toInt(-1) == 0
                           && object(reply.value("read_result").toString().toUtf8()).value("idNum").toString() == "L898902C3"
                       ? QString()
                       : wrong;
        if (answer.cmd == "verifyNetIdCard")
            return reply.value("errorMsg").toString() == QStringLiteral("成功") && reply.value("pId").toString() == "P-42"
                       ? QString()
                       : wrong;
        if (answer.cmd == "scanCode")
            return reply.value("statuCode").toInt(-1) == 0 ? QString() : wrong;
        return QString();
    }
    }
    return QStringLiteral("unknown request");
}

void TestSharedReader::pairsOnOneReader_data()
{
    QTest::addColumn<QStringList>("reader");  // with-reader's options besides the card and chip
    QTest::addColumn<QByteArray>("readerKeys"); // the [reader] group's keys besides the port
    QTest::addColumn<LongOp>("longOp");
    QTest::addColumn<int>("repeats");
    QTest::addColumn<Beside>("beside");
    QTest::addColumn<int>("pollers");

    // Each read closes and reopens the reader; a card-number request caught by the close must not
    // leave the read's steps waiting for a turn nobody holds, nor fail on the closed reader.
    QTest::newRow("card reads, four card-number pollers")
        << QStringList() << QByteArray() << LongOp::CardRead << 25 << Beside::CardNumber << 4;
    // Card-number requests that wait for the read's answer still end within their bound.
    QTest::newRow("slow card reads, card-number poller") << QStringList{"--delay", "250", "--read-delay", "1900"}
                                                         << QByteArray() << LongOp::CardRead << 6
                                                         << Beside::CardNumber << 1;
    QTest::newRow("card reads, reader-info pollers")
        << QStringList{"--read-delay", "500"} << QByteArray() << LongOp::CardRead << 5 << Beside::ReaderInfo << 2;
    QTest::newRow("card reads, second card reads")
        << QStringList{"--read-delay", "500"} << QByteArray() << LongOp::CardRead << 5 << Beside::CardRead << 1;
    QTest::newRow("card reads, reader-command poller")
        << QStringList{"--read-delay", "500"} << QByteArray() << LongOp::CardRead << 5 << Beside::ReaderCommands << 1;

    // Every other long operation beside each request: the cloud reader model's read (its card
    // dialogue goes through the cloud), the passport's pieces and the network identity card's
    // data (frames that come while other exchanges run: they are the read's), and a code scan
    // (its code comes by itself, whenever the person shows it).
    struct Op {
        const char *name;
        LongOp op;
        int repeats;
        QStringList reader;
    };
    const QByteArray cloudKeys = cardhubprocess::cloudReaderKeys(m_cloudUrl);
    const std::vector<Op> ops{
        {"cloud card reads", LongOp::CloudCardRead, 4, {"--version", "ZV8003_V2.1_A1B2C3"}},
        {"passport reads", LongOp::PassportRead, 4, {}},
        {"network identity card reads", LongOp::NetIdCardRead, 3, {"--netid", m_netid.path()}},
        {"code scans", LongOp::CodeScan, 5, {"--scan-code", kScannedCode, "--scan-delay", "700"}},
    };
    const std::vector<std::pair<const char *, Beside>> besides{
        {"card-number poller", Beside::CardNumber},
        {"reader-info poller", Beside::ReaderInfo},
        {"card-read poller", Beside::CardRead},
        {"reader-command poller", Beside::ReaderCommands},
    };
    for (const Op &op : ops) {
        for (const auto &beside : besides) {
            QTest::addRow("%s, %s", op.name, beside.first)
                << op.reader << (op.op == LongOp::CloudCardRead ? cloudKeys : QByteArray()) << op.op << op.repeats
                << beside.second << 1;
        }
    }
}

void TestSharedReader::pairsOnOneReader()
{
    QFETCH(QStringList, reader);
    QFETCH(QByteArray, readerKeys);
    QFETCH(LongOp, longOp);
    QFETCH(int, repeats);
    QFETCH(Beside, beside);
    QFETCH(int, pollers);
    // A version among the row's own options comes after this one and wins.
    QVERIFY(start(QStringList{"--card", SAMPLE_CARDS "/resident", "--passport", m_chip.path(), "--version",
                              "ZV8006 V1.0"}
                      + reader,
                  readerKeys));

    QNetworkAccessManager http;
    QWebSocket socket;
    if (longOp != LongOp::CardRead && longOp != LongOp::CloudCardRead) {
        socket.open(QUrl("ws://127.0.0.1:35561"));
        QVERIFY(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 20000));
    }
    const QString path = beside == Beside::CardNumber     ? QStringLiteral("/readCardNo")
                         : beside == Beside::ReaderInfo     ? QStringLiteral("/getReaderInfo")
                         : beside == Beside::ReaderCommands ? QStringLiteral("reader command")
                                                            : QStringLiteral("/readIDCard");
    // One command of each group of the reader WebSocket: the device's settings, the card, the
    // SIM, the code scan, the passport, the recorder's files, the Bluetooth readers, and the
    // network identity card where its service is behind the reader.
    std::vector<QJsonObject> commands{{{"cmd", "set_app_param"}}, {{"cmd", "read_card_info"}}, {{"cmd", "readICCID"}},
                                      {{"cmd", "scanCode"}},      kPassportRead,                {{"cmd", "record_getName"}},
                                      {{"cmd", "get_ble_list"}}};
    if (longOp == LongOp::NetIdCardRead)
        commands.push_back(kNetIdCardRead);
    std::vector<std::unique_ptr<Poller>> polls;
    for (int i = 0; i < pollers; ++i) {
        if (beside == Beside::ReaderCommands) {
            auto *poller = new CommandPoller(commands);
            polls.emplace_back(poller);
            QVERIFY(poller->open());
        } else {
            polls.emplace_back(new PathPoller(http, m_port, path));
        }
        polls.back()->start();
    }
    // The long operations begin once every poller has had an answer: the polls are under way.
    QVERIFY(QTest::qWaitFor([&] {
        for (const auto &p : polls)
            if (p->answers().empty())
                return false;
        return true;
    }, 30000));

    QStringList failures;
    m_cardsRead = 0;
    for (int i = 0; i < repeats; ++i) {
        const QString failure =
            runLongOp(longOp, beside == Beside::CardRead || beside == Beside::ReaderCommands, http, socket);
        if (!failure.isEmpty())
            failures << QStringLiteral("#%1 %2").arg(i + 1).arg(failure);
    }
    for (const auto &p : polls)
        p->stop();
    QVERIFY(QTest::qWaitFor([&] {
        for (const auto &p : polls)
            if (!p->idle())
                return false;
        return true;
    }, 60000));

    int polled = 0;
    for (const auto &p : polls) {
        for (const Answer &a : p->answers()) {
            ++polled;
            const QString wrong = checkBeside(beside, a);
            if (!wrong.isEmpty())
                failures << wrong;
        }
    }
    qInfo("%d %s answers beside %d long operations", polled, qPrintable(path), repeats);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.mid(0, 10).join("\n")));
    // Busy answers aside, the card is read.
    if (longOp == LongOp::CardRead)
        QVERIFY(m_cardsRead > 0);

    // With the polls over, the card number is the reader's answer to its own command.
    std::unique_ptr<QNetworkReply> last(http.get(httpRequest(m_port, "/readCardNo")));
    QVERIFY(QTest::qWaitFor([&] { return last->isFinished(); }, 10000));
    QCOMPARE(object(last->readAll()), kCardNumber);
}

QTEST_GUILESS_MAIN(TestSharedReader)
#include "tst_sharedreader.moc"
