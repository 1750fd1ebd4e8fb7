#pragma once

// The reader's audio recorder. A recording is started and stopped with the reader command
// 09 3B 01 / 09 3B 00; the recordings are WAV files on the reader's Android storage
// (/mnt/sdcard), which are listed, copied to the computer and deleted with the outside program
// adb, run as a child process from an argument list.
//
// Threads. adb may take up to 30 s to start and 30 s to finish per run, and a stopping "record"
// may run twenty-two searches: all recorder work therefore runs on one worker thread of its own,
// one command at a time, in the order the commands arrive; the application thread only queues
// them. Replies and pushes leave through Hooks::send, called on the worker thread.
//
// Paths. adb shell joins its arguments into one command line that the device's shell parses
// again, so a device path is only used when it lies below /mnt/sdcard/, consists of
// [A-Za-z0-9_./-], holds no "..", and ends in ".wav" (isDevicePath). That holds for the paths
// clients send and for every line of adb's own output, each line on its own.

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

class QWebSocket;
class ZVDevice;

class Recorder : public QObject {
    Q_OBJECT
public:
    // The answer to the recorder command on the reader.
    enum class Ack { Acknowledged, NotAcknowledged, Busy };

    struct Hooks {
        // The device check: empty when a current device exists, else the filled reply's text.
        std::function<QString(QJsonObject &reply)> deviceCheck;
        // Opens the current device and sends 09 3B <start>, waiting 2000 ms for the answer.
        std::function<Ack(quint8 start)> recorderCommand;
        // Opens the current device (its result is not looked at): "record_download",
        // "record_getName" and "record_clear" do so after the device check.
        std::function<void()> openDevice;
        // The local clock.
        std::function<QDateTime()> now;
        // Sends a reply or push text to a reader client (worker thread).
        std::function<void(QWebSocket *socket, const QString &text)> send;
    };

    static constexpr int kAdbTimeoutMs = 30000;
    // adb output kept per run; the rest is read and dropped.
    static constexpr int kMaxAdbOutput = 1024 * 1024;
    // The conversion wait of the test flow, whatever size the listing claims.
    static constexpr int kMinConversionWaitMs = 2000;
    static constexpr int kMaxConversionWaitMs = 120000;

    // recordDir: the folder of the local copies (made when missing).
    Recorder(const QString &recordDir, Hooks hooks, QObject *parent = nullptr);
    ~Recorder() override;

    // Queues one reader command ("record", "record_test", "record_download", "record_getName",
    // "record_clear") for the worker; `reply` holds "cmd".
    void handle(QWebSocket *socket, const QJsonObject &request, const QJsonObject &reply);
    static QStringList commands();

    // The operations, as the worker runs them (public for the tests). Each returns its reply text.
    QString startRecord(QJsonObject reply, int start);
    QString startRecordTest(QJsonObject reply, int start, QWebSocket *socket);
    void fetchRecordFile();
    QString recordDownload(QJsonObject reply, const QByteArray &path);
    QString recordGetName(QJsonObject reply);
    QString recordClear(QJsonObject reply, const QByteArray &path);
    void setRecorderClock();

    static bool isDevicePath(const QString &path);
    // The lines of adb output that are device paths, in order.
    static QStringList devicePaths(const QString &output);
    // Whether "adb devices" lists a device that is ready.
    static bool hasAndroidDevice(const QString &devicesOutput);
    // The file size in the "ls -l" listing (fifth part of the split at white space), 0 when none.
    static bool listingSize(const QString &output, qint64 *size);
    // The test flow's conversion wait for a recording of `bytes`, clamped.
    static double conversionWaitMs(qint64 bytes);

    // The recorder command on a reader: opens it (its result is not looked at), sends
    // 09 3B <start> in a SAM frame and waits 2000 ms for 09 3B 90.
    static bool sendRecorderCommand(ZVDevice *device, quint8 start);

    // For tests: a shorter adb time-out.
    void setAdbTimeoutMs(int ms) { m_adbTimeoutMs = ms; }

signals:
    // The worker finished a command (tests wait on it).
    void commandDone(QString cmd);

private:
    // Runs adb with the arguments; its standard output in the local 8-bit code page ("" when
    // it could not run). A run that outlives the time-out is killed.
    QString runAdb(const QStringList &args);
    QString localCopyPath(const QDateTime &now) const;
    bool pull(const QString &devicePath, const QString &localPath);
    QString failed(QJsonObject reply);
    QString busy(QJsonObject reply);

    QString m_recordDir;
    Hooks m_hooks;
    QThread m_thread;
    QObject *m_worker = nullptr;
    QWebSocket *m_recordingClient = nullptr;
    int m_adbTimeoutMs = kAdbTimeoutMs;
};
