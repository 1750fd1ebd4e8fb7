#pragma once

// Face liveness detection: a reader client asks "liveness_detection"; the face library is
// initialised, the secondary camera opened at 640 × 480, and the person is led through a
// frontal check and randomly chosen actions (1 blink, 2 open the mouth, 3 shake the head,
// 4 nod). The document camera's frame timer hands each frame here (its preview, with the face
// outline, goes to the frame-push clients); a 100 ms progress timer ends an action after 100
// ticks, which follow a 1200 ms pause after each prompt. Prompts, progress and the verdict go to
// the asking client only.
//
// Unlike the service this replaces, the working directory is never changed (HTTP threads
// resolve relative paths against it at the same time), and the keys `face/actSet`,
// `face/actNum` and `face/hwstr` are read from the configuration file the service found, not
// from a path relative to the working directory.
//
// The action plan is made sound before it runs: an `actSet` without a recognised word falls
// back to the default words, and `actNum` is clamped to 1 .. 1 + the number of codes, so the
// list of codes never runs empty while steps remain. The next action is drawn from a random
// source of this object (injectable for tests), never the C library's shared generator.
//
// Application thread only.

#include "service/features/facelibrary.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWebSocket>

#include <functional>
#include <random>

class DocumentCamera;

class LivenessDetection : public QObject {
    Q_OBJECT
public:
    static constexpr int kProgressTickMs = 100;
    static constexpr int kPromptPauseMs = 1200;
    static constexpr int kProgressTicks = 100;
    static constexpr int kFrontalPasses = 7;
    static constexpr int kFrameWidth = 640;
    static constexpr int kFrameHeight = 480;
    // The face must lie in this box of the 640 × 480 frame.
    static constexpr int kBoxLeft = 160;
    static constexpr int kBoxTop = 50;
    static constexpr int kBoxRight = 480;
    static constexpr int kBoxBottom = 400;

    struct Hooks {
        // Sends a message to a reader client (a socket that went is skipped by the server).
        std::function<void(QWebSocket *socket, const QString &text)> send;
        // A number in [0, bound); bound is at least 1.
        std::function<int(int bound)> random;
    };

    // The action codes and steps to run, from the `actSet` and `actNum` texts.
    struct Plan {
        QList<int> codes;
        int steps = 0;
        bool fellBack = false; // no recognised word: the default words were used
        bool clamped = false;  // actNum lay outside 1 .. 1 + codes
    };
    static Plan plan(const QString &actSet, const QString &actNum);

    // settingsFile: the service's configuration file (group `face`).
    LivenessDetection(DocumentCamera *camera, const QString &settingsFile, Hooks hooks, QObject *parent = nullptr);

    // The reader command: starts a detection for `client`, or answers that one is running.
    void request(QWebSocket *client, QJsonObject reply);
    bool running() const { return m_running; }

    // One camera frame (the document camera's frame tick while detection runs).
    void detectLivenessFrame(const QImage &frame);

private slots:
    void onProcessTimer();

private:
    void startLivenessDetection();
    int hwinit();
    void startDetect(int action);
    void nextLivenessAction();
    void detectFrontal(const QByteArray &grey, int width, int height, const QByteArray &record);
    void detectAction(const QByteArray &grey, int width, int height, const QByteArray &record);
    void finish();
    void send(const QJsonObject &message);
    void sendDetection(int statusCode, const QString &message);

    DocumentCamera *m_camera;
    QString m_settingsFile;
    Hooks m_hooks;
    std::mt19937 m_generator;
    QPointer<QWebSocket> m_client;
    bool m_running = false;
    int m_actType = 0;
    int m_actStep = 1;
    int m_actNum = 0;
    QList<int> m_actList;
    int m_progressCount = kProgressTicks;
    QTimer m_processTimer;
    QTimer m_pauseTimer;
    void *m_faceHandle = nullptr;
};
