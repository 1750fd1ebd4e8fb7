// The audio recorder through the real cardhub program in console mode: a simulated reader under
// with-reader acknowledges the recorder command, a simulated adb first on PATH stands for the
// reader's Android side (a folder for /mnt/sdcard), and a reader WebSocket client sends the
// commands as the web page does.

#include "cardhubprocess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>

class TestRecorderApi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void listDownloadAndClear();
    void hostilePathsRunNoAdb_data();
    void hostilePathsRunNoAdb();
    void recordStartAndStop();

private:
    QJsonObject ask(const QByteArray &request, int timeoutMs = 60000);
    QStringList adbLog() const;
    void addRecording(const QString &name);

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
};

void TestRecorderApi::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QDir().mkpath(m_dir.filePath("etc"));
    QDir().mkpath(m_dir.filePath("sdcard"));
    QVERIFY(cardhubprocess::copyProgram(m_dir.filePath("cardhub")));
    QFile config(m_dir.filePath("etc/cardhub.ini"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("[reader]\nport=%1\nhost=127.0.0.1\nuseCache=false\n\n[readerzb]\nhost=127.0.0.1\n\n"
                                "[log]\npath=log\nmaxSeverity=5\n")
                     .arg(port)
                     .toUtf8());
    config.close();
    QFile adb(m_dir.filePath("adb.script"));
    QVERIFY(adb.open(QIODevice::WriteOnly));
    adb.write("sdcard=" + m_dir.filePath("sdcard").toUtf8() + "\nlog=" + m_dir.filePath("adb.log").toUtf8() + "\n");
    adb.close();

    QVERIFY2(cardhubprocess::waitForFreePorts(180000), "the service's ports stay taken");
    m_process.reset(new QProcess);
    QProcessEnvironment env = cardhubprocess::setUpProcess(*m_process, m_dir.path());
    env.insert("XDG_DATA_HOME", m_dir.filePath("data"));
    env.insert("PATH", qEnvironmentVariable("ADB_SIM_DIR") + ":/usr/bin:/bin");
    env.insert("CARDHUB_ADB_SCRIPT", m_dir.filePath("adb.script"));
    m_process->setProcessEnvironment(env);
    m_process->start(QStringLiteral(WITH_READER), {"--", m_dir.filePath("cardhub"), "-e"});
    QVERIFY(m_process->waitForStarted(30000));
    // Ready once a reader is announced: the recorder's device check passes.
    QVERIFY(QTest::qWaitFor([this] { return ask(R"({"cmd":"record_getName"})", 2000).value("statuCode") == 0; }, 90000));
    QFile::remove(m_dir.filePath("adb.log"));
}

void TestRecorderApi::cleanupTestCase()
{
    if (!m_process)
        return;
    cardhubprocess::stop(*m_process);
}

QJsonObject TestRecorderApi::ask(const QByteArray &request, int timeoutMs)
{
    QWebSocket ws;
    QJsonObject reply;
    bool answered = false;
    connect(&ws, &QWebSocket::textMessageReceived, [&](const QString &text) {
        reply = QJsonDocument::fromJson(text.toUtf8()).object();
        answered = true;
    });
    ws.open(QUrl("ws://127.0.0.1:35561"));
    if (!QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, qMin(timeoutMs, 20000)))
        return {};
    ws.sendTextMessage(QString::fromUtf8(request));
    if (!QTest::qWaitFor([&] { return answered; }, timeoutMs))
        return {};
    return reply;
}

QStringList TestRecorderApi::adbLog() const
{
    QFile f(m_dir.filePath("adb.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts) : QStringList();
}

void TestRecorderApi::addRecording(const QString &name)
{
    QFile f(QDir(m_dir.filePath("sdcard")).filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("RIFF....WAVE");
}

void TestRecorderApi::listDownloadAndClear()
{
    addRecording("a.wav");
    addRecording("b.wav");
    QJsonObject r = ask(R"({"cmd":"record_getName"})");
    QCOMPARE(r, (QJsonObject{{"cmd", "record_getName"}, {"errorMsg", "成功"}, {"statuCode", 0},
                             {"PathList", "/mnt/sdcard/a.wav;/mnt/sdcard/b.wav;"}}));

    const QDateTime before = QDateTime::currentDateTime();
    r = ask(R"({"cmd":"record_download","path":"/mnt/sdcard/a.wav"})");
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("成功"));
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    const QDateTime after = QDateTime::currentDateTime();
    bool copied = false;
    for (const QDateTime &t : {before, after})
        copied = copied
                 || QFile::exists(m_dir.filePath("record/" + t.toString("yyyyMMdd") + "/" + t.toString("HHmm") + ".wav"));
    QVERIFY2(copied, qPrintable(QDir(m_dir.filePath("record")).entryList().join(',')));

    r = ask(R"({"cmd":"record_clear","path":"/mnt/sdcard/b.wav"})");
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    QVERIFY(!QFile::exists(m_dir.filePath("sdcard/b.wav")));
    QVERIFY(QFile::exists(m_dir.filePath("sdcard/a.wav")));
    // The last three runs (a listing of the readiness check may come before them).
    const QStringList runs = adbLog().mid(qMax(0, adbLog().size() - 3));
    QCOMPARE(runs, (QStringList{"shell ls /mnt/sdcard/*.wav", "pull /mnt/sdcard/a.wav " + runs.value(1).section(' ', 2),
                                "shell rm /mnt/sdcard/b.wav"}));
}

void TestRecorderApi::hostilePathsRunNoAdb_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("download: command after a semicolon")
        << QByteArray(R"({"cmd":"record_download","path":"/mnt/sdcard/a.wav;reboot"})");
    QTest::newRow("clear: every recording") << QByteArray(R"({"cmd":"record_clear","path":"/mnt/sdcard/*.wav"})");
    QTest::newRow("clear: climbs out") << QByteArray(R"({"cmd":"record_clear","path":"/mnt/sdcard/../../data/x.wav"})");
    QTest::newRow("download: not a text") << QByteArray(R"({"cmd":"record_download","path":7})");
    // Control characters: the check sees the whole path, not the part before the first of them.
    QTest::newRow("clear: NUL, then a command")
        << QByteArray(R"({"cmd":"record_clear","path":"/mnt/sdcard/a.wav\u0000;touch /data/x"})");
    QTest::newRow("download: NUL, then a command")
        << QByteArray(R"({"cmd":"record_download","path":"/mnt/sdcard/a.wav\u0000;reboot"})");
    QTest::newRow("clear: NUL before the ending")
        << QByteArray(R"({"cmd":"record_clear","path":"/mnt/sdcard/a.wav\u0000.wav"})");
    QTest::newRow("clear: LF, then a command")
        << QByteArray(R"({"cmd":"record_clear","path":"/mnt/sdcard/a.wav\nreboot\n/mnt/sdcard/b.wav"})");
    QTest::newRow("clear: CR") << QByteArray(R"({"cmd":"record_clear","path":"/mnt/sdcard/a\r.wav"})");
    QTest::newRow("clear: tab") << QByteArray(R"({"cmd":"record_clear","path":"/mnt/sdcard/a\t.wav"})");
    QTest::newRow("download: escape") << QByteArray(R"({"cmd":"record_download","path":"/mnt/sdcard/a\u001b.wav"})");
    QTest::newRow("download: delete") << QByteArray(R"({"cmd":"record_download","path":"/mnt/sdcard/a\u007f.wav"})");
}

void TestRecorderApi::hostilePathsRunNoAdb()
{
    QFETCH(QByteArray, request);
    const QStringList before = adbLog();
    const QJsonObject r = ask(request);
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("失败"));
    QCOMPARE(r.value("statuCode").toInt(), -3);
    QCOMPARE(adbLog(), before);
}

void TestRecorderApi::recordStartAndStop()
{
    QFile::remove(m_dir.filePath("adb.log"));
    QJsonObject r = ask(R"({"cmd":"record","start":1})");
    QCOMPARE(r, (QJsonObject{{"cmd", "record"}, {"errorMsg", "成功"}, {"statuCode", 0}}));
    QCOMPARE(adbLog().size(), 1);
    QVERIFY(adbLog().first().startsWith("shell date "));

    const QDateTime now = QDateTime::currentDateTime();
    addRecording("rec" + now.toString("yyyyMMddHHmm") + ".wav");
    r = ask(R"({"cmd":"record","start":0})");
    QCOMPARE(r, (QJsonObject{{"cmd", "record"}, {"errorMsg", "成功"}, {"statuCode", 0}}));
    const QStringList pulls = adbLog().filter(QRegularExpression("^pull "));
    QCOMPARE(pulls.size(), 1);
    QVERIFY(pulls.first().startsWith("pull /mnt/sdcard/rec" + now.toString("yyyyMMddHHmm") + ".wav "));
    QVERIFY(adbLog().filter("shell date").size() == 1);
    const QString local = pulls.first().section(' ', 2);
    QVERIFY2(QFile::exists(local), qPrintable(local));
}

QTEST_GUILESS_MAIN(TestRecorderApi)
#include "tst_recorderapi.moc"
