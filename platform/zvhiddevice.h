#pragma once

#include "platform/qusbdevice.h"
#include "platform/qusbtransfer.h"
#include "platform/zvdevice.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include <atomic>

// The maker's USB reader: an HID device that carries frames in 64-byte interrupt reports.
//
// Two ways of talking to it share the incoming bytes: the synchronous exchanges
// (sendAndRecvProtocal, recvProtocal and the queries built on them), which block their caller,
// and the asynchronous path, which reassembles frames in the owner's thread and announces each
// one through receiveCommand. `asyncRead` says which of the two owns the bytes; one receive lock,
// taken by the synchronous exchanges for their whole run and tried by the asynchronous path
// before every read, makes the hand-over airtight even when the exchange runs in another thread.
class ZVHidDevice : public ZVDevice {
    Q_OBJECT
public:
    ZVHidDevice(QUsbDevice::Id id, QObject *parent = nullptr);
    ~ZVHidDevice() override;

    bool openDevice() override;
    bool closeDevice() override;
    bool sendAndRecvProtocal(ZVProtocal *protocal, int timeoutMs) override;
    bool recvProtocal(ZVProtocal *protocal, int timeoutMs) override;
    bool isOpen() override;
    bool checkVersion() override;
    bool checkphyID() override;
    QString readICCID() override;
    QString readIMSI() override;
    QString sendApduList(const QString &apdus) override;
    QString deviceName() override;
    void setAsyncRead(bool on) override;

public slots:
    void sendCommand(QByteArray data) override;
    virtual void onHidReadyRead();
    void onWriteComplete(qint64 bytes);
    void onUsbTransferError(QUsbTransfer::Status error);
    void onUsbStatusChanged(QUsbDevice::DeviceStatus status);

protected:
    // The frames the reader speaks on the asynchronous path.
    enum class FrameFormat { Sam, Enc };

    ZVHidDevice(QUsbDevice::Id id, FrameFormat format, QObject *parent);

    QUsbDevice::Id usbId;
    QUsbDevice *usbDevice = nullptr;
    QUsbTransfer *transfer = nullptr;
    QByteArray receiveBuffer;
    qint16 packetSize = 64;
    qint32 lastCommandSize = 64;
    std::atomic<bool> asyncRead{false};
    QMutex deviceMutex;
    std::atomic<int> transferErrorCount{0};

private:
    enum class Match { NeedMore, Answer, Foreign };
    enum class Outcome { Decoded, Failed, TimedOut };

    void setAsyncFlag(bool on, int index);
    void closeTransport();
    void readPending();
    void scheduleReadPending();
    void dropWaitingBytes();
    qint64 writeToReader(const QByteArray &bytes);
    bool waitForReaderBytes(QDeadlineTimer deadline);
    QByteArray readChunk(int wanted);
    Outcome awaitAnswer(ZVProtocal *protocal, const QByteArray &request, int timeoutMs);
    QByteArray dropForeign(FrameFormat format, const QByteArray &buffer) const;
    QByteArray skipGarbage(FrameFormat format, const QByteArray &buffer) const;
    QByteArray afterFrame(FrameFormat format, const QByteArray &buffer, int total) const;
    bool takePackReport(const QByteArray &report, QByteArray *answer);
    bool runApduSteps(const char *const *steps, int count, int index, QByteArray *answer);

    static FrameFormat formatOf(const QByteArray &request);
    static FrameFormat formatOf(ZVProtocal *protocal);
    static Match matchAnswer(const QByteArray &request, const QByteArray &buffer);
    static int frameCheck(FrameFormat format, const QByteArray &bytes);
    static int frameTotal(FrameFormat format, const QByteArray &bytes);
    static bool startsLikeFrame(FrameFormat format, const QByteArray &bytes);

    const FrameFormat m_format;
    // Taken by every synchronous exchange for its whole run and by the asynchronous path for
    // each read; guards receiveBuffer, lastCommandSize and the transfer's read side.
    QMutex m_receiveLock;
    // Serialises writes to the transfer (sendCommand runs in the owner's thread, the exchanges
    // in their callers').
    QMutex m_writeLock;
    // Wakes a synchronous wait on every report the transfer completes.
    QMutex m_arrivalMutex;
    QWaitCondition m_arrivalCondition;
    // Set while closeDevice runs, so that a waiting exchange gives up at once.
    std::atomic<bool> m_closing{false};
};

// Carried by all three programs; no HID device creates one.
class HidTransferWorker : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void writeData(QByteArray data);

public slots:
    void onWriteData(QByteArray data);
};
