/*
 * Runs one liveness detection at a time as a state machine driven by two timers and the camera's
 * frames. A request prepares the face library, the action plan and the camera, then startDetect
 * opens each action with a prompt and a pause. Frames enter at detectLivenessFrame and go to
 * detectFrontal for action 0 or detectAction for the others, which move m_actStep on until
 * nextLivenessAction draws another action or reports success. The progress timer ends the run when
 * an action takes too long. Success and timeout both pass through finish, which closes the camera
 * and lets the next request in.
 */
#include "service/features/liveness.h"

#include "service/features/cameralibrary.h"
#include "service/features/commandtext.h"
#include "service/features/documentcamera.h"

#include <QDebug>
#include <QSettings>
#include <QTextCodec>
#include <QTime>

#include <chrono>

namespace {

const char kDefaultActSet[] = "SHAKE NOD EYE";
const char kDefaultActNum[] = "3";

// The match is exact and case-sensitive. The code is the word's place in the table plus one, so
// SHAKE gives 3; 0 means an unknown word. The table's order must therefore agree with prompt,
// codesOf and the prompts in detectAction.
int actionCode(const QString &word)
{
    static const char *const kWords[] = {"EYE", "MOUTH", "SHAKE", "NOD"};
    for (int i = 0; i < 4; ++i)
        if (word == QLatin1String(kWords[i]))
            return i + 1;
    return 0;
}

// Unknown words are dropped, while order and repeats are kept: "NOD SHAKE NOD" gives 4, 3, 4.
QList<int> actionCodes(const QString &actSet)
{
    QList<int> codes;
    for (const QString &word : actSet.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (const int code = actionCode(word))
            codes << code;
    return codes;
}

QString prompt(int action)
{
    switch (action) {
    case 0: return QStringLiteral("请平视前方");
    case 1: return QStringLiteral("请缓慢眨眼");
    case 2: return QStringLiteral("请缓慢张嘴");
    case 3: return QStringLiteral("请缓慢摇头");
    default: return QStringLiteral("请缓慢点头");
    }
}

// The instruction codes of an action's three steps: the first (also the third) and the middle
// ones, of which either may be met.
struct ActionCodes {
    int first;
    int middle[2];
    // With 1 the second slot is only filler and must not be tried, because its 0 is itself an
    // instruction code.
    int middleCount;
};

// A shake, for example, needs code 0, then either 1 or 2, then 0 again; a nod has the same shape
// with 3 or 4 in the middle.
ActionCodes codesOf(int action)
{
    switch (action) {
    case 1: return {7, {8, 0}, 1};
    case 2: return {6, {5, 0}, 1};
    case 3: return {0, {1, 2}, 2};
    default: return {0, {3, 4}, 2};
    }
}

// The value of `key`, with the default written back into the file when it reads as empty.
QString settingWithDefault(QSettings &settings, const QString &key, const char *fallback)
{
    QString value = settings.value(key).toString();
    if (value.isEmpty()) {
        value = QString::fromLatin1(fallback);
        settings.setValue(key, value);
        settings.sync();
    }
    return value;
}

} // namespace

// The steps include the frontal check. "SHAKE NOD EYE" with "3" gives the codes 3, 4, 1 and 3
// steps, that is the frontal check and two drawn actions; with "9" the steps are clamped to 1 + 3
// = 4.
LivenessDetection::Plan LivenessDetection::plan(const QString &actSet, const QString &actNum)
{
    Plan p;
    // An empty text means all four actions, while a text without a known word falls back to the
    // default words. startLivenessDetection fills in the default before it calls, so it does not
    // take the empty case.
    p.codes = actSet.isEmpty() ? QList<int>{1, 2, 3, 4} : actionCodes(actSet);
    if (p.codes.isEmpty()) {
        p.codes = actionCodes(QString::fromLatin1(kDefaultActSet));
        p.fellBack = true;
    }
    bool ok = false;
    const int asked = actNum.trimmed().toInt(&ok);
    const int most = 1 + p.codes.size();
    // An unreadable number gives the frontal check and two actions, or one action when there is
    // only one code.
    p.steps = ok ? qBound(1, asked, most) : 1 + qMin(2, p.codes.size());
    p.clamped = !ok || asked != p.steps;
    return p;
}

LivenessDetection::LivenessDetection(DocumentCamera *camera, const QString &settingsFile, Hooks hooks, QObject *parent)
    : QObject(parent), m_camera(camera), m_settingsFile(settingsFile), m_hooks(std::move(hooks)),
      m_generator(unsigned(std::chrono::steady_clock::now().time_since_epoch().count()))
{
    // The distribution includes its upper end, so bound - 1 keeps the result a valid list index.
    if (!m_hooks.random)
        m_hooks.random = [this](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(m_generator); };
    m_processTimer.setInterval(kProgressTickMs);
    connect(&m_processTimer, &QTimer::timeout, this, &LivenessDetection::onProcessTimer);
    m_pauseTimer.setSingleShot(true);
    m_pauseTimer.setInterval(kPromptPauseMs);
    // The end of the pause starts the countdown. Frames are judged only while the countdown timer
    // is active, so the pause also gives the person 1.2 s to read the prompt before about 10 s of
    // checking begin.
    connect(&m_pauseTimer, &QTimer::timeout, &m_processTimer, qOverload<>(&QTimer::start));
    // The camera keeps this handler, which holds a plain pointer to this object, so no frame may
    // be delivered after the object is gone.
    m_camera->setLivenessFrameHandler([this](const QImage &frame) { detectLivenessFrame(frame); });
}

void LivenessDetection::send(const QJsonObject &message)
{
    if (m_client && m_hooks.send)
        m_hooks.send(m_client.data(), commandtext::indented(message));
}

void LivenessDetection::sendDetection(int statusCode, const QString &message)
{
    send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("liveness_detection")},
                     {QStringLiteral("statuCode"), statusCode},
                     {QStringLiteral("message"), message}});
}

void LivenessDetection::request(QWebSocket *client, QJsonObject reply)
{
    // The refusal goes straight to the hook instead of through send, because m_client still
    // belongs to the running detection and must not be replaced. `message` carries the ticks left
    // of the current action.
    if (m_running) {
        reply.insert(QStringLiteral("cmd"), QStringLiteral("livenessProgress"));
        reply.insert(QStringLiteral("message"), m_progressCount);
        reply.insert(QStringLiteral("message2"), QStringLiteral("上次活体检测未结束"));
        reply.insert(QStringLiteral("statuCode"), 0);
        if (m_hooks.send)
            m_hooks.send(client, commandtext::indented(reply));
        return;
    }
    // The server deletes a client's socket when it disconnects; the guarded pointer then drops
    // the later messages while the detection runs on.
    m_client = client;
    startLivenessDetection();
}

// Returns 0 when the library is ready, -1 when it cannot be bound and -2 when both forms of the
// address fail. Both failures send their own message to the client, so the caller only has to
// reset m_running.
int LivenessDetection::hwinit()
{
    qInfo().noquote() << "FaceJudge::hwinit start" << QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    FaceJudgeLibrary &face = FaceJudgeLibrary::instance();
    if (!face.resolveHWFaceJudge()) {
        send(QJsonObject{{QStringLiteral("statuCode"), 1}, {QStringLiteral("message"), QStringLiteral("load HWFaceJudge.dll error")}});
        return -1;
    }
    // The handle is kept from one detection to the next, so the settings are read and the library
    // initialised only while there is none.
    if (!m_faceHandle) {
        QSettings settings(m_settingsFile, QSettings::IniFormat);
        settings.setIniCodec(QTextCodec::codecForLocale());
        const QString hwstr = settings.value(QStringLiteral("face/hwstr")).toString();
        qInfo().noquote() << "FaceJudge::hwinit hw str" << hwstr;
        int r = face.initial(&m_faceHandle, hwstr.toLatin1());
        if (r == 0) {
            qInfo() << "FaceJudge::init success" << m_faceHandle;
        } else {
            // The fallback is the same address in the library's other form: address, a space, port.
            QString fallback = hwstr;
            // Only the last colon is replaced: "host:9000" becomes "host 9000". A text without a
            // colon is tried a second time unchanged.
            const int colon = fallback.lastIndexOf(QLatin1Char(':'));
            if (colon >= 0)
                fallback[colon] = QLatin1Char(' ');
            r = face.initial(&m_faceHandle, fallback.toLatin1());
            if (r != 0) {
                // The failed call was given the address of the handle and may have written to it.
                // Left non-null, it would make the next request skip the initialisation.
                m_faceHandle = nullptr;
                qWarning().noquote() << QStringLiteral("活体库初始化失败！%1").arg(r);
                sendDetection(1, QStringLiteral("活体库初始化失败！"));
                return -2;
            }
            qInfo().noquote() << fallback << "FaceJudge::init success";
        }
    }
    qInfo().noquote() << "FaceJudge::hwinit end" << m_faceHandle << QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    return 0;
}

void LivenessDetection::startLivenessDetection()
{
    // Set before the preparation starts, so each early return below has to clear it again;
    // otherwise later requests would be answered as if a detection were running.
    m_running = true;
    if (hwinit() != 0) {
        m_running = false;
        return;
    }
    QString actSet;
    QString actNum;
    {
        QSettings settings(m_settingsFile, QSettings::IniFormat);
        settings.setIniCodec(QTextCodec::codecForLocale());
        settings.beginGroup(QStringLiteral("face"));
        actSet = settingWithDefault(settings, QStringLiteral("actSet"), kDefaultActSet);
        actNum = settingWithDefault(settings, QStringLiteral("actNum"), kDefaultActNum);
    }
    qInfo().noquote() << "act list" << actSet.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const Plan p = plan(actSet, actNum);
    if (p.fellBack)
        qWarning().noquote() << "liveness: no known action in actSet, using" << kDefaultActSet;
    if (p.clamped)
        qWarning().noquote() << "liveness: actNum" << actNum << "taken as" << p.steps;
    m_actList = p.codes;
    m_actNum = p.steps;
    qInfo() << "startLivenessDetection actList" << m_actList.size();
    for (int i = 0; i < m_actList.size(); ++i)
        qInfo() << "startLivenessDetection actList[]:" << i << m_actList.at(i);

    CameraLibrary &camera = CameraLibrary::instance();
    camera.folder();
    qInfo("g_deviceIsOpen succ11111111");
    // A camera already marked open, by a preview for instance, is closed and its state reset
    // before it is opened for the detection.
    if (m_camera->deviceIsOpen()) {
        qInfo("g_deviceIsOpen succ");
        camera.close();
        m_camera->setDeviceIsOpen(false);
        m_camera->setVideoCameraType(-1);
    }
    qInfo("g_deviceIsOpen false1");
    CameraResult opened = m_camera->openCamera();
    if (opened.code == 0) {
        qInfo("g_deviceIsOpen false2");
    } else {
        // A first failure is not reported: the camera is closed and opened once more, and only the
        // second failure reaches the client, with the camera library's own code and message.
        camera.close();
        opened = m_camera->openCamera();
        if (opened.code != 0) {
            qInfo("g_deviceIsOpen false4");
            send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("liveness_detection")},
                             {QStringLiteral("errCode"), opened.code},
                             {QStringLiteral("errMsg"), opened.message}});
            m_running = false;
            return;
        }
        qInfo("g_deviceIsOpen false3");
        m_camera->setVideoCameraType(-1);
    }
    // The kBox limits are pixel positions in a frame of this size, so the two have to be changed
    // together.
    const CameraResult video = camera.openVideo(kFrameWidth, kFrameHeight);
    if (video.code != 0) {
        sendDetection(video.code, QStringLiteral("打开设备失败"));
        m_running = false;
        return;
    }
    // The mode is set before the timer starts, so the first tick already finds it on.
    m_camera->setLivenessDetection(true);
    m_camera->startFrameTimer();
    // Sends the frontal prompt, so the client receives that prompt before the liveness_Start
    // message below.
    startDetect(0);
    send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("liveness_Start")},
                     {QStringLiteral("statuCode"), 0},
                     {QStringLiteral("message"), QStringLiteral("打开副摄像头成功,开始活体检测")}});
}

// Begins an action afresh, whether it is the frontal check (0) or a drawn one. m_actStep starts at
// 1 for both, but counts passed frames in the frontal check and the three stages of a movement in
// the others.
void LivenessDetection::startDetect(int action)
{
    qInfo() << "FaceJudge::startDetect" << action;
    // Without this stop the old countdown would run on through the pause, and frames would be
    // judged against the new action before the person could read its prompt.
    m_processTimer.stop();
    m_progressCount = kProgressTicks;
    m_pauseTimer.start();
    m_actType = action;
    m_actStep = 1;
    sendDetection(0, prompt(action));
}

// Called before the final message is sent, so a new request can be accepted by the time the client
// has the verdict.
void LivenessDetection::finish()
{
    // The pause timer has to stop as well, or its end would start the countdown again after the
    // detection is over.
    m_pauseTimer.stop();
    m_processTimer.stop();
    m_running = false;
    m_camera->stopFrameTimer();
    m_camera->setLivenessDetection(false);
    CameraLibrary::instance().close();
}

void LivenessDetection::onProcessTimer()
{
    // The count runs on when the client has gone (its messages are dropped): stopping it would
    // leave the detection running for good, the camera open and every later request refused.
    if (m_progressCount % 10 == 0)
        send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("livenessProgress")},
                         {QStringLiteral("statuCode"), 0},
                         {QStringLiteral("message"), m_progressCount}});
    qDebug() << "ReaderServer::onProcessTimer" << m_progressCount;
    // The count goes from 100 down to 0 within one action. Progress is sent at 100, 90 and so on
    // to 10, and the hundredth tick falls through to the timeout. startDetect refills the count,
    // so the limit holds for each action, not for the whole run.
    if (--m_progressCount > 0)
        return;
    m_progressCount = kProgressTicks;
    finish();
    send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("liveness_detection")},
                     {QStringLiteral("errCode"), 1},
                     {QStringLiteral("errMsg"), QStringLiteral("动作超时")}});
}

// Filters a frame before it is judged: a detection must be running, the countdown active, a face
// found and its box inside the limits. A frame that fails one of these leaves m_actStep as it was,
// so progress within the action is not lost.
void LivenessDetection::detectLivenessFrame(const QImage &frame)
{
    if (!m_running)
        return;
    if (frame.isNull()) {
        qWarning("liveness: no camera frame");
        return;
    }
    const QByteArray grey = FaceJudgeLibrary::packGrey(frame);
    // An idle countdown timer during a run means that the pause after a prompt is still on.
    if (!m_processTimer.isActive()) {
        qDebug("processTimer false");
        return;
    }
    qDebug("processTimer true");
    FaceJudgeLibrary &face = FaceJudgeLibrary::instance();
    QByteArray record;
    FaceBox box;
    const int found = face.detectFaceKeyPoints(m_faceHandle, grey, frame.width(), frame.height(), &record, &box);
    qDebug().noquote() << "HWDetectFaceKeyPoints end " + QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    // The client is told nothing here; the countdown goes on and the next frame is tried.
    if (found != 0) {
        qWarning("not find face");
        return;
    }
    qDebug() << "left=" << box.left << "x=" << kBoxLeft << "top=" << box.top << "y=" << kBoxTop << "right=" << box.right
             << "x+w=" << kBoxRight << "bottom=" << box.bottom << "y+h=" << kBoxBottom;
    // Edges that lie on a limit pass: a left edge of 160 is accepted, 159 is not.
    if (box.left < kBoxLeft || box.top < kBoxTop || box.right > kBoxRight || box.bottom > kBoxBottom) {
        sendDetection(1, QStringLiteral("请将人脸置于人脸框内！"));
        return;
    }
    qDebug() << "actType:" << m_actType;
    if (m_actType == 0)
        detectFrontal(grey, frame.width(), frame.height(), record);
    else
        detectAction(grey, frame.width(), frame.height(), record);
}

void LivenessDetection::detectFrontal(const QByteArray &grey, int width, int height, const QByteArray &record)
{
    FaceJudgeLibrary &face = FaceJudgeLibrary::instance();
    qDebug("HWDetectFaceKeyPoints 1");
    // Results 1 to 4 each send a text and still go on to the check with code 0 below; any other
    // result ends the work on this frame.
    switch (face.verifyFaceInstruction(m_faceHandle, grey, width, height, record, 11)) {
    case 1: sendDetection(1, QStringLiteral("请平视前方")); break;
    case 2: sendDetection(1, QStringLiteral("光线太暗")); break;
    case 3: sendDetection(1, QStringLiteral("光线太亮")); break;
    case 4: sendDetection(1, QStringLiteral("光线不均匀")); break;
    default: sendDetection(1, QStringLiteral("光线判断失败")); return;
    }
    if (face.verifyFaceInstruction(m_faceHandle, grey, width, height, record, 0) != 1) {
        qDebug("face front error");
        sendDetection(1, QStringLiteral("请让我看到你的正脸"));
        return;
    }
    qDebug("HWDetectFaceKeyPoints 2");
    // The count starts at 1, so the seventh passing frame raises it to 8 and ends the check. A
    // failing frame does not reset it, so the seven need not follow one another.
    if (++m_actStep > kFrontalPasses)
        nextLivenessAction();
}

// Takes one action through its stages: the starting pose, the movement, the starting pose again.
// For a blink these are the codes 7, 8, 7. m_actStep keeps the stage between frames, so the
// movement may be spread over many of them.
void LivenessDetection::detectAction(const QByteArray &grey, int width, int height, const QByteArray &record)
{
    static const char *const kPrompts[] = {"请眨眼", "请张嘴", "请缓慢摇头", "请缓慢点头"};
    // Action 0 goes to detectFrontal, so m_actType is 1 to 4 here and the index 0 to 3. The prompt
    // is repeated for each judged frame.
    sendDetection(0, QString::fromUtf8(kPrompts[m_actType - 1]));
    const bool eye = m_actType == 1;
    if (eye)
        qDebug("HWDetectFaceKeyPoints 请眨眼");
    FaceJudgeLibrary &face = FaceJudgeLibrary::instance();
    const ActionCodes codes = codesOf(m_actType);
    auto met = [&](int code, const char *eyeLog) {
        const int r = face.verifyFaceInstruction(m_faceHandle, grey, width, height, record, code);
        if (eye)
            qDebug() << eyeLog << r;
        return r == 1;
    };
    // The stage is tested before the library is asked, so a code is only verified when its turn
    // has come. The three tests are not exclusive: a frame that completes one stage is tried for
    // the next at once.
    if (m_actStep == 1 && met(codes.first, "detect eye open"))
        m_actStep = 2;
    // One matching middle code is enough, so a shake may start to either of its two codes; without
    // a match the stage stays 2 for the next frame.
    if (m_actStep == 2) {
        for (int i = 0; i < codes.middleCount; ++i) {
            if (met(codes.middle[i], "detect eye close")) {
                m_actStep = 3;
                break;
            }
        }
    }
    if (m_actStep == 3 && met(codes.first, "detect eye open again "))
        nextLivenessAction();
}

void LivenessDetection::nextLivenessAction()
{
    // Takes out one entry, so an action named twice in actSet can be drawn twice. After the
    // frontal check nothing is removed, since 0 is not in the list. With the codes 3, 4, 1 and 3
    // steps, the check leaves 2 steps and all three codes, a shake then leaves 1 step and 4, 1,
    // and the next action ends the run.
    m_actList.removeOne(m_actType);
    qInfo() << "next action " << m_actNum << m_actList;
    --m_actNum;
    // The plan keeps at least as many codes as steps left; an empty list would mean the plan
    // was not made sound, so it ends the detection rather than drawing from nothing.
    if (m_actNum <= 0 || m_actList.isEmpty()) {
        qInfo("活体成功!");
        finish();
        send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("liveness_suc")},
                         {QStringLiteral("statuCode"), 0},
                         {QStringLiteral("message"), QStringLiteral("活体检测成功!")}});
        return;
    }
    // The list is not empty here, so the bound is at least 1 as the hook requires; the hook must
    // return a number below it.
    const int action = m_actList.at(m_hooks.random(m_actList.size()));
    startDetect(action);
    qInfo() << "nextAction startDetect act=" << action;
}
