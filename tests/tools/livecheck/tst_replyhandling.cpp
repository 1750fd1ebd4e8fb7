// livecheck's reaction to each reply of the service, without sockets: the state it leaves and
// what the window is told to show.
#include "replyhandling.h"

#include <QtTest>

namespace {

// What a reply leaves visible, summed over its actions in order.
struct Effects {
    QString message;     // the message line's last text ("-" when untouched)
    int color = -1;      // its colour value (-1 when untouched)
    int progress = -1;   // the bar's last value (-1 when untouched)
    bool cleared = false;
    bool opened = false;
    QStringList details;
};

Effects effectsOf(const ReplyOutcome &out)
{
    Effects e;
    e.message = QStringLiteral("-");
    for (const ReplyAction &a : out.actions) {
        switch (a.kind) {
        case ReplyAction::Message:
            e.message = a.text;
            e.color = a.value;
            break;
        case ReplyAction::Progress:
            e.progress = a.value;
            break;
        case ReplyAction::ClearPreview:
            e.cleared = true;
            break;
        case ReplyAction::OpenPreview:
            e.opened = true;
            break;
        case ReplyAction::Detail:
            e.details << a.text;
            break;
        default:
            break;
        }
    }
    return e;
}

LiveState runningState()
{
    LiveState s;
    s.running = true;
    s.connected = true;
    return s;
}

} // namespace

class TestReplyHandling : public QObject {
    Q_OBJECT

private slots:
    void requestText();
    void replies_data();
    void replies();
    void previewOpenedOnce();
    void successTwiceActsTwice();
    void everyReplyResetsFinishedAndShowsDots();
};

void TestReplyHandling::requestText()
{
    QCOMPARE(QString::fromUtf8(kLivenessRequest), QStringLiteral(R"({"cmd": "liveness_detection"})"));
    QCOMPARE(int(strlen(kLivenessRequest)), 29);
}

void TestReplyHandling::replies_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("running");   // after the reply, from a running detection
    QTest::addColumn<bool>("finished");
    QTest::addColumn<QString>("message"); // "-": the message line is not touched
    QTest::addColumn<int>("color");       // 0 green, nonzero red, -1 untouched
    QTest::addColumn<int>("progress");    // -1 untouched
    QTest::addColumn<bool>("cleared");
    QTest::addColumn<QString>("detail");  // the one line for the detail box; "-" for none

    const int countdowns[] = {100, 90, 80, 70, 60, 50, 40, 30, 20, 10};
    for (int c : countdowns)
        QTest::addRow("countdown %d", c)
            << QStringLiteral(R"({"cmd": "livenessProgress", "statuCode": 0, "message": %1})").arg(c)
            << true << false << "-" << -1 << c / 10 << false << "";
    QTest::newRow("countdown 57 truncates")
        << R"({"cmd": "livenessProgress", "statuCode": 0, "message": 57})"
        << true << false << "-" << -1 << 5 << false << "";
    QTest::newRow("countdown as text reads 0")
        << R"({"cmd": "livenessProgress", "statuCode": 0, "message": "90"})"
        << true << false << "-" << -1 << 0 << false << "90";
    QTest::newRow("countdown beyond any int is clamped")
        << R"({"cmd": "livenessProgress", "message": 1e300})"
        << true << false << "-" << -1 << std::numeric_limits<int>::max() << false << "";
    QTest::newRow("busy reply")
        << R"({"cmd": "livenessProgress", "statuCode": 0, "message": 42, "message2": "上次活体检测未结束"})"
        << true << false << "上次活体检测未结束" << 1 << 4 << false << "";
    QTest::newRow("prompt in green")
        << R"({"cmd": "liveness_detection", "statuCode": 0, "message": "请平视前方"})"
        << true << false << "请平视前方" << 0 << -1 << false << "请平视前方";
    QTest::newRow("warning in red")
        << R"({"cmd": "liveness_detection", "statuCode": 1, "message": "光线太暗"})"
        << true << false << "光线太暗" << 1 << -1 << false << "光线太暗";
    QTest::newRow("status code as text reads 0")
        << R"({"cmd": "liveness_detection", "statuCode": "1", "message": "请眨眼"})"
        << true << false << "请眨眼" << 0 << -1 << false << "请眨眼";
    QTest::newRow("fractional status code reads 0")
        << R"({"cmd": "liveness_detection", "statuCode": 1.5, "message": "请眨眼"})"
        << true << false << "请眨眼" << 0 << -1 << false << "请眨眼";
    QTest::newRow("action timed out")
        << R"({"cmd": "liveness_detection", "errCode": 1, "errMsg": "动作超时"})"
        << false << true << "动作超时" << 1 << 0 << true << "";
    QTest::newRow("errCode 1.0 counts as 1")
        << R"({"cmd": "liveness_detection", "errCode": 1.0, "errMsg": "动作超时"})"
        << false << true << "动作超时" << 1 << 0 << true << "";
    QTest::newRow("camera error ends the detection")
        << R"({"cmd": "liveness_detection", "errCode": -3, "errMsg": "设备打开失败"})"
        << false << true << "设备打开失败" << 1 << 0 << true << "";
    QTest::newRow("preview video failed ends the detection")
        << R"({"cmd": "liveness_detection", "statuCode": 7, "message": "打开设备失败"})"
        << false << true << "打开设备失败" << 1 << 0 << true << "打开设备失败";
    QTest::newRow("face library not initialised ends the detection")
        << R"({"cmd": "liveness_detection", "statuCode": 1, "message": "活体库初始化失败！"})"
        << false << true << "活体库初始化失败！" << 1 << 0 << true << "活体库初始化失败！";
    QTest::newRow("face library missing ends the detection")
        << R"({"message": "load HWFaceJudge.dll error", "statuCode": 1})"
        << false << true << "load HWFaceJudge.dll error" << 1 << 0 << true
        << "load HWFaceJudge.dll error";
    QTest::newRow("another command's failure text changes nothing")
        << R"({"cmd": "open_device", "message": "打开设备失败", "statuCode": 0})"
        << true << false << "-" << -1 << -1 << false << "打开设备失败";
    QTest::newRow("errCode beyond any int reads 0")
        << R"({"cmd": "liveness_detection", "errCode": 1e20, "errMsg": "x", "message": "请张嘴"})"
        << true << false << "请张嘴" << 0 << -1 << false << "请张嘴";
    QTest::newRow("errCode 1 on another command")
        << R"({"cmd": "something", "errCode": 1})"
        << false << true << "-" << -1 << 0 << true << "";
    QTest::newRow("success")
        << R"({"cmd": "liveness_suc", "statuCode": 0, "message": "活体检测成功!"})"
        << false << true << "活体检测成功!" << 0 << 0 << true << "活体检测成功!";
    QTest::newRow("not JSON") << "garbage" << false << false << "-" << -1 << -1 << false << "-";
    QTest::newRow("JSON array") << "[1, 2]" << false << false << "-" << -1 << -1 << false << "-";
    QTest::newRow("empty") << "" << false << false << "-" << -1 << -1 << false << "-";
    QTest::newRow("message as number")
        << R"({"cmd": "liveness_detection", "statuCode": 0, "message": 5})"
        << true << false << "" << 0 << -1 << false << "";
}

void TestReplyHandling::replies()
{
    QFETCH(QString, reply);
    QFETCH(bool, running);
    QFETCH(bool, finished);
    QFETCH(QString, message);
    QFETCH(int, color);
    QFETCH(int, progress);
    QFETCH(bool, cleared);
    QFETCH(QString, detail);

    const ReplyOutcome out = handleReply(runningState(), reply);
    const Effects e = effectsOf(out);
    QCOMPARE(out.state.running, running);
    QCOMPARE(out.state.finished, finished);
    QVERIFY(out.state.connected);
    QCOMPARE(e.message, message);
    if (color <= 0)
        QCOMPARE(e.color, color);
    else
        QVERIFY2(e.color != 0 && e.color != -1, qPrintable(QString::number(e.color)));
    QCOMPARE(e.progress, progress);
    QCOMPARE(e.cleared, cleared);
    QCOMPARE(e.details, detail == QLatin1String("-") ? QStringList() : QStringList{detail});
    QVERIFY(!e.opened);
}

void TestReplyHandling::previewOpenedOnce()
{
    const QString start = R"({"cmd": "liveness_Start", "statuCode": 0, "message": "打开副摄像头成功,开始活体检测"})";
    const ReplyOutcome first = handleReply(runningState(), start);
    QVERIFY(effectsOf(first).opened);
    QVERIFY(first.state.previewOpened);
    QVERIFY(first.state.running);
    const ReplyOutcome second = handleReply(first.state, start);
    QVERIFY(!effectsOf(second).opened);
    QVERIFY(second.state.previewOpened);
}

void TestReplyHandling::successTwiceActsTwice()
{
    const QString suc = R"({"cmd": "liveness_suc", "statuCode": 0, "message": "活体检测成功!"})";
    const ReplyOutcome first = handleReply(runningState(), suc);
    const ReplyOutcome second = handleReply(first.state, suc);
    QCOMPARE(second.state, first.state);
    QCOMPARE(second.actions, first.actions);
}

void TestReplyHandling::everyReplyResetsFinishedAndShowsDots()
{
    LiveState s = runningState();
    s.finished = true;
    for (const QString &reply : {QStringLiteral("nonsense"),
                                 QStringLiteral(R"({"cmd": "liveness_detection", "message": "请缓慢眨眼"})")}) {
        const ReplyOutcome out = handleReply(s, reply);
        QVERIFY(!out.state.finished);
        QVERIFY(!out.actions.isEmpty());
        QCOMPARE(out.actions.first(), (ReplyAction{ReplyAction::Status, QStringLiteral("..."), 0}));
    }
}

QTEST_APPLESS_MAIN(TestReplyHandling)
#include "tst_replyhandling.moc"
