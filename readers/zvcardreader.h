#pragma once

#include "readers/cardreader.h"

#include <QJsonObject>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <optional>

class IDCardSAMDecoder;
class QTimer;

// The card reader of the maker's own readers (the HID and Bluetooth reader devices, which speak
// SAM frames). One read runs at a time as a small state machine driven by the reader's answers:
// find the card (20 01), select it (20 02), read it (30 01); each step has a timer. Reader models
// without a security module of their own ("ZV8003", "DO8010") read through the cloud decoding
// client instead. Every read ends in onReadEnd with one result code.
//
// Threads: the reader belongs to the thread that created it; the device's frames, the decoder's
// signals and the step timer reach it there. A read may be started, and a synchronous read waited
// for, from any other thread (the service's HTTP threads): the step timer is then started in the
// reader's thread through a blocking queued signal.
//
// What a read leaves behind belongs to that read alone: the blocks and any cached card of an
// earlier read are dropped when the next one starts, and each end is stamped with the number of
// the read it ends, so a synchronous read never takes another read's end or data for its own.
class ZVCardReader : public CardReader {
    Q_OBJECT
public:
    enum ReaderState {
        Destroy = 0,
        Origin = 1,
        CheckVersion = 2,
        FindCard = 3,
        SelectCard = 4,
        CardReady = 5,
        ReadCard = 6,
        KeyReadStart = 7,
        WaitKeyRead = 8,
        KeyReadEnd = 9,
        PrereadStart = 10,
        WaitPreread = 11,
        PrereadEnd = 12,
        Finished = 13,
    };
    Q_ENUM(ReaderState)

    // cardhub: a reader for an open device that stays the caller's.
    ZVCardReader(ZVDevice *device, QObject *parent);
    // idstation, devsetup: a reader that opens its device itself (openDevice).
    explicit ZVCardReader(QObject *parent = nullptr);
    ~ZVCardReader() override;

    static void registerMetaTypes();

    void setParam(const QVariantMap &params) override;
    QString getReaderVersion() override;
    QString readICCID() override;
    QString readIMSI() override;
    QString sendApduList(const QString &apdus) override;
    QString getCardDn() override;
    void notifyReadSuccess() override;
    int openDevice(const QString &param) override;

    // A synchronous read that also hands out this read's own cloud result (nothing for a local
    // read), for the card JSON record.
    QString syncReadIDCard(const QString &param, std::optional<QJsonObject> *cloudResult);
    QString syncReadCard(std::optional<QJsonObject> *cloudResult);

    bool isExtendedModel() const;
    bool isCloudModel() const;
    ReaderState readerState() const { return ReaderState(state.load()); }
    IDCardSAMDecoder *samDecoder() const { return decoder; }

    // The step time-outs in milliseconds (find and select, read) of the running profile.
    static int findStepTimeoutMs();
    static int readStepTimeoutMs();

public slots:
    int startReadIDCard();
    QString syncReadIDCard(QString param) override;
    QString syncReadCard() override;
    QString readCardNo(QString param) override;
    void onTimerOtherThread(int msec);

signals:
    void readEnd(int code);
    void readerStateChanged(ZVCardReader::ReaderState value);
    void startTimerOtherThread(int msec);
    void sendReaderMsg(QString text);

protected slots:
    void setReaderState(ZVCardReader::ReaderState value);
    void onReadEnd(int code);
    void handleLocalCommand(QByteArray data);
    void onDeviceClosed();
    void onCommandRefused(QByteArray data);
    void onReadTimeout();
    void sendPostRequest() {}

public:
    Qt::HANDLE creatorThreadId = nullptr;
    std::atomic<int> state{Destroy};
    IDCardSAMDecoder *decoder = nullptr;
    QMutex readMutex;
    QByteArray wzData;
    QByteArray wltData;
    bool readTimersEnabled = true;
    QTimer *readTimer = nullptr;

private:
    struct Outcome {
        quint64 read = 0;
        int code = 0;
        QByteArray text;
        QByteArray photo;
        std::optional<QJsonObject> cloudResult;
    };

    void connectDevice(ZVDevice *dev);
    void createTimer();
    // Writes one SAM frame (kind 1) with `data` to the device.
    void writeFrame(const QByteArray &data);
    // Ends a find or select step with the reader's status; a success status there cannot end
    // the read as a success, as no card block was read.
    void endStep(int status, int stepCode);
    // Starts a read; `number` gets the number of the read that started.
    int startRead(quint64 *number);
    QString syncRead(const QString &param, bool withParams, bool compact,
                     std::optional<QJsonObject> *cloudResult);
    int queryCardCache(const QString &phyId);

    // Number of the running (or last) read; stamped on its end.
    std::atomic<quint64> m_readNumber{0};
    QMutex m_outcomeLock;
    Outcome m_outcome;
    bool m_ownsDevice = false;
};

Q_DECLARE_METATYPE(ZVCardReader::ReaderState)

// The start of code scanning for the reader command "scanCode" on the service's current reader
// device: `scanCodeText` is what the service's own check answered (an error text when it has no
// current device, which is then the answer; empty otherwise). Writes 09 3C 01; a reader that
// answers 09 3C 90 is switched to asynchronous reading so that the scanned code arrives later as
// a push. Answers `reply` with "errorMsg" and "statuCode" (0 scanning, -1 not), indented.
QString startCodeScan(ZVDevice *device, QVariantMap reply, const QString &scanCodeText);

// The process-wide store of the last read result under a key; the synchronous reads pass no key,
// so nothing is stored by them. The store holds at most the newest key's entry.
void cacheReadResult(const QByteArray &key, const QByteArray &text);
QByteArray cachedReadResult(const QByteArray &key);
