#pragma once

#include "readers/samdecoder.h"
#include "readers/zvcardreader.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

class QThread;
class QTimer;
class SAMConnector;
class SAMConnectorThread;

// The cloud decoding client of a ZVCardReader: the card's data of reader models without a
// security module of their own is decrypted by a remote SAM that the cloud decoding service
// lends for one read. For a read it makes the reader select the card, logs in to the service
// over its link (SAMConnector), asks for a SAM server and binds one remote SAM, makes the reader
// read, relays the card dialogue between the reader and the remote SAM frame by frame (and part
// of the reader's frames in bulk as PREREAD messages), and, when the remote SAM returns the
// decrypted card data, keeps it in `cardData`, releases the SAM and ends the read with 144.
// Every read ends through setProcessCode with one code (readEnd); a 3000 ms watchdog, restarted
// on every state change, ends a read that stalls.
//
// Messages (JSON texts, one per WebSocket text message, compact with sorted members):
//   client -> service: SEND_LOGIN, SEND_GETSAMVSERVER, PONG, and SEND_MESSAGE envelopes
//                      ("from" session token, "to" device token) around the inner BINDSAMV,
//                      QORDEP (one SAM frame in base64), PREREAD (reader frames under their
//                      step numbers) and UNBINDSAMV (the read's result);
//   service -> client: RESP_LOGIN, RESP_GETSAMVSERVER, RESP_MESSAGE, RESP_READRESULT, PING, and
//                      SEND_MESSAGE envelopes around BINDSAMV, QORDEP and PREREAD answers.
// Result codes of the service count as success only when they are 0 (a number, or text holding
// 0); any other value is a failure, and a failure that ends the read with the code itself uses
// 255 for values outside 1..255.
//
// Threads: the client lives in its reader's thread; every operation runs there. readIDCard,
// setCmsUrl and setParams may be called from any thread: they are handed over queued (so
// settings reach the client before a read that was started after them). The link lives in the
// client's worker thread; everything between the two is queued, and the link is deleted in its
// own thread when the client goes. The step counter is atomic: idstation's HID reader device
// reads it through the current-decoder hook, for which the client registers itself.
class IDCardSAMDecoder : public SAMDecoder {
    Q_OBJECT
public:
    enum SAMState {
        Disconnet = 0,
        Connecting = 1,
        Connected = 2,
        Login = 3,
        Unbind = 4,
        Binding = 5,
        Binded = 6,
        Reading = 7,
        SendCardData = 8,
    };
    Q_ENUM(SAMState)

    explicit IDCardSAMDecoder(QObject *reader);
    ~IDCardSAMDecoder() override;

    // A new service address; an open link to another address is closed (code 1000).
    void setCmsUrl(const QString &url);
    // The reader's parameters that concern the client ("cmsUrl", "userName", "passWord",
    // "cardWirteDelay", "controlCatch", "controlParse", "longConnection"); other keys are ignored.
    void setParams(const QVariantMap &params);
    void setReaderState(ZVCardReader::ReaderState value);
    ZVCardReader::ReaderState readerStateValue() const { return readerState; }
    SAMState samStateValue() const { return samState; }
    // One complete frame from the reader (the reader hands over every card-channel frame).
    void processLocalSamData(const QByteArray &frame);

    // The `parsed` object of this client's running read, published as the current cloud result
    // too; the reader takes it when the read ends.
    void setParsed(const QJsonObject &object);
    std::optional<QJsonObject> readParsed() const { return m_readParsed; }

    // The most text of one split message that is held while waiting for its rest.
    static constexpr int kMaxPendingText = 256 * 1024;

    QString userName;
    // Held in memory only; never logged.
    QString passWord;
    QString readerVersion;
    QJsonObject control;
    int longConnection = 0;
    int cardWirteDelay = 5;
    QString cardDn;
    QString phyId;
    bool readFP = false;
    int readCount = 0;
    QByteArray cardData;
    QString cmsUrl;
    QJsonObject parsed;
    std::atomic<int> samCount{0};
    quint8 processCode = 0;
    QString deviceToken;
    QString deviceMac;
    // Never logged.
    QString sessionToken;
    QString uuid;
    int maxReadCount = 5;
    int samvID = 0;

public slots:
    int readIDCard() override;

protected slots:
    void onSamConnected();
    void onSamDisconnected();
    void onSamTextMessage(QString msg);

private:
    bool inOwnThread() const;
    void armWatchdog();
    void onReadTimeout();

    void connectRemoteSam();
    void sendLogin();
    void sendGetSAMVServer();
    void sendMessage(const QJsonObject &inner);
    void sendReadCardCommand();
    void sendDataToRemote(const QByteArray &bytes);
    void sendUnbind(int code);
    void sendPreread();
    void setSamState(SAMState value);
    void setProcessCode(int code);
    void writeSelectCardCmd();
    void writeReadCardCmd();
    void writeToDevice(const QByteArray &bytes, int index);
    void handlRemoteMessage(const QByteArray &bytes);
    void handleInnerMessage(const QJsonObject &inner);
    void relayLocalFrame(const QByteArray &frame, const QByteArray &data);
    void prereadStep(const QByteArray &frame, QByteArray data);
    void processRemoteSAMData(const QByteArray &bytes);
    void writeCardInChunks(const QByteArray &bytes, int pieceSize);
    void writeNextChunk();

    ZVCardReader::ReaderState readerState = ZVCardReader::Origin;
    SAMState samState = Disconnet;
    QVariantMap prereadMap;
    QByteArray lastRemoteFrame;
    QByteArray m_pendingText;
    QByteArray m_chunks;
    int m_chunkSize = 64;
    std::unique_ptr<SAMConnectorThread> m_link;
    SAMConnector *connector = nullptr;
    QTimer *readTimer = nullptr;
    QTimer *m_chunkTimer = nullptr;
    std::optional<QJsonObject> m_readParsed;
};

// The result code a service reply carries in `key`: 0 for the number 0 or text holding 0; a
// number (or text holding one) in 1..255 as it is; `whenAbsent` when the reply has no such
// member (the service leaves it out when all went well); anything else 255.
int cloudResultCode(const QJsonObject &message, const QString &key, int whenAbsent = 0);

// Joins one text message of the service to the text kept of an earlier, split one: the message
// when the whole parses (the kept text is emptied); nothing while it looks cut off inside a
// string (kept for the next part); nothing, with a warning and the kept text dropped, for any
// other text that does not parse or for more than `cap` bytes kept.
std::optional<QJsonObject> joinCloudMessage(QByteArray *pending, const QByteArray &text, int cap);
