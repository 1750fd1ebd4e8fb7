#pragma once

#include "platform/samprotocal.h"
#include "platform/zvprotocal.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

// The abstract reader device: one object per attached reader, whatever its transport. It keeps
// what it has learned about the reader (version, physical id of the last card, SIM ICCID and
// IMSI) and its kind.
class ZVDevice : public QObject {
    Q_OBJECT
public:
    enum DeviceType : quint8 {
        Unknown = 0,
        HidReader = 101,
        HidSAM = 102,
        SDTReader = 103,
    };
    Q_ENUM(DeviceType)

    // Result of the card steps a device does not implement (FunctionNotImplament).
    static constexpr int kFunctionNotImplemented = 167;

    explicit ZVDevice(QObject *parent = nullptr);
    ~ZVDevice() override;

    virtual bool openDevice() = 0;
    virtual bool closeDevice() = 0;
    // Closes the device when it is open and opens it again, as the service does before each
    // read. Exchanges asked on other threads meanwhile wait for it within their own bounds
    // rather than fail on the closed device.
    virtual bool reopenDevice();
    // Encodes the request, writes it, waits for the answer and decodes it into the same object;
    // the time-out applies to each wait for more bytes.
    virtual bool sendAndRecvProtocal(ZVProtocal *protocal, int timeoutMs) = 0;
    // Waits, without sending anything, for one frame and decodes it into the object.
    virtual bool recvProtocal(ZVProtocal *protocal, int timeoutMs) = 0;
    virtual bool isOpen() = 0;
    virtual bool checkVersion();
    virtual bool checkphyID();
    virtual QString readICCID();
    virtual QString readIMSI();
    virtual QString sendApduList(const QString &apdus);
    virtual DeviceType deviceType();
    virtual void setDeviceType(const DeviceType &type);
    virtual QString version();
    virtual QString phyID();
    virtual QString deviceName();
    // The card steps of the vendor-SDK reader; the buffers go unchanged to the vendor library.
    virtual int StartFindIDCard(unsigned char *status);
    virtual int SelectIDCard(unsigned char *status);
    virtual int ReadBaseMsg(QByteArray &text, QByteArray &photo);
    virtual void setAsyncRead(bool on);

    void setVersion(const QString &text);

    // A feature waits for the frames whose data starts with `code` (each call is matched by one
    // stopListening). While it does, such a frame is its, whichever caller's exchange meets it.
    void listenFor(const QByteArray &code);
    void stopListening(const QByteArray &code);
    // Whether a feature listens for the whole frame `frame`.
    bool isListenedFor(const QByteArray &frame) const;
    // Whether the data of the SAM frame `frame` starts with `code`: the one test of which frames
    // a listener takes.
    static bool frameCarries(const QByteArray &frame, const QByteArray &code);

    // The USB vendor and product id the device was created for (0 until set); the service's
    // device controller sets them right after creating the device.
    quint16 vendorId() const { return m_vendorId; }
    quint16 productId() const { return m_productId; }
    void setUsbIds(quint16 vendorId, quint16 productId)
    {
        m_vendorId = vendorId;
        m_productId = productId;
    }

public slots:
    // Writes raw bytes (normally one encoded frame) without waiting; answers come through
    // receiveCommand.
    virtual void sendCommand(QByteArray data) = 0;

signals:
    // One complete frame from its preamble on (possibly followed by transport filler bytes).
    void receiveCommand(QByteArray data);
    // idstation's form of the same frame as a codec value, emitted after receiveCommand.
    void receiveProtocal(SAMProtocal p);
    // Bytes that start no valid frame arrived and were discarded.
    void receiveDataError();
    // A request written without waiting was refused, not written: too many wait for the device
    // already. No answer comes for it.
    void commandRefused(QByteArray data);
    void deviceClosed();
    void deviceOpened();

protected:
    // What a query learned. Exchanges run on HTTP threads while others read the texts, so
    // they are kept under one lock.
    void setPhyID(const QString &text);
    void setICCID(const QString &text);
    void setIMSI(const QString &text);

private:
    mutable QMutex m_listenMutex;
    QList<QByteArray> m_listened;
    mutable QMutex m_textMutex;
    QString m_version;
    QString m_phyID;
    QString m_iccid;
    QString m_imsi;
    DeviceType m_deviceType = Unknown;
    quint16 m_vendorId = 0;
    quint16 m_productId = 0;
};

Q_DECLARE_METATYPE(ZVDevice *)

// Registers the types that cross threads in queued signals; every program calls it at start.
void registerPlatformMetaTypes();
