// The connection handler and the reply writer over real sockets: byte-exact replies, keep-alive
// and closing, pipelining, refusals, time-outs, and a request handler that runs a nested event
// loop while the connection changes under it.

#include "httptestsupport.h"

#include "service/http/httpconnectionhandler.h"
#include "service/http/httpconnectionhandlerpool.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

#include <QEventLoop>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

#include <stdexcept>

using namespace Olvanto;
using httptest::Client;
using httptest::LogCapture;
using httptest::Server;

namespace {

const QByteArray kSeventeen = "0123456789abcdefg";
const int kLargeBody = 16 * 1024 * 1024;
const QByteArray kRefused =
    "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";

class TestHandler : public HttpRequestHandler {
public:
    void service(HttpRequest &request, HttpReply &reply) override
    {
        const QByteArray path = request.path();
        record(path);
        if (path == "/one") {
            reply.write("hello", true);
        } else if (path == "/none") {
        } else if (path == "/parts") {
            reply.write("abcde");
            reply.write("");
            reply.write(kSeventeen);
        } else if (path == "/headers") {
            reply.setHeader("Zeta", "z");
            reply.setHeader("Access-Control-Allow-Origin", "*");
            reply.setHeader("Content-Type", "a");
            reply.setHeader("Content-Type", "b");
            reply.setHeader("content-type", "c");
            reply.setHeader("ngq", "*");
            reply.write("x", true);
        } else if (path == "/late") {
            reply.write("a");
            reply.setStatus(404, "not found");
            reply.setHeader("X-Late", "1");
            reply.write("b", true);
        } else if (path == "/inject") {
            reply.setStatus(299, "Fine\r\nX-Evil: 1");
            reply.setHeader("X-A", "1\r\nX-Evil: 2");
            reply.setHeader("X-B\n", "v");
            reply.setHeader("X-C", "ok");
            reply.write("", true);
        } else if (path == "/throw") {
            throw std::runtime_error("test failure");
        } else if (path == "/bye") {
            reply.setHeader("Connection", "close");
            reply.write("bye", true);
        } else if (path == "/raw") {
            reply.setHeader("connection", "close");
            reply.write("a");
            reply.write("b");
        } else if (path == "/large") {
            const QByteArray block(65536, 'L');
            for (int i = 0; i < kLargeBody / block.size(); ++i)
                reply.write(block);
        } else if (path == "/nested") {
            // A card read waits like this, in a nested event loop of the handler's thread.
            QEventLoop loop;
            QTimer::singleShot(nestedMs, &loop, &QEventLoop::quit);
            loop.exec();
            record("left " + request.path());
            reply.write("nested", true);
        }
    }

    void record(const QByteArray &event)
    {
        QMutexLocker lock(&mutex);
        events << event;
    }
    QByteArrayList takeEvents()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(events, {});
    }
    bool seen(const QByteArray &event)
    {
        QMutexLocker lock(&mutex);
        return events.contains(event);
    }

    int nestedMs = 400;
    QMutex mutex;
    QByteArrayList events;
};

QByteArray get(const QByteArray &path, const QByteArray &extra = QByteArray(),
               const QByteArray &version = "HTTP/1.1")
{
    return "GET " + path + " " + version + "\r\nHost: test\r\n" + extra + "\r\n";
}

const QByteArray kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// A server on its own pool, for settings that are no keys of a listener group.
class PoolServer : public QTcpServer {
public:
    PoolServer(const HttpListenerSettings &settings, HttpRequestHandler *handler)
        : pool(settings, handler)
    {
        listen(QHostAddress::LocalHost, 0);
    }
    HttpConnectionHandlerPool pool;
    QPointer<HttpConnectionHandler> last;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        last = pool.getConnectionHandler();
        QMetaObject::invokeMethod(last, "handleConnection", Qt::QueuedConnection,
                                  Q_ARG(tSocketDescriptor, tSocketDescriptor(descriptor)));
    }
};

} // namespace

class HttpConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }
    void init() { LogCapture::clear(); }

    void replies_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("closes");
        const QByteArray chunkedParts = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "5\r\nabcde\r\n11\r\n" + kSeventeen + "\r\n0\r\n\r\n";
        const QByteArray rawParts = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcde" + kSeventeen;

        QTest::newRow("sized") << get("/one") << kHello << false;
        QTest::newRow("nothing written") << get("/none")
                                         << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                                         << false;
        QTest::newRow("chunked 5, 0 and 17 bytes") << get("/parts") << chunkedParts << false;
        QTest::newRow("close in mixed case") << get("/parts", "Connection: cLoSe\r\n") << rawParts
                                             << true;
        QTest::newRow("HTTP/1.0 in parts") << get("/parts", "", "HTTP/1.0") << rawParts << true;
        QTest::newRow("HTTP/1.0 sized")
            << get("/one", "", "HTTP/1.0")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello")
            << true;
        QTest::newRow("header order and names")
            << get("/headers")
            << QByteArray("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
                          "Content-Length: 1\r\nContent-Type: b\r\nZeta: z\r\ncontent-type: c\r\n"
                          "ngq: *\r\n\r\nx")
            << false;
        QTest::newRow("status and header after the first write")
            << get("/late")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "1\r\na\r\n1\r\nb\r\n0\r\n\r\n")
            << false;
        QTest::newRow("line breaks never reach the headers")
            << get("/inject")
            << QByteArray("HTTP/1.1 299 Fine  X-Evil: 1\r\nContent-Length: 0\r\nX-C: ok\r\n\r\n")
            << false;
        QTest::newRow("exception in the handler")
            << get("/throw") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false;
        QTest::newRow("handler asks to close")
            << get("/bye")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye")
            << true;
        QTest::newRow("raw body ends with the connection")
            << get("/raw") << QByteArray("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nab") << true;
        QTest::newRow("request line of two tokens") << QByteArray("GET /one\r\n\r\n") << kRefused
                                                    << true;
        // A body sent for HEAD would be read as the start of the next reply.
        QTest::newRow("HEAD of a sized reply")
            << QByteArray("HEAD /one HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n") << false;
        QTest::newRow("HEAD of a reply in parts")
            << QByteArray("HEAD /parts HTTP/1.1\r\n\r\n")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") << false;
    }

    void replies()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, expected);
        QFETCH(bool, closes);
        TestHandler handler;
        Server server(&handler);
        QVERIFY(server.listener->isListening());
        Client client;
        QVERIFY(client.connectTo(server.port()));
        client.send(request);
        if (closes) {
            QVERIFY(client.waitForClose());
            QCOMPARE(client.received, expected);
        } else {
            QVERIFY(client.waitForBytes(expected.size()));
            QCOMPARE(client.received, expected);
            // The connection stays open for the next request.
            QCOMPARE(client.exchange(get("/one"), kHello.size()), kHello);
            QVERIFY(!client.closed);
        }
    }

    void defaultHandlerAnswers501()
    {
        HttpRequestHandler base;
        Server server(&base);
        Client client;
        QVERIFY(client.connectTo(server.port()));
        const QByteArray expected =
            "HTTP/1.1 501 not implemented\r\nContent-Length: 19\r\n\r\n501 not implemented";
        QCOMPARE(client.exchange(get("/x"), expected.size()), expected);
        QCOMPARE(LogCapture::count("HttpRequestHandler: you need to override the service() function"), 1);
    }

    void pipelinedRequestsAreAnsweredInOrder()
    {
        TestHandler handler;
        Server server(&handler);
        Client client;
        QVERIFY(client.connectTo(server.port()));
        const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "5\r\nabcde\r\n11\r\n" + kSeventeen + "\r\n0\r\n\r\n";
        const QByteArray bye = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
        // A body announced by a request, by its length or in chunks, ends exactly where the
        // next request starts.
        client.send(QByteArray("POST /one HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody")
                    + "POST /one HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n"
                    + get("/parts") + get("/one", "Connection: close\r\n") + get("/one"));
        QVERIFY(client.waitForClose());
        QCOMPARE(client.received, kHello + kHello + chunked + bye);
        QCOMPARE(handler.takeEvents(), QByteArrayList({"/one", "/one", "/parts", "/one"}));
    }

    void oversizedRequestsGetThe413Text_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("bodyBytes"); // sent after the request head
        QTest::newRow("header section") << get("/one", "X-Long: " + QByteArray(300, 'a') + "\r\n") << 0;
        QTest::newRow("announced body") << QByteArray("POST /one HTTP/1.1\r\nContent-Length: 1000\r\n\r\n")
                                        << 0;
        // The client is still sending when the server refuses; the refusal must reach it all
        // the same, not be destroyed by a reset.
        QTest::newRow("body being sent")
            << QByteArray("POST /one HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 2000000\r\n\r\n")
            << 2000000;
    }

    void oversizedRequestsGetThe413Text()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, bodyBytes);
        TestHandler handler;
        Server server(&handler, {{"maxRequestSize", bodyBytes ? 1600000 : 200}});
        Client client;
        QVERIFY(client.connectTo(server.port()));
        client.send(request + QByteArray(bodyBytes, 'x'));
        QVERIFY(client.waitForClose());
        QCOMPARE(client.received, kRefused);
        QVERIFY(handler.takeEvents().isEmpty());
    }

    void silentClientIsDisconnectedAfterReadTimeout()
    {
        TestHandler handler;
        Server server(&handler, {{"readTimeout", 300}});
        Client client;
        QVERIFY(client.connectTo(server.port()));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(client.waitForClose());
        QVERIFY(clock.elapsed() >= 250);
        QVERIFY(client.received.isEmpty());
        QCOMPARE(LogCapture::count("read timeout occured"), 1);
    }

    // A client that announces a body and waits for the go-ahead gets it at once; one whose body
    // would be refused gets the refusal at once.
    void expectContinueIsAnswered()
    {
        TestHandler handler;
        Server server(&handler, {{"maxRequestSize", 1000}});
        const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
        Client client;
        QVERIFY(client.connectTo(server.port()));
        client.send("POST /one HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        QVERIFY(client.waitForBytes(interim.size()));
        QCOMPARE(client.received, interim);
        QCOMPARE(client.exchange("body", kHello.size()), kHello);

        Client tooLarge;
        QVERIFY(tooLarge.connectTo(server.port()));
        tooLarge.send("POST /one HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
        QVERIFY(tooLarge.waitForClose());
        QCOMPARE(tooLarge.received, kRefused);
    }

    // A body may take the read time-out plus a second per 64 KiB it announces, however its
    // bytes are spread; a body that trickles in past that is cut off, and its handler is free
    // for the next client.
    void tricklingBodyIsCutOffAndFreesItsHandler()
    {
        TestHandler handler;
        const QByteArray head =
            "POST /one HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n";

        // Within the budget, though longer than the read time-out.
        Server server(&handler, {{"readTimeout", 1000}});
        Client slow;
        QVERIFY(slow.connectTo(server.port()));
        slow.send(head);
        for (int i = 0; i < 3; ++i) {
            QTest::qWait(450);
            slow.send("x");
        }
        QVERIFY(slow.waitForBytes(kHello.size()));
        QCOMPARE(slow.received, kHello);

        // One byte at a time, each well within the read time-out, for much longer than the
        // budget, to a server of one handler.
        Server single(&handler, {{"readTimeout", 1000}, {"maxThreads", 1}});
        Client trickler;
        QVERIFY(trickler.connectTo(single.port()));
        trickler.send(QByteArray(head).replace("Length: 3", "Length: 40"));
        for (int i = 0; i < 40 && !trickler.closed; ++i) {
            QTest::qWait(300);
            trickler.send("x");
        }
        QVERIFY(trickler.waitForClose(5000));
        QVERIFY(trickler.received.isEmpty());

        // The handler serves the next client once it has seen the connection end.
        QVERIFY(QTest::qWaitFor([&] {
            Client next;
            return next.connectTo(single.port())
                   && next.exchange(get("/one"), kHello.size(), 1000) == kHello;
        }, 10000));
    }

    void tricklingHeadersAreCutOff()
    {
        TestHandler handler;
        Server server(&handler, {{"readTimeout", 400}});

        // Header lines keep coming, each well within the time-out, but the head as a whole
        // takes longer than it.
        Client trickler;
        QVERIFY(trickler.connectTo(server.port()));
        trickler.send("GET /one HTTP/1.1\r\n");
        for (int i = 0; i < 12 && !trickler.closed; ++i) {
            QTest::qWait(100);
            trickler.send("X-Line: " + QByteArray::number(i) + "\r\n");
        }
        QVERIFY(trickler.waitForClose(5000));
        QVERIFY(trickler.received.isEmpty());
    }

    // A client that takes its reply only a little at a time may keep the handler waiting no
    // longer than the write time-out in all; then the connection is cut and the handler freed.
    void slowReaderIsCutOffAndFreesItsHandler()
    {
        HttpListenerSettings settings;
        settings.writeTimeout = 500;
        TestHandler handler;
        PoolServer server(settings, &handler);
        QTcpSocket reader;
        reader.setReadBufferSize(4096);
        reader.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(QTest::qWaitFor([&] { return reader.state() == QAbstractSocket::ConnectedState; }));
        reader.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        reader.write(get("/large"));
        qint64 taken = 0;
        QTimer sip;
        QObject::connect(&sip, &QTimer::timeout, [&] { taken += reader.read(1024).size(); });
        sip.start(50);
        QVERIFY(QTest::qWaitFor([&] { return reader.state() == QAbstractSocket::UnconnectedState; },
                                20000));
        QVERIFY(taken < kLargeBody);
        QVERIFY(LogCapture::count("HttpReply: the client took too little data") == 1);
        QVERIFY(QTest::qWaitFor([&] { return server.last && !server.last->isBusy(); }, 5000));
    }

    void nestedEventLoopKeepsTheConnection()
    {
        // One handler only: whether it is free shows in the answer to a second client.
        TestHandler handler;
        handler.nestedMs = 600;
        Server server(&handler, {{"maxThreads", 1}});
        const QByteArray busy = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\n"
                                "Too many connections\r\n";

        Client first;
        QVERIFY(first.connectTo(server.port()));
        first.send(get("/nested"));
        QVERIFY(first.waitUntil([&] { return handler.seen("/nested"); }));
        // While the handler waits: the next request and then the end of the connection.
        first.send(get("/one"));
        first.socket()->disconnectFromHost();

        Client second;
        QVERIFY(second.connectTo(server.port()));
        QVERIFY(second.waitForClose());
        QCOMPARE(second.received, busy); // the handler still holds the connection

        QVERIFY(first.waitUntil([&] { return handler.seen("left /nested"); }));
        Client third;
        QVERIFY(third.connectTo(server.port()));
        QVERIFY(third.waitUntil([&] {
            return third.exchange(get("/one"), kHello.size(), 500) == kHello;
        }));
        // The request that came while the first connection was ending was never served.
        QCOMPARE(handler.takeEvents(), QByteArrayList({"/nested", "left /nested", "/one"}));
    }

    void requestArrivingDuringANestedLoopWaitsItsTurn()
    {
        TestHandler handler;
        Server server(&handler);
        Client client;
        QVERIFY(client.connectTo(server.port()));
        client.send(get("/nested"));
        QVERIFY(client.waitUntil([&] { return handler.seen("/nested"); }));
        client.send(get("/one"));
        const QByteArray nested = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nnested";
        QVERIFY(client.waitForBytes(nested.size() + kHello.size()));
        QCOMPARE(client.received, nested + kHello);
        QCOMPARE(handler.takeEvents(), QByteArrayList({"/nested", "left /nested", "/one"}));
    }

    void handlerWhoseSocketSetupFailedReturnsToThePool()
    {
        HttpListenerSettings settings;
        settings.maxThreads = 1;
        TestHandler handler;
        HttpConnectionHandlerPool pool(settings, &handler);
        HttpConnectionHandler *taken = pool.getConnectionHandler();
        QVERIFY(taken);
        QCOMPARE(pool.getConnectionHandler(), static_cast<HttpConnectionHandler *>(nullptr));
        QMetaObject::invokeMethod(taken, "handleConnection", Qt::QueuedConnection,
                                  Q_ARG(tSocketDescriptor, -1));
        QVERIFY(QTest::qWaitFor([&] { return !taken->isBusy(); }, 5000));
        QCOMPARE(LogCapture::count("cannot initialize socket"), 1);
        QCOMPARE(pool.getConnectionHandler(), taken);
    }
};

QTEST_GUILESS_MAIN(HttpConnectionTest)
#include "tst_httpconnection.moc"
