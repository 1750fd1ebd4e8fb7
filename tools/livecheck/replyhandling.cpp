#include "replyhandling.h"

#include "platform/logsetup.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <limits>

const char kLivenessRequest[] = R"({"cmd": "liveness_detection"})";
const char kOpenDeviceFailed[] = "打开设备失败";
const char kFaceLibraryInitFailed[] = "活体库初始化失败！";
const char kFaceLibraryLoadError[] = "load HWFaceJudge.dll error";

namespace {

// A whole number that fits an int, or nothing: peers may send any JSON, and a cast of an
// out-of-range double is undefined.
bool toInt(double d, int *out)
{
    if (!std::isfinite(d) || d != std::trunc(d) || d < std::numeric_limits<int>::min()
        || d > std::numeric_limits<int>::max())
        return false;
    *out = int(d);
    return true;
}

// Integer fields count only as JSON numbers with an integral value; anything else reads 0.
int intField(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    int n = 0;
    return v.isDouble() && toInt(v.toDouble(), &n) ? n : 0;
}

// Text fields count only as JSON strings; anything else reads empty.
QString textField(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// The countdown (100, 90, ..., 10) as the seconds the bar shows, truncated toward zero.
int countdownSeconds(const QJsonValue &v)
{
    const double c = v.isDouble() ? v.toDouble() : 0.0;
    const double seconds = std::trunc(c / 100.0 * 10.0);
    if (seconds >= std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (seconds <= std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return int(seconds);
}

} // namespace

ReplyOutcome handleReply(LiveState s, const QString &reply)
{
    ReplyOutcome out;
    QVector<ReplyAction> &a = out.actions;
    auto act = [&a](ReplyAction::Kind kind, const QString &text = QString(), int value = 0) {
        a.append(ReplyAction{kind, text, value});
    };
    // The detection is over on the client side: the button works again, the bar is empty and
    // frames that still arrive are cleared at once.
    auto end = [&](const QString &text) {
        s.running = false;
        act(ReplyAction::Progress, QString(), 0);
        act(ReplyAction::Message, text, 1);
        act(ReplyAction::ClearPreview);
        s.finished = true;
    };

    s.finished = false;
    act(ReplyAction::Status, QStringLiteral("..."));
    act(ReplyAction::Debug, QStringLiteral("返回的数据: ") + clientMessage(reply));

    const QJsonDocument doc = QJsonDocument::fromJson(reply.toUtf8());
    if (!doc.isObject()) {
        s.running = false;
        out.state = s;
        return out;
    }
    const QJsonObject obj = doc.object();
    const QString cmd = textField(obj, "cmd");
    const QString message = textField(obj, "message");
    const int statuCode = intField(obj, "statuCode");
    const int errCode = intField(obj, "errCode");

    act(ReplyAction::Detail, message);

    if (errCode == 1) {
        s.running = false;
        act(ReplyAction::ClearPreview);
        act(ReplyAction::Progress, QString(), 0);
        act(ReplyAction::Debug, QStringLiteral("11111"));
        s.finished = true;
    }

    if (cmd == QLatin1String("livenessProgress")) {
        act(ReplyAction::Progress, QString(), countdownSeconds(obj.value(QLatin1String("message"))));
        const QString message2 = textField(obj, "message2");
        if (!message2.isEmpty())
            act(ReplyAction::Message, message2, 1);
    } else if (cmd == QLatin1String("liveness_detection")) {
        act(ReplyAction::Message, message, statuCode);
        if (errCode == 1) {
            act(ReplyAction::Debug, QStringLiteral("1111111111"));
            s.running = false;
            act(ReplyAction::Progress, QString(), 0);
            act(ReplyAction::Message, textField(obj, "errMsg"), errCode);
            act(ReplyAction::ClearPreview);
        } else if (errCode != 0) {
            // The camera did not open: the service has ended its detection.
            end(textField(obj, "errMsg"));
        } else if (message == QString::fromUtf8(kOpenDeviceFailed)
                   || message == QString::fromUtf8(kFaceLibraryInitFailed)) {
            // The preview video or the face library failed: the service has ended its detection.
            end(message);
        }
        act(ReplyAction::Debug, QStringLiteral("jsonObj.toString(): ") + message);
    } else if (cmd == QLatin1String("liveness_Start")) {
        if (!s.previewOpened) {
            act(ReplyAction::OpenPreview);
            s.previewOpened = true;
        }
    } else if (cmd.isEmpty() && message == QLatin1String(kFaceLibraryLoadError)) {
        // The service could not load its face library and sent no detection at all.
        end(message);
    }

    if (cmd == QLatin1String("liveness_suc")) {
        act(ReplyAction::Message, message, statuCode);
        s.running = false;
        act(ReplyAction::Progress, QString(), 0);
        act(ReplyAction::ClearPreview);
        s.finished = true;
    }

    out.state = s;
    return out;
}
