// livecheck's window against two WebSocket servers on 127.0.0.1 playing cardhub's reader socket
// and frame-push socket.
#include "mainwindow.h"
#include "tests/tools/widgets.h"

#include <QBuffer>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTextEdit>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

namespace {

constexpr int kWait = 15000;

// The window's debug lines, collected to see when it has handled a frame.
QStringList g_debugLines;
QtMessageHandler g_previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    g_debugLines.append(text);
    g_previousHandler(type, context, text);
}

int debugCount(const QString &line)
{
    return int(g_debugLines.count(line));
}

// One of cardhub's two sockets: remembers what its clients sent and how they closed.
class FakeEndpoint : public QObject {
public:
    FakeEndpoint() : server(QStringLiteral("cardhub"), QWebSocketServer::NonSecureMode)
    {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *c = server.nextPendingConnection()) {
                c->setParent(this);
                ++connections;
                clients.append(c);
                connect(c, &QWebSocket::textMessageReceived, this,
                        [this](const QString &m) { received.append(m); });
                connect(c, &QWebSocket::disconnected, this,
                        [this, c] { closeCodes.append(int(c->closeCode())); });
            }
        });
    }

    ~FakeEndpoint() override
    {
        for (const QPointer<QWebSocket> &c : clients) {
            if (c) {
                c->disconnect(this);
                delete c.data();
            }
        }
    }

    QUrl url() const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort()));
    }

    QWebSocket *latest() const { return clients.isEmpty() ? nullptr : clients.last().data(); }

    void send(const QString &text)
    {
        QVERIFY(latest());
        latest()->sendTextMessage(text);
    }

    QWebSocketServer server;
    QList<QPointer<QWebSocket>> clients;
    QStringList received;
    QList<int> closeCodes;
    int connections = 0;
};

// A 640 x 480 JPEG, left half red, right half blue, as the service pushes it.
QString twoColourFrame()
{
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(Qt::red);
    for (int y = 0; y < 480; ++y)
        for (int x = 320; x < 640; ++x)
            image.setPixel(x, y, qRgb(0, 0, 255));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return QString::fromLatin1(jpeg.toBase64());
}

bool isRed(QRgb c) { return qRed(c) > 200 && qBlue(c) < 60; }
bool isBlue(QRgb c) { return qBlue(c) > 200 && qRed(c) < 60; }

} // namespace

class TestLivecheck : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeEndpoint> reader;
    std::unique_ptr<FakeEndpoint> preview;
    std::unique_ptr<MainWindow> window;

    template <typename T> T *child(const char *name) { return widgetNamed<T>(window.get(), name); }

    QString label() { return child<QLabel>("label")->text(); }
    QPixmap picture()
    {
        return child<QLabel>("label_2")->pixmap(Qt::ReturnByValue);
    }
    int details() { return child<QTextEdit>("textEdit")->document()->blockCount(); }

    void press() { QTest::mouseClick(child<QPushButton>("pushButton"), Qt::LeftButton); }

    // Presses the button and waits for the request to arrive.
    void startDetection()
    {
        const int before = reader->received.size();
        press();
        QTRY_COMPARE_WITH_TIMEOUT(reader->received.size(), before + 1, kWait);
    }

    // Sends one reply and waits until the window has handled it (each JSON object reply is
    // passed on to the detail box).
    void reply(const QString &text)
    {
        QSignalSpy spy(window.get(), &MainWindow::sendDetail);
        reader->send(text);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, kWait);
    }

private slots:
    void init();
    void cleanup();

    void requestSecondPressAndReconnection();
    void repliesReachTheWidgets();
    void framesAreMirroredAndFitted();
    void oversizedReplyDropsTheLink();
    void closeSendsNormalClosure();
    void closeWithoutPreview();
};

void TestLivecheck::init()
{
    g_debugLines.clear();
    if (!g_previousHandler)
        g_previousHandler = qInstallMessageHandler(collect);
    reader = std::make_unique<FakeEndpoint>();
    preview = std::make_unique<FakeEndpoint>();
    window = std::make_unique<MainWindow>(reader->url(), preview->url());
    window->show();
}

void TestLivecheck::cleanup()
{
    window.reset();
    reader.reset();
    preview.reset();
}

void TestLivecheck::requestSecondPressAndReconnection()
{
    QCOMPARE(child<QProgressBar>("progressBar")->text(), QStringLiteral("0秒"));
    startDetection();
    QCOMPARE(reader->received, QStringList{QStringLiteral(R"({"cmd": "liveness_detection"})")});
    QCOMPARE(reader->received.first().size(), 29);
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("活体检测中..."));

    // A detection runs: the button does nothing.
    press();
    QTest::qWait(300);
    QCOMPARE(reader->received.size(), 1);
    QCOMPARE(reader->connections, 1);

    // The service goes away: the label says so and the watchdog frees the button.
    reader->latest()->close();
    QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("连接错误!请检查服务与端口！"), kWait);
    QVERIFY(window->state().running);
    QTRY_VERIFY_WITH_TIMEOUT(!window->state().running, kWait);

    // The next press opens the link again and asks anew.
    startDetection();
    QCOMPARE(reader->connections, 2);
    QCOMPARE(reader->received.last(), QString::fromUtf8(kLivenessRequest));
}

void TestLivecheck::repliesReachTheWidgets()
{
    startDetection();
    auto *bar = child<QProgressBar>("progressBar");

    reply(R"({"cmd": "liveness_detection", "statuCode": 0, "message": "请平视前方"})");
    QCOMPARE(label(), QStringLiteral("<font color='green'>请平视前方</font><font color='red' size='5'></font>"));
    reply(R"({"cmd": "livenessProgress", "statuCode": 0, "message": 90})");
    QCOMPARE(bar->value(), 9);
    QCOMPARE(bar->text(), QStringLiteral("9秒"));
    reply(R"({"cmd": "livenessProgress", "statuCode": 0, "message": 50, "message2": "上次活体检测未结束"})");
    QCOMPARE(bar->value(), 5);
    QCOMPARE(label(), QStringLiteral("<font color='green'></font><font color='red' size='5'>上次活体检测未结束</font>"));
    QVERIFY(window->state().running);

    reply(R"({"cmd": "liveness_detection", "errCode": 1, "errMsg": "动作超时"})");
    QVERIFY(label().contains(QStringLiteral("<font color='red' size='5'>动作超时</font>")));
    QCOMPARE(bar->value(), 0);
    QVERIFY(!window->state().running);
    // One line per reply, an empty one where the message is no text.
    QCOMPARE(child<QTextEdit>("textEdit")->toPlainText(),
             QStringLiteral("请平视前方\n\n\n"));

    // Freed: the next press asks again on the open link.
    startDetection();
    QCOMPARE(reader->connections, 1);

    reply(R"({"message": "load HWFaceJudge.dll error", "statuCode": 1})");
    QVERIFY(label().contains(QStringLiteral("load HWFaceJudge.dll error</font>")));
    QVERIFY(!window->state().running);

    startDetection();
    reader->send(QStringLiteral("not json"));
    QTRY_VERIFY_WITH_TIMEOUT(!window->state().running, kWait);
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("..."));
}

void TestLivecheck::framesAreMirroredAndFitted()
{
    startDetection();
    reply(R"({"cmd": "liveness_Start", "statuCode": 0, "message": "打开副摄像头成功,开始活体检测"})");
    QTRY_COMPARE_WITH_TIMEOUT(preview->connections, 1, kWait);
    reply(R"({"cmd": "liveness_Start", "statuCode": 0, "message": "打开副摄像头成功,开始活体检测"})");

    preview->send(twoColourFrame());
    QTRY_VERIFY_WITH_TIMEOUT(!picture().isNull(), kWait);
    auto *label2 = child<QLabel>("label_2");
    QCOMPARE(label2->size(), QSize(541, 400));
    const QImage shown = picture().toImage();
    QCOMPARE(shown.size(), QSize(533, 400));
    QVERIFY(isBlue(shown.pixel(10, 200)));   // mirrored: the right half is now on the left
    QVERIFY(isRed(shown.pixel(522, 200)));
    const qint64 key = picture().cacheKey();

    // Frames that are no picture leave the last one; the window stays usable.
    preview->send(QStringLiteral("@@not base64@@"));
    preview->send(QString::fromLatin1(QByteArray("no picture at all").toBase64()));
    preview->send(QString());
    // A header that promises an enormous picture is dropped before anything is allocated for it.
    QImage huge(1, 1, QImage::Format_RGB32);
    QByteArray png;
    QBuffer pngBuffer(&png);
    pngBuffer.open(QIODevice::WriteOnly);
    huge.save(&pngBuffer, "PNG");
    png[16] = 0x00; png[17] = 0x00; png[18] = 0xFF; png[19] = 0xFF; // width 65535
    png[20] = 0x00; png[21] = 0x00; png[22] = 0xFF; png[23] = 0xFF; // height 65535
    preview->send(QString::fromLatin1(png.toBase64()));
    QTRY_COMPARE_WITH_TIMEOUT(debugCount(QStringLiteral("Failed to load image from base64 data")), 4,
                              kWait);
    QCOMPARE(picture().cacheKey(), key);

    // Still one preview link after the second liveness_Start.
    QCOMPARE(preview->connections, 1);

    // After the end, frames are cleared as soon as they are drawn.
    reply(R"({"cmd": "liveness_suc", "statuCode": 0, "message": "活体检测成功!"})");
    QVERIFY(picture().isNull());
    QVERIFY(label().contains(QStringLiteral("<font color='green'>活体检测成功!</font>")));
    reply(R"({"cmd": "liveness_suc", "statuCode": 0, "message": "活体检测成功!"})");
    QVERIFY(!window->state().running);
    QVERIFY(window->state().finished);
    const int drawn = debugCount(QStringLiteral("22222"));
    preview->send(twoColourFrame());
    QTRY_COMPARE_WITH_TIMEOUT(debugCount(QStringLiteral("22222")), drawn + 1, kWait);
    QVERIFY(picture().isNull());
}

// A reply beyond the cap is not buffered: the client closes the link (1009, too big) and
// treats it as any lost link.
void TestLivecheck::oversizedReplyDropsTheLink()
{
    startDetection();
    QSignalSpy details(window.get(), &MainWindow::sendDetail);
    reader->send(QString(int(MainWindow::kMaxIncoming) + 1, QLatin1Char('x')));
    QTRY_COMPARE_WITH_TIMEOUT(reader->closeCodes, QList<int>{1009}, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("连接错误!请检查服务与端口！"), kWait);
    QCOMPARE(details.count(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!window->state().running, kWait);
    startDetection();
    QCOMPARE(reader->connections, 2);
}

void TestLivecheck::closeSendsNormalClosure()
{
    startDetection();
    reply(R"({"cmd": "liveness_Start", "statuCode": 0, "message": "打开副摄像头成功,开始活体检测"})");
    QTRY_COMPARE_WITH_TIMEOUT(preview->connections, 1, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(preview->latest() && preview->latest()->state() == QAbstractSocket::ConnectedState, kWait);
    window->close();
    QTRY_COMPARE_WITH_TIMEOUT(reader->closeCodes, QList<int>{1000}, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(preview->closeCodes, QList<int>{1000}, kWait);
}

void TestLivecheck::closeWithoutPreview()
{
    startDetection();
    window->close();
    QTRY_COMPARE_WITH_TIMEOUT(reader->closeCodes, QList<int>{1000}, kWait);
    QCOMPARE(preview->connections, 0);
}

QTEST_MAIN(TestLivecheck)
#include "tst_livecheck.moc"
