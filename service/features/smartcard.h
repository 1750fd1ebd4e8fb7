#pragma once

// Smart cards and SIM cards for the local API: list the smart-card readers, connect, exchange
// APDUs, disconnect; read a SIM's ICCID and IMSI; write an IMSI pair and an SMS service-centre
// number through the maker's reader. Every operation takes one of two roads, decided on each
// call: the Bluetooth reader when the server holds one (reader commands 08 02 / 08 04 and APDUs
// under 08 10), pcsc-lite otherwise.
//
// Threads. The HTTP paths run on connection threads, several at once, and the reader command on
// the application thread; they share one session (context, handle, protocol, reader name). Each
// whole request runs under the session's one mutex (lock()), so no two interleave their card
// exchanges. The Bluetooth device's own calls move onto its thread with a bounded wait.
//
// Logs. APDUs and answers go to the debug level only; the data of the CHV commands (INS 20, 24,
// 26, 28, 2C) is masked; ICCID and IMSI are card data and stay at debug level too.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

#include <winscard.h>

class ZVDevice;

// The longest APDU text taken (a short APDU: 5 header bytes, 255 data bytes, Le).
constexpr int kMaxApduBytes = 261;
// The shortest: the header CLA INS P1 P2.
constexpr int kMinApduBytes = 4;
// PC/SC answer buffer.
constexpr int kSmartCardAnswerBytes = 600;
// Readers listed at most.
constexpr int kMaxListedCardReaders = 10;

// 15 digits get "809" in front, 18 characters stay, anything else (or a character that is not a
// digit) becomes empty; then the characters are swapped in pairs (EF IMSI form).
QString formatImsiForSim(const QString &imsi);

class SmartCardSession {
public:
    using DeviceHook = std::function<QSharedPointer<ZVDevice>()>;
    // The Bluetooth reader the server holds (null: the PC/SC road) and its current device.
    SmartCardSession(DeviceHook bluetoothDevice, DeviceHook currentDevice);
    ~SmartCardSession();
    SmartCardSession(const SmartCardSession &) = delete;
    SmartCardSession &operator=(const SmartCardSession &) = delete;

    // Held for each whole request by its caller.
    QMutex &lock() { return m_mutex; }

    QString listCardReaders();
    bool connectCard(const QString &readerName);
    bool connectFirstCardReader();
    QByteArray transmitApdu(const QByteArray &apdu);
    QString transmitApduList(const QString &list);
    bool TransmitDataRes(const QByteArray &apdu, QByteArray &answer);
    bool runApduStep(const QByteArray &apdu, const QByteArray &expected);
    bool runApduSteps(const QStringList &steps);
    bool TransmitCardResHid(const QByteArray &hexData, int mode);
    void disconnectCard();
    QString readICCIDByApdu();
    QString readIMSIByApdu();

    bool connected() const { return m_connected; }
    QString readerName() const { return m_readerName; }
    void setReaderName(const QString &name) { m_readerName = name; }

    // An answer of the HTTP paths: status, reason, extra headers, the reply object and its
    // callback (JSONP when not empty).
    struct HttpAnswer {
        int status = 200;
        QByteArray reason = "OK";
        QList<QPair<QByteArray, QByteArray>> headers;
        QJsonObject reply;
        QByteArray callback;
    };
    using Parameter = std::function<QByteArray(const QByteArray &name)>;

    // The SIM writes: parameters from `parameter`. `busy` is the read-in-progress flag's answer:
    // while another read holds it the write answers 164.
    HttpAnswer writeIMSI(const Parameter &parameter, bool busy = false);
    HttpAnswer writeSMSC(const Parameter &parameter, bool busy = false);
    // One of the HTTP paths "/readICCID", "/readIMSI", "/SendVqApdu", "/listCard",
    // "/api/device/ListCard", "/api/device/ConnectCard", "/api/device/TransmitCard",
    // "/api/device/DisconnectCard" (JSON members of `body` where the path reads them). Takes the
    // lock itself.
    HttpAnswer servePath(const QByteArray &path, const Parameter &parameter, const QByteArray &body);
    // The reader command "readICCID": the reply object with "cmd" in, the reply out.
    QJsonObject readIccidCommand(QJsonObject reply);

private:
    QSharedPointer<ZVDevice> bluetooth() const;
    bool pcscTransmit(const QByteArray &apdu, QByteArray &answer, long *result);
    QString readFileByApdu(const QStringList &apdus, int dataBytes);
    HttpAnswer simWriteAnswer(bool written, const QByteArray &failReason, const QByteArray &successReason);

    DeviceHook m_bluetooth;
    DeviceHook m_current;
    QMutex m_mutex;
    bool m_connected = false;
    DWORD m_protocol = 0;
    QString m_readerName;
    SCARDCONTEXT m_context = 0;
    bool m_hasContext = false;
    SCARDHANDLE m_handle = 0;
};
