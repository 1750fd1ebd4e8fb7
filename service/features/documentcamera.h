#pragma once

// The document camera of the counter (a master and a secondary camera) as local web pages drive
// it: the commands of the camera WebSocket (port 34256), whose replies go to every camera client,
// and the preview frames pushed every 100 ms to every client of the frame-push WebSocket (34257)
// while a preview runs. During face liveness detection the same frame timer takes its frames
// from the secondary camera, pushes them with the face-outline overlay and hands each one to the
// detection (setLivenessFrameHandler).
//
// The object and its state live on the application thread. The HTTP camera paths (openVideo,
// takePhoto, closeVideo) run on connection threads and keep no state; the camera library
// serialises their calls against the ones made here.

#include "service/features/cameralibrary.h"

#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class DocumentCamera : public QObject {
    Q_OBJECT
public:
    static constexpr int kFramePeriodMs = 100;

    explicit DocumentCamera(QObject *parent = nullptr);

    // The liveness preview picture: the frame with the overlay scaled over it.
    static QImage composeFaceOverlay(const QString &overlayPath, const QImage &frame);

    // The HTTP camera paths; the arguments are the request's parameters read as numbers.
    static QJsonObject openVideo(int cameraType, int width, int height);
    static QJsonObject takePhoto(int cameraType, int cut);
    static QJsonObject closeVideo();
    // The commands of a camera client (port 34256).
    static QStringList commands();

    // Liveness detection's use of the camera state and the frame timer.
    bool deviceIsOpen() const { return m_deviceIsOpen; }
    void setDeviceIsOpen(bool open) { m_deviceIsOpen = open; }
    void setVideoCameraType(int type) { m_videoCameraType = type; }
    void setLivenessDetection(bool on) { m_livenessDetection = on; }
    bool livenessDetection() const { return m_livenessDetection; }
    void startFrameTimer();
    void stopFrameTimer();
    bool frameTimerRunning() const { return m_frameTimerId != -1; }
    void setLivenessFrameHandler(std::function<void(const QImage &)> handler) { m_livenessFrame = std::move(handler); }
    // Opens the camera (index -1) and marks it open on success.
    CameraResult openCamera(int bufferSize = CameraLibrary::kLargeBuffer);

public slots:
    // One text message of a camera client.
    void onreadGpy(QString msg);
    // One tick of the frame timer (public for tests).
    void frameTick();

signals:
    void sendGpyztdMsg(QString text);
    void sendGphotoMsg(QString text);
    void sendLivenessPhoto(QString text);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    struct Command {
        const char *cmd;
        QJsonObject (*run)(DocumentCamera &camera, const QJsonObject &request, const QJsonObject &reply);
    };
    static const std::vector<Command> &commandTable();
    QJsonObject getCameraInfo(QJsonObject reply);
    QJsonObject playVideo(const QJsonObject &request, QJsonObject reply);
    QJsonObject takePic(const QJsonObject &request, QJsonObject reply);
    QJsonObject stopVideo(QJsonObject reply);
    void send(const QJsonObject &reply);

    bool m_deviceIsOpen = false;
    int m_videoFrameWidth = 0;
    int m_videoFrameHeight = 0;
    int m_videoCameraType = -1;
    int m_videoCameraIndex = -1;
    int m_frameTimerId = -1;
    bool m_livenessDetection = false;
    std::function<void(const QImage &)> m_livenessFrame;
};
