// A passport read end to end: the cardhub program (-e) under with-reader with a passport chip on
// the simulated reader, and idstation's window in this process as its client on 35561.

#include "jp2encode.h"
#include "passportfixture.h"
#include "recordsfixture.h"

#include "desktop/shell/idcarddemomainwindow.h"
#include "service/features/passport.h"
#include "cardhubprocess.h"

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTcpServer>
#include <QWebSocket>
#include <QtTest>

#include <memory>

namespace {

// These values are used twice: to derive the chip's key seed and as the window's request. They
// must agree, because a passport chip's access keys come from its number, birth date and expiry
// date.
const char kNumber[] = "L898902C3";
const char kBirthday[] = "19740812";
const char kExpiry[] = "20120415";

// True only if the file opened and write() took every byte; an error returns -1, which matches no
// size.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

// The service is started once in initTestCase and stopped in cleanupTestCase, so tests added here
// share one chip and one running process. The HTTP port in m_port serves the readiness check,
// while the passport itself travels over the window's socket.
class PassportEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void readsThroughTheService();

private:
    bool serviceReady();

    // Declared before m_process and so destroyed after it: the folder the process runs in outlives
    // the process object.
    QTemporaryDir m_service;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

void PassportEndToEndTest::initTestCase()
{
    QVERIFY(initIdstationTest());
    QVERIFY(m_service.isValid());
    // The chip: the specimen passport of ICAO 9303 with a portrait and a few personal details.
    const QString chip = m_service.filePath("chip");
    QVERIFY(QDir().mkpath(chip));
    QImage portrait(60, 80, QImage::Format_RGB888);
    portrait.fill(QColor(40, 120, 200));
    // The temporary painter is destroyed at the end of this statement, so the drawing is finished
    // before the image is encoded.
    QPainter(&portrait).fillRect(10, 10, 40, 30, QColor(230, 200, 30));
    QVERIFY(writeFile(chip + "/dg1.bin", passportfixture::dg1()));
    QVERIFY(writeFile(chip + "/dg2.bin", passportfixture::dg2(jp2test::encode(portrait))));
    QVERIFY(writeFile(chip + "/dg11.bin", passportfixture::dg11({{"\x5F\x0E", "ERIKSSON ANNA MARIA"},
                                                                 {"\x5F\x11", "CHN"}})));
    QVERIFY(writeFile(chip + "/seed.bin", passportKeySeed(kNumber, kBirthday, kExpiry)));

    // Listening on port 0 makes the system choose a free port. The probe has to close before the
    // service can bind the same one.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    m_port = probe.serverPort();
    probe.close();
    // QFile does not create folders, so etc must exist before the ini is written.
    QVERIFY(QDir().mkpath(m_service.filePath("etc")));
    QVERIFY(cardhubprocess::copyProgram(m_service.filePath("cardhub")));
    QVERIFY(writeFile(m_service.filePath("etc/cardhub.ini"),
                      QStringLiteral("[reader]\nport=%1\nhost=127.0.0.1\nuseCache=false\n\n"
                                     "[log]\npath=log\nmaxSeverity=5\n")
                          .arg(m_port)
                          .toUtf8()));

    // Folder, channels and environment must all be set before start(), which is when they take
    // effect. Standard output goes to a file, errors appear among the test's own.
    m_process.reset(new QProcess);
    m_process->setWorkingDirectory(m_service.path());
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(m_service.filePath("stdout.txt"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILDO_SERVICE_DIR", m_service.filePath("svc"));
    // Turns off the leak report of an AddressSanitizer build, which would otherwise make the
    // program exit with an error.
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    m_process->setProcessEnvironment(env);
    // What precedes the bare -- is for with-reader; what follows is the command it runs.
    m_process->start(QStringLiteral(WITH_READER), {"--passport", chip, "--version", "ZV8006 V1.0", "--",
                                                   m_service.filePath("cardhub"), "-e"});
    QVERIFY(m_process->waitForStarted(30000));
    // waitForStarted() proves only that the wrapper was launched, so the service is polled until
    // it reports the reader.
    QVERIFY2(QTest::qWaitFor([this] { return serviceReady(); }, 90000), "cardhub never saw the reader");
}

void PassportEndToEndTest::cleanupTestCase()
{
    // Qt Test runs this even after initTestCase failed, possibly before a process was created.
    if (!m_process)
        return;
    cardhubprocess::stop(*m_process);
}

// The service answers its reader information once it has opened the simulated reader.
bool PassportEndToEndTest::serviceReady()
{
    // curl gives up after 10 seconds, well within the 20 allowed here. A refused connection leaves
    // the output empty, which counts as not ready and is polled again.
    QProcess curl;
    curl.start("curl", {"-s", "-i", "--max-time", "10", QStringLiteral("http://127.0.0.1:%1/getReaderInfo").arg(m_port)});
    if (!curl.waitForFinished(20000))
        return false;
    return curl.readAllStandardOutput().contains("200 getReaderInfo success");
}

void PassportEndToEndTest::readsThroughTheService()
{
    HistoryDb db;
    IDCardDemoMainWindow w;
    QSignalSpy closed(w.passportSocket, &QWebSocket::disconnected);
    w.getPassPortMessage({kNumber, kBirthday, kExpiry});
    QVERIFY(closed.wait(90000));
    QTRY_VERIFY_WITH_TIMEOUT(!w.socketConnected, 10000);

    const QString photo = db.dir.filePath(QStringLiteral("PassPortphoto/passPortPic_%1.jpg").arg(kNumber));
    // Eight document items, with the number at index 4, followed by the path of the saved photo at
    // index 8.
    QCOMPARE(w.passPortMessageList.size(), 9);
    QCOMPARE(w.passPortMessageList[4], QString(kNumber));
    QCOMPARE(w.passPortMessageList[8], photo);
    QCOMPARE(HistoryDb::column("select number || '|' || name || '|' || ifnull(sex, '') || '|' || address || '|' "
                               "|| period || '|' || zp_data from idcard_info"),
             QStringList{QStringLiteral("%1|%2|0|NULL|%3|%4").arg(kNumber, w.passPortMessageList[0], kExpiry, photo)});
    // The expected row above takes its name from the window's own list, so an empty or NULL name
    // would match there and has to be ruled out separately.
    QVERIFY(!w.passPortMessageList[0].isEmpty() && w.passPortMessageList[0] != "NULL");
    // The service turned the chip's JPEG 2000 portrait into the JPEG the window saved.
    QImage saved(photo, "JPEG");
    // An image that failed to load has size 0 by 0, so this also proves that the file decodes.
    QCOMPARE(saved.size(), QSize(60, 80));
}

QTEST_MAIN(PassportEndToEndTest)
#include "tst_passportendtoend.moc"
