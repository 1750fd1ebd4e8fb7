// Liveness detection in process, with the simulated camera and face libraries: how the action
// plan is made from the settings, that the next action comes from the injected random source,
// and a face library that is missing at the first request.
#include "service/features/documentcamera.h"
#include "service/features/liveness.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

class LivenessDetectionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void plan_data();
    void plan();
    void missingLibraryThenRandomActions();

private:
    QTemporaryDir m_dir;
};

void LivenessDetectionTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Left by an earlier run: the first request must find no face library.
    QFile::remove(QDir(qEnvironmentVariable("FACE_LIB_DIR")).filePath("libHWFaceJudge.so"));
    QImage frame(640, 480, QImage::Format_RGB32);
    frame.fill(Qt::gray);
    QVERIFY(frame.save(m_dir.filePath("frame.jpg")));
    QFile camera(m_dir.filePath("camera.script"));
    QVERIFY(camera.open(QIODevice::WriteOnly));
    camera.write("frames=" + m_dir.filePath("frame.jpg").toUtf8() + "\n");
    camera.close();
    qputenv("CARDHUB_CAMERA_SCRIPT", camera.fileName().toUtf8());
    qputenv("CARDHUB_FACE_SCRIPT", m_dir.filePath("face.script").toUtf8());
    qputenv("XDG_DATA_HOME", m_dir.filePath("data").toUtf8());
}

void LivenessDetectionTest::plan_data()
{
    QTest::addColumn<QString>("actSet");
    QTest::addColumn<QString>("actNum");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("steps");
    QTest::addColumn<bool>("fellBack");
    QTest::addColumn<bool>("clamped");
    QTest::newRow("default words") << "SHAKE NOD EYE" << "3" << QList<int>{3, 4, 1} << 3 << false << false;
    QTest::newRow("every step") << "SHAKE NOD EYE" << "4" << QList<int>{3, 4, 1} << 4 << false << false;
    QTest::newRow("repeated word") << "EYE EYE" << "3" << QList<int>{1, 1} << 3 << false << false;
    QTest::newRow("extra blanks") << "  NOD   MOUTH " << "2" << QList<int>{4, 2} << 2 << false << false;
    QTest::newRow("words are case-sensitive") << "eye NOD" << "2" << QList<int>{4} << 2 << false << false;
    QTest::newRow("empty set: every action") << "" << "5" << QList<int>{1, 2, 3, 4} << 5 << false << false;
    QTest::newRow("no known word, too many steps") << "FOO" << "9" << QList<int>{3, 4, 1} << 4 << true << true;
    QTest::newRow("more steps than codes") << "EYE" << "3" << QList<int>{1} << 2 << false << true;
    QTest::newRow("zero steps") << "EYE" << "0" << QList<int>{1} << 1 << false << true;
    QTest::newRow("negative steps") << "NOD" << "-4" << QList<int>{4} << 1 << false << true;
    QTest::newRow("steps not a number") << "SHAKE NOD EYE" << "three" << QList<int>{3, 4, 1} << 3 << false << true;
}

void LivenessDetectionTest::plan()
{
    QFETCH(QString, actSet);
    QFETCH(QString, actNum);
    const LivenessDetection::Plan p = LivenessDetection::plan(actSet, actNum);
    QTEST(p.codes, "codes");
    QTEST(p.steps, "steps");
    QTEST(p.fellBack, "fellBack");
    QTEST(p.clamped, "clamped");
}

void LivenessDetectionTest::missingLibraryThenRandomActions()
{
    const QString ini = m_dir.filePath("cardhub.ini");
    {
        QSettings w(ini, QSettings::IniFormat);
        w.setValue("face/actSet", "SHAKE NOD EYE");
        w.setValue("face/actNum", 4);
    }
    DocumentCamera camera;
    QList<QJsonObject> sent;
    QList<int> bounds;
    LivenessDetection::Hooks hooks;
    hooks.send = [&sent](QWebSocket *, const QString &text) { sent << QJsonDocument::fromJson(text.toUtf8()).object(); };
    // Always the last code of the list: the order of the actions is then known.
    hooks.random = [&bounds](int bound) {
        bounds << bound;
        return bound - 1;
    };
    LivenessDetection liveness(&camera, ini, hooks);
    QWebSocket client;

    liveness.request(&client, QJsonObject{{"cmd", "liveness_detection"}});
    QCOMPARE(sent, (QList<QJsonObject>{QJsonObject{{"statuCode", 1}, {"message", "load HWFaceJudge.dll error"}}}));
    QVERIFY(!liveness.running());

    // The library put in place later is bound at the next request.
    QVERIFY(QFile::copy(qEnvironmentVariable("FACE_SIM"), QDir(qEnvironmentVariable("FACE_LIB_DIR")).filePath("libHWFaceJudge.so")));
    sent.clear();
    liveness.request(&client, QJsonObject{{"cmd", "liveness_detection"}});
    QVERIFY(liveness.running());
    QVERIFY(QTest::qWaitFor([&] { return !sent.isEmpty() && sent.last().value("cmd") == "liveness_suc"; }, 60000));
    QCOMPARE(bounds, (QList<int>{3, 2, 1}));
    QStringList prompts;
    for (const QJsonObject &m : sent)
        if (m.value("cmd") == "liveness_detection" && m.value("statuCode") == 0)
            prompts << m.value("message").toString();
    // Each action: its prompt, then the one judged frame that meets it.
    QCOMPARE(prompts, (QStringList{"请平视前方", "请缓慢眨眼", "请眨眼", "请缓慢点头", "请缓慢点头", "请缓慢摇头", "请缓慢摇头"}));
    QVERIFY(!liveness.running());
    QVERIFY(!camera.frameTimerRunning());
    QVERIFY(!camera.livenessDetection());
}

QTEST_GUILESS_MAIN(LivenessDetectionTest)
#include "tst_livenessdetection.moc"
