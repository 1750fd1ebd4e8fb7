// The local API of the real cardhub program, as web pages and programs use it: the program runs
// in console mode from a folder of its own with a test configuration, under with-reader with a
// sample card on a simulated reader (or without any reader), and is asked with curl and a
// WebSocket client.

#include "httptestsupport.h"
#include "jp2encode.h"
#include "logprivacy.h"
#include "passportfixture.h"
#include "cardhubprocess.h"
#include "fakecloud.h"
#include "readerpolls.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCryptographicHash>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The program under test, with an optional limit on its open files (and its children's).
class ServiceProcess : public QProcess {
public:
    explicit ServiceProcess(int fileLimit) : m_fileLimit(fileLimit) {}

protected:
    void setupChildProcess() override
    {
        if (m_fileLimit > 0) {
            const rlimit limit{rlim_t(m_fileLimit), rlim_t(m_fileLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

private:
    const int m_fileLimit;
};

struct CurlReply {
    QByteArray status; // "200 readIDCard success"
    httptest::Reply reply;
    bool ok = false;
};

} // namespace

using cardhubprocess::recordCard;

class TestLocalApi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void withoutReader();
    void portZeroServesOnlyWebSockets();
    void cardPaths();
    void webSocketRead();
    void concurrentReadsWhileCardIsRead();
    void readerUnpluggedDuringRead();
    void browserPageReadsCard();
    void cloudModelRead();
    void readPassportWithCloudCache();
    void networkIdentityThroughReader();
    void featuresBusyDuringCardRead();
    void commandsDuringDeviceRead_data();
    void commandsDuringDeviceRead();
    void cardNumberDuringCardRead_data();
    void cardNumberDuringCardRead();
    void cachedCardOnEveryPath();
    void cachedCardFromFakeCloudCommandLine_data();
    void cachedCardFromFakeCloudCommandLine();
    void scanCodeStartsScanning();
    void logsOfCardReads_data();
    void logsOfCardReads();
    void cardReadDuringFlood_data();
    void cardReadDuringFlood();
    void stopDuringFlood();
    void cardReadDuringWebSocketFlood_data();
    void cardReadDuringWebSocketFlood();

private:
    // Starts cardhub (under with-reader when `readerArgs` is not empty) and waits until its API
    // answers; `expectReader`: until a reader is announced.
    bool start(const QStringList &readerArgs, bool expectReader, int port = -1, const QByteArray &readerKeys = {});
    void stop();
    // The cardhub process itself: with-reader's child, or the program started alone.
    qint64 servicePid() const;
    QStringList curlArgs(const QByteArray &target, const QStringList &extra = {}) const;
    CurlReply curl(const QByteArray &target, const QStringList &extra = {});
    static CurlReply parseCurl(const QByteArray &output);
    QString log() const;
    // What the last run wrote into its log files and on its console.
    QString allOutput() const;
    // After each run: the log files are the owner's alone and hold no secret, and no personal
    // value below level 6.
    void checkLogs();

    QTemporaryDir m_dir;
    int m_severity = 5;
    int m_fileLimit = 0; // the next start's limit on open files, 0: the test's own
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

void TestLocalApi::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_port = cardhubprocess::freePort();
    QVERIFY(m_port != 0);
    QVERIFY(cardhubprocess::prepareFolder(m_dir.path(), QStringLiteral(WLT_LIBRARY)));
}

bool TestLocalApi::start(const QStringList &readerArgs, bool expectReader, int port, const QByteArray &readerKeys)
{
    QFile config(m_dir.filePath("etc/cardhub.ini"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // `readerKeys` may name useCache itself, or bring groups of its own after the reader's keys.
    config.write(QStringLiteral("[reader]\nport=%1\nhost=127.0.0.1\n").arg(port < 0 ? int(m_port) : port).toUtf8()
                 + (readerKeys.contains("useCache=") ? QByteArray() : QByteArray("useCache=false\n"))
                 + readerKeys + "\n[readerzb]\nhost=127.0.0.1\n\n[log]\npath=log\nmaxSeverity="
                 + QByteArray::number(m_severity) + "\n");
    config.close();
    QFile::remove(m_dir.filePath("log/cardhub.log"));
    QFile::remove(m_dir.filePath("stdout.txt"));

    // The service's fixed ports must be free: a program of an earlier case may still be ending.
    const bool portsFree = cardhubprocess::waitForFreePorts(60000);
    if (!portsFree) {
        qWarning("the service's WebSocket ports stay taken");
        return false;
    }
    m_process.reset(new ServiceProcess(m_fileLimit));
    QProcessEnvironment env = cardhubprocess::setUpProcess(*m_process, m_dir.path());
    m_process->setProcessEnvironment(env);
    const QString program = m_dir.filePath("cardhub");
    if (readerArgs.isEmpty())
        m_process->start(program, {"-e"});
    else
        m_process->start(QStringLiteral(WITH_READER), readerArgs + QStringList{"--", program, "-e"});
    if (!m_process->waitForStarted(30000))
        return false;
    if (port == 0)
        return QTest::qWaitFor([this] { return log().contains("ZV Service has started"); }, 60000);
    return QTest::qWaitFor(
        [&] {
            const CurlReply r = curl("/getReaderInfo");
            return r.ok && (!expectReader || r.status == "200 getReaderInfo success");
        },
        60000);
}

void TestLocalApi::stop()
{
    if (!m_process)
        return;
    cardhubprocess::stop(*m_process);
    m_process.reset();
}

void TestLocalApi::cleanup()
{
    const bool ran = bool(m_process);
    stop();
    if (ran)
        checkLogs();
    m_severity = 5;
    m_fileLimit = 0;
}

qint64 TestLocalApi::servicePid() const
{
    if (!m_process)
        return 0;
    const qint64 pid = m_process->processId();
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!children.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> pids = children.readAll().simplified().split(' ');
    return pids.value(0).isEmpty() ? pid : pids.value(0).toLongLong();
}

QString TestLocalApi::allOutput() const
{
    QFile console(m_dir.filePath("stdout.txt"));
    return logprivacy::logFolderText(m_dir.filePath("log"))
           + (console.open(QIODevice::ReadOnly) ? QString::fromUtf8(console.readAll()) : QString());
}

void TestLocalApi::checkLogs()
{
    const QString text = allOutput();
    QVERIFY(text.contains("ZV Service has started"));
    QString found = logprivacy::firstFound(text, logprivacy::secrets());
    QVERIFY2(found.isEmpty(), qPrintable("secret in the log: " + found));
    if (m_severity < 6) {
        found = logprivacy::firstFound(text, logprivacy::personalValues());
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("personal value in the log at level %1: %2").arg(m_severity).arg(found)));
    }
    struct stat st = {};
    QCOMPARE(::stat(QFile::encodeName(m_dir.filePath("log/cardhub.log")).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QCOMPARE(::stat(QFile::encodeName(m_dir.filePath("log")).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0700);
}

QString TestLocalApi::log() const
{
    QFile f(m_dir.filePath("log/cardhub.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QStringList TestLocalApi::curlArgs(const QByteArray &target, const QStringList &extra) const
{
    return QStringList{"-s", "-i", "--max-time", "60"} + extra
           + QStringList{QStringLiteral("http://127.0.0.1:%1").arg(m_port) + QString::fromUtf8(target)};
}

CurlReply TestLocalApi::parseCurl(const QByteArray &output)
{
    CurlReply r;
    r.ok = httptest::parseReply(output, r.reply, true) > 0;
    r.status = r.reply.statusLine.mid(9);
    return r;
}

CurlReply TestLocalApi::curl(const QByteArray &target, const QStringList &extra)
{
    QProcess p;
    p.start("curl", curlArgs(target, extra));
    if (!p.waitForFinished(90000))
        return CurlReply();
    return parseCurl(p.readAllStandardOutput());
}

void TestLocalApi::withoutReader()
{
    QVERIFY(start({}, false));
    const QByteArray noDevice = R"({"result":1, "errorMsg":"设备不存在"})";
    CurlReply r = curl("/readCard");
    QCOMPARE(r.status, QByteArray("202 readIDCard no device"));
    QCOMPARE(r.reply.header("Access-Control-Allow-Origin"), QByteArray("*"));
    QCOMPARE(r.reply.header("ngq"), QByteArray("*"));
    QCOMPARE(r.reply.body, noDevice);
    r = curl("/readCardNo?callback=cb");
    QCOMPARE(r.status, QByteArray("202 readCardNo no device"));
    QCOMPARE(r.reply.body, "cb(" + noDevice + ")");
    QCOMPARE(curl("/readIDCard").status, QByteArray("202 readIDCard no device"));
    QCOMPARE(curl("/api/readCard").status, QByteArray("202 readCardNo no device"));
    QCOMPARE(curl("/getReaderInfo").status, QByteArray("202 getReaderInfo no device"));
    QCOMPARE(curl("/readDev").status, QByteArray("202 readDev fail"));
    r = curl("/getCardReaderList");
    QCOMPARE(r.status, QByteArray("200 OK"));
    QVERIFY(r.reply.body.contains("当前未检测到可用设备"));
    r = curl("/readCard", {"-X", "OPTIONS"});
    QCOMPARE(r.status, QByteArray("200 OK"));
    QVERIFY(!r.reply.hasHeader("ngq"));
    QCOMPARE(r.reply.body, QByteArray());
    r = curl("/readCards");
    QCOMPARE(r.status, QByteArray("404 Not found"));
    QCOMPARE(r.reply.body, QByteArray("The URL is wrong."));
    // Bad input: a body far above the limit, a malformed request line; the service goes on.
    httptest::Client huge;
    QVERIFY(huge.connectTo(m_port));
    huge.send("POST /unpackwlt HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n" + QByteArray(1 << 20, 'A'));
    QVERIFY(huge.waitUntil([&] { return !huge.received.isEmpty() || huge.closed; }, 20000));
    QVERIFY(!huge.received.startsWith("HTTP/1.1 200"));
    QCOMPARE(curl("/readDev").status, QByteArray("202 readDev fail"));
    httptest::Client raw;
    QVERIFY(raw.connectTo(m_port));
    raw.send("\x01\x02 garbage\r\n\r\n");
    QVERIFY(raw.waitForClose(20000));
    QCOMPARE(curl("/readCard").status, QByteArray("202 readIDCard no device"));
}

void TestLocalApi::portZeroServesOnlyWebSockets()
{
    QVERIFY(start({}, false, 0));
    QWebSocket ws;
    QStringList messages;
    connect(&ws, &QWebSocket::textMessageReceived, [&messages](const QString &m) { messages << m; });
    ws.open(QUrl("ws://127.0.0.1:35561"));
    QVERIFY(QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 20000));
    ws.sendTextMessage(R"({"cmd":"open_device"})");
    QVERIFY(QTest::qWaitFor([&] { return !messages.isEmpty(); }, 20000));
    QVERIFY(messages.first().contains("打开设备失败"));
    QVERIFY(!log().contains("HttpListener: Listening"));
    QVERIFY(log().contains("ReaderServer,listen,port=32561,res=true"));
}

void TestLocalApi::cardPaths()
{
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0"}, true));
    CurlReply r = curl("/getReaderInfo");
    QCOMPARE(QJsonDocument::fromJson(r.reply.body)["readerVersion"].toString(), QStringLiteral("ZV8006 V1.0"));

    r = curl("/readCard?callback=app.show");
    QCOMPARE(r.status, QByteArray("200 readIDCard success"));
    QCOMPARE(r.reply.header("Access-Control-Allow-Origin"), QByteArray("*"));
    QVERIFY(r.reply.body.startsWith("app.show(") && r.reply.body.endsWith(")"));
    const QJsonObject card = recordCard(r.reply.body.mid(9, r.reply.body.size() - 10));
    QCOMPARE(card["name"].toString(), QStringLiteral("张小明"));
    QCOMPARE(card["idNum"].toString(), QStringLiteral("110101198001010017"));
    QVERIFY(card["photo"].toString().size() > 1000);

    r = curl("/readIDCard");
    QCOMPARE(r.status, QByteArray("200 readIDCard success"));
    QVERIFY(!r.reply.hasHeader("Access-Control-Allow-Origin"));
    const QJsonObject reply = QJsonDocument::fromJson(r.reply.body).object();
    QCOMPARE(reply["result"].toInt(), 0);
    QVERIFY(reply["wzInfo"].toString().startsWith(QStringLiteral("张小明")));
    QCOMPARE(QByteArray::fromBase64(reply["zpWlt"].toString().toLatin1()).size(), 1024);

    r = curl("/api/readCard");
    QCOMPARE(r.status, QByteArray("200 readIDCard success"));
    QVERIFY(QJsonDocument::fromJson(r.reply.body)["wzInfo"].toString().startsWith(QStringLiteral("张小明")));

    r = curl("/readCardNo");
    QCOMPARE(r.status, QByteArray("200 readIDCard success"));
    QCOMPARE(QJsonDocument::fromJson(r.reply.body)["result"].toInt(), 0);

    r = curl("/getCardReaderList");
    const QJsonArray list = QJsonDocument::fromJson(r.reply.body).array();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.at(0)["version"].toString(), QStringLiteral("ZV8006 V1.0"));
    QCOMPARE(curl("/readDev").status, QByteArray("200 readDev success"));
}

void TestLocalApi::webSocketRead()
{
    QVERIFY(start({"--card", SAMPLE_CARDS "/J", "--version", "ZV8006 V1.0"}, true));
    QWebSocket ws;
    QStringList messages;
    connect(&ws, &QWebSocket::textMessageReceived, [&messages](const QString &m) { messages << m; });
    ws.open(QUrl("ws://127.0.0.1:35561"));
    QVERIFY(QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 20000));
    ws.sendTextMessage("{not json");
    ws.sendTextMessage(R"({"cmd":"read_card_info"})");
    QVERIFY(QTest::qWaitFor([&] { return !messages.isEmpty(); }, 30000));
    const QJsonObject record = QJsonDocument::fromJson(messages.first().toUtf8()).object();
    QCOMPARE(record["cmd"].toString(), QStringLiteral("read_card_info"));
    QCOMPARE(record["result"].toInt(), 0);
    QVERIFY(!recordCard(messages.first().toUtf8())["name"].toString().isEmpty());
}

void TestLocalApi::concurrentReadsWhileCardIsRead()
{
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0", "--read-delay", "3000"}, true));
    constexpr int kReads = 20;
    std::vector<std::unique_ptr<QProcess>> clients;
    for (int i = 0; i < kReads; ++i) {
        clients.emplace_back(new QProcess);
        clients.back()->start("curl", curlArgs("/readCard"));
    }
    int read = 0, busy = 0;
    for (auto &p : clients) {
        QVERIFY(p->waitForFinished(90000));
        const CurlReply r = parseCurl(p->readAllStandardOutput());
        QCOMPARE(r.status, QByteArray("200 readIDCard success"));
        if (r.reply.body.contains("\"result\": 164") && r.reply.body.contains("设备忙"))
            ++busy;
        else if (recordCard(r.reply.body)["name"].toString() == QStringLiteral("张小明"))
            ++read;
    }
    QCOMPARE(read, 1);
    QCOMPARE(busy, kReads - 1);
}

void TestLocalApi::readerUnpluggedDuringRead()
{
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0", "--unplug-on-read"}, true));
    const CurlReply r = curl("/readCard");
    QCOMPARE(r.status, QByteArray("200 readIDCard success"));
    const QJsonObject record = QJsonDocument::fromJson(r.reply.body).object();
    QVERIFY2(record["result"].toInt() != 0, r.reply.body.constData());
    qInfo("read ended with %d", record["result"].toInt());
    // The reader is gone; the service goes on answering.
    QVERIFY(QTest::qWaitFor([&] { return curl("/readCard").status == "202 readIDCard no device"; }, 30000));
    QCOMPARE(curl("/getReaderInfo").status, QByteArray("202 getReaderInfo no device"));
}

namespace {

// The page a web application would serve: it reads the card over HTTP with fetch and over the
// reader WebSocket, and posts what it received back to the server it came from.
const char kPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><script>
const api = "http://127.0.0.1:%1";
const result = {};
function report() { fetch("/result", {method: "POST", body: JSON.stringify(result)}); }
fetch(api + "/readCard").then(r => r.json()).then(record => {
  result.http = JSON.parse(record.read_result);
  const ws = new WebSocket("ws://127.0.0.1:35561");
  ws.onopen = () => ws.send(JSON.stringify({cmd: "read_card_info"}));
  ws.onmessage = (e) => { result.ws = JSON.parse(JSON.parse(e.data).read_result); ws.close(); report(); };
  ws.onerror = () => { result.ws = "error"; report(); };
}).catch(e => { result.http = String(e); report(); });
</script></body></html>
)";

// A headless browser on a profile folder of its own, ended with all its helper processes: those
// in its process group, and the crash handler, which starts a session of its own but names the
// profile on its command line (its database is kept in the profile).
class BrowserProcess : public QProcess {
public:
    explicit BrowserProcess(const QString &profile) : m_profile(profile.toLocal8Bit())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", profile);
        setProcessEnvironment(env);
    }
    ~BrowserProcess() override { end(); }

    void end()
    {
        // The group at once, while the browser is not yet reaped and its id is still the group's.
        const pid_t group = pid_t(processId());
        if (group > 0)
            ::kill(-group, SIGKILL);
        waitForFinished(10000);
        const QStringList pids = QDir("/proc").entryList({"[0-9]*"}, QDir::Dirs);
        for (const QString &pid : pids) {
            QFile cmdline("/proc/" + pid + "/cmdline");
            if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(m_profile))
                ::kill(pid_t(pid.toInt()), SIGKILL);
        }
    }

protected:
    void setupChildProcess() override { ::setpgid(0, 0); }

private:
    const QByteArray m_profile;
};

// Serves the page and takes the page's report.
class PageServer : public QTcpServer {
public:
    explicit PageServer(const QByteArray &page) : m_page(page) {}
    QByteArray report;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            QByteArray &data = m_pending[socket];
            data += socket->readAll();
            const int end = data.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QRegularExpressionMatch m =
                QRegularExpression("Content-Length: *(\\d+)", QRegularExpression::CaseInsensitiveOption).match(data.left(end));
            const int length = m.hasMatch() ? m.captured(1).toInt() : 0;
            if (data.size() < end + 4 + length)
                return;
            if (data.startsWith("POST /result"))
                report = data.mid(end + 4, length);
            const QByteArray body = data.startsWith("GET / ") ? m_page : QByteArray();
            socket->write("HTTP/1.1 " + QByteArray(body.isEmpty() ? "204 No Content" : "200 OK")
                          + "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
            m_pending.remove(socket);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    QByteArray m_page;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

} // namespace

void TestLocalApi::browserPageReadsCard()
{
    const QString browser = QStandardPaths::findExecutable("chromium");
    if (browser.isEmpty())
        QSKIP("chromium is not installed");
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0"}, true));
    PageServer pages(QString::fromLatin1(kPage).arg(m_port).toUtf8());
    QVERIFY(pages.listen(QHostAddress::LocalHost, 0));
    QTemporaryDir profile;
    BrowserProcess chromium(profile.path());
    // The browser's output goes to a file: a helper that outlived the test would otherwise keep
    // the test's own output open, and CTest waits for that to close.
    chromium.setProcessChannelMode(QProcess::MergedChannels);
    chromium.setStandardOutputFile(profile.filePath("browser.txt"));
    // Headless; no sandbox, as the tests run as root. Without the background services off, the
    // browser keeps calling hosts a closed network refuses, which slows the page under load.
    chromium.start(browser, {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update",
                             "--disable-sync", "--disable-quic",
                             "--user-data-dir=" + profile.path(),
                             QStringLiteral("http://127.0.0.1:%1/").arg(pages.serverPort())});
    QVERIFY(chromium.waitForStarted(30000));
    const bool reported = QTest::qWaitFor([&] { return !pages.report.isEmpty(); }, 90000);
    chromium.end();
    QVERIFY(reported);
    const QJsonObject result = QJsonDocument::fromJson(pages.report).object();
    for (const char *channel : {"http", "ws"}) {
        const QJsonObject card = result.value(channel).toObject();
        QCOMPARE(card["name"].toString(), QStringLiteral("张小明"));
        QCOMPARE(card["idNum"].toString(), QStringLiteral("110101198001010017"));
        QCOMPARE(card["address"].toString(), QStringLiteral("北京市东城区景山前街4号"));
    }
}

void TestLocalApi::cloudModelRead()
{
    // A reader model without a security module of its own: the card is decrypted by the fake
    // cloud decoding service, which cardhub reaches through its configured address.
    QProcess cloud;
    const QByteArray url = cardhubprocess::startFakeCloud(cloud, QStringLiteral(FAKE_CLOUD), {"--card", SAMPLE_CARDS "/resident"});
    QVERIFY2(url.startsWith("ws://127.0.0.1:"), url.constData());
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8003_V2.1_A1B2C3"}, true, -1,
                  cardhubprocess::cloudReaderKeys(url)));
    const CurlReply r = curl("/readCard");
    cloud.terminate();
    cloud.waitForFinished(10000);
    QCOMPARE(r.status, QByteArray("200 readIDCard success"));
    const QJsonObject record = QJsonDocument::fromJson(r.reply.body).object();
    QCOMPARE(record["result"].toInt(-1), 0);
    QCOMPARE(recordCard(r.reply.body)["name"].toString(), QStringLiteral("张小明"));
    QVERIFY(!log().contains("secret-7"));
}

namespace {

// A WebSocket client of the reader API that asks one command at a time.
class ReaderClient {
public:
    bool open()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &m) { messages << m; });
        socket.open(QUrl("ws://127.0.0.1:35561"));
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, 20000);
    }
    QJsonObject ask(const QJsonObject &request, int ms = 60000)
    {
        const int before = messages.size();
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
        if (!QTest::qWaitFor([&] { return messages.size() > before; }, ms))
            return {};
        return QJsonDocument::fromJson(messages.at(before).toUtf8()).object();
    }
    QWebSocket socket;
    QStringList messages;
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray runOpenssl(const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.start("openssl", args);
    p.write(input);
    p.closeWriteChannel();
    return p.waitForFinished(30000) && p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

// The chip: the ICAO 9303 specimen, a portrait made here (`face`), two personal details; its
// seed is the one the specimen's zone gives.
bool writePassportChip(const QString &dir, QImage *face)
{
    *face = QImage(48, 64, QImage::Format_RGB888);
    face->fill(QColor(200, 170, 150));
    QPainter(face).fillRect(12, 16, 24, 12, QColor(40, 60, 120));
    const QByteArray jp2 = jp2test::encode(*face);
    return !jp2.isEmpty() && writeFile(dir + "/dg1.bin", passportfixture::dg1())
           && writeFile(dir + "/dg2.bin", passportfixture::dg2(jp2))
           && writeFile(dir + "/dg11.bin",
                        passportfixture::dg11({{"\x5F\x0E", "ERIKSSON<<ANNA<MARIA"}, {"\x5F\x13", "ENGINEER"}}));
}

// The service's keys, and the network identity service behind the reader holding the public
// half and the same AES key and secret "s3cret-sign". `keyBody`: the private key's base64 body.
bool writeNetIdPeer(const QString &dir, QByteArray *keyBody)
{
    const QByteArray pem = runOpenssl({"genrsa", "-traditional", "1024"});
    keyBody->clear();
    for (const QByteArray &line : pem.split('\n'))
        if (!line.startsWith("-----"))
            *keyBody += line;
    return pem.startsWith("-----BEGIN RSA PRIVATE KEY-----")
           && writeFile(dir + "/key.pem", runOpenssl({"rsa", "-pubout"}, pem))
           && writeFile(dir + "/aes.hex", "000102030405060708090a0b0c0d0e0f") && writeFile(dir + "/secret.txt", "s3cret-sign")
           && writeFile(dir + "/answer.json", R"({"msgCd":"NX00000","pId":"P-42","storeData":{"a":1}})")
           && writeFile(dir + "/card.bin", "0123456789IDENTITY-DATA") && writeFile(dir + "/encrypt", "");
}

// The service's `netid` group for that peer, with the signing secret `secret`.
QByteArray netIdKeys(const QByteArray &keyBody, const QByteArray &secret)
{
    return "\n[netid]\naesKey=000102030405060708090a0b0c0d0e0f\nsignSecret=" + secret + "\nprivateKey=" + keyBody + "\n";
}

const QJsonObject kSpecimenRequest{{"cmd", "readPassport"}, {"idNum", "L898902C3"}, {"birthday", "19740812"},
                                   {"expireDate", "20120415"}};

} // namespace

void TestLocalApi::readPassportWithCloudCache()
{
    QTemporaryDir chip;
    QImage face;
    QVERIFY(writePassportChip(chip.path(), &face));

    // The cloud: its cache endpoint on the fixed port the service derives from the address.
    QProcess cloud;
    const QByteArray url = cardhubprocess::startFakeCloud(cloud, QStringLiteral(FAKE_CLOUD), {"--cache-port", "6888"});
    QVERIFY(!url.isEmpty());
    QVERIFY(start({"--passport", chip.path(), "--version", "ZV8006 V1.0"}, true, -1,
                  "cmsUrl=" + url + "\nuseCache=true\n"));

    ReaderClient client;
    QVERIFY(client.open());
    const QJsonObject specimen = kSpecimenRequest;
    QStringList cloudLines;
    const auto takeCloudLines = [&] {
        while (cloud.canReadLine())
            cloudLines << QString::fromUtf8(cloud.readLine().trimmed());
    };

    const QJsonObject first = client.ask(specimen);
    QCOMPARE(first.value("cmd").toString(), QStringLiteral("readPassport"));
    QCOMPARE(first.value("result").toInt(-1), 0);
    QCOMPARE(first.value("message").toString(), QStringLiteral("0"));
    const QJsonObject document = QJsonDocument::fromJson(first.value("read_result").toString().toUtf8()).object();
    QCOMPARE(document.value("idNum").toString(), QStringLiteral("L898902C3"));
    QCOMPARE(document.value("nationCode").toString(), QStringLiteral("UTO"));
    QCOMPARE(document.value("primaryIdentifier").toString(), QStringLiteral("ERIKSSON"));
    QCOMPARE(document.value("birthday").toString(), QStringLiteral("19740812"));
    QCOMPARE(document.value("profession").toString(), QStringLiteral("ENGINEER"));
    const QImage photo = QImage::fromData(QByteArray::fromBase64(document.value("photo").toString().toLatin1()), "JPG");
    QCOMPARE(photo.size(), face.size());

    // The seed ICAO 9303 gives for the specimen names the document in the cache.
    const QString phyId = QString::fromLatin1(
        QCryptographicHash::hash("L898902C36" "7408122" "1204159", QCryptographicHash::Sha1).left(16).toHex());
    QVERIFY(QTest::qWaitFor([&] { takeCloudLines(); return cloudLines.size() >= 2; }, 10000));
    QCOMPARE(cloudLines.mid(0, 2), QStringList({"queryPassport " + phyId + " miss", "uploadPassport " + phyId + " kept"}));

    // Read again: the cache answers, the chip is not read, and the document is the same.
    const QJsonObject second = client.ask(specimen);
    QCOMPARE(second.value("result").toInt(-1), 0);
    QCOMPARE(second.value("read_result"), first.value("read_result"));
    QVERIFY(QTest::qWaitFor([&] { takeCloudLines(); return cloudLines.size() >= 3; }, 10000));
    QCOMPARE(cloudLines.at(2), "queryPassport " + phyId + " hit");

    // A wrong date makes a seed the chip refuses, with its own code; bad parameters are refused
    // before the reader is asked.
    QJsonObject wrong = specimen;
    wrong["birthday"] = "19740813";
    const QJsonObject refused = client.ask(wrong);
    QCOMPARE(refused.value("cmd").toString(), QStringLiteral("readPassport"));
    QVERIFY(refused.value("result").toInt(0) != 0);
    QVERIFY(!refused.contains("read_result"));
    wrong["birthday"] = "19741332";
    QCOMPARE(client.ask(wrong), QJsonObject({{"message", "参数错误"}, {"result", 8}}));
    cloud.terminate();
    cloud.waitForFinished(10000);
}

void TestLocalApi::networkIdentityThroughReader()
{
    QTemporaryDir peer;
    QByteArray body;
    QVERIFY(writeNetIdPeer(peer.path(), &body));
    const auto keys = [&body](const QByteArray &secret) { return netIdKeys(body, secret); };

    QVERIFY(start({"--netid", peer.path(), "--version", "ZV8006 V1.0"}, true, -1, keys("s3cret-sign")));
    ReaderClient client;
    QVERIFY(client.open());
    const QJsonObject scanned = client.ask({{"cmd", "VerifySIMID"}, {"codeData", "QR-1"}, {"pic", ""}});
    QCOMPARE(scanned.value("cmd").toString(), QStringLiteral("VerifySIMID"));
    QCOMPARE(scanned.value("errorMsg").toString(), QStringLiteral("成功"));
    QCOMPARE(scanned.value("statuCode").toInt(-1), 0);
    QCOMPARE(scanned.value("pId").toString(), QStringLiteral("P-42"));
    QCOMPARE(scanned.value("storeData").toObject(), QJsonObject({{"a", 1}}));
    const QJsonObject card = client.ask({{"cmd", "verifyNetIdCard"}, {"pic", ""}});
    QCOMPARE(card.value("errorMsg").toString(), QStringLiteral("成功"));
    QCOMPARE(card.value("pId").toString(), QStringLiteral("P-42"));
    QVERIFY(!log().contains("s3cret-sign"));
    stop();

    // A service whose signing secret is not the peer's: the peer refuses the signature.
    QVERIFY(start({"--netid", peer.path(), "--version", "ZV8006 V1.0"}, true, -1, keys("other-secret")));
    ReaderClient again;
    QVERIFY(again.open());
    const QJsonObject refused = again.ask({{"cmd", "VerifySIMID"}, {"codeData", "QR-1"}, {"pic", ""}});
    QCOMPARE(refused.value("errorMsg").toString(), QStringLiteral("失败"));
    QCOMPARE(refused.value("statuCode").toInt(0), -3);
    QVERIFY(!refused.contains("pId"));
}

void TestLocalApi::featuresBusyDuringCardRead()
{
    // A card read over HTTP holds the read-in-progress flag for three seconds; the passport, network
    // identity and SIM write commands that arrive meanwhile answer "设备忙" in their own members.
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0", "--read-delay", "3000"}, true));
    QProcess read;
    read.start("curl", curlArgs("/readCard"));
    QVERIFY(read.waitForStarted(10000));
    // The read has asked the reader for the card: it holds the reader until the answer comes.
    QVERIFY(QTest::qWaitFor([this] { return log().contains("setReaderState,3,value="); }, 20000));
    ReaderClient client;
    QVERIFY(client.open());
    const QJsonObject passport = client.ask({{"cmd", "readPassport"}, {"idNum", "L898902C3"}, {"birthday", "19740812"},
                                             {"expireDate", "20120415"}});
    QCOMPARE(passport, QJsonObject({{"cmd", "readPassport"}, {"message", "设备忙"}, {"result", 164}}));
    const QJsonObject identity = client.ask({{"cmd", "VerifySIMID"}, {"codeData", "c"}, {"pic", ""}});
    QCOMPARE(identity, QJsonObject({{"cmd", "VerifySIMID"}, {"errorMsg", "设备忙"}, {"statuCode", 164}}));
    const CurlReply write = curl("/writeIMSI?imsi=460001234567890");
    QCOMPARE(write.status, QByteArray("202 writeIMSI fail"));
    QCOMPARE(QJsonDocument::fromJson(write.reply.body).object(), QJsonObject({{"errorMsg", "设备忙"}, {"result", 164}}));
    QVERIFY(read.waitForFinished(60000));
    QCOMPARE(recordCard(parseCurl(read.readAllStandardOutput()).reply.body)["name"].toString(), QStringLiteral("张小明"));
}

enum class DeviceRead { Passport, NetIdCard, Card, CloudCard };
Q_DECLARE_METATYPE(DeviceRead)

void TestLocalApi::commandsDuringDeviceRead_data()
{
    QTest::addColumn<DeviceRead>("kind");
    QTest::newRow("passport read") << DeviceRead::Passport;
    QTest::newRow("network identity card read") << DeviceRead::NetIdCard;
    QTest::newRow("card read") << DeviceRead::Card;
    // The cloud reader model: the card dialogue goes through the cloud.
    QTest::newRow("cloud card read") << DeviceRead::CloudCard;
}

void TestLocalApi::commandsDuringDeviceRead()
{
    // A card, passport or network identity read waits for the reader in a nested event loop, where
    // every further command is dispatched. Each command of the reader WebSocket is sent right
    // behind the read on the same socket, so that it arrives while the read holds the reader,
    // and each HTTP path that holds the reader is asked meanwhile: those answer the busy object
    // in their own members and write nothing to the reader; the read gets its answer.
    QFETCH(DeviceRead, kind);
    QTemporaryDir dir;
    QJsonObject read;
    // The frames the read itself writes.
    QStringList own;
    QProcess cloud;
    const auto stopCloud = qScopeGuard([&cloud] {
        cloud.terminate();
        cloud.waitForFinished(10000);
    });
    if (kind == DeviceRead::Passport) {
        QImage face;
        QVERIFY(writePassportChip(dir.path(), &face));
        // The chip paces the pieces of its files: the read lasts seconds, the walk milliseconds.
        QVERIFY(writeFile(dir.filePath("piecegap.txt"), "800"));
        QVERIFY(start({"--passport", dir.path(), "--version", "ZV8006 V1.0"}, true));
        read = kSpecimenRequest;
        // The version query of its restart, chip access, file selection and the success signal.
        own = QStringList{"0901", "060a", "060c", "090e"};
    } else if (kind == DeviceRead::Card) {
        // The card's answer comes seconds after the reader has been asked for it.
        QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0", "--read-delay", "3000"}, true));
        read = QJsonObject{{"cmd", "read_card_info"}};
        // The version query of its reopen, the card's find, select and read, the physical id
        // and the success signal.
        own = QStringList{"0901", "2001", "2002", "3001", "0601", "090e"};
    } else if (kind == DeviceRead::CloudCard) {
        // The cloud answers the card seconds after it has the card's dialogue: the read lasts
        // seconds, the walk milliseconds.
        const QByteArray url = cardhubprocess::startFakeCloud(
            cloud, QStringLiteral(FAKE_CLOUD), {"--card", SAMPLE_CARDS "/resident", "--card-delay", "1500"});
        QVERIFY(!url.isEmpty());
        QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8003_V2.1_A1B2C3"}, true, -1,
                      cardhubprocess::cloudReaderKeys(url)));
        read = QJsonObject{{"cmd", "read_card_info"}};
        // The version query, the cloud read's success notice, the physical id and the success
        // signal; the card dialogue itself goes on the card's channel.
        own = QStringList{"0901", "091d", "0601", "090e"};
    } else {
        QByteArray keyBody;
        QVERIFY(writeNetIdPeer(dir.path(), &keyBody));
        // The card data comes seconds after the reader has taken the card read.
        QVERIFY(writeFile(dir.filePath("carddelay.txt"), "3000"));
        QVERIFY(start({"--netid", dir.path(), "--version", "ZV8006 V1.0"}, true, -1, netIdKeys(keyBody, "s3cret-sign")));
        read = QJsonObject{{"cmd", "verifyNetIdCard"}, {"pic", ""}};
        // The card read, the head and the body chunks.
        own = QStringList{"093c", "0940", "0941"};
    }
    const QString readCmd = read.value("cmd").toString();
    const char *readCodeKey = readerCommandAccess(readCmd.toLatin1().constData()).codeKey;
    ReaderClient client;
    QVERIFY(client.open());
    const auto send = [&client](const QJsonObject &request) {
        client.socket.sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    };
    send(read);
    QStringList refused;
    for (const ReaderCommandAccess &access : kReaderCommandAccess) {
        send({{"cmd", QString::fromLatin1(access.cmd)}});
        // No Bluetooth reader is held here: those commands reach a PC/SC card, not the reader.
        if (access.use == ReaderUse::Reader || access.use == ReaderUse::ReaderLater)
            refused << QString::fromLatin1(access.cmd);
    }
    QVERIFY(refused.contains("scanCode"));
    // The read's answer is the one with a code other than 164; each other answer is kept with
    // its place among the messages.
    QJsonObject answered;
    int answeredAt = -1;
    QHash<QString, QPair<int, QJsonObject>> answers;
    const auto take = [&] {
        for (int i = 0; i < client.messages.size() && answeredAt < 0; ++i) {
            const QJsonObject o = QJsonDocument::fromJson(client.messages.at(i).toUtf8()).object();
            const QString cmd = o.value("cmd").toString();
            if (cmd == readCmd && o.value(QLatin1String(readCodeKey)).toInt(164) != 164) {
                answered = o;
                answeredAt = i;
            } else if (!answers.contains(cmd)) {
                answers.insert(cmd, {i, o});
            }
        }
    };
    // Once the reader is known to be held (the card read refused), the HTTP paths that hold the
    // reader are asked, from threads of their own.
    QVERIFY(QTest::qWaitFor(
        [&] {
            take();
            return answers.contains("read_card_info") || answeredAt >= 0;
        },
        60000));
    QCOMPARE(answers.value("read_card_info").second.value("result").toInt(), 164);
    std::vector<std::pair<QString, std::unique_ptr<QProcess>>> paths;
    for (const ReaderPathAccess &access : kReaderPathAccess) {
        if (access.use != ReaderUse::Reader)
            continue;
        paths.emplace_back(QString::fromLatin1(access.path), new QProcess);
        paths.back().second->start("curl", curlArgs(access.path));
    }
    QVERIFY(paths.size() >= 5);
    QVERIFY(QTest::qWaitFor(
        [&] {
            take();
            return answeredAt >= 0;
        },
        120000));
    QStringList notRefused;
    for (const QString &cmd : qAsConst(refused)) {
        const QJsonObject answer = answers.value(cmd).second;
        if (!answers.contains(cmd) || answers.value(cmd).first > answeredAt || !readerpolls::isBusyAnswer(answer, cmd))
            notRefused << QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }
    for (auto &path : paths) {
        QVERIFY(path.second->state() == QProcess::NotRunning || path.second->waitForFinished(60000));
        const QJsonObject answer = QJsonDocument::fromJson(parseCurl(path.second->readAllStandardOutput()).reply.body).object();
        if (answer != QJsonObject({{"errorMsg", "设备忙"}, {"result", 164}}))
            notRefused << path.first + " " + QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }

    // Since the read was asked for, only its own commands went to the reader. The log is written
    // in batches: a command asked now shows when everything before it is written.
    const auto marks = [this] { return log().count("onreaderMsg:{cmd=set_app_param"); };
    QCOMPARE(client.ask({{"cmd", "set_app_param"}}).value("message").toString(), QStringLiteral("成功"));
    QVERIFY(QTest::qWaitFor([&] { return marks() >= 2; }, 20000));
    const QString whole = log();
    const int readAt = whole.indexOf("onreaderMsg:{cmd=" + readCmd);
    QVERIFY(readAt >= 0);
    const QString text = whole.mid(readAt);
    const QRegularExpression written(R"((?:sendAndRecvProtocal,write,res=\s*\d+\s*,data=|sendCommand)\s*aaaaaa9669[0-9a-f]{4}([0-9a-f]{4}))");
    QStringList commands;
    for (auto m = written.globalMatch(text); m.hasNext();)
        commands << m.next().captured(1);
    QStringList foreign;
    for (const QString &command : qAsConst(commands)) {
        if (!own.contains(command))
            foreign << command;
    }
    QVERIFY2(notRefused.isEmpty(), qPrintable("answered as if no read held the reader: " + notRefused.join(' ')));
    QVERIFY2(foreign.isEmpty(), qPrintable("frames of other commands went to the reader during the read: "
                                           + foreign.join(' ')));
    // The read itself went through.
    QVERIFY2(commands.contains(own.at(1)), qPrintable(commands.join(' ')));
    if (kind == DeviceRead::Card || kind == DeviceRead::CloudCard) {
        QCOMPARE(answered.value("result").toInt(-1), 0);
        QCOMPARE(recordCard(QJsonDocument(answered).toJson())["name"].toString(), QStringLiteral("张小明"));
    } else if (kind == DeviceRead::Passport) {
        QCOMPARE(answered.value("result").toInt(-1), 0);
        const QJsonObject document = QJsonDocument::fromJson(answered.value("read_result").toString().toUtf8()).object();
        QCOMPARE(document.value("idNum").toString(), QStringLiteral("L898902C3"));
        QCOMPARE(document.value("profession").toString(), QStringLiteral("ENGINEER"));
    } else {
        QCOMPARE(answered.value("errorMsg").toString(), QStringLiteral("成功"));
        QCOMPARE(answered.value("pId").toString(), QStringLiteral("P-42"));
    }
}

void TestLocalApi::cardNumberDuringCardRead_data()
{
    QTest::addColumn<QString>("readDelay");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<bool>("givesUp");
    // The card-number request waits its 2000 ms for the read command's answer in vain.
    QTest::newRow("read answer held past the wait") << "6000" << 0 << true;
    // The read command's answer comes while the card-number request waits: it goes to the read;
    // the request then asks the reader (or has given up, if its time ran out first).
    QTest::newRow("read answer during the wait") << "2500" << 1000 << false;
}

void TestLocalApi::cardNumberDuringCardRead()
{
    // A card-number request sent while a card is read must not take the read's answer, and the
    // read still gets its card.
    QFETCH(QString, readDelay);
    QFETCH(int, pauseMs);
    QFETCH(bool, givesUp);
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0", "--read-delay", readDelay}, true));
    QProcess read;
    read.start("curl", curlArgs("/readIDCard"));
    QVERIFY(read.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([this] { return log().contains("setReaderState,3,value="); }, 20000));
    QTest::qWait(pauseMs);
    CurlReply r = curl("/readCardNo");
    QCOMPARE(r.status, QByteArray("200 readIDCard success"));
    const QJsonObject number = QJsonDocument::fromJson(r.reply.body).object();
    const QJsonObject gaveUp{{"errorMsg", "数据传输错误"}, {"result", 3}};
    // The reader's answer to the card-number command: the length and the physical id.
    const QJsonObject answered{{"cardNo", "080102030405060708"}, {"errorMsg", "0"}, {"result", 0}};
    if (givesUp || number != answered)
        QVERIFY2(number == gaveUp, r.reply.body.left(300).constData());

    QVERIFY(read.waitForFinished(60000));
    const QJsonObject card = QJsonDocument::fromJson(parseCurl(read.readAllStandardOutput()).reply.body).object();
    QCOMPARE(card["result"].toInt(-1), 0);
    QVERIFY(card["wzInfo"].toString().startsWith(QStringLiteral("张小明")));
    QCOMPARE(QByteArray::fromBase64(card["zpWlt"].toString().toLatin1()).size(), 1024);

    // With the read over, the card number is the reader's answer to its own command.
    r = curl("/readCardNo");
    QCOMPARE(QJsonDocument::fromJson(r.reply.body).object(), answered);
}

void TestLocalApi::cachedCardOnEveryPath()
{
    // A cloud reader model whose card the cloud card cache knows by its physical id: every card
    // path answers the cached card as a successful read; the cloud itself is never asked.
    cloudsim::FakeCloud cache;
    QVERIFY(cache.listenCache(6888));
    const QJsonObject cached{{"cardType", ""},           {"name", "缓存卡"},       {"sex", "男"},
                             {"nation", "汉"},           {"birthday", "19800101"}, {"address", "北京市"},
                             {"cardNum", "110101198001010017"}, {"authority", "公安局"},
                             {"effectDate", "20200101"}, {"expireDate", "20400101"}, {"imageBase64", "/9j/AAAA"}};
    cache.addCachedCard("0102030405060708", cached);
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8003_V2.1_A1B2C3"}, true, -1,
                  "cmsUrl=ws://127.0.0.1:9/\nuseCache=true\n"));
    // The cache lives in this thread: wait with the events running.
    const auto ask = [this](const QByteArray &target) {
        QProcess p;
        p.start("curl", curlArgs(target));
        if (!p.waitForStarted(30000) || !QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 90000))
            return CurlReply();
        return parseCurl(p.readAllStandardOutput());
    };
    const auto checkRecord = [](const QString &recordText) {
        const QJsonObject record = QJsonDocument::fromJson(recordText.toUtf8()).object();
        QCOMPARE(record["name"].toString(), QStringLiteral("缓存卡"));
        QCOMPARE(record["idNum"].toString(), QStringLiteral("110101198001010017"));
        QCOMPARE(record["photo"].toString(), QStringLiteral("/9j/AAAA"));
    };

    CurlReply r = ask("/readCard");
    QCOMPARE(r.status, QByteArray("200 readIDCard success"));
    QJsonObject reply = QJsonDocument::fromJson(r.reply.body).object();
    QCOMPARE(reply["result"].toInt(-1), 0);
    QCOMPARE(reply["message"].toString(), QStringLiteral("成功"));
    checkRecord(reply["read_result"].toString());

    for (const QByteArray &path : {QByteArray("/readIDCard"), QByteArray("/api/readCard")}) {
        r = ask(path);
        QCOMPARE(r.status, QByteArray("200 readIDCard success"));
        reply = QJsonDocument::fromJson(r.reply.body).object();
        QCOMPARE(reply["result"].toInt(-1), 0);
        QCOMPARE(reply["errorMsg"].toString(), QStringLiteral("0"));
        checkRecord(reply["read_result"].toString());
    }

    ReaderClient client;
    QVERIFY(client.open());
    reply = client.ask({{"cmd", "read_card_info"}});
    QCOMPARE(reply["result"].toInt(-1), 0);
    checkRecord(reply["read_result"].toString());

    QCOMPARE(cache.cacheQueries(), 4);
    QCOMPARE(cache.lastCacheQuery().value("phy_id").toString(), QStringLiteral("0102030405060708"));
}

void TestLocalApi::cachedCardFromFakeCloudCommandLine_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("idNum");
    QTest::newRow("resident") << "resident" << QStringLiteral("张小明") << "110101198001010017";
    QTest::newRow("J") << "J" << QStringLiteral("陈美玲") << "810000199002150028";
}

void TestLocalApi::cachedCardFromFakeCloudCommandLine()
{
    // fake-cloud run by hand with the cache and the simulated reader's physical id: the cache
    // hit is the card it was given, in the shape the service reads, portrait included.
    QFETCH(QString, card);
    QFETCH(QString, name);
    QFETCH(QString, idNum);
    QProcess cloud;
    QVERIFY(!cardhubprocess::startFakeCloud(cloud, QStringLiteral(FAKE_CLOUD),
                                            {"--card", SAMPLE_CARDS "/" + card, "--cache-port", "6888",
                                             "--cached", "0102030405060708"})
                 .isEmpty());
    // Only the cache can answer: the decoding service's address leads nowhere.
    QVERIFY(start({"--card", SAMPLE_CARDS "/" + card, "--version", "ZV8003_V2.1_A1B2C3"}, true, -1,
                  "cmsUrl=ws://127.0.0.1:9/\nuseCache=true\n"));
    const CurlReply r = curl("/readCard");
    cloud.terminate();
    cloud.waitForFinished(10000);
    QCOMPARE(r.status, QByteArray("200 readIDCard success"));
    QCOMPARE(QJsonDocument::fromJson(r.reply.body).object()["result"].toInt(-1), 0);
    const QJsonObject record = recordCard(r.reply.body);
    QCOMPARE(record["name"].toString(), name);
    QCOMPARE(record["idNum"].toString(), idNum);
    QVERIFY(!record["gender"].toString().isEmpty());
    const QImage photo = QImage::fromData(QByteArray::fromBase64(record["photo"].toString().toLatin1()), "JPG");
    QCOMPARE(photo.size(), QSize(102, 126));
}

void TestLocalApi::scanCodeStartsScanning()
{
    // "scanCode" goes through the one code-scan start, which logs the reader's acknowledgement.
    QVERIFY(start({"--version", "ZV8006 V1.0"}, true));
    ReaderClient client;
    QVERIFY(client.open());
    QCOMPARE(client.ask({{"cmd", "scanCode"}}),
             QJsonObject({{"cmd", "scanCode"}, {"errorMsg", "等待扫码"}, {"statuCode", 0}}));
    QVERIFY(QTest::qWaitFor([this] { return log().contains("ZVCardReader::scanCode,res="); }, 10000));
}

// Card reads of each card kind over HTTP (with a reader password in the request) and over the
// WebSocket, at the shipped level and at level 6, each with the check of the logs.
void TestLocalApi::logsOfCardReads_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<bool>("webSocket");
    QTest::addColumn<int>("severity");
    QTest::newRow("resident, HTTP, level 5") << "resident" << false << 5;
    QTest::newRow("J, WebSocket, level 5") << "J" << true << 5;
    QTest::newRow("I, HTTP, level 5") << "I" << false << 5;
    QTest::newRow("Y, WebSocket, level 5") << "Y" << true << 5;
    QTest::newRow("resident, HTTP, level 6") << "resident" << false << 6;
    QTest::newRow("J, WebSocket, level 6") << "J" << true << 6;
}

void TestLocalApi::logsOfCardReads()
{
    QFETCH(QString, card);
    QFETCH(bool, webSocket);
    QFETCH(int, severity);
    m_severity = severity;
    QVERIFY(start({"--card", SAMPLE_CARDS "/" + card, "--version", "ZV8006 V1.0"}, true));
    const QString name = logprivacy::cardValues(card).first();
    const QByteArray param = QUrl::toPercentEncoding(QStringLiteral("{\"passWord\":\"%1\",\"pin\":\"%2\"}")
                                                         .arg(logprivacy::kPassword, logprivacy::kPin));
    if (webSocket) {
        QWebSocket ws;
        QStringList messages;
        connect(&ws, &QWebSocket::textMessageReceived, [&messages](const QString &m) { messages << m; });
        ws.open(QUrl("ws://127.0.0.1:35561"));
        QVERIFY(QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 20000));
        ws.sendTextMessage(QStringLiteral("{\"cmd\":\"read_card_info\",\"passWord\":\"%1\"}").arg(logprivacy::kPassword));
        QVERIFY(QTest::qWaitFor([&] { return !messages.isEmpty(); }, 30000));
        QVERIFY(messages.first().contains(name));
        // A client's message of 300 KB: its log lines hold at most 1 KiB of it.
        ws.sendTextMessage(QStringLiteral("{\"cmd\":\"set_app_param\",\"data\":\"") + QString(300000, 'A')
                           + QStringLiteral("\"}"));
        QVERIFY(QTest::qWaitFor([&] { return messages.size() == 2; }, 30000));
    } else {
        CurlReply r = curl("/readCard?param=" + param);
        QCOMPARE(r.status, QByteArray("200 readIDCard success"));
        QVERIFY(r.reply.body.contains(name.toUtf8()));
        QCOMPARE(curl("/readIDCard?param=" + param).status, QByteArray("200 readIDCard success"));
    }
    stop();
    checkLogs();
    // Level 6 shows the card.
    const QString text = allOutput();
    if (severity == 6)
        QVERIFY(text.contains(name));
    for (const QString &line : text.split(QLatin1Char('\n')))
        QVERIFY2(!line.contains("set_app_param") || line.size() < 1400, qPrintable(line.left(200)));
    if (webSocket)
        QVERIFY(text.contains("set_app_param"));
}

namespace {

// The resident memory of a process in KiB, 0 when it cannot be read.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

} // namespace

void TestLocalApi::cardReadDuringFlood_data()
{
    QTest::addColumn<bool>("webSocket");
    QTest::addColumn<int>("handlers"); // 0: the shipped pool
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("fileLimit"); // 0: the test's own
    QTest::newRow("http /readCard") << false << 4 << 48 << 0;
    QTest::newRow("websocket read_card_info") << true << 4 << 48 << 0;
    // A service under systemd's default limit on open files, which reopens its reader for the read.
    QTest::newRow("http /readCard, shipped pool, 1024 files") << false << 0 << 200 << 1024;
}

void TestLocalApi::cardReadDuringFlood()
{
    // Far more clients than the pool's handlers ask another path while one card is read: most of
    // them are refused with 503, and the read must not wait behind those refusals. The refused
    // connections are let go while the flood goes on, so the service's open files stay few.
    QFETCH(bool, webSocket);
    QFETCH(int, handlers);
    QFETCH(int, clients);
    QFETCH(int, fileLimit);
    constexpr int kRefusalsBeforeRead = 2000;
    m_fileLimit = fileLimit;
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0"}, true, -1,
                  (handlers > 0 ? "maxThreads=" + QByteArray::number(handlers) + "\n" : QByteArray())
                      + "readTimeout=600000\n"));
    const qint64 pid = servicePid();
    QVERIFY(pid > 0);

    // The reading client takes its handler (or its WebSocket) before the flood begins.
    httptest::Client http;
    ReaderClient ws;
    if (webSocket) {
        QVERIFY(ws.open());
    } else {
        QVERIFY(http.connectTo(m_port));
        httptest::Reply first;
        QVERIFY(httptest::request(http, "GET /getReaderInfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", first));
        QCOMPARE(first.statusLine, QByteArray("HTTP/1.1 200 getReaderInfo success"));
    }
    const int idleFiles = httptest::openDescriptors(pid);
    QVERIFY(idleFiles > 0);
    // Every handler's socket and thread, the refused connections still taking their reply (64 at
    // most), and some room for the read's own.
    const int handlerCount = handlers > 0 ? handlers : 100;
    const int bound = idleFiles + 2 * handlerCount + 64 + 64;
    int mostFiles = idleFiles;
    qint64 mostKiB = residentKiB(pid); // only reported: a sanitizer's heap is no measure
    const auto sample = [&] {
        mostFiles = qMax(mostFiles, httptest::openDescriptors(pid));
        mostKiB = qMax(mostKiB, residentKiB(pid));
    };

    httptest::Flood flood(m_port, "GET /getReaderInfo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                          clients, 120000);
    QVERIFY(QTest::qWaitFor(
        [&] {
            sample();
            return flood.refused() >= kRefusalsBeforeRead;
        },
        120000));
    const int refusedAtStart = flood.refused();
    QJsonObject card;
    if (webSocket) {
        const QJsonObject record = ws.ask({{"cmd", "read_card_info"}});
        QCOMPARE(record["result"].toInt(), 0);
        card = recordCard(QJsonDocument(record).toJson());
    } else {
        httptest::Reply read;
        http.received.clear();
        http.send("GET /readCard HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(http.waitUntil(
            [&] {
                sample();
                return httptest::parseReply(http.received, read, http.closed) > 0 || http.closed;
            },
            60000));
        QCOMPARE(read.statusLine, QByteArray("HTTP/1.1 200 readIDCard success"));
        card = recordCard(read.body);
    }
    sample();
    const int refusedDuringRead = flood.refused() - refusedAtStart;
    flood.stop();
    qInfo("flood: %d refused, %d served, %d failed; %d refused while the card was read; open files: %d idle, "
          "at most %d (bound %d); resident memory at most %lld KiB",
          flood.refused(), flood.served(), flood.failed(), refusedDuringRead, idleFiles, mostFiles, bound, mostKiB);
    QCOMPARE(card["name"].toString(), QStringLiteral("张小明"));
    QVERIFY(refusedDuringRead > 0); // the flood went on for the whole read
    QVERIFY(flood.served() > 0);
    QVERIFY2(mostFiles <= bound, qPrintable(QStringLiteral("%1 open files").arg(mostFiles)));
}

void TestLocalApi::stopDuringFlood()
{
    // SIGTERM while clients flood the shipped pool as browsers do, keeping their connections
    // alive (each served one holds its handler until the read time-out), so that most of them are
    // refused: the service closes its port and is gone within a few seconds, long before the
    // flood would end.
    constexpr int kStopBoundMs = 10000;
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0"}, true));
    httptest::Flood flood(m_port, "GET /getReaderInfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, 90000);
    QVERIFY(QTest::qWaitFor([&] { return flood.refused() >= 3000; }, 90000));
    QElapsedTimer clock;
    clock.start();
    m_process->terminate();
    QVERIFY(m_process->waitForFinished(90000));
    const qint64 stopMs = clock.elapsed();
    qInfo("cardhub ended %lld ms after SIGTERM; the flood had %d refused, %d served", stopMs, flood.refused(),
          flood.served());
    flood.stop();
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
    QVERIFY2(stopMs < kStopBoundMs, qPrintable(QString::number(stopMs)));
    QVERIFY(log().contains("ServiceHelper: Service has been stopped"));
}

void TestLocalApi::cardReadDuringWebSocketFlood_data()
{
    QTest::addColumn<bool>("webSocket");
    QTest::newRow("http /readCard") << false;
    QTest::newRow("websocket read_card_info") << true;
}

void TestLocalApi::cardReadDuringWebSocketFlood()
{
    // The reader WebSocket accepts its connections on the application thread, through which a
    // card read's frames and its step timer pass too. Many clients open and close connections
    // there while one card is read: the read must still get its card. The figures (read time
    // with and without the flood, connections opened meanwhile) go to the test's output.
    QFETCH(bool, webSocket);
    constexpr int kClients = 64;
    constexpr int kConnectionsBeforeRead = 500;
    constexpr int kReads = 5;
    QVERIFY(start({"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0"}, true));
    httptest::Client http;
    ReaderClient ws;
    QVERIFY(webSocket ? ws.open() : http.connectTo(m_port));
    const auto readCard = [&](QJsonObject *card) {
        if (webSocket) {
            const QJsonObject record = ws.ask({{"cmd", "read_card_info"}});
            *card = record.value("result").toInt(-1) == 0 ? recordCard(QJsonDocument(record).toJson()) : record;
            return;
        }
        httptest::Reply read;
        if (httptest::request(http, "GET /readCard HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", read, 60000))
            *card = recordCard(read.body);
    };

    // Each read's time, and whether it got the card.
    const auto readSeveral = [&](QList<qint64> *times) {
        int cards = 0;
        for (int i = 0; i < kReads; ++i) {
            QElapsedTimer clock;
            clock.start();
            QJsonObject card;
            readCard(&card);
            times->append(clock.elapsed());
            cards += card["name"].toString() == QStringLiteral("张小明") ? 1 : 0;
        }
        std::sort(times->begin(), times->end());
        return cards;
    };
    QList<qint64> idle, flooded;
    QCOMPARE(readSeveral(&idle), kReads);

    httptest::Flood flood(35561, httptest::webSocketOpening("/"), kClients, 120000);
    QVERIFY(QTest::qWaitFor([&] { return flood.served() >= kConnectionsBeforeRead; }, 120000));
    const int openedAtStart = flood.served();
    const int cards = readSeveral(&flooded);
    const int openedDuringReads = flood.served() - openedAtStart;
    flood.stop();
    qInfo("websocket flood: %d of %d card reads got the card; read time alone %lld..%lld ms, during the flood "
          "%lld..%lld ms; %d connections opened during the reads (%d in all, %d refused)",
          cards, kReads, idle.first(), idle.last(), flooded.first(), flooded.last(), openedDuringReads,
          flood.served(), flood.refused());
    QCOMPARE(cards, kReads);
    QVERIFY(openedDuringReads > 0); // the flood went on for the whole read
}

QTEST_GUILESS_MAIN(TestLocalApi)
#include "tst_localapi.moc"
