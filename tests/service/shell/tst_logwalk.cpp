// Every entry point of the local API, taken from the route tables themselves (the HTTP paths of
// the reader, device and sign APIs, the commands of each WebSocket server), is called on the real
// cardhub program with hostile values in every parameter: secrets (top level and nested),
// personal values (text and numbers), CHV APDUs in plain and JSON-escaped forms, control
// characters that would start a forged record or drive a terminal, and a 1 MB member. The log
// files and the console may then hold no raw control character and no record over about 1.1 KiB
// at any level, no secret at level 6, and neither kind of value at level 5.
//
// cardhub runs under with-reader as a cloud reader model with the card cache on, against an
// in-process fake cloud (decoding and cache), with the simulated camera and adb. Routes that
// cannot do their work here (no SIM, no signing program, no Bluetooth) are still called, and
// their log lines checked.

#include "cardhubprocess.h"
#include "fakecloud.h"
#include "httptestsupport.h"
#include "logprivacy.h"

#include "service/features/documentcamera.h"
#include "service/features/passport.h"
#include "service/features/signaturecapture.h"
#include "service/shell/cardperipherals.h"
#include "service/shell/deskperipherals.h"
#include "service/shell/readerserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>
#include <QtTest>

#include <memory>

namespace {

// The values the walk sends. Secrets come from logprivacy (the password, the PIN and its hex).
const QString kName = QStringLiteral("张小明");
// A document number as a passport read takes it (the specimen passport's).
const QString kIdNum = QStringLiteral("L898902C3");
const QString kBirthday = QStringLiteral("19740812");
const QString kPhone = QStringLiteral("13800138000");
const QString kExpire = QStringLiteral("20400101");
// A second record after CR LF, a terminal's screen clear, a bell, DEL and a C1 control.
const QString kForged = QStringLiteral("\r\n2099-01-01 00:00:00.000 INFO  [1] [@0] forged\x1b[2J\x07\x7f")
                        + QChar(0x85) + QChar(0x9b) + QStringLiteral("tail");
// SELECT, then a VERIFY carrying the PIN "73920461".
const QString kChvList = QStringLiteral("A0A40000023F00,A020000108") + QString::fromLatin1(logprivacy::kPin.toLatin1().toHex());

QStringList personalCanaries()
{
    return logprivacy::personalValues() << kName << kIdNum << kBirthday << kPhone;
}

QStringList secretCanaries()
{
    // The passport access seed that the reading parameters below make.
    const QByteArray seed = passportKeySeed(kIdNum.toUtf8(), kBirthday.toUtf8(), kExpire.toUtf8());
    return logprivacy::secrets() << QString::fromLatin1(seed.toHex()) << QString::fromLatin1(seed.toHex(' ').toUpper());
}

// A JSON text string's escape of `text`, so the canaries keep their control characters.
QString jsonString(const QString &text)
{
    const QByteArray doc = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(doc.mid(1, doc.size() - 2));
}

// Every member the walk sends, as raw JSON text: the escapes are the point of some of them.
// `big` adds a member of 1 MB at the end (after what the head of a cut message shows).
QString canaryMembers(bool big)
{
    const QString personalText = jsonString(kName + kForged);
    const QString param = jsonString(QStringLiteral("{\"passWord\":\"%1\",\"auth\":{\"pwd\":\"%1\"},\"name\":\"%2\",\"phone\":%3}")
                                         .arg(logprivacy::kPassword, kName, kPhone));
    QString members = QStringLiteral(
        "\"passWord\":\"%1\",\"token\":\"secret-7\",\"auth\":{\"passWord\":\"%1\",\"pin\":\"%2\",\"list\":[{\"access_token\":\"secret-7\"}]},"
        "\"name\":%3,\"idNum\":\"%4\",\"birthday\":\"%5\",\"born\":%5,\"phone\":%6,\"expireDate\":\"%7\",\"param\":%8,"
        "\"cmdlist\":\"%9\",")
        .arg(logprivacy::kPassword, logprivacy::kPin, personalText, kIdNum, kBirthday, kPhone, kExpire, param, kChvList);
    // A VERIFY whose APDU text is written with escapes, and a member name written with one.
    members += QStringLiteral("\"APDU\":\"00\\u00320000108%1\",\"\\u0041PDU\":\"002\\u0030000108%1\",")
                   .arg(QString::fromLatin1(logprivacy::kPin.toLatin1().toHex()));
    for (const char *name : {"addr", "pic", "codeData", "path", "mask_text", "CardName", "callback", "wlt",
                             "format", "imsi", "number", "pdfData", "start", "timeout"})
        members += QStringLiteral("\"%1\":%2,").arg(QLatin1String(name), personalText);
    members += QStringLiteral("\"camera_type\":%1,\"video_frame_w\":%2").arg(kBirthday, kPhone);
    if (big)
        members += QStringLiteral(",\"big\":\"") + QString(1 << 20, QLatin1Char('A')) + QLatin1Char('"');
    return members;
}

QByteArray canaryQuery()
{
    QByteArray query = "passWord=" + QUrl::toPercentEncoding(logprivacy::kPassword) + "&token=secret-7&access_token=secret-7";
    query += "&param=" + QUrl::toPercentEncoding(QLatin1Char('{') + canaryMembers(false) + QLatin1Char('}'));
    query += "&cmdlist=" + QUrl::toPercentEncoding(kChvList) + "&APDU=" + QUrl::toPercentEncoding(kChvList);
    const QByteArray text = QUrl::toPercentEncoding(kName + kForged);
    for (const char *name : {"callback", "wlt", "format", "imsi", "number", "pdfData", "CardName", "name",
                             "cameraType", "cut", "videoFrameW", "viderFrameH"})
        query += "&" + QByteArray(name) + "=" + text;
    query += "&idNum=" + kIdNum.toUtf8() + "&birthday=" + kBirthday.toUtf8() + "&phone=" + kPhone.toUtf8();
    return query;
}

// The entry points as the service's dispatchers hold them: a server made here, with the
// features the program installs, is asked for its tables before the program runs.
struct EntryPoints {
    QList<QByteArray> paths;
    QMap<quint16, QStringList> commands; // by WebSocket port
};

EntryPoints entryPoints(const QString &dir)
{
    const QString file = dir + QStringLiteral("/tables.ini");
    {
        QSettings w(file, QSettings::IniFormat);
        w.setValue("reader/host", "127.0.0.1");
        w.setValue("readerzb/host", "127.0.0.1");
    }
    QSettings reader(file, QSettings::IniFormat);
    reader.beginGroup("reader");
    QSettings readerzb(file, QSettings::IniFormat);
    readerzb.beginGroup("readerzb");
    EntryPoints e;
    {
        ReaderServer server(&reader, &readerzb);
        installDeskPeripherals(&server);
        installCardPeripherals(&server);
        e.paths = ReaderServer::httpPaths();
        e.commands[ReaderServer::kReaderPort] = server.readerCommands();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    e.commands[ReaderServer::kCameraPort] = DocumentCamera::commands();
    e.commands[ReaderServer::kSignaturePort] = SignatureCapture::commands();
    return e;
}

// The bytes of every record line that breaks the sink's promise, described.
QStringList badRecords(const QByteArray &text)
{
    QStringList bad;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const QString shown = QString::fromUtf8(line.left(120));
        if (line.size() > 1152)
            bad << QStringLiteral("record of %1 bytes: %2").arg(line.size()).arg(shown);
        if (line.startsWith("2099-"))
            bad << QStringLiteral("forged record: ") + shown;
        for (int j = 0; j < line.size(); ++j) {
            const quint8 c = quint8(line.at(j));
            const bool c1 = c == 0xC2 && j + 1 < line.size() && quint8(line.at(j + 1)) >= 0x80 && quint8(line.at(j + 1)) <= 0x9F;
            if (c < 0x20 || c == 0x7F || c1) {
                bad << QStringLiteral("control character 0x%1 in: %2").arg(c1 ? 0x80 : c, 2, 16, QLatin1Char('0')).arg(shown);
                break;
            }
        }
    }
    return bad;
}

// The record that holds `value`, for the failure message.
QString recordWith(const QString &text, const QString &value)
{
    const int at = text.indexOf(value);
    if (at < 0)
        return QString();
    const int start = text.lastIndexOf(QLatin1Char('\n'), at) + 1;
    return value + QStringLiteral(" in: ") + text.mid(start, qMin(300, text.indexOf(QLatin1Char('\n'), at) - start));
}

} // namespace

class TestLogWalk : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void walk_data();
    void walk();

private:
    bool start(int severity, const QString &cloudUrl);
    void stop();
    // One request on a connection of its own; true when an answer (or the close) came.
    bool http(const QByteArray &request);
    // Sends every message to the WebSocket port, then `probe`, and waits for the probe's answer:
    // the messages before it have all been taken in by then.
    bool sendAll(quint16 port, const QStringList &messages, const QString &probe);

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    EntryPoints m_entries;
    std::unique_ptr<QProcess> m_process;
};

void TestLogWalk::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_port = cardhubprocess::freePort();
    QVERIFY(m_port != 0);
    QVERIFY(cardhubprocess::prepareFolder(m_dir.path(), QStringLiteral(WLT_LIBRARY)));
    m_entries = entryPoints(m_dir.path());
    QVERIFY(m_entries.paths.contains("/SendVqApdu"));
    QVERIFY(m_entries.commands.value(ReaderServer::kReaderPort).contains("read_card_info"));
    QVERIFY(m_entries.commands.value(ReaderServer::kReaderPort).contains("readPassport"));
    QVERIFY(!m_entries.commands.value(ReaderServer::kCameraPort).isEmpty());
    QVERIFY(!m_entries.commands.value(ReaderServer::kSignaturePort).isEmpty());
}

bool TestLogWalk::start(int severity, const QString &cloudUrl)
{
    QFile config(m_dir.filePath("etc/cardhub.ini"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The cloud's address carries a user's password and tokens in its query.
    QUrl cms(cloudUrl);
    cms.setUserInfo(QStringLiteral("walker:") + logprivacy::kPassword);
    cms.setQuery(QStringLiteral("token=secret-7&access_token=secret-7"));
    config.write(QStringLiteral("[reader]\nport=%1\nhost=127.0.0.1\nuseCache=true\ncmsUrl=%2\nuserName=walker\n"
                                "passWord=%3\nlongConnection=60000\n[readerzb]\nhost=127.0.0.1\n\n[log]\npath=log\n"
                                "maxSeverity=%4\n")
                     .arg(m_port)
                     .arg(QString::fromUtf8(cms.toEncoded()), logprivacy::kPassword)
                     .arg(severity)
                     .toUtf8());
    config.close();
    QDir(m_dir.filePath("log")).removeRecursively();
    QFile::remove(m_dir.filePath("stdout.txt"));
    if (!cardhubprocess::waitForFreePorts(60000))
        return false;
    m_process.reset(new QProcess);
    QProcessEnvironment env = cardhubprocess::setUpProcess(*m_process, m_dir.path());
    env.insert("LD_LIBRARY_PATH", QStringLiteral(CAMERA_SIM_DIR));
    env.insert("PATH", QStringLiteral(ADB_SIM_DIR ":/usr/bin:/bin"));
    m_process->setProcessEnvironment(env);
    m_process->start(QStringLiteral(WITH_READER), {"--card", SAMPLE_CARDS "/resident", "--version",
                                                   "ZV8003_V2.1_A1B2C3", "--", m_dir.filePath("cardhub"), "-e"});
    if (!m_process->waitForStarted(30000))
        return false;
    return QTest::qWaitFor(
        [this] {
            httptest::Client c;
            httptest::Reply r;
            return c.connectTo(m_port)
                   && httptest::request(c, "GET /getReaderInfo HTTP/1.1\r\nConnection: close\r\n\r\n", r, 20000)
                   && r.statusLine.contains("200 getReaderInfo success");
        },
        60000);
}

void TestLogWalk::stop()
{
    if (m_process)
        cardhubprocess::stop(*m_process);
    m_process.reset();
}

bool TestLogWalk::http(const QByteArray &request)
{
    httptest::Client c;
    if (!c.connectTo(m_port))
        return false;
    c.send(request);
    httptest::Reply reply;
    return c.waitUntil([&] { return c.closed || httptest::parseReply(c.received, reply, c.closed) > 0; }, 90000);
}

bool TestLogWalk::sendAll(quint16 port, const QStringList &messages, const QString &probe)
{
    QWebSocket socket;
    QStringList answers;
    connect(&socket, &QWebSocket::textMessageReceived, [&answers](const QString &m) { answers << m; });
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 20000))
        return false;
    for (const QString &m : messages)
        socket.sendTextMessage(m);
    // An answer holds its command's "cmd": the probe's is the last of those the walk's own
    // messages of that command also get.
    const auto probes = [&] {
        int n = 0;
        for (const QString &a : answers)
            n += QJsonDocument::fromJson(a.toUtf8()).object().value("cmd").toString() == probe;
        return n;
    };
    int expected = 1;
    for (const QString &m : messages)
        expected += QJsonDocument::fromJson(m.toUtf8()).object().value("cmd").toString() == probe;
    socket.sendTextMessage(QStringLiteral("{\"cmd\":\"%1\"}").arg(probe));
    const bool answered = QTest::qWaitFor([&] { return probes() >= expected; }, 120000);
    socket.close();
    return answered;
}

void TestLogWalk::walk_data()
{
    QTest::addColumn<int>("severity");
    QTest::newRow("level 5") << 5;
    QTest::newRow("level 6") << 6;
}

void TestLogWalk::walk()
{
    QFETCH(int, severity);
    cloudsim::FakeCloud cloud;
    QVERIFY(cloud.listen());
    QVERIFY(cloud.loadCard(SAMPLE_CARDS "/resident"));
    // The cache knows no card: every read asks it with the card's physical id, then the cloud.
    QVERIFY(cloud.listenCache(6888));
    QVERIFY(start(severity, cloud.url()));

    // Every HTTP path, asked with the canaries in its query, then posted a JSON body of 1 MB.
    const QByteArray query = canaryQuery();
    const QByteArray body = (QLatin1Char('{') + canaryMembers(true) + QLatin1Char('}')).toUtf8();
    for (QByteArray path : m_entries.paths) {
        if (path.endsWith('/'))
            path += "index.html";
        QVERIFY2(http("GET " + path + "?" + query + " HTTP/1.1\r\nConnection: close\r\n\r\n"), path.constData());
        QVERIFY2(http("POST " + path + "?" + query + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body),
                 path.constData());
    }
    // A path that forges a record, and one of 1 MB.
    QVERIFY(http("GET /readCard" + QUrl::toPercentEncoding(kForged) + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
    QVERIFY(http("GET /" + QByteArray(1 << 20, 'A') + " HTTP/1.1\r\nConnection: close\r\n\r\n"));

    // Every command of each WebSocket server, with the canaries as members; then commands and
    // member names that forge records or run to 1 MB, and a message that is not JSON.
    const QMap<quint16, QString> probes{{ReaderServer::kReaderPort, QStringLiteral("set_app_param")},
                                        {ReaderServer::kCameraPort, QStringLiteral("show_static_edge")},
                                        {ReaderServer::kSignaturePort, QStringLiteral("get_device_info")}};
    const QString members = canaryMembers(true);
    for (auto it = m_entries.commands.constBegin(); it != m_entries.commands.constEnd(); ++it) {
        QStringList messages;
        for (const QString &cmd : it.value())
            messages << QStringLiteral("{\"cmd\":\"%1\",%2}").arg(cmd, members);
        // The command names the route, not anyone's data: it holds the forgery alone.
        messages << QStringLiteral("{\"cmd\":%1,%2}").arg(jsonString(QStringLiteral("read") + kForged), members)
                 << QStringLiteral("{\"cmd\":\"%1\"}").arg(QString(1 << 20, QLatin1Char('B')))
                 << QStringLiteral("{\"%1\":1,\"cmd\":\"x\"}").arg(QString(1 << 20, QLatin1Char('C')))
                 << QStringLiteral("{not json ") + kName + kForged;
        QVERIFY2(sendAll(it.key(), messages, probes.value(it.key())), qPrintable(QString::number(it.key())));
    }
    stop();

    QFile console(m_dir.filePath("stdout.txt"));
    QVERIFY(console.open(QIODevice::ReadOnly));
    QByteArray bytes = console.readAll();
    for (const QString &name : QDir(m_dir.filePath("log")).entryList(QDir::Files)) {
        QFile f(m_dir.filePath("log/" + name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        bytes += f.readAll();
    }
    const QString text = QString::fromUtf8(bytes);
    QVERIFY(text.contains("ZV Service has started"));
    QVERIFY(text.contains("onreaderMsg:"));
    QVERIFY(text.contains("ReaderServer::service,path=/SendVqApdu"));
    // The reads asked the card cache (with the card's physical id) and the cloud (whose address
    // holds secrets).
    QVERIFY(text.contains("ZVCardReader::startReadIDCard,phy_id="));
    QVERIFY(text.contains("IDCardSAMDecoder::connectRemoteSam"));
    // Every kind of breach is listed, so one run shows them all.
    QStringList problems;
    const QStringList bad = badRecords(bytes);
    if (!bad.isEmpty())
        problems << QStringLiteral("%1 bad records, first: %2").arg(bad.size()).arg(bad.first());
    QString found = logprivacy::firstFound(text, secretCanaries());
    if (!found.isEmpty())
        problems << "secret in the log: " + recordWith(text, found);
    if (severity < 6) {
        // The card's physical id, as the simulated reader gives it, is the card's too.
        found = logprivacy::firstFound(text, personalCanaries() << QStringLiteral("0102030405060708"));
        if (!found.isEmpty())
            problems << "personal value in the log at level 5: " + recordWith(text, found);
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("\n  "))));
}

QTEST_GUILESS_MAIN(TestLogWalk)
#include "tst_logwalk.moc"
