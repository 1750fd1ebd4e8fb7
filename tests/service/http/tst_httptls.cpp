// TLS on a listener whose group names both sslKeyFile and sslCertFile, with a CA and a server
// certificate made for the test by the openssl command; the client verifies the server.

#include "httptestsupport.h"

#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

#include <QEventLoop>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

using namespace Olvanto;
using httptest::Client;
using httptest::LogCapture;
using httptest::Reply;
using httptest::Server;

namespace {

// Answers with the path and the body size, and keeps a list of events from which a test can read
// the order in which requests were handled.
class TlsHandler : public HttpRequestHandler {
public:
    void service(HttpRequest &request, HttpReply &reply) override
    {
        const QByteArray path = request.path();
        record(path);
        if (path == "/nested") {
            // The nested loop keeps delivering events for 400 ms while service() has not returned,
            // so data for the same connection can arrive in the middle of a request.
            QEventLoop loop;
            QTimer::singleShot(400, &loop, &QEventLoop::quit);
            loop.exec();
            // The path is read again after the loop. Had a later request overwritten this one, the
            // event would name that request instead.
            record("left " + request.path());
        }
        reply.write(path + " " + QByteArray::number(request.body().size()), true);
    }
    void record(const QByteArray &event)
    {
        QMutexLocker lock(&mutex);
        events << event;
    }
    // Lets the test poll from its own thread while service() may be adding events.
    bool seen(const QByteArray &event)
    {
        QMutexLocker lock(&mutex);
        return events.contains(event);
    }
    // Guards events. Code that reads the list directly, as the nested loop test does, has to hold
    // it too.
    QMutex mutex;
    QByteArrayList events;
};

QByteArray get(const QByteArray &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// Builds the exact bytes of a reply with no header but its length: sized("/a 0") carries
// Content-Length: 4. Tests compare whole replies, so one additional header would fail them.
QByteArray sized(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
           + body;
}

} // namespace

class HttpTlsTest : public QObject {
    Q_OBJECT
private:
    httptest::TestPki m_pki;

    // A TLS client that trusts only the test CA.
    std::unique_ptr<Client> secureClient(quint16 port)
    {
        auto *socket = new QSslSocket;
        QSslConfiguration config = socket->sslConfiguration();
        // Replaces the CA list, so certificates from the system's own authorities are not
        // accepted. The configuration has to be set before the connection starts.
        config.setCaCertificates(m_pki.ca());
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket->setSslConfiguration(config);
        std::unique_ptr<Client> client(new Client(socket));
        // Connects by address but checks the certificate against the name "localhost", the third
        // argument.
        socket->connectToHostEncrypted("127.0.0.1", port, "localhost");
        // A failed handshake only logs a warning, and the client is returned all the same. Callers
        // find out through isEncrypted() or through a missing reply.
        if (!client->waitUntil([socket] { return socket->isEncrypted(); }))
            qWarning("no TLS session: %s", qPrintable(socket->errorString()));
        return client;
    }

    QVariantMap tlsSettings(const QString &keyFile = "server.key",
                            const QString &certFile = "server.crt")
    {
        return {{"sslKeyFile", m_pki.filePath(keyFile)}, {"sslCertFile", m_pki.filePath(certFile)}};
    }

private slots:
    void initTestCase()
    {
        LogCapture::install();
        // Skipping in initTestCase() skips the whole class, and no certificates are made then.
        if (!QSslSocket::supportsSsl())
            QSKIP("Qt has no TLS back end");
        QVERIFY(m_pki.create());
    }
    // The tests count log lines, so each one has to start with an empty log.
    void init() { LogCapture::clear(); }

    void servesVerifiedTlsAndReusesItsHandler()
    {
        TlsHandler handler;
        Server server(&handler, tlsSettings()); // one handler serves one connection after another
        // The settings object is dropped before the first client connects, so both rounds depend
        // on what was read at construction.
        server.settings.reset();
        QCOMPARE(LogCapture::count("HttpConnectionHandlerPool: SSL settings loaded"), 1);
        for (int round = 0; round < 2; ++round) {
            std::unique_ptr<Client> client = secureClient(server.port());
            auto *socket = static_cast<QSslSocket *>(client->socket());
            // secureClient() returns a client even without a session, so the handshake is checked
            // here before anything is sent.
            QVERIFY(socket->isEncrypted());
            QVERIFY(socket->sslHandshakeErrors().isEmpty());
            QVERIFY(socket->sessionProtocol() >= QSsl::TlsV1_2);
            QCOMPARE(client->exchange(get("/a"), sized("/a 0").size()), sized("/a 0"));
            // An upload larger than the socket's read buffer.
            const QByteArray body(600000, 'u');
            const QByteArray expected = sized("/up 600000");
            // The comparison below covers everything received, so the bytes of the "/a" reply have
            // to go first.
            client->received.clear();
            client->send("POST /up HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 600000\r\n\r\n"
                         + body);
            QVERIFY(client->waitForBytes(expected.size()));
            QCOMPARE(client->received, expected);
            socket->disconnectFromHost();
            QVERIFY(client->waitForClose());
            // Our side is closed before the handler has seen it: the next connection may only
            // count on the same handler once it is free again.
            QTRY_COMPARE_WITH_TIMEOUT(LogCapture::count("disconnected"), round + 1, 10000);
        }
        // Two connections but a single thread start show that the second round got the same
        // handler.
        QCOMPARE(LogCapture::count("thread started"), 1);
    }

    void requestDuringANestedLoopWaitsItsTurn()
    {
        TlsHandler handler;
        Server server(&handler, tlsSettings());
        std::unique_ptr<Client> client = secureClient(server.port());
        client->send(get("/nested"));
        // The path is recorded before the nested loop starts, so waiting for it makes sure "/b" is
        // sent while the first request is still being handled.
        QVERIFY(client->waitUntil([&] { return handler.seen("/nested"); }));
        client->send(get("/b"));
        const QByteArray expected = sized("/nested 0") + sized("/b 0");
        QVERIFY(client->waitForBytes(expected.size()));
        QCOMPARE(client->received, expected);
        QMutexLocker lock(&handler.mutex);
        // "/b" must come after "left /nested". Handling it inside the nested loop would put it
        // between the two.
        QCOMPARE(handler.events, QByteArrayList({"/nested", "left /nested", "/b"}));
    }

    void plainHttpUnlessBothFilesAreUsable_data()
    {
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("logLine"); // critical line expected, or empty
        // Naming just one of the files counts as TLS not being configured, so no error is expected
        // in the log.
        QTest::newRow("only the key") << QVariantMap{{"sslKeyFile", m_pki.filePath("server.key")}}
                                      << QString();
        QTest::newRow("only the certificate")
            << QVariantMap{{"sslCertFile", m_pki.filePath("server.crt")}} << QString();
        // Both files are named here but one cannot be opened. That is logged once with its path,
        // and the listener still starts without TLS.
        QTest::newRow("missing certificate file")
            << tlsSettings("server.key", "missing.crt")
            << "HttpConnectionHandlerPool: cannot open sslCertFile " + m_pki.filePath("missing.crt");
        QTest::newRow("missing key file")
            << tlsSettings("missing.key", "server.crt")
            << "HttpConnectionHandlerPool: cannot open sslKeyFile " + m_pki.filePath("missing.key");
    }

    void plainHttpUnlessBothFilesAreUsable()
    {
        QFETCH(QVariantMap, values);
        QFETCH(QString, logLine);
        TlsHandler handler;
        Server server(&handler, values);
        QCOMPARE(LogCapture::count("HttpConnectionHandlerPool: SSL settings loaded"), 0);
        if (logLine.isEmpty())
            QCOMPARE(LogCapture::count("HttpConnectionHandlerPool: cannot open"), 0);
        else
            QCOMPARE(LogCapture::count(logLine), 1);
        // An unencrypted client getting a normal reply proves that the listener speaks plain HTTP.
        Client client;
        QVERIFY(client.connectTo(server.port()));
        QCOMPARE(client.exchange(get("/p"), sized("/p 0").size()), sized("/p 0"));
    }
};

QTEST_GUILESS_MAIN(HttpTlsTest)
#include "tst_httptls.moc"
