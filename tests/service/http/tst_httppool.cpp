// The listener and its pool: binding, the settings snapshot, the 503 refusal beyond
// maxThreads, handlers created on demand and retired while idle, and a flood of connections that
// neither holds descriptors nor holds up the listener's end.

#include "httptestsupport.h"

#include "service/http/httplistenersettings.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

#include <QElapsedTimer>
#include <QNetworkInterface>

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>

using namespace Olvanto;
using httptest::Client;
using httptest::Flood;
using httptest::HeapCounter;
using httptest::LogCapture;
using httptest::Server;

namespace {

const QByteArray kRequest = "GET /x HTTP/1.1\r\nHost: test\r\n\r\n";
const QByteArray kLastRequest = "GET /x HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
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
    void init()
    {
        LogCapture::install(); // again: a flood case quiets the log while it runs
        LogCapture::clear();
    }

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

    void refusedConnectionsAreLetGoDuringAFlood()
    {
        // One handler, held by a client; every other connection of the flood is refused. A
        // refused socket must be let go while the flood goes on, not once it has ended.
        CountingHandler handler;
        Server server(&handler, {{"maxThreads", 1}, {"readTimeout", 600000}});
        Client holder;
        QVERIFY(holder.connectTo(server.port()));
        QCOMPARE(holder.exchange(kRequest, kReply.size()), kReply);

        constexpr int kClients = 32;
        const int before = httptest::openDescriptors();
        int most = before;
        // The capture would keep a line for every refusal: not the listener's memory.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        HeapCounter::start();
        {
            Flood flood(server.port(), kLastRequest, kClients);
            QVERIFY(QTest::qWaitFor(
                [&] {
                    most = qMax(most, httptest::openDescriptors());
                    return flood.refused() >= 5000 || flood.failed() > 0;
                },
                60000));
            QCOMPARE(flood.failed(), 0);
            QCOMPARE(flood.served(), 0);
        }
        HeapCounter::stop();
        LogCapture::install();
        qInfo("descriptors: %d before the flood, at most %d during it; heap grew by at most %lld "
              "bytes",
              before, most, HeapCounter::peak());
        // The flood's own sockets, and the refused ones whose last bytes are still on their way.
        QVERIFY2(most - before <= kClients + 100, qPrintable(QString::number(most - before)));
        if (HeapCounter::available())
            QVERIFY2(HeapCounter::peak() < 8 * 1024 * 1024, qPrintable(QString::number(HeapCounter::peak())));

        // The listener goes on: refusing while the handler is held, serving once it is free.
        Client refused;
        QVERIFY(refused.connectTo(server.port()));
        QVERIFY(refused.waitForClose());
        QCOMPARE(refused.received, kBusy);
        holder.socket()->disconnectFromHost();
        QVERIFY(holder.waitForClose());
        QVERIFY(QTest::qWaitFor([&] {
            Client next;
            return next.connectTo(server.port()) && next.exchange(kRequest, kReply.size(), 1000) == kReply;
        }, 10000));
    }

    void acceptingResumesOnceDescriptorsAreFree()
    {
        // A connection that arrives while the process has no descriptor left waits in the
        // system's queue, and is served once one is free again.
        CountingHandler handler;
        Server server(&handler);
        Client first; // the listener's thread is running and accepting
        QVERIFY(first.connectTo(server.port()));
        QCOMPARE(first.exchange(kRequest, kReply.size()), kReply);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        const timeval guard{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // No descriptor below the lowest free one is free.
        const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        QVERIFY(lowestFree > fd);
        ::close(lowestFree);
        rlimit full = saved;
        full.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &full), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        const bool turnedAway = QTest::qWaitFor(
            [] { return LogCapture::count("HttpListener: cannot accept a connection") > 0; }, 10000);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        QCOMPARE(connected, 0);
        QVERIFY(turnedAway);

        QCOMPARE(::send(fd, kRequest.constData(), size_t(kRequest.size()), MSG_NOSIGNAL), ssize_t(kRequest.size()));
        QByteArray answer;
        char buffer[256];
        ssize_t n;
        while (answer.size() < kReply.size() && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
            answer.append(buffer, int(n));
        ::close(fd);
        QCOMPARE(answer, kReply);
        QCOMPARE(LogCapture::count("HttpListener: cannot accept a connection"), 1); // not once per try
    }

    void stopDuringAFloodIsBounded()
    {
        // The listener's end closes its port first and ends its thread while clients still pour
        // in; the flood would last far longer than the bound.
        CountingHandler handler;
        Server server(&handler, {{"maxThreads", 2}});
        const quint16 port = server.port();
        Flood flood(port, kLastRequest, 32, 40000);
        QVERIFY(QTest::qWaitFor([&] { return flood.refused() >= 1000 && flood.served() > 0; }, 40000));
        QElapsedTimer clock;
        clock.start();
        server.listener.reset();
        const qint64 stopMs = clock.elapsed();
        qInfo("the listener ended %lld ms into its stop, %d refused and %d served by then", stopMs,
              flood.refused(), flood.served());
        QVERIFY2(stopMs < 5000, qPrintable(QString::number(stopMs)));

        // Nothing listens there any more.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        const int error = errno;
        ::close(fd);
        QCOMPARE(connected, -1);
        QCOMPARE(error, ECONNREFUSED);
    }
};

QTEST_GUILESS_MAIN(HttpPoolTest)
#include "tst_httppool.moc"
