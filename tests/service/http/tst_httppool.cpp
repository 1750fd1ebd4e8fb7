// The listener and its pool: binding, the settings snapshot, the 503 refusal beyond
// maxThreads, and handlers created on demand and retired while idle.

#include "httptestsupport.h"

#include "service/http/httplistenersettings.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

#include <QNetworkInterface>

using namespace Olvanto;
using httptest::Client;
using httptest::LogCapture;
using httptest::Server;

namespace {

const QByteArray kRequest = "GET /x HTTP/1.1\r\nHost: test\r\n\r\n";
const QByteArray kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const QByteArray kBusy =
    "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";

class CountingHandler : public HttpRequestHandler {
public:
    void service(HttpRequest &, HttpReply &reply) override
    {
        served.fetchAndAddOrdered(1);
        reply.write("ok", true);
    }
    QAtomicInt served;
};

} // namespace

class HttpPoolTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }
    void init() { LogCapture::clear(); }

    void settingsAreReadOnce_data()
    {
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("maxThreads");
        QTest::addColumn<qint64>("maxRequestSize");
        QTest::newRow("defaults") << QVariantMap() << 0 << 100 << qint64(1600000);
        QTest::newRow("port beyond 16 bits") << QVariantMap{{"port", "70000"}} << 4464 << 100
                                             << qint64(1600000);
        QTest::newRow("values that do not convert")
            << QVariantMap{{"port", "http"}, {"maxThreads", "many"}, {"maxRequestSize", "1e6"}} << 0
            << 0 << qint64(0);
        QTest::newRow("given values") << QVariantMap{{"port", 8080}, {"maxThreads", 7},
                                                     {"maxRequestSize", 100}}
                                      << 8080 << 7 << qint64(100);
    }

    void settingsAreReadOnce()
    {
        QFETCH(QVariantMap, values);
        QFETCH(int, port);
        QFETCH(int, maxThreads);
        QFETCH(qint64, maxRequestSize);
        QTemporaryDir dir;
        QSettings settings(dir.filePath("cardhub.ini"), QSettings::IniFormat);
        settings.beginGroup("reader");
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.setValue("sslKeyFile", "keys/server.key");
        const HttpListenerSettings s = HttpListenerSettings::read(settings);
        QCOMPARE(int(s.port), port);
        QCOMPARE(s.maxThreads, maxThreads);
        QCOMPARE(s.maxRequestSize, maxRequestSize);
        QCOMPARE(s.sslKeyFile, QDir(dir.path()).filePath("keys/server.key"));
        QVERIFY(s.sslCertFile.isEmpty());
    }

    void groupWithoutPortBindsAFreePort()
    {
        CountingHandler handler;
        Server server(&handler);
        QVERIFY(server.listener->isListening());
        QVERIFY(server.port() != 0);
        // the log names the port it got, where a client can reach it
        QCOMPARE(LogCapture::count(QString("HttpListener: Listening on port %1").arg(server.port())), 1);
        QCOMPARE(LogCapture::count("HttpListener: Listening on port 0"), 0);
    }

    void portInUseIsLoggedAndLeftInert()
    {
        CountingHandler handler;
        Server first(&handler);
        Server second(&handler, {{"port", first.port()}});
        QVERIFY(!second.listener->isListening());
        QCOMPARE(LogCapture::count(QString("HttpListener: Cannot bind on port %1").arg(first.port())),
                 1);
        Client client;
        QVERIFY(client.connectTo(first.port()));
        QCOMPARE(client.exchange(kRequest, kReply.size()), kReply);
    }

    void hostThatIsNoAddressBindsNothing()
    {
        // Qt would take the unparsed address for "any" and open the service to the network.
        CountingHandler handler;
        Server server(&handler, {{"host", "localhost"}});
        QVERIFY(!server.listener->isListening());
        QCOMPARE(LogCapture::count("HttpListener: Cannot bind on port 0: invalid host localhost"), 1);
    }

    void emptyHostListensOnEveryAddress()
    {
        CountingHandler handler;
        Server server(&handler, {{"host", ""}});
        QList<QHostAddress> addresses{QHostAddress::LocalHost};
        for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
            if (a.protocol() == QAbstractSocket::IPv6Protocol && a.isLoopback())
                addresses << a;
        }
        for (const QHostAddress &address : addresses) {
            Client client;
            QVERIFY2(client.connectTo(server.port(), address), qPrintable(address.toString()));
            QCOMPARE(client.exchange(kRequest, kReply.size()), kReply);
        }
    }

    void connectionsBeyondMaxThreadsGetThe503Text()
    {
        CountingHandler handler;
        Server server(&handler, {{"maxThreads", 2}});
        Client a, b;
        for (Client *c : {&a, &b}) {
            QVERIFY(c->connectTo(server.port()));
            QCOMPARE(c->exchange(kRequest, kReply.size()), kReply);
        }

        Client refused;
        QVERIFY(refused.connectTo(server.port()));
        refused.send(kRequest);
        QVERIFY(refused.waitForClose());
        QCOMPARE(refused.received, kBusy);
        QCOMPARE(int(handler.served), 2); // the refused request was never read
        QCOMPARE(LogCapture::count("HttpListener: Too many incoming connections"), 1);

        // Once a connection ends its handler serves the next one.
        a.socket()->disconnectFromHost();
        QVERIFY(a.waitForClose());
        Client next;
        QVERIFY(next.connectTo(server.port()));
        QVERIFY(next.waitUntil([&] {
            if (next.closed) { // still the old answer: try again on a new connection
                next.socket()->abort();
                next.closed = false;
                next.received.clear();
                next.connectTo(server.port());
            }
            return next.exchange(kRequest, kReply.size(), 300) == kReply;
        }));
        QCOMPARE(LogCapture::count("thread started"), 2);
    }

    void poolGrowsOnDemandAndShrinksWhileIdle()
    {
        CountingHandler handler;
        Server server(&handler, {{"minThreads", 1}, {"cleanupInterval", 100}});
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 10; ++i) {
            clients.emplace_back(new Client);
            QVERIFY(clients.back()->connectTo(server.port()));
            QCOMPARE(clients.back()->exchange(kRequest, kReply.size()), kReply);
        }
        QCOMPARE(LogCapture::count("thread started"), 10);
        QCOMPARE(LogCapture::count("Removed connection handler"), 0); // all busy

        // Nine go away; the tenth keeps its handler busy, which is never removed.
        for (int i = 0; i < 9; ++i)
            clients[i]->socket()->disconnectFromHost();
        QVERIFY(QTest::qWaitFor([] { return LogCapture::count("pool size is now 2") == 1; }, 10000));
        QTest::qWait(400);
        QCOMPARE(LogCapture::count("Removed connection handler"), 8);
        QCOMPARE(clients[9]->exchange(kRequest, kReply.size()), kReply);

        clients[9]->socket()->disconnectFromHost();
        QVERIFY(QTest::qWaitFor([] { return LogCapture::count("pool size is now 1") == 1; }, 10000));
        QTest::qWait(400);
        QCOMPARE(LogCapture::count("Removed connection handler"), 9);

        // The handler left over serves new connections without a new thread.
        Client late;
        QVERIFY(late.connectTo(server.port()));
        QCOMPARE(late.exchange(kRequest, kReply.size()), kReply);
        QCOMPARE(LogCapture::count("thread started"), 10);
    }
};

QTEST_GUILESS_MAIN(HttpPoolTest)
#include "tst_httppool.moc"
