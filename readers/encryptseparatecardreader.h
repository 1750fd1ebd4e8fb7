#pragma once

#include "readers/cardreader.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <memory>

class QTimer;
class SAMConnector;
class SAMConnectorThread;

// The card reader of the encrypting reader (0xBB frames, EncDevice), reading cards with a remote
// SAM: a read asks the reader for a 24-byte random, binds a remote SAM over the cloud link with
// BIND_SAM, sends READ_CARD, relays the card dialogue in READ_MSG messages both ways, and ends
// when the remote side sends READ_RESULT (status 0x90: the card block, result 144).
//
//   reader  -> 02 (random)            24 bytes -> CardReady, BIND_SAM {deviceInfo, name, pwd,
//                                                  random, role, softwareVersion, transNum}
//   service -> BIND_SAM {resultCode, clientToken, terminalToken, samvID} -> READ_CARD (ReadCard)
//   service -> READ_MSG {data}        -> 0xBB command 3 frame with the data to the reader
//   reader  -> card-channel frames    -> READ_MSG {data, preread} by step
//   service -> READ_RESULT {resultCode, parsed, data: SAM answer frame}
//   service -> PING                   -> PONG
//
// Result codes count as success only when they are 0 (number, or text holding 0); other values
// end the read with the code, 255 for values outside 1..255. Every end (2 time-out, 3 device
// closed, 105 no SAM, 129 bad random, 144, a code or status) returns to Origin and emits readEnd.
//
// Threads: the reader and all its slots belong to the thread that created it; its link runs in
// a worker thread of its own, reached only through queued calls. The synchronous read may be
// called from any thread and waits in a local event loop (bounded) for the read's end.
class EncryptSeparateCardReader : public CardReader {
    Q_OBJECT
public:
    enum ReaderState {
        Destroy = 0,
        Origin = 1,
        GetReaderInfo = 2,
        GetRandom = 3,
        CardReady = 4,
        ReadCard = 5,
        KeyReadStart = 6,
        WaitKeyRead = 7,
        KeyReadEnd = 8,
        PrereadStart = 9,
        WaitPreread = 10,
        PrereadEnd = 11,
        Finished = 12,
    };
    Q_ENUM(ReaderState)

    // The device is open and stays the caller's.
    EncryptSeparateCardReader(ZVDevice *device, QObject *parent);
    ~EncryptSeparateCardReader() override;

    // "cmsUrl", "userName", "passWord", "longConnection", then the card reader's own keys.
    void setParam(const QVariantMap &params) override;
    QString getCardDn() override { return cardDn; }

    ReaderState readerState() const { return state; }
    static constexpr int kReadTimeoutMs = 8000;
    static constexpr int kSyncWaitMs = 10000;
    static constexpr int kMaxPendingText = 256 * 1024;

    QString url;
    QString userName;
    // Never logged.
    QString passWord;
    int longConnection = 60000;
    bool readFP = false;
    int retryLimit = 5;
    QJsonObject parsed;

public slots:
    int startReadIDCard();
    QString syncReadIDCard(QString param) override;

signals:
    void readEnd(int code);
    void toWriteDevice(QByteArray data);
    void startDisconnectTimer(int timeout);
    void sendMessage(QVariantMap msg);

protected slots:
    void onReadEnd(int code);
    void handleLocalCommand(QByteArray data);
    void onDeviceClosed();
    void onReadTimeout();
    void onSamConnected();
    void onSamDisconnected();
    void onSamMessage(QString msg);

private:
    void writeGetRandom();
    void writeToDevice(const QByteArray &bytes);
    void writeEncFrame(int command, const QByteArray &data);
    void sendBindSam();
    void sendReadCard();
    void sendReadMsg(const QByteArray &data);
    void cardChannel(const QByteArray &frame, QByteArray data);
    void handleReadResult(const QJsonObject &message);
    void setProcessCode(int code);
    void finish(int code);
    QVariantMap tokens();

    ReaderState state = Origin;
    std::unique_ptr<SAMConnectorThread> m_link;
    SAMConnector *link = nullptr;
    QTimer *readTimer = nullptr;
    bool linkOpen = false;
    QString terminalToken;
    QString clientToken;
    int samvID = 0;
    int transNum = 0;
    int step = 0;
    quint8 processCode = 0;
    QString random;
    QVariantMap prereadMap;
    QString cardDn;
    int retryCount = 0;
    QByteArray m_pendingText;
    QByteArray cardData;
};
