// downloadFileFromURL against a scripted HTTP peer on 127.0.0.1 (answers, trickles, silence,
// other statuses) and a TLS peer whose certificate the openssl command made for the test; and
// the cloud HTTP address derived from the WebSocket address.

#include "platform/appconfig.h"
#include "platform/httpdownload.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// One connection at a time: reads the request (head and Content-Length body), keeps it, and
// answers through the test's script.
class Peer : public QTcpServer {
public:
    // Runs once per assignment: the peer clears it before calling it, so a test that expects a
    // second exchange must set it again.
    std::function<void(QTcpSocket *)> answer;
    // Raw bytes of what the client sent, after decryption when TLS is on. It grows across
    // connections, since the peer itself does not clear it.
    QByteArray request;
    bool useTls = false;
    QSslCertificate cert;
    QSslKey key;

protected:
    // Runs in the test's own thread, so the peer makes progress only while the download call under
    // test processes events. The socket is a child of the server and dies with it.
    void incomingConnection(qintptr fd) override
    {
        QTcpSocket *s = nullptr;
        if (useTls) {
            auto *tls = new QSslSocket(this);
            // The descriptor has to be attached before the handshake starts, and the certificate
            // and key must be in place by then too.
            tls->setSocketDescriptor(fd);
            tls->setLocalCertificate(cert);
            tls->setPrivateKey(key);
            tls->startServerEncryption();
            s = tls;
        } else {
            s = new QTcpSocket(this);
            s->setSocketDescriptor(fd);
        }
        // For a TLS socket this signal announces decrypted data, so a handshake that fails leaves
        // the request empty.
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
            request += s->readAll();
            // The whole buffer is searched each time because the head may arrive in several
            // pieces; until the blank line is there, the handler just waits for more.
            const int end = request.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            int length = 0;
            // Splitting at the line feed leaves a carriage return on each line, which trimmed()
            // removes. "content-length:" is 15 characters, hence mid(15). Without such a header
            // the length stays 0 and the head alone completes the request.
            for (const QByteArray &line : request.left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toInt();
            // The 4 is the blank line's CR LF CR LF. With the body {"a":1} the request is complete
            // at end + 4 + 7 bytes.
            if (request.size() >= end + 4 + length && answer) {
                // The script is copied out and cleared first, so further data cannot trigger a
                // second answer and the running function is not destroyed under itself.
                auto a = answer;
                answer = nullptr;
                a(s);
            }
        });
    }
};

// Builds a complete response whose Content-Length matches the body, so the client can tell where
// it ends without the socket closing. okAnswer("oops", 500) gives the status line "HTTP/1.1 500 X"
// and a length of 4.
QByteArray okAnswer(const QByteArray &body, int status = 200)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

class TestHttpDownload : public QObject {
    Q_OBJECT

private slots:
    void cloudAddress_data();
    void cloudAddress();
    void configuredAddress();
    void answers_data();
    void answers();
    void silenceEndsTheWait();
    void tricklingPeerIsNotCutOff();
    void emptyBodyStillCarriesContentType();
    void tlsPeerMustBeTrusted();
};

// Each row pins the same mapping: wss becomes https on port 7443, ws becomes http on port 6888,
// the host is kept, and both the original port and path are dropped.
void TestHttpDownload::cloudAddress_data()
{
    QTest::addColumn<QString>("cmsUrl");
    QTest::addColumn<QString>("expected");
    QTest::newRow("wss") << "wss://cloud.example/socket" << "https://cloud.example:7443/queryIdCard";
    QTest::newRow("ws") << "ws://cloud.example/socket" << "http://cloud.example:6888/queryIdCard";
    QTest::newRow("port in the address is not carried over")
        << "wss://cloud.example:9443/socket" << "https://cloud.example:7443/queryIdCard";
    QTest::newRow("ws with a port") << "ws://10.1.2.3:8080/socket" << "http://10.1.2.3:6888/queryIdCard";
    QTest::newRow("no path") << "wss://cloud.example" << "https://cloud.example:7443/queryIdCard";
    QTest::newRow("IPv6 host") << "ws://[::1]:81/socket" << "http://[::1]:6888/queryIdCard";
    // Host and path both contain "wss" here, so a substring search instead of a look at the scheme
    // would wrongly give https.
    QTest::newRow("wss only in the path") << "ws://wss.example/wss" << "http://wss.example:6888/queryIdCard";
}

void TestHttpDownload::cloudAddress()
{
    QFETCH(QString, cmsUrl);
    QFETCH(QString, expected);
    QCOMPARE(cloudHttpAddress(cmsUrl, QStringLiteral("queryIdCard")), expected);
}

void TestHttpDownload::configuredAddress()
{
    // The address is read from the configuration file found at start, not from etc/cardhub.ini
    // of the working directory.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("config") && QDir(dir.path()).mkpath("work/etc"));
    QCoreApplication::setApplicationName(QStringLiteral("cardhub"));
    setConfigDirForTests(dir.filePath("config"));
    // The working directory belongs to the whole process, so it is kept here and put back at the
    // end, before the temporary directory is removed.
    const QString old = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.filePath("work")));
    // The relative path resolves against the work directory just entered. The decoy names a
    // different host, so reading it would show up in both comparisons below.
    QFile decoy("etc/cardhub.ini");
    QVERIFY(decoy.open(QIODevice::WriteOnly));
    decoy.write("[reader]\ncmsUrl=ws://10.9.9.9:5000/socket\n");
    decoy.close();
    // No file: the default address.
    QCOMPARE(configuredCloudHttpAddress(QStringLiteral("p")), cloudHttpAddress(QString::fromLatin1(kDefaultCmsUrl), "p"));
    // Created only after the default was checked. The second lookup must see it, so a result
    // remembered from the first call would fail the test.
    QFile f(dir.filePath("config/cardhub.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[reader]\ncmsUrl=ws://127.0.0.1:5000/socket\n");
    f.close();
    // Port 5000 from the file gives way to 6888, as for any ws address.
    QCOMPARE(configuredCloudHttpAddress(QStringLiteral("queryIdCard")), QStringLiteral("http://127.0.0.1:6888/queryIdCard"));
    QDir::setCurrent(old);
}

// Only a complete 200 answer yields its body; every other row expects an empty result.
void TestHttpDownload::answers_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("closeEarly");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("timeoutSec");
    QTest::newRow("200 with a body") << okAnswer("{\"success\":true}") << false << QByteArray("{\"success\":true}") << 20;
    // The body is the same as in the successful row, so the status alone must decide the outcome.
    QTest::newRow("404 with a JSON body") << okAnswer("{\"success\":true}", 404) << false << QByteArray() << 20;
    QTest::newRow("500") << okAnswer("oops", 500) << false << QByteArray() << 20;
    // The network stack waits for more after bytes that are no HTTP: the time-out ends it.
    QTest::newRow("garbage instead of HTTP") << QByteArray("\x01\x02garbage\r\n\r\n") << true << QByteArray() << 2;
    // Five of the promised 100 bytes arrive before the close; the fragment must be dropped, not
    // returned.
    QTest::newRow("connection closed mid-body")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort") << true << QByteArray() << 20;
}

void TestHttpDownload::answers()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, closeEarly);
    QFETCH(QByteArray, expected);
    QFETCH(int, timeoutSec);
    Peer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    peer.answer = [reply, closeEarly](QTcpSocket *s) {
        s->write(reply);
        s->flush();
        // disconnectFromHost() lets pending bytes go out before it closes, so the client still
        // receives the whole reply.
        if (closeEarly)
            s->disconnectFromHost();
    };
    const QByteArray got = downloadFileFromURL(
        QStringLiteral("http://127.0.0.1:%1/queryIdCard").arg(peer.serverPort()), "{\"a\":1}", timeoutSec);
    QCOMPARE(got, expected);
    QVERIFY(peer.request.startsWith("POST /queryIdCard HTTP/1.1\r\n"));
    // The body must follow the blank line unchanged, with nothing after it. This is checked for
    // failing rows as well, since the request is sent whatever the answer.
    QVERIFY(peer.request.endsWith("\r\n\r\n{\"a\":1}"));
}

void TestHttpDownload::silenceEndsTheWait()
{
    Peer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    // Headers promise a body that never comes: the wait ends after 2 s of silence, as a failure.
    peer.answer = [](QTcpSocket *s) { s->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"); };
    const QByteArray got =
        downloadFileFromURL(QStringLiteral("http://127.0.0.1:%1/x").arg(peer.serverPort()), "q", 2);
    // The two bytes "ab" did arrive, but a partial body must not be passed off as a result. The
    // peer keeps the connection open, so only the time-out can end the wait.
    QVERIFY(got.isEmpty());
}

void TestHttpDownload::tricklingPeerIsNotCutOff()
{
    Peer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    // One byte a second for five seconds with a three-second time-out: the time-out measures
    // silence, so the whole body arrives.
    auto timer = std::make_shared<QTimer>();
    // Shared ownership lets the counter and timer outlive the answer script, which the peer
    // discards as soon as it has run.
    auto sent = std::make_shared<int>(0);
    peer.answer = [timer, sent](QTcpSocket *s) {
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        // The socket is the context object, so the connection ends with it and no tick can write
        // to a deleted socket.
        QObject::connect(timer.get(), &QTimer::timeout, s, [timer, sent, s] {
            // The counter goes from 0 to 4 as the bytes 'a' to 'e' are written; at 5 the promised
            // Content-Length is met and the timer stops.
            s->write(QByteArray(1, char('a' + (*sent)++)));
            if (*sent == 5)
                timer->stop();
        });
        timer->start(1000);
    };
    const QByteArray got =
        downloadFileFromURL(QStringLiteral("http://127.0.0.1:%1/x").arg(peer.serverPort()), "q", 3);
    QCOMPARE(got, QByteArray("abcde"));
}

// An empty body still goes out as a POST with a content type, and a time-out of -1 must still let
// the answer through.
void TestHttpDownload::emptyBodyStillCarriesContentType()
{
    Peer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    peer.answer = [](QTcpSocket *s) { s->write(okAnswer("ok")); };
    QCOMPARE(downloadFileFromURL(QStringLiteral("http://127.0.0.1:%1/e").arg(peer.serverPort()), QByteArray(), -1),
             QByteArray("ok"));
    QVERIFY(peer.request.startsWith("POST /e HTTP/1.1\r\n"));
    // Lowercased because header names are case-insensitive; the line breaks on both sides make
    // this match the entire header line.
    QVERIFY(peer.request.toLower().contains("\r\ncontent-type: text/plain;utf-8\r\n"));
}

// Calls the same TLS peer twice, changing only the CA list between the calls, so the differing
// results can come from nothing else.
void TestHttpDownload::tlsPeerMustBeTrusted()
{
    QTemporaryDir pki;
    // True only when the command finishes within 60 seconds with exit code 0; a missing openssl
    // program also gives false, which fails the calling QVERIFY.
    auto openssl = [&pki](const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(pki.path());
        p.start("openssl", args);
        return p.waitForFinished(60000) && p.exitCode() == 0;
    };
    QVERIFY(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
                     "-days", "2", "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
    QVERIFY(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                     "-subj", "/CN=localhost"}));
    // The URL uses the loopback IP, so the certificate must list that IP as an alternative name;
    // the common name "localhost" would not match it.
    QFile ext(pki.filePath("server.ext"));
    QVERIFY(ext.open(QIODevice::WriteOnly));
    ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    ext.close();
    QVERIFY(openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext"}));

    Peer peer;
    peer.useTls = true;
    // value(0) gives a null certificate when nothing could be loaded, which the check below
    // catches.
    peer.cert = QSslCertificate::fromPath(pki.filePath("server.crt")).value(0);
    QFile keyFile(pki.filePath("server.key"));
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    peer.key = QSslKey(&keyFile, QSsl::Rsa);
    QVERIFY(!peer.cert.isNull() && !peer.key.isNull());
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    const QString url = QStringLiteral("https://127.0.0.1:%1/t").arg(peer.serverPort());

    // The test's CA is in no trust store: refused.
    peer.answer = [](QTcpSocket *s) { s->write(okAnswer("secret")); };
    QVERIFY(downloadFileFromURL(url, "q", 10).isEmpty());
    // Nothing of the request reached the peer: the client gave up during the handshake, before
    // sending any HTTP.
    QVERIFY(peer.request.isEmpty());

    // Trusted: the same peer answers.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = saved;
    trusting.addCaCertificates(QSslCertificate::fromPath(pki.filePath("ca.crt")));
    // The default configuration is process-wide and applies to connections set up from now on.
    QSslConfiguration::setDefaultConfiguration(trusting);
    peer.request.clear();
    peer.answer = [](QTcpSocket *s) { s->write(okAnswer("secret")); };
    const QByteArray got = downloadFileFromURL(url, "q", 10);
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // the test CA accepted for the rest of the process.
    QSslConfiguration::setDefaultConfiguration(saved);
    QCOMPARE(got, QByteArray("secret"));
}

QTEST_GUILESS_MAIN(TestHttpDownload)
#include "tst_httpdownload.moc"
