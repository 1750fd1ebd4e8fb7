// The WebSocket transport and the terminal's login against servers on 127.0.0.1: silent, down,
// stalled, dropping, garbage-sending, oversize-sending and fragmenting peers, wss with a
// trusted and an untrusted test CA, and cardhub ending with 773 on a server's restart request.

#include "../http/httptestsupport.h"
#include "fakecloud.h"
#include "service/samshare/separatedsam.h"
#include "service/samshare/websocketbackend.h"

#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>

using httptest::LogCapture;

namespace {

// A management server: records connections and texts; `onText` may answer.
class TestServer : public QObject {
public:
    // The mode must match the scheme later given to url(). Handlers run in the test's own thread,
    // so the server accepts and answers only while a test spins the event loop, in QTRY_*,
    // QSignalSpy::wait or qWait.
    explicit TestServer(QWebSocketServer::SslMode mode = QWebSocketServer::NonSecureMode)
        : server(QStringLiteral("cms"), mode)
    {
        QObject::connect(&server, &QWebSocketServer::newConnection, this, [this] {
            // One newConnection signal may stand for several queued sockets, so the queue is
            // emptied until it returns null.
            while (QWebSocket *s = server.nextPendingConnection()) {
                // A pending socket starts as a child of the QWebSocketServer; the new parent ties
                // its life to the TestServer instead.
                s->setParent(this);
                // Counted before onConnect runs, so a hook that tests connections == 1 acts on the
                // first connection and leaves the reconnects alone.
                ++connections;
                last = s;
                QObject::connect(s, &QWebSocket::textMessageReceived, this, [this, s](const QString &t) {
                    // Recorded before the hook is called, so count() already includes the message
                    // being answered.
                    texts << t;
                    if (onText)
                        onText(s, QJsonDocument::fromJson(t.toUtf8()).object());
                });
                QObject::connect(s, &QWebSocket::disconnected, this, [this] { ++disconnections; });
                if (onConnect)
                    onConnect(s);
            }
        });
    }
    // Port 0 lets the system choose a free port; url() is meaningful only after this has
    // succeeded.
    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    QString url(const char *scheme = "ws") const
    {
        return QStringLiteral("%1://%2:%3/").arg(scheme, scheme == QByteArray("wss") ? "localhost" : "127.0.0.1")
            .arg(server.serverPort());
    }
    // Parses each recorded text afresh. A text that is no JSON object yields an empty cmd and so
    // matches no real command.
    int count(const QString &cmd) const
    {
        int n = 0;
        for (const QString &t : texts)
            n += QJsonDocument::fromJson(t.toUtf8()).object().value("cmd").toString() == cmd ? 1 : 0;
        return n;
    }

    QWebSocketServer server;
    int connections = 0;
    int disconnections = 0;
    QStringList texts;
    // The newest connection; a QPointer, so it turns null once that socket is deleted.
    QPointer<QWebSocket> last;
    // Both hooks are optional and are looked up at each event. Set them before the client starts,
    // or the first connection or message may pass them by.
    std::function<void(QWebSocket *)> onConnect;
    std::function<void(QWebSocket *, const QJsonObject &)> onText;
};

// What startClient() expects, for tests that drive a WebsocketBackend directly without the login
// of a SeparatedSAM. Both times are in milliseconds.
QJsonObject params(const QString &url, int timeout, int reconnect)
{
    return QJsonObject{{"serverUrl", url}, {"timeout", timeout}, {"reconnectInterval", reconnect}};
}

// A complete terminal configured from an ini file of its own. Member order matters: sam is
// destroyed before the settings it was given a raw pointer to, and the settings before the folder
// that holds their file.
struct Terminal {
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<SeparatedSAM> sam;
    Terminal(const QString &url, int timeout = 60000, int reconnect = 200)
    {
        settings.reset(new QSettings(dir.filePath("cardhub.ini"), QSettings::IniFormat));
        // The group is left open on purpose of lookup: SeparatedSAM receives the object in this
        // state, so plain key names resolve under sam_decoder.
        settings->beginGroup("sam_decoder");
        settings->setValue("cms_url", url);
        settings->setValue("socket_timeout", timeout);
        settings->setValue("reconnect_interval", reconnect);
        sam.reset(new SeparatedSAM(settings.get()));
    }
};

}  // namespace

// Each test builds its own server and client in this one thread. Spies and hooks are set up before
// the client starts, and waiting goes through the event loop, since a blocking call would stop the
// server side too.
class TestSamShareTransport : public QObject {
    Q_OBJECT
private slots:
    // The capture is installed once for the whole run, while init() empties it before each test,
    // so the log counts below concern the current test only.
    void initTestCase() { LogCapture::install(); }
    void init() { LogCapture::clear(); }

    void peerMessageIsCompactOneText();
    void fragmentedMessageJoined();
    void garbageGivesEmptyObject();
    void silentServerDroppedAndLoggedInAgain();
    void downServerRetried();
    void stalledHandshakeAborted();
    void droppedConnectionReopened();
    void oversizeMessageClosesTheLink();
    void nonPositiveTimesTakeDefaults();
    void loginAndStatus();
    void wss();
    void fakeManagementServerOverWss();
    void restartEndsCardhubWith773();
};

// Pins the exact text of a peer message. QJsonObject sorts its keys, which is why samvID precedes
// type in the expected string although it is inserted after it.
void TestSamShareTransport::peerMessageIsCompactOneText()
{
    TestServer server;
    QVERIFY(server.listen());
    WebsocketBackend backend;
    QSignalSpy connected(&backend, &BackendInterface::signalSocketConnected);
    backend.startClient(params(server.url(), 60000, 10000));
    QVERIFY(connected.wait(10000));
    // The counterpart of the check in wss(), where this warning must be absent.
    QVERIFY(LogCapture::count("is not encrypted") >= 1);
    backend.sendPeerMessage("peer-tok", QJsonObject{{"type", "QORDEP"}, {"samvID", 3}});
    QTRY_COMPARE_WITH_TIMEOUT(server.texts.size(), 1, 10000);
    // Before a login `from` is empty.
    QCOMPARE(server.texts.first(),
             QString(R"({"cmd":"SEND_MESSAGE","from":"","msg":{"samvID":3,"type":"QORDEP"},"to":"peer-tok"})"));
    QCOMPARE(backend.peerHost(), QString("127.0.0.1"));
}

void TestSamShareTransport::fragmentedMessageJoined()
{
    TestServer server;
    QVERIFY(server.listen());
    WebsocketBackend backend;
    QSignalSpy received(&backend, &BackendInterface::signalJsonMsgReceived);
    server.onConnect = [](QWebSocket *s) {
        // The 47-byte text leaves in 7 frames, six of 7 bytes and one of 5; the client must report
        // it as one message.
        s->setOutgoingFrameSize(7);
        s->sendTextMessage(R"({"cmd":"PING","pad":"a message in many frames"})");
    };
    backend.startClient(params(server.url(), 60000, 10000));
    QVERIFY(received.wait(10000));
    QCOMPARE(received.first().first().toJsonObject().value("cmd").toString(), QString("PING"));
}

void TestSamShareTransport::garbageGivesEmptyObject()
{
    TestServer server;
    QVERIFY(server.listen());
    WebsocketBackend backend;
    QSignalSpy received(&backend, &BackendInterface::signalJsonMsgReceived);
    server.onConnect = [](QWebSocket *s) {
        // The first text fails to parse; the second is valid JSON but an array. Both reach the
        // receiver as an empty object, yet only the first is logged as a parse error, hence two
        // signals and a count of 1.
        s->sendTextMessage("not json {\"key\":\"00112233\"");
        s->sendTextMessage("[1,2,3]");
    };
    backend.startClient(params(server.url(), 60000, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 10000);
    QVERIFY(received.at(0).first().toJsonObject().isEmpty());
    QVERIFY(received.at(1).first().toJsonObject().isEmpty());
    QCOMPARE(LogCapture::count(" parse message , error: "), 1);
}

void TestSamShareTransport::silentServerDroppedAndLoggedInAgain()
{
    TestServer server;
    QVERIFY(server.listen());
    // The server never answers the login, so after about 300 ms of silence the link is aborted,
    // and about 200 ms later a new one is opened with a login of its own.
    Terminal t(server.url(), 300, 200);
    QTRY_VERIFY_WITH_TIMEOUT(server.count("SEND_LOGIN") >= 2, 15000);
    QVERIFY(server.connections >= 2);
    QVERIFY(LogCapture::count("socket is timeout ,abort it ") >= 1);
}

void TestSamShareTransport::downServerRetried()
{
    // Binding and closing a probe socket yields a port that nothing listens on, so attempts to
    // connect are refused.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    WebsocketBackend backend;
    QSignalSpy down(&backend, &BackendInterface::signalSocketDisconnected);
    backend.startClient(params(QStringLiteral("ws://127.0.0.1:%1/").arg(port), 60000, 100));
    // Three reports of a lost connection need two new attempts between them, which is the least
    // number of "re open" lines checked next.
    QTRY_VERIFY_WITH_TIMEOUT(down.size() >= 3, 15000);
    QVERIFY(LogCapture::count("re open ") >= 2);
}

void TestSamShareTransport::stalledHandshakeAborted()
{
    QTcpServer stall;  // accepts and never answers the handshake
    QVERIFY(stall.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> accepted;
    connect(&stall, &QTcpServer::newConnection, this, [&] { accepted << stall.nextPendingConnection(); });
    WebsocketBackend backend;
    QSignalSpy connected(&backend, &BackendInterface::signalSocketConnected);
    backend.startClient(params(QStringLiteral("ws://127.0.0.1:%1/").arg(stall.serverPort()), 300, 100));
    // A second accepted socket shows that the time-out also covers the handshake: the first
    // attempt was given up after 300 ms without ever having connected.
    QTRY_VERIFY_WITH_TIMEOUT(accepted.size() >= 2, 15000);
    QCOMPARE(connected.size(), 0);
}

void TestSamShareTransport::droppedConnectionReopened()
{
    TestServer server;
    QVERIFY(server.listen());
    server.onConnect = [&server](QWebSocket *s) {
        // Only the first connection is cut, abruptly and without a closing handshake. The second
        // stays up, so any further connection would have to come from a duplicate retry.
        if (server.connections == 1)
            QTimer::singleShot(50, s, [s] { s->abort(); });
    };
    WebsocketBackend backend;
    QSignalSpy connected(&backend, &BackendInterface::signalSocketConnected);
    QSignalSpy down(&backend, &BackendInterface::signalSocketDisconnected);
    backend.startClient(params(server.url(), 60000, 100));
    QTRY_VERIFY_WITH_TIMEOUT(connected.size() >= 2, 15000);
    // One drop, one new attempt: a second report of the same drop adds none.
    QTest::qWait(300);
    // The 300 ms wait is three times the reconnect interval of 100 ms, long enough for a surplus
    // attempt to show up as a third connection.
    QCOMPARE(server.connections, 2);
    QCOMPARE(down.size(), 1);
}

void TestSamShareTransport::oversizeMessageClosesTheLink()
{
    TestServer server;
    QVERIFY(server.listen());
    server.onConnect = [&server](QWebSocket *s) {
        // The text is 71,703 characters long: 70 * 1024 = 71,680 of padding plus 23 of JSON around
        // it. It is sent once only, so the reconnected link can stay up.
        if (server.connections == 1)
            s->sendTextMessage(QString(R"({"cmd":"PING","pad":"%1"})").arg(QString(70 * 1024, 'x')));
    };
    WebsocketBackend backend;
    QSignalSpy received(&backend, &BackendInterface::signalJsonMsgReceived);
    QSignalSpy connected(&backend, &BackendInterface::signalSocketConnected);
    backend.startClient(params(server.url(), 60000, 100));
    QTRY_VERIFY_WITH_TIMEOUT(connected.size() >= 2, 15000);
    // The client must drop the message whole; not even an empty object, as for garbage, may be
    // reported.
    QCOMPARE(received.size(), 0);
    QVERIFY(server.disconnections >= 1);
}

void TestSamShareTransport::nonPositiveTimesTakeDefaults()
{
    TestServer server;
    QVERIFY(server.listen());
    // A time-out of 0 would abort every connection at once; -5 as interval would spin.
    Terminal t(server.url(), 0, -5);
    // One login and, 300 ms later, still the same connection: neither value was taken literally.
    QTRY_COMPARE_WITH_TIMEOUT(server.count("SEND_LOGIN"), 1, 10000);
    QTest::qWait(300);
    QCOMPARE(server.connections, 1);
    QCOMPARE(server.disconnections, 0);
}

void TestSamShareTransport::loginAndStatus()
{
    TestServer server;
    QVERIFY(server.listen());
    server.onText = [](QWebSocket *s, const QJsonObject &msg) {
        if (msg.value("cmd").toString() == "SEND_LOGIN")
            s->sendTextMessage(R"({"cmd":"RESP_LOGIN","resultCode":0,"sessionToken":"tok-secret-77"})");
    };
    Terminal t(server.url());
    // The status report is awaited as the sign that the login answer has been processed; only then
    // can the token be checked.
    QTRY_COMPARE_WITH_TIMEOUT(server.count("SEND_STATUS"), 1, 10000);
    const QJsonObject login = QJsonDocument::fromJson(server.texts.first().toUtf8()).object();
    QCOMPARE(login.value("cmd").toString(), QString("SEND_LOGIN"));
    QCOMPARE(login.value("role").toString(), QString("terminal"));
    QCOMPARE(login.value("devType").toString(), QString("SAMVDistribute"));
    QCOMPARE(login.value("softwareVersion").toString(), QString("3.0.8.3"));
    QCOMPARE(login.value("localIp").toString(), QString("127.0.0.1"));
    QCOMPARE(login.value("desc").toString(), QString("A service to support ZV device"));
    // Presence only, as the value depends on the machine.
    QVERIFY(login.contains("mac"));
    QCOMPARE(t.sam->connections().first()->sessionToken(), QString("tok-secret-77"));
    // The session token must not appear in the log; the shortened text would catch a partly
    // printed one too.
    QCOMPARE(LogCapture::count("tok-secret"), 0);
    // A failed login leaves the token as it was and is not retried.
    server.last->sendTextMessage(R"({"cmd":"RESP_LOGIN","resultCode":5,"sessionToken":"other"})");
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::count("login failed ") == 1, 10000);
    QCOMPARE(t.sam->connections().first()->sessionToken(), QString("tok-secret-77"));
}

void TestSamShareTransport::wss()
{
    httptest::TestPki pki;
    QVERIFY(pki.create());
    QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
    defaults.addCaCertificates(pki.ca());
    // The default configuration is process-wide and is not restored, so the added CA stays trusted
    // for the tests that follow. It has to be in place before the client opens its socket.
    QSslConfiguration::setDefaultConfiguration(defaults);
    auto serverTls = [&](const char *cert, const char *key) {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        QFile cf(pki.filePath(cert)), kf(pki.filePath(key));
        cf.open(QIODevice::ReadOnly);
        kf.open(QIODevice::ReadOnly);
        c.setLocalCertificate(QSslCertificate(&cf));
        c.setPrivateKey(QSslKey(&kf, QSsl::Rsa));
        // The server asks for no client certificate; the client's check of the server is
        // unaffected by this.
        c.setPeerVerifyMode(QSslSocket::VerifyNone);
        return c;
    };
    {
        TestServer trusted(QWebSocketServer::SecureMode);
        trusted.server.setSslConfiguration(serverTls("server.crt", "server.key"));
        QVERIFY(trusted.listen());
        Terminal t(trusted.url("wss"));
        QTRY_COMPARE_WITH_TIMEOUT(trusted.count("SEND_LOGIN"), 1, 15000);
        QCOMPARE(LogCapture::count("is not encrypted"), 0);
    }
    {
        TestServer untrusted(QWebSocketServer::SecureMode);
        untrusted.server.setSslConfiguration(serverTls("self.crt", "self.key"));
        QVERIFY(untrusted.listen());
        Terminal t(untrusted.url("wss"), 60000, 100);
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::count("WebsocketClient::onSslErrors ") >= 2, 15000);
        // No text arrived, so the login was never sent over a link whose certificate had failed
        // the check.
        QCOMPARE(untrusted.texts.size(), 0);
    }
}

void TestSamShareTransport::fakeManagementServerOverWss()
{
    // The fake cloud in its management-server role speaks wss on a free port; a terminal that
    // trusts its CA logs in, and after a drop into a handshake that never ends it gives up on
    // that attempt after its socket time-out and logs in again once the server answers.
    httptest::TestPki pki;
    QVERIFY(pki.create());
    QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
    defaults.addCaCertificates(pki.ca());
    QSslConfiguration::setDefaultConfiguration(defaults);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QFile cf(pki.filePath("server.crt")), kf(pki.filePath("server.key"));
    QVERIFY(cf.open(QIODevice::ReadOnly) && kf.open(QIODevice::ReadOnly));
    tls.setLocalCertificate(QSslCertificate(&cf));
    tls.setPrivateKey(QSslKey(&kf, QSsl::Rsa));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    cloudsim::FakeCloud cloud;
    cloud.setLending(true);
    QVERIFY(cloud.listen(0, &tls));
    QVERIFY(cloud.url().startsWith("wss://"));
    Terminal t(QStringLiteral("wss://localhost:%1/").arg(cloud.port()), 800, 100);
    QTRY_COMPARE_WITH_TIMEOUT(cloud.terminals(), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!cloud.lastStatus().isEmpty(), 15000);

    QSignalSpy finished(&cloud, &cloudsim::FakeCloud::scriptFinished);
    // The order counts: the stalling must be on before the drop, or the terminal could reconnect
    // and log in at once.
    cloud.runScript({"endless-handshake on", "drop"});
    QVERIFY(finished.wait(10000));
    QVERIFY(finished.first().first().toBool());
    const int logins = cloud.receivedKinds().count("SEND_LOGIN");
    // A baseline instead of an absolute number, as time-outs may already have been logged before
    // the drop.
    const int timeouts = LogCapture::count("socket is timeout ,abort it ");
    // One failed attempt takes about 900 ms, 800 of time-out plus 100 of interval, so 2500 ms
    // leaves room for at least one.
    QTest::qWait(2500);
    QCOMPARE(cloud.receivedKinds().count("SEND_LOGIN"), logins);
    QVERIFY(LogCapture::count("socket is timeout ,abort it ") > timeouts);
    cloud.runScript({"endless-handshake off"});
    QTRY_VERIFY_WITH_TIMEOUT(cloud.receivedKinds().count("SEND_LOGIN") > logins, 15000);
}

void TestSamShareTransport::restartEndsCardhubWith773()
{
    TestServer server;
    QVERIFY(server.listen());
    server.onText = [](QWebSocket *s, const QJsonObject &msg) {
        // The restart request is the answer to the login, so the program has to get through
        // start-up and connecting before it is told to end.
        if (msg.value("cmd").toString() == "SEND_LOGIN")
            s->sendTextMessage(R"({"cmd":"CONTROL","action":"restart"})");
    };
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("etc"));
    // The program gets a folder of its own, with etc and log beside it, so the run uses this
    // configuration alone. QFile::copy keeps the permissions, so the copy can be executed.
    QVERIFY(QFile::copy(QStringLiteral(CARDHUB_BINARY), dir.filePath("cardhub")));
    QFile config(dir.filePath("etc/cardhub.ini"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("[sam_decoder]\ncms_url=%1\n\n[log]\npath=log\nmaxSeverity=5\n").arg(server.url()).toUtf8());
    // Closing flushes the configuration to disk before the program starts and reads it.
    config.close();
    QProcess p;
    p.setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILDO_SERVICE_DIR", dir.filePath("svc"));
    // In a build with AddressSanitizer, a leak report at exit would replace the exit code checked
    // below.
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    p.setProcessEnvironment(env);
    p.start(dir.filePath("cardhub"), {"-e"});
    QVERIFY(p.waitForStarted(30000));
    // The server answers from this thread's event loop: wait while serving it.
    QTRY_VERIFY_WITH_TIMEOUT(p.state() == QProcess::NotRunning, 60000);
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // A Unix exit status keeps only the low eight bits: 773 - 3 * 256 = 5. As 5 alone is
    // ambiguous, the full number is looked for in the log as well.
    QCOMPARE(p.exitCode(), 773 % 256);
    QFile log(dir.filePath("log/cardhub.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("773"));
}

QTEST_GUILESS_MAIN(TestSamShareTransport)
#include "tst_samsharetransport.moc"
