#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTime>
#include <QVariantMap>

#include <atomic>

class ZVDevice;

// The abstract card reader: one object per reader device, the single entry through which the
// programs read a card, read a card number, query the reader and hand it reading parameters.
// Every synchronous operation answers one JSON text, the reader reply JSON ("result", "errorMsg",
// and the card's "wzInfo" and "zpWlt" after a successful read).
//
// cardhub creates a reader for a device it has already opened and never hands the device over:
// the reader neither closes nor deletes it. idstation and devsetup (the desktop profile) create
// the reader without a device; it opens one itself (openDevice) and keeps the results of the last
// read in its public members for the window to read.
//
// `ErrorCode` is the result vocabulary of the whole system; `errorText` gives the message a
// client sees.
class CardReader : public QObject {
    Q_OBJECT
public:
    enum ErrorCode {
        Success = 0,
        PortError = 1,
        ReadTimeout = 2,
        TranslateError = 3,
        WriteTimeout = 4,
        COMUseless = 5,
        OperationSuccess = 144,
        NotContent = 145,
        FindCardSuccess = 159,
        OpenFileError = 9,
        CheckSumError = 16,
        DataLengthError = 17,
        CommandError = 33,
        UnauthorizedOperation = 35,
        UnrecorgnizeError = 36,
        FindCardError = 128,
        SelectCardError = 129,
        SAMVAuthFailed = 49,
        CardAuthFailed = 50,
        VerifyInfoFailed = 51,
        FingerprintError = 55,
        InfoLenError = 63,
        WrongCard = 64,
        ReadCardFailed = 65,
        RandonNumFailed = 71,
        SAMVSelfCheckError = 96,
        SAMATimeout = 97,
        NoAuthSAMV = 102,
        WltUnpackError = 6,
        ConnectServerError = 7,
        ParamError = 8,
        RemoteSAMVDeviceError = 103,
        ClaimRemoteSAMVError = 105,
        SIMCardNotInsert = 113,
        SIMCardUnrecorgnize = 114,
        SIMCardNotRead = 115,
        SIMCardNotInit = 116,
        ReadFailed = 117,
        WriteFailed = 118,
        SIMCardRespError = 119,
        UnknownError = 160,
        AlreadyOpened = 161,
        DecryptError = 162,
        DeviceNotSupport = 163,
        DeviceBusy = 164,
        NetError = 165,
        PictureError = 166,
        FunctionNotImplament = 167,
        MemoryError = 168,
        LoadDLLError = 169,
        PreReadError = 177,
        LoginCMSError = 178,
        SemaphoreError = 179,
        StateError = 180,
        NeedLogin = 181,
        PwdError = 182,
        UnKnownUser = 183,
        LimitedUser = 184,
        NoAvailableDecoder = 185,
        BTH_Unconnceted = 186,
        BTH_Broken = 187,
        BTH_BLOCK = 188,
        READ_UNFINISHED = 208,
        NFC_TagLost = 209,
        NFC_TECH_NotDiscover = 210,
        NFC_NFCB_NotDiscover = 211,
        NFC_NULL_TAG = 213,
        OTG_Unconnected = 217,
        OTG_PermissionDenied = 218,
        OTG_Unmatched = 219,
        ERROR = 255,
    };
    Q_ENUM(ErrorCode)

    // cardhub: a reader for an open device that stays the caller's.
    CardReader(ZVDevice *device, QObject *parent);
    // idstation, devsetup: a reader without a device and without a parent.
    explicit CardReader(QObject *parent = nullptr);
    ~CardReader() override;

    virtual void setParam(const QVariantMap &params);
    virtual QString getReaderVersion();
    virtual QString readICCID();
    virtual QString readIMSI();
    virtual QString sendApduList(const QString &apdus);
    virtual QString getCardDn();
    virtual void notifyReadSuccess();
    // Desktop: opens a reader (0 success, else an ErrorCode) and closes it again.
    virtual int openDevice(const QString &param);
    virtual int closeDevice();

    static QString errorText(int code);
    // The reply JSON text: indented, or compact without any white space.
    static QString replyText(const QJsonObject &reply, bool compact = false);
    // {"errorMsg": errorText(code), "result": code}, indented.
    static QString resultReply(int code);

    // Parses `param` as a JSON object; an empty or malformed text gives false and changes nothing.
    static bool paramMap(const QString &param, QVariantMap *map);

    ZVDevice *readerDevice() const { return device; }

public slots:
    virtual QString syncReadIDCard(QString param);
    virtual QString syncReadCard();
    QString getReaderInfo(QString param);
    virtual QString readCardNo(QString param);
    // Desktop: the reader factory of the window's plug-in interface; no type is made here.
    static CardReader *createReader(int type, QString param);

public:
    QVariantMap params;
    QString readerVersion;
    ZVDevice *device = nullptr;
    QByteArray textBlock;
    QByteArray photoBlock;
    int continueRead = 0;
    bool hasPhycard = false;
    QJsonObject cachedCard;

    // Desktop members, read by the window after each read.
    QTime readStartTime;
    std::atomic<int> cardState{2};
    QString lastCardText;
    int lastReadOk = 2;
    bool fromCache = false;
    QByteArray cardBlock;
    int resultCode = 0;
};

// The reading parameters as they may appear in a log line: as a client's message (clientMessage),
// so secret members are masked at any depth and personal values shown only at level 6.
QString maskedParam(const QString &param);
