// The camera, signature and recorder features installed into the local API server, asked over
// its WebSockets and HTTP as pages do, with the simulated camera library and adb.
#include "service/shell/deskperipherals.h"
#include "service/shell/readerserver.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

// All cases share one server with the peripherals installed, and the simulated devices leave log
// files that show which calls reached them.
class DeskPeripheralsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cameraOverWebSocketAndHttp();
    void recorderWithoutReader();
    void signatureDeviceInfo();

private:
    // Opens a new connection for each question and returns the first reply. A timeout gives an
    // empty object, so the caller's comparison fails instead of hanging.
    QJsonObject ask(quint16 port, const QString &text);
    QStringList cameraLog() const;

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    std::unique_ptr<QSettings> m_reader;
    std::unique_ptr<QSettings> m_readerzb;
    ReaderServer *m_server = nullptr;
};

void DeskPeripheralsTest::initTestCase()
{
    QFile script(m_dir.filePath("camera.script"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("log=" + m_dir.filePath("camera.log").toUtf8() + "\n");
    script.close();
    // The variables are set before the server is created, so they are in place however early the
    // simulated devices read them.
    qputenv("CARDHUB_CAMERA_SCRIPT", script.fileName().toUtf8());
    QFile adb(m_dir.filePath("adb.script"));
    QVERIFY(adb.open(QIODevice::WriteOnly));
    adb.write("log=" + m_dir.filePath("adb.log").toUtf8() + "\n");
    adb.close();
    qputenv("CARDHUB_ADB_SCRIPT", adb.fileName().toUtf8());
    // The directory of the simulated adb comes first, so it wins over an adb installed in the
    // system directories.
    qputenv("PATH", qgetenv("CARDHUB_ADB_BIN") + ":/usr/bin:/bin");

    // Port 0 lets the system choose a free port. The number is needed beforehand for the settings
    // and the URL, and the probe has to be closed so that the server can listen on it.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    m_port = probe.serverPort();
    probe.close();
    const QString file = m_dir.filePath("cardhub.ini");
    {
        QSettings w(file, QSettings::IniFormat);
        w.setValue("reader/port", m_port);
        w.setValue("reader/host", "127.0.0.1");
        w.setValue("readerzb/host", "127.0.0.1");
    }
    m_reader.reset(new QSettings(file, QSettings::IniFormat));
    m_reader->beginGroup("reader");
    m_readerzb.reset(new QSettings(file, QSettings::IniFormat));
    m_readerzb->beginGroup("readerzb");
    m_server = new ReaderServer(m_reader.get(), m_readerzb.get());
    installDeskPeripherals(m_server);
}

void DeskPeripheralsTest::cleanupTestCase()
{
    delete m_server;
}

QStringList DeskPeripheralsTest::cameraLog() const
{
    QFile f(m_dir.filePath("camera.log"));
    // No log yet means that no call was recorded, so the list is empty and not an error.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

QJsonObject DeskPeripheralsTest::ask(quint16 port, const QString &text)
{
    QWebSocket socket;
    // Both spies exist before the socket opens, because a spy does not see signals emitted
    // earlier.
    QSignalSpy connected(&socket, &QWebSocket::connected);
    QSignalSpy replies(&socket, &QWebSocket::textMessageReceived);
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    if (!connected.wait(10000))
        return {};
    socket.sendTextMessage(text);
    if (!replies.wait(20000))
        return {};
    return QJsonDocument::fromJson(replies.first().first().toString().toUtf8()).object();
}

void DeskPeripheralsTest::cameraOverWebSocketAndHttp()
{
    const QJsonObject info = ask(ReaderServer::kCameraPort, QStringLiteral(R"({"cmd":"get_camera_info"})"));
    QCOMPARE(info.value("cmd").toString(), QStringLiteral("get_camera_info"));
    QCOMPARE(info.value("statuCode").toInt(-1), 0);

    QNetworkAccessManager http;
    QNetworkReply *reply = http.get(QNetworkRequest(QUrl(
        QStringLiteral("http://127.0.0.1:%1/openVideo?cameraType=0&videoFrameW=1280&viderFrameH=720&callback=cb").arg(m_port))));
    // Attaching the spy after get() is early enough: the reply finishes through the event loop,
    // which does not run until wait().
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    QVERIFY2(body.startsWith("cb(") && body.endsWith(")"), body.constData());
    // Takes off the three characters of cb( and the closing bracket, four in all: a body of cb({})
    // has 6 characters, and the 2 from position 3 are the JSON.
    QCOMPARE(QJsonDocument::fromJson(body.mid(3, body.size() - 4)).object(),
             (QJsonObject{{"errCode", 0}, {"errMsg", "打开成功"}}));
    // The reply alone could be made up by the server; the log line shows that the size from the
    // query, 1280 by 720, reached the camera library.
    QVERIFY(cameraLog().contains("capOpenMasterVideo 0 0 0 1280X720"));
}

void DeskPeripheralsTest::recorderWithoutReader()
{
    const QJsonObject r = ask(ReaderServer::kReaderPort, QStringLiteral(R"({"cmd":"record_getName"})"));
    // The whole object is compared, so the types count too: resultFalg and status are strings, not
    // numbers.
    QCOMPARE(r, (QJsonObject{{"cmd", "record_getName"}, {"errorMsg", "设备未连接"}, {"resultFalg", "10401"}, {"status", "1"}}));
    // The simulated adb is told to log to this file, so its absence shows that the question was
    // answered without running adb.
    QVERIFY(!QFile::exists(m_dir.filePath("adb.log")));
}

void DeskPeripheralsTest::signatureDeviceInfo()
{
    // The signature feature is asked on a port of its own, not on the reader port used above.
    const QJsonObject r = ask(ReaderServer::kSignaturePort, QStringLiteral(R"({"cmd":"get_device_info"})"));
    QCOMPARE(r.value("resolution").toString(), QStringLiteral("1280x800"));
    QCOMPARE(r.value("sign_rect_h").toInt(), 660);
}

QTEST_GUILESS_MAIN(DeskPeripheralsTest)
#include "tst_deskperipherals.moc"
