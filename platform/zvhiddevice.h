#pragma once

#include "platform/answerturns.h"
#include "platform/qusbdevice.h"
#include "platform/qusbtransfer.h"
#include "platform/transferarrival.h"
#include "platform/zvdevice.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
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
// Every frame an exchange meets that is not its answer goes to whoever else waits for it: a
// feature that listens for its command (ZVDevice::listenFor), else the asynchronous path (what
// the reader sends by itself, the answer to a card command sent without waiting); only an answer
// nobody waits for any more is dropped (handedOn decides, for every exchange). Which frame
// answers a request, and where frames start and end, the codec says. The requests whose answers
// do not name them (the card commands) take turns, whichever way they are sent, so that each
// answer goes to the request that asked for it (AnswerTurns); such a request's time-out also
// bounds its wait for the turn and for the exchange before it.
class ZVHidDevice : public ZVDevice {
    Q_OBJECT
public:
    ZVHidDevice(QUsbDevice::Id id, QObject *parent = nullptr);
    ~ZVHidDevice() override;

    bool openDevice() override;
    bool closeDevice() override;
    bool reopenDevice() override;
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
    // The frames the reader speaks on the asynchronous path; SAM frames unless a model says
    // otherwise.
    virtual const ZVProtocal &frameRules() const;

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
    enum class Outcome { Decoded, Failed, TimedOut };

    void setAsyncFlag(bool on, int index);
    void closeTransport();
    void readPending();
    void scheduleReadPending();
    // Drops what waits for an exchange, but keeps the frames others wait for (*pushes) and the
    // beginning of a frame still arriving (*unfinished), which the exchange reads to its end.
    void dropWaitingBytes(QList<QByteArray> *pushes, QByteArray *unfinished);
    // Announces a frame of the asynchronous path (idstation also as a codec value).
    void announce(const QByteArray &frame);
    // Announces, in the owner's thread, the frames an exchange met for others.
    void handOver(const QList<QByteArray> &pushes);
    qint64 writeToReader(const QByteArray &bytes);
    bool waitForReaderBytes(QDeadlineTimer deadline);
    QByteArray readChunk(int wanted);
    Outcome awaitAnswer(ZVProtocal *protocal, const QByteArray &request, int timeoutMs,
                        QList<QByteArray> *pushes, const QByteArray &unfinished);
    // One exchange of `request` (encoded from `protocal`), its turn taken if it needs one.
    // `since`, when set, runs since the caller asked, and bounds the whole exchange by its
    // time-out; *end: whether an answer may still come when it is over.
    bool exchange(ZVProtocal *protocal, const QByteArray &request, int timeoutMs, const QElapsedTimer *since,
                  AnswerTurns::End *end);
    // Waits while another thread reopens the device, at most `ms`; the number of reopens ended.
    quint64 waitWhileReopening(int ms);
    bool reopeningElsewhere();
    // Whether a reopen began or ended since `reopens` was read.
    bool reopenedSince(quint64 reopens);
    // Writes the card commands kept back whose turn has come (owner's thread).
    void writeKeptBack();
    // Whether a frame that an exchange met is handed on to the asynchronous path.
    bool handedOn(const QByteArray &frame);
    // Splits the whole frames off the front of `buffer` by the codec's rules; bytes that start
    // no frame are dropped and counted in *garbage; *missing: what an incomplete frame left in
    // the buffer still lacks (0 when none is left).
    QList<QByteArray> takeFrames(const ZVProtocal &codec, QByteArray &buffer, int *garbage,
                                 int *missing) const;
    bool takePackReport(const QByteArray &report, QByteArray *answer);
    bool runApduSteps(const char *const *steps, int count, int index, QByteArray *answer);


    // Taken by every synchronous exchange for its whole run and by the asynchronous path for
    // each read; guards receiveBuffer, lastCommandSize and the transfer's read side.
    QMutex m_receiveLock;
    // Serialises writes to the transfer (sendCommand runs in the owner's thread, the exchanges
    // in their callers').
    QMutex m_writeLock;
    // Frames exchanges met for others, still to be announced (under m_receiveLock).
    QList<QByteArray> m_handedOver;
    // Wakes a synchronous wait on every report, and at once when closeDevice runs.
    TransferArrival m_arrival;
    AnswerTurns m_turns;
    // A reopen under way (the thread that runs it, which never waits for itself) and the count
    // of those ended, so that an exchange the close caught can tell and go again.
    QMutex m_reopenLock;
    QWaitCondition m_reopenEnded;
    QThread *m_reopener = nullptr;
    quint64 m_reopens = 0;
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
