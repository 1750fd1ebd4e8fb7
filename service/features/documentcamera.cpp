/*
 * Answers camera requests from a WebSocket and from HTTP by driving the shared CameraLibrary and
 * wrapping its results in JSON. A WebSocket message enters at onreadGpy(), which finds its row in
 * commandTable() and sends what the handler returns. playVideo() opens the camera, records its
 * type and index and starts a timer, whose ticks photograph into the preview file and emit the
 * picture until stopVideo() ends them. The HTTP methods at the end reach the same cameras but
 * touch no member of this object, so they leave the playback state alone.
 */
#include "service/features/documentcamera.h"

#include "platform/logsetup.h"
#include "service/features/commandtext.h"
#include "service/features/imagetext.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QTimerEvent>

#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

// Gives 0 for a missing key, a non-number, a fraction or a value out of range, so a caller cannot
// tell these from a real 0.
int intMember(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // The range is tested before the cast because converting a double that does not fit an int is
    // undefined. 90 gives 90, while 90.5 and 2147483648 give 0; so does -2147483648, since the
    // bound is strict on both sides.
    return d == std::floor(d) && std::fabs(d) < 2147483648.0 ? int(d) : 0;
}

CameraLibrary &camera()
{
    return CameraLibrary::instance();
}

QJsonObject codeAndMessage(const char *codeKey, int code, const char *messageKey, const QString &message)
{
    return QJsonObject{{QLatin1String(codeKey), code}, {QLatin1String(messageKey), message}};
}

} // namespace

// Stands outside any namespace because Q_INIT_RESOURCE cannot be used inside one. It registers the
// compiled-in files that ":/" paths refer to.
static void initFeatureResources()
{
    Q_INIT_RESOURCE(features);
}

DocumentCamera::DocumentCamera(QObject *parent) : QObject(parent)
{
    initFeatureResources();
}

CameraResult DocumentCamera::openCamera(int bufferSize)
{
    // Success sets m_deviceIsOpen, which makes the next playVideo() close the camera before
    // opening it again. A failure leaves the flag as it was.
    const CameraResult r = camera().open(-1, bufferSize);
    if (r.code == 0)
        m_deviceIsOpen = true;
    return r;
}

void DocumentCamera::send(const QJsonObject &reply)
{
    emit sendGpyztdMsg(commandtext::indented(reply));
}

void DocumentCamera::onreadGpy(QString msg)
{
    qInfo().noquote() << "onreadGpy:" << clientMessage(msg);
    QJsonObject request;
    QString cmd;
    // An unreadable message gets no reply at all, and neither does a command that matches no row
    // below.
    if (!commandtext::read(msg, &request, &cmd))
        return;
    // Handlers start from a reply that echoes the command and may replace it, as playVideo() does
    // with play_video_status.
    QJsonObject reply{{QStringLiteral("cmd"), cmd}};
    for (const Command &c : commandTable()) {
        if (cmd == QLatin1String(c.cmd)) {
            send(c.run(*this, request, reply));
            return;
        }
    }
}

const std::vector<DocumentCamera::Command> &DocumentCamera::commandTable()
{
    using Message = const QJsonObject &;
    // Built once, on first use. Both the dispatch and commands() read this table, so a new command
    // needs only a new row. The lambdas share one signature, and a row leaves out what its handler
    // does not need.
    static const std::vector<Command> table = {
        {"get_camera_info", [](DocumentCamera &c, Message, Message reply) { return c.getCameraInfo(reply); }},
        {"playvideo", [](DocumentCamera &c, Message request, Message reply) { return c.playVideo(request, reply); }},
        {"take_pic", [](DocumentCamera &c, Message request, Message reply) { return c.takePic(request, reply); }},
        {"stopvideo", [](DocumentCamera &c, Message, Message reply) { return c.stopVideo(reply); }},
        {"show_static_edge",
         [](DocumentCamera &, Message, Message reply) {
             // Answers success without calling the camera library.
             QJsonObject r = reply;
             r.insert(QStringLiteral("statuCode"), 0);
             r.insert(QStringLiteral("message"), QStringLiteral("打开成功"));
             return r;
         }},
    };
    return table;
}

QStringList DocumentCamera::commands()
{
    return commandtext::names(commandTable());
}

QJsonObject DocumentCamera::getCameraInfo(QJsonObject reply)
{
    // The result is not examined: whether cameras are available is decided by the deviceInfo()
    // answers below. A success still marks the device as open.
    openCamera(CameraLibrary::kSmallBuffer);
    QJsonArray cameras;
    // Declared outside the loop so that, when neither index answers, the reply can carry the code
    // and message of the last one asked, index 1.
    CameraResult last;
    for (int index = 0; index <= 1; ++index) {
        CameraDeviceInfo info;
        last = camera().deviceInfo(index, &info);
        qInfo().noquote() << "get_camera_info,getDeviceInfo,res=" << last.code << ",retMsg=" << last.message;
        if (last.code != 0)
            continue;
        QJsonArray resolutions;
        // The text is a comma-separated list of sizes. "1920X1080" has its X at position 4, giving
        // width 1920 and height 1080. An item without a capital X is skipped, including the single
        // empty item that splitting an empty text yields.
        for (const QString &item : info.resolutions().split(QLatin1Char(','))) {
            const int x = item.indexOf(QLatin1Char('X'));
            if (x < 0)
                continue;
            resolutions.append(QJsonObject{{QStringLiteral("width"), atoi(item.left(x).toLatin1().constData())},
                                           {QStringLiteral("height"), atoi(item.mid(x + 1).toLatin1().constData())},
                                           {QStringLiteral("resolution_index"), 1}});
        }
        cameras.append(QJsonObject{
            {QStringLiteral("brand_name"), info.brandName()},
            {QStringLiteral("company_name"), info.companyName()},
            {QStringLiteral("credit_code"), info.creditCode()},
            {QStringLiteral("serial_number"), info.creditCode()},
            {QStringLiteral("camera_name"), index == 0 ? QStringLiteral("Master camera") : QStringLiteral("Slave camera")},
            {QStringLiteral("camera_type"), index},
            {QStringLiteral("device_index"), index == 0 ? 2 : 1},
            {QStringLiteral("camera_path"), QString()},
            {QStringLiteral("device_model"), QString()},
            {QStringLiteral("device_pid_vid"), QStringLiteral("vid_%1&pid_%2").arg(info.vendorId(), info.productId())},
            {QStringLiteral("resolution_info"), resolutions}});
    }
    // One answering camera is enough for success; a camera that failed is simply absent from the
    // list.
    if (!cameras.isEmpty()) {
        reply.insert(QStringLiteral("statuCode"), 0);
        reply.insert(QStringLiteral("message"), QStringLiteral("成功"));
        reply.insert(QStringLiteral("camera_info"), cameras);
    } else {
        reply.insert(QStringLiteral("statuCode"), last.code);
        reply.insert(QStringLiteral("message"), last.message);
    }
    return reply;
}

QJsonObject DocumentCamera::playVideo(const QJsonObject &request, QJsonObject reply)
{
    reply.insert(QStringLiteral("cmd"), QStringLiteral("play_video_status"));
    // Called for its side effect of creating the private folder before the frame ticks write
    // previews there.
    camera().folder();
    m_videoFrameWidth = intMember(request, "video_frame_w");
    m_videoFrameHeight = intMember(request, "video_frame_h");
    const int cameraType = intMember(request, "camera_type");
    const int cameraIndex = intMember(request, "camera_index");
    // Closing first lets the open below start afresh. Resetting the type to -1 means that, if this
    // start fails, a timer still running from earlier playback takes no ordinary preview pictures.
    if (m_deviceIsOpen) {
        camera().close();
        m_deviceIsOpen = false;
        m_videoCameraType = -1;
    }
    const CameraResult opened = openCamera();
    if (opened.code != 0) {
        reply.insert(QStringLiteral("errCode"), opened.code);
        reply.insert(QStringLiteral("errMsg"), opened.message);
        return reply;
    }
    // Type 0 takes its size as text, so 1280 and 720 become "1280X720", together with a camera
    // index. Other types pass width and height as numbers and no index.
    const CameraResult video =
        cameraType == 0
            ? camera().openMasterVideo(cameraIndex, QByteArray::number(m_videoFrameWidth) + 'X'
                                                        + QByteArray::number(m_videoFrameHeight))
            : camera().openVideo(m_videoFrameWidth, m_videoFrameHeight);
    if (video.code != 0) {
        reply.insert(QStringLiteral("statuCode"), video.code);
        reply.insert(QStringLiteral("message"), video.message);
        return reply;
    }
    // Recorded only after the video has opened, because frameTick() uses these two to choose which
    // camera to photograph.
    m_videoCameraIndex = cameraIndex;
    m_videoCameraType = cameraType;
    reply.insert(QStringLiteral("statuCode"), 0);
    reply.insert(QStringLiteral("message"), QStringLiteral("打开成功"));
    reply.insert(QStringLiteral("camera_index"), cameraIndex);
    reply.insert(QStringLiteral("camera_path"), QString());
    reply.insert(QStringLiteral("camera_type"), cameraType);
    for (const char *echoed : {"camera_name", "client_id"})
        if (request.contains(QLatin1String(echoed)))
            reply.insert(QLatin1String(echoed), request.value(QLatin1String(echoed)));
    startFrameTimer();
    return reply;
}

QJsonObject DocumentCamera::takePic(const QJsonObject &request, QJsonObject reply)
{
    int width = intMember(request, "video_frame_w");
    int height = intMember(request, "video_frame_h");
    // A request without a usable size falls back to the one from the last playvideo. In this
    // method the size goes only into the log lines; the photograph calls do not take it.
    if (width <= 0 || height <= 0) {
        width = m_videoFrameWidth;
        height = m_videoFrameHeight;
    }
    // rotate_angle counts quarter turns, so 3 becomes 270. The product is formed in 64 bits and
    // then clamped: 30000000 would give 2700000000, which does not fit an int and becomes INT_MAX.
    const int rotation = int(qBound<qint64>(INT_MIN, qint64(intMember(request, "rotate_angle")) * 90, INT_MAX));
    const int cameraIndex = intMember(request, "camera_index");
    CameraResult r;
    if (intMember(request, "camera_type") == 0) {
        r = camera().photographMaster(camera().photoPath(), rotation, cameraIndex,
                                      request.value(QStringLiteral("mask_text")).toString().toLocal8Bit());
        qInfo().noquote() << "photograph,1,res=" << r.code << ",retMsg=" << r.message << ",w=" << width
                          << ",h=" << height;
    } else {
        r = camera().photographSecondary(camera().photoPath(), cameraIndex);
        qInfo().noquote() << "photographB,1,res=" << r.code << ",retMsg=" << r.message << ",w=" << width
                          << ",h=" << height;
    }
    reply.insert(QStringLiteral("err_code"), 0);
    reply.insert(QStringLiteral("statuCode"), 0);
    reply.insert(QStringLiteral("errMsg"), QStringLiteral("成功"));
    reply.insert(QStringLiteral("pic_data_arr"),
                 QJsonArray{QJsonObject{{QStringLiteral("pic_data"), QString::fromLatin1(imagetext::jpegBase64(r.file))}}});
    return reply;
}

QJsonObject DocumentCamera::stopVideo(QJsonObject reply)
{
    const CameraResult r = camera().close();
    if (m_videoCameraType != -1) {
        m_videoCameraType = -1;
        m_deviceIsOpen = false;
    }
    // The timer stops whatever close() returned, so no further preview ticks follow.
    stopFrameTimer();
    reply.insert(QStringLiteral("statuCode"), r.code);
    reply.insert(QStringLiteral("message"), r.code != 0 ? r.message : QStringLiteral("打开成功"));
    return reply;
}

void DocumentCamera::startFrameTimer()
{
    // An id of -1 means no timer is running. The test keeps a repeated playvideo on the existing
    // timer; a second one would overwrite the id, and the first could no longer be killed.
    if (m_frameTimerId == -1)
        m_frameTimerId = startTimer(kFramePeriodMs, Qt::CoarseTimer);
}

void DocumentCamera::stopFrameTimer()
{
    if (m_frameTimerId != -1) {
        killTimer(m_frameTimerId);
        m_frameTimerId = -1;
    }
}

void DocumentCamera::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_frameTimerId)
        frameTick();
}

void DocumentCamera::frameTick()
{
    // Previews have their own file, so a tick does not replace the photo.jpg that take_pic and the
    // HTTP photographs use.
    const QString preview = camera().previewPath();
    // Ordinary preview: type 0 photographs the master camera, type 1 the secondary one, and any
    // other value, including the -1 of stopped playback, emits nothing.
    if (!m_livenessDetection) {
        CameraResult r;
        if (m_videoCameraType == 0)
            r = camera().photographMaster(preview, 0, 0, QByteArray(""), CameraLibrary::kSmallBuffer);
        else if (m_videoCameraType == 1)
            r = camera().photographSecondary(preview, m_videoCameraIndex, CameraLibrary::kSmallBuffer);
        else
            return;
        emit sendGphotoMsg(QString::fromLatin1(imagetext::jpegBase64(r.file)));
        return;
    }
    // Liveness frames come from the secondary camera whatever type is playing.
    const CameraResult r = camera().photographSecondary(preview, m_videoCameraIndex, CameraLibrary::kSmallBuffer);
    const QImage frame = imagetext::decode(r.file);
    emit sendLivenessPhoto(
        QString::fromLatin1(imagetext::jpeg(composeFaceOverlay(QStringLiteral(":/Image/faceback.png"), frame)).toBase64()));
    // The callback, when set, receives the bare frame; the face overlay is only in the emitted
    // picture.
    if (m_livenessFrame)
        m_livenessFrame(frame);
}

QImage DocumentCamera::composeFaceOverlay(const QString &overlayPath, const QImage &frame)
{
    // Repeated here so that the overlay's ":/" path resolves without relying on an earlier
    // registration; registering the same data again adds no second copy.
    initFeatureResources();
    const QImage overlay(overlayPath);
    if (overlay.isNull()) {
        qWarning() << "Failed to load image a.png";
        return QImage();
    }
    // A null frame has no size, and QPainter cannot paint on the empty canvas it would give.
    if (frame.isNull())
        return QImage();
    QImage canvas(frame.size(), QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.drawImage(0, 0, frame);
    // Expanding covers the whole frame and keeps the overlay's proportions; what sticks out is
    // clipped at the right or bottom. A 200x100 overlay on a 640x480 frame grows 4.8 times to
    // 960x480, and its right 320 columns are lost.
    painter.drawImage(0, 0, overlay.scaled(frame.size(), Qt::KeepAspectRatioByExpanding, Qt::FastTransformation));
    // Painting must finish before the image is handed back, since a QImage should not be moved or
    // copied with a painter still active on it.
    painter.end();
    return canvas;
}

// --- the HTTP camera paths ----------------------------------------------------------------------

QJsonObject DocumentCamera::openVideo(int cameraType, int width, int height)
{
    // The library is called directly instead of through openCamera(), so m_deviceIsOpen does not
    // change.
    const CameraResult opened = camera().open(-1);
    if (opened.code != 0)
        return codeAndMessage("errCode", opened.code, "errMsg", opened.message);
    // Only type 0 uses width and height, joined as in "1920X1080"; openSecondary() takes no size.
    const CameraResult video =
        cameraType == 0
            ? camera().openMasterVideo(0, QByteArray::number(width) + 'X' + QByteArray::number(height))
            : camera().openSecondary();
    if (video.code != 0)
        return codeAndMessage("errCode", video.code, "errMsg", video.message);
    return codeAndMessage("errCode", 0, "errMsg", QStringLiteral("打开成功"));
}

QJsonObject DocumentCamera::takePhoto(int cameraType, int cut)
{
    qDebug() << "cameraType" << cameraType << "cut" << cut;
    const QString path = camera().photoPath();
    // cut reaches the library only for the secondary camera; photograph() has no such argument.
    const CameraResult r = cameraType == 0 ? camera().photograph(path) : camera().photographSecondary(path, cut);
    if (r.code != 0) {
        QJsonObject reply = codeAndMessage("errCode", r.code, "errMsg", r.message);
        // A failed photograph still carries the data key, with an empty text, so the reply has the
        // same keys either way.
        reply.insert(QStringLiteral("data"), QString());
        return reply;
    }
    QJsonObject reply = codeAndMessage("errCode", 0, "errMsg", QStringLiteral("成功"));
    reply.insert(QStringLiteral("data"), QString::fromLatin1(imagetext::jpegBase64(r.file)));
    return reply;
}

QJsonObject DocumentCamera::closeVideo()
{
    const CameraResult r = camera().close();
    // On failure the client gets the library's own code and message; the fixed text below is for
    // success only.
    if (r.code != 0)
        return codeAndMessage("errCode", r.code, "errMsg", r.message);
    return codeAndMessage("errCode", 0, "errMsg", QStringLiteral("关闭成功"));
}
