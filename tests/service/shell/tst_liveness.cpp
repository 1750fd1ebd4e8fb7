// Face liveness detection of the real cardhub program in console mode: the simulated camera
// library hands it frames, the simulated face library judges them as each case scripts, and a
// reader WebSocket client asks "liveness_detection" as the web page does. Camera and face calls
// go to one log, so their order can be checked.

#include "cardhubprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

const char kStartText[] = "打开副摄像头成功,开始活体检测";

struct Session {
    QList<QJsonObject> messages;
    QStringList texts;

    bool finished() const
    {
        if (messages.isEmpty())
            return false;
        const QJsonObject &m = messages.last();
        return m.value("cmd") == "liveness_suc" || m.contains("errCode") || !m.contains("cmd")
               || m.value("message") == QStringLiteral("活体库初始化失败！")
               || m.value("message") == QStringLiteral("打开设备失败");
    }
    QStringList detectionTexts(int statusCode) const
    {
        QStringList out;
        for (const QJsonObject &m : messages)
            if (m.value("cmd") == "liveness_detection" && m.value("statuCode").toInt(-1) == statusCode)
                out << m.value("message").toString();
        return out;
    }
    int count(const std::function<bool(const QJsonObject &)> &pick) const
    {
        return int(std::count_if(messages.begin(), messages.end(), pick));
    }
    QList<int> progress() const
    {
        QList<int> out;
        for (const QJsonObject &m : messages)
            if (m.value("cmd") == "livenessProgress" && !m.contains("message2"))
                out << m.value("message").toInt(-1);
        return out;
    }
};

// FNV-1a, as the simulated face library logs its grey pixels.
QString fnv(const QByteArray &bytes)
{
    quint32 h = 2166136261u;
    for (char c : bytes)
        h = (h ^ quint8(c)) * 16777619u;
    return QStringLiteral("%1").arg(h, 8, 16, QLatin1Char('0'));
}

} // namespace

class TestLiveness : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void initialisationFailsTwice();
    void cameraFailures();
    void success_data();
    void success();
    void defaultsWrittenBack();
    void unknownActionsAndTooManySteps();
    void timeOutAndSecondRequest();
    void clientLeavesDuringDetection();

private:
    void script(const QByteArray &camera, const QByteArray &face);
    void face(const QByteArray &keys);
    Session run(int timeoutMs = 60000);
    QStringList callLog() const;
    QString config() const;

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
    QString m_framePath;
};

void TestLiveness::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_port = cardhubprocess::freePort();
    QVERIFY(m_port != 0);
    QVERIFY(cardhubprocess::prepareFolder(m_dir.path()));

    // A frame whose width is no multiple of four: a grey image with padded rows would differ.
    QImage frame(642, 481, QImage::Format_RGB32);
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            frame.setPixel(x, y, qRgb((x * 7) & 255, (y * 3) & 255, (x + y) & 255));
    m_framePath = m_dir.filePath("frame.jpg");
    QVERIFY(frame.save(m_framePath, "JPEG"));
    script("", "");
    face("actSet=SHAKE NOD EYE\nactNum=1\n");

    QVERIFY2(cardhubprocess::waitForFreePorts(180000), "the service's ports stay taken");
    m_process.reset(new QProcess);
    QProcessEnvironment env = cardhubprocess::setUpProcess(*m_process, m_dir.path());
    // Started from a folder other than the program's: a change to the program's folder shows.
    QDir().mkpath(m_dir.filePath("work"));
    m_process->setWorkingDirectory(m_dir.filePath("work"));
    env.insert("XDG_DATA_HOME", m_dir.filePath("data"));
    env.insert("LD_LIBRARY_PATH", qEnvironmentVariable("FACE_SIM_DIR") + ':' + qEnvironmentVariable("CAMERA_SIM_DIR"));
    env.insert("CARDHUB_CAMERA_SCRIPT", m_dir.filePath("camera.script"));
    env.insert("CARDHUB_FACE_SCRIPT", m_dir.filePath("face.script"));
    m_process->setProcessEnvironment(env);
    m_process->start(m_dir.filePath("cardhub"), {"-e"});
    QVERIFY(m_process->waitForStarted(30000));
    QVERIFY(QTest::qWaitFor(
        [] {
            QWebSocket ws;
            ws.open(QUrl("ws://127.0.0.1:35561"));
            return QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 500);
        },
        60000));
}

void TestLiveness::cleanupTestCase()
{
    if (!m_process)
        return;
    cardhubprocess::stop(*m_process);
}

void TestLiveness::script(const QByteArray &camera, const QByteArray &face)
{
    QFile::remove(m_dir.filePath("calls.log"));
    const QByteArray log = "log=" + m_dir.filePath("calls.log").toUtf8() + "\n";
    QFile c(m_dir.filePath("camera.script"));
    QVERIFY(c.open(QIODevice::WriteOnly | QIODevice::Truncate));
    c.write(log + "frames=" + m_framePath.toUtf8() + "\n" + camera);
    c.close();
    QFile f(m_dir.filePath("face.script"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(log + face);
}

void TestLiveness::face(const QByteArray &keys)
{
    QFile config(m_dir.filePath("etc/cardhub.ini"));
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(QStringLiteral("[reader]\nport=%1\nhost=127.0.0.1\nuseCache=false\n\n[readerzb]\nhost=127.0.0.1\n\n"
                                "[log]\npath=log\nmaxSeverity=5\n\n[camera]\nfolder=%2\n\n[face]\nhwstr=10.1.2.3:9000\n")
                     .arg(m_port)
                     .arg(m_dir.filePath("frames"))
                     .toUtf8()
                 + keys);
}

QString TestLiveness::config() const
{
    QFile f(m_dir.filePath("etc/cardhub.ini"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QStringList TestLiveness::callLog() const
{
    QFile f(m_dir.filePath("calls.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts) : QStringList();
}

Session TestLiveness::run(int timeoutMs)
{
    Session s;
    QWebSocket ws;
    connect(&ws, &QWebSocket::textMessageReceived, [&s](const QString &text) {
        s.texts << text;
        s.messages << QJsonDocument::fromJson(text.toUtf8()).object();
    });
    ws.open(QUrl("ws://127.0.0.1:35561"));
    if (!QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 20000))
        return s;
    ws.sendTextMessage(R"({"cmd": "liveness_detection"})");
    if (!QTest::qWaitFor([&] { return s.finished(); }, timeoutMs))
        qWarning("the detection did not end in time");
    return s;
}

void TestLiveness::initialisationFailsTwice()
{
    // First, while the face library was never initialised: both connection strings refused.
    script("", "HWInitial=5,6\n");
    const Session s = run();
    QCOMPARE(s.messages.size(), 1);
    QCOMPARE(s.messages.first(), (QJsonObject{{"cmd", "liveness_detection"}, {"statuCode", 1}, {"message", "活体库初始化失败！"}}));
    const QStringList calls = callLog();
    const QString cwd = "cwd=" + QDir(m_dir.filePath("work")).canonicalPath();
    QCOMPARE(calls, (QStringList{R"(HWInitial "10.1.2.3:9000" )" + cwd + " -> 5", R"(HWInitial "10.1.2.3 9000" )" + cwd + " -> 6"}));
    // The next request tries again: the fallback string succeeds.
    script("", "HWInitial=5,0\n");
    QVERIFY(run().messages.last().value("cmd") == "liveness_suc");
    QCOMPARE(callLog().filter("HWInitial").size(), 2);
}

void TestLiveness::cameraFailures()
{
    script("capOpen=7\ncapOpen.msg=no camera\n", "");
    Session s = run();
    QCOMPARE(s.messages.last(), (QJsonObject{{"cmd", "liveness_detection"}, {"errCode", 7}, {"errMsg", "no camera"}}));
    // The camera that the last detection left open is closed first, then opened twice.
    QCOMPARE(callLog(), (QStringList{"capClose", "capOpen -1", "capClose", "capOpen -1"}));

    script("capOpenVideo=4\n", "");
    s = run();
    QCOMPARE(s.messages.last(), (QJsonObject{{"cmd", "liveness_detection"}, {"statuCode", 4}, {"message", "打开设备失败"}}));
    QVERIFY(callLog().contains("capOpenVideo 0 640 480"));
    QVERIFY(callLog().filter("HWDetect").isEmpty());
}

void TestLiveness::success_data()
{
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QByteArray>("face");
    QTest::addColumn<QStringList>("failures");  // statuCode 1 texts other than the frontal prompt
    QTest::addColumn<QStringList>("actions");   // action prompts, in order
    QTest::addColumn<QStringList>("verify");    // instruction codes asked, in order

    const QStringList frontal7 = QStringList{"11", "0"} + QStringList{"11", "0"} + QStringList{"11", "0"}
                                 + QStringList{"11", "0"} + QStringList{"11", "0"} + QStringList{"11", "0"}
                                 + QStringList{"11", "0"};
    QTest::newRow("actNum 1: seven frontal frames") << QByteArray("actSet=SHAKE\nactNum=1\n") << QByteArray()
                                                    << QStringList() << QStringList() << frontal7;
    QTest::newRow("EYE, actNum 2: one blink") << QByteArray("actSet=EYE\nactNum=2\n") << QByteArray() << QStringList()
                                              << QStringList{"请缓慢眨眼", "请眨眼"}
                                              << frontal7 + QStringList{"7", "8", "7"};
    QTest::newRow("blink over three frames")
        << QByteArray("actSet=EYE\nactNum=2\n") << QByteArray("verify7=1,0,1\nverify8=0,1\n") << QStringList()
        << QStringList{"请缓慢眨眼", "请眨眼", "请眨眼", "请眨眼"}
        << frontal7 + QStringList{"7", "8", "8", "7", "7"};
    QTest::newRow("head shake: either turn") << QByteArray("actSet=SHAKE\nactNum=2\n") << QByteArray("verify1=0\nverify2=1\n")
                                             << QStringList() << QStringList{"请缓慢摇头", "请缓慢摇头"}
                                             << frontal7 + QStringList{"0", "1", "2", "0"};
    QTest::newRow("box edges: left 160, right 480 pass; left 159 fails")
        << QByteArray("actSet=NOD\nactNum=1\n") << QByteArray("box=100:300:159:400,50:400:160:480\n")
        << QStringList{"请将人脸置于人脸框内！"} << QStringList() << frontal7;
    QTest::newRow("too dark still checks the face")
        << QByteArray("actSet=NOD\nactNum=1\n") << QByteArray("verify11=2,1\n") << QStringList{"光线太暗"}
        << QStringList() << frontal7;
    QTest::newRow("light judgement failed stops the frame")
        << QByteArray("actSet=NOD\nactNum=1\n") << QByteArray("verify11=9,1\n") << QStringList{"光线判断失败"}
        << QStringList() << QStringList{"11"} + frontal7;
    QTest::newRow("no face, not frontal")
        << QByteArray("actSet=NOD\nactNum=1\n") << QByteArray("detect=1,0\nverify0=0,1\n")
        << QStringList{"请让我看到你的正脸"} << QStringList() << QStringList{"11", "0"} + frontal7;
}

void TestLiveness::success()
{
    QFETCH(QByteArray, keys);
    QFETCH(QByteArray, face);
    QFETCH(QStringList, failures);
    QFETCH(QStringList, actions);
    QFETCH(QStringList, verify);
    this->face(keys);
    script("", face);
    const Session s = run();
    QVERIFY2(!s.messages.isEmpty() && s.messages.last().value("cmd") == "liveness_suc", qPrintable(s.texts.join('\n')));
    QCOMPARE(s.messages.last(), (QJsonObject{{"cmd", "liveness_suc"}, {"statuCode", 0}, {"message", "活体检测成功!"}}));
    QCOMPARE(s.count([](const QJsonObject &m) { return m.value("cmd") == "liveness_suc"; }), 1);
    // The frontal prompt comes first, then the start message.
    QCOMPARE(s.messages.at(0), (QJsonObject{{"cmd", "liveness_detection"}, {"statuCode", 0}, {"message", "请平视前方"}}));
    QCOMPARE(s.messages.at(1), (QJsonObject{{"cmd", "liveness_Start"}, {"statuCode", 0}, {"message", kStartText}}));
    QCOMPARE(s.detectionTexts(0).mid(1), actions);
    QStringList statusOne = s.detectionTexts(1);
    statusOne.removeAll(QStringLiteral("请平视前方"));
    QCOMPARE(statusOne, failures);

    const QStringList calls = callLog();
    QStringList asked;
    for (const QString &line : calls.filter("HWVerifyFaceInstructionEx "))
        asked << line.section(' ', 1, 1);
    QCOMPARE(asked, verify);
    // Frames photographed during the 1200 ms pause after the prompt are not judged. How many the
    // camera gives in that time depends on the machine's load, so only their being there counts.
    const int firstDetection = calls.indexOf(QRegularExpression("^HWDetectFaceKeyPoints.*"));
    QVERIFY(firstDetection > 0);
    QVERIFY2(!calls.mid(0, firstDetection).filter("capPhotographSecondary").isEmpty(), qPrintable(calls.join('\n')));
    // Grey pixels reach the library packed: width × height bytes of the frame as the service decodes it.
    const QImage grey = QImage(m_framePath).convertToFormat(QImage::Format_Grayscale8);
    QByteArray packed;
    for (int y = 0; y < grey.height(); ++y)
        packed.append(reinterpret_cast<const char *>(grey.constScanLine(y)), grey.width());
    QVERIFY2(calls.at(firstDetection).startsWith("HWDetectFaceKeyPoints 642x481 count=1 fnv=" + fnv(packed)),
             qPrintable(calls.at(firstDetection)));
    // Frames go to the configured camera folder, readable by the service's user only.
    QVERIFY(calls.contains("capPhotographSecondary " + m_dir.filePath("frames/playphoto.jpg") + " -1"));
    const QFile::Permissions folder = QFile::permissions(m_dir.filePath("frames"));
    QVERIFY(folder.testFlag(QFile::ReadOwner) && folder.testFlag(QFile::WriteOwner) && folder.testFlag(QFile::ExeOwner));
    QCOMPARE(int(folder & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                           | QFile::WriteOther | QFile::ExeOther)),
             0);
    // The end closes the camera and stops the frames.
    QTest::qWait(400);
    const QStringList after = callLog();
    QCOMPARE(after.last(), QStringLiteral("capClose"));
    QCOMPARE(after.filter("BAD HANDLE"), QStringList());
    // The service's working directory is where it was started.
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(m_process->processId())).canonicalFilePath(),
             QDir(m_dir.filePath("work")).canonicalPath());
}

void TestLiveness::defaultsWrittenBack()
{
    face("actSet=\n");
    script("", "");
    const Session s = run();
    QCOMPARE(s.messages.last().value("cmd").toString(), QStringLiteral("liveness_suc"));
    // Three steps: the frontal check and two of the default actions, each met in its first
    // judged frame (its prompt and one frame's prompt).
    QCOMPARE(s.detectionTexts(0).size(), 1 + 2 * 2);
    QSettings written(m_dir.filePath("etc/cardhub.ini"), QSettings::IniFormat);
    QCOMPARE(written.value("face/actSet").toString(), QStringLiteral("SHAKE NOD EYE"));
    QCOMPARE(written.value("face/actNum").toString(), QStringLiteral("3"));
    QCOMPARE(written.value("reader/port").toInt(), int(m_port));
}

void TestLiveness::unknownActionsAndTooManySteps()
{
    // No recognised word: the default words; nine steps: as many as there are (frontal + 3).
    face("actSet=FOO\nactNum=9\n");
    script("", "");
    const Session s = run(120000);
    QVERIFY2(s.messages.last().value("cmd") == "liveness_suc", qPrintable(s.texts.join('\n')));
    QStringList prompts;
    for (const QString &t : s.detectionTexts(0))
        if (t.startsWith(QStringLiteral("请缓慢")) && !prompts.contains(t))
            prompts << t;
    prompts.sort();
    QStringList expected{"请缓慢摇头", "请缓慢点头", "请缓慢眨眼"};
    expected.sort();
    QCOMPARE(prompts, expected);
    const QStringList calls = callLog();
    QCOMPARE(calls.filter(QRegularExpression("InstructionEx 7 ")).size(), 2);
    QCOMPARE(calls.filter(QRegularExpression("InstructionEx [34] ")).size(), 1);
    QVERIFY(config().contains("actSet=FOO"));
}

void TestLiveness::timeOutAndSecondRequest()
{
    face("actSet=EYE\nactNum=2\n");
    script("", "detect=1\n");
    Session s;
    QWebSocket ws;
    connect(&ws, &QWebSocket::textMessageReceived, [&s](const QString &text) {
        s.messages << QJsonDocument::fromJson(text.toUtf8()).object();
    });
    ws.open(QUrl("ws://127.0.0.1:35561"));
    QVERIFY(QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 20000));
    ws.sendTextMessage(R"({"cmd": "liveness_detection"})");
    QVERIFY(QTest::qWaitFor([&] { return s.progress().size() >= 2; }, 20000));

    // A second request meanwhile is answered with the progress, and nothing else changes.
    Session second;
    QWebSocket other;
    connect(&other, &QWebSocket::textMessageReceived, [&second](const QString &text) {
        second.messages << QJsonDocument::fromJson(text.toUtf8()).object();
    });
    other.open(QUrl("ws://127.0.0.1:35561"));
    QVERIFY(QTest::qWaitFor([&] { return other.state() == QAbstractSocket::ConnectedState; }, 20000));
    other.sendTextMessage(R"({"cmd": "liveness_detection"})");
    QVERIFY(QTest::qWaitFor([&] { return !second.messages.isEmpty(); }, 20000));
    const QJsonObject busy = second.messages.first();
    QCOMPARE(busy.value("cmd").toString(), QStringLiteral("livenessProgress"));
    QCOMPARE(busy.value("message2").toString(), QStringLiteral("上次活体检测未结束"));
    QVERIFY(busy.value("message").toInt() > 0 && busy.value("message").toInt() <= 100);

    QVERIFY(QTest::qWaitFor([&] { return s.finished(); }, 30000));
    QCOMPARE(s.messages.last(), (QJsonObject{{"cmd", "liveness_detection"}, {"errCode", 1}, {"errMsg", "动作超时"}}));
    QCOMPARE(s.progress(), (QList<int>{100, 90, 80, 70, 60, 50, 40, 30, 20, 10}));
    QCOMPARE(second.messages.size(), 1);
    QTest::qWait(400);
    QCOMPARE(callLog().last(), QStringLiteral("capClose"));
    // A detection can start again after the time-out.
    script("", "");
    QCOMPARE(run().messages.last().value("cmd").toString(), QStringLiteral("liveness_suc"));
}

void TestLiveness::clientLeavesDuringDetection()
{
    face("actSet=EYE\nactNum=2\n");
    script("", "detect=1\n");
    {
        QWebSocket ws;
        bool started = false;
        connect(&ws, &QWebSocket::textMessageReceived, [&started](const QString &text) {
            started = started || text.contains("liveness_Start");
        });
        ws.open(QUrl("ws://127.0.0.1:35561"));
        QVERIFY(QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 20000));
        ws.sendTextMessage(R"({"cmd": "liveness_detection"})");
        QVERIFY(QTest::qWaitFor([&] { return started; }, 20000));
        ws.close();
    }
    // The abandoned detection still times out: the camera is closed and a new one may start.
    // The time-out counts progress ticks, and a loaded service ticks only as often as it gets
    // through a camera frame (the progress timer and the frame timer share the 100 ms period on
    // one thread), so the wait is measured in frames: the pause and the 100 ticks take about 112,
    // far more means the count stopped. Time alone bounds only a service that calls nothing more.
    const int frameLimit = 300;
    QStringList calls;
    int frames = 0;
    QElapsedTimer quiet;
    quiet.start();
    for (int seen = -1; !quiet.hasExpired(30000); QTest::qWait(50)) {
        calls = callLog();
        frames = calls.filter("capPhotographSecondary").size();
        if (calls.value(calls.size() - 1) == "capClose" || frames > frameLimit)
            break;
        if (calls.size() != seen) {
            seen = calls.size();
            quiet.restart();
        }
    }
    QVERIFY2(calls.value(calls.size() - 1) == "capClose",
             qPrintable(QStringLiteral("the camera is still open after %1 frames; the last calls:\n").arg(frames)
                        + calls.mid(calls.size() - 6).join('\n')));
    script("", "");
    const Session s = run();
    QVERIFY2(!s.messages.isEmpty() && s.messages.last().value("cmd") == "liveness_suc", qPrintable(s.texts.join('\n')));
}

QTEST_GUILESS_MAIN(TestLiveness)
#include "tst_liveness.moc"
