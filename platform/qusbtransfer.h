#pragma once

#include "platform/qusbdevice.h"

#include <QIODevice>
#include <QMetaType>

#include <memory>

class QUsbTransferPrivate;

// A sequential QIODevice over the endpoints of one opened QUsbDevice. Interrupt endpoints are
// read continuously: while polling is on one IN transfer is always in flight, and each completed
// packet is appended to a receive buffer that the owner reads. Writes go out as asynchronous
// OUT transfers, padded to whole reports on HID interfaces. Completions run on the device's
// event thread and are announced through readyRead, bytesWritten and error.
class QUsbTransfer : public QIODevice {
    Q_OBJECT
public:
    enum Type : quint8 {
        controlTransfer = 0,
        isochronousTransfer = 1,
        bulkTransfer = 2,
        interruptTransfer = 3,
        streamTransfer = 4,
    };
    Q_ENUM(Type)

    // libusb's transfer statuses.
    enum Status : quint8 {
        transferCompleted = 0,
        transferError = 1,
        transferTimeout = 2,
        transferCanceled = 3,
        transferStall = 4,
        transferNoDevice = 5,
        transferOverflow = 6,
    };
    Q_ENUM(Status)

    enum bmRequestType : quint8 {
        requestStandard = 0x00,
        requestClass = 0x20,
        requestVendor = 0x40,
        requestReserved = 0x60,
        recipientDevice = 0x00,
        recipientInterface = 0x01,
        recipientEndpoint = 0x02,
        recipientOther = 0x03,
    };
    Q_ENUM(bmRequestType)

    enum bRequest : quint8 {
        requestGetStatus = 0,
        requestClearFeature = 1,
        requestSetFeature = 3,
        requestSetAddress = 5,
        requestGetDescriptor = 6,
        requestSetDescriptor = 7,
        requestGetConfiguration = 8,
        requestSetConfiguration = 9,
        requestGetInterface = 10,
        requestSetInterface = 11,
        requestSynchFrame = 12,
        requestSetSel = 48,
        requestIsochDelay = 49,
    };
    Q_ENUM(bRequest)

    Q_PROPERTY(Type type READ type)
    Q_PROPERTY(QUsbDevice::Endpoint endpointIn READ endpointIn)
    Q_PROPERTY(QUsbDevice::Endpoint endpointOut READ endpointOut)
    Q_PROPERTY(bool polling READ polling WRITE setPolling)

    // The transfer becomes a child of `dev`, which must not be null.
    QUsbTransfer(QUsbDevice *dev, Type type);
    ~QUsbTransfer() override;

    bool isSequential() const override;
    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    // Waits for a completion that happens after the call began (bytes already buffered do
    // not end the wait); false on time-out or when not open.
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;

    // Returns at once when bytes are waiting, else waits for the next packet; the look and
    // the wait are one step, so a packet that completes in between ends the wait at once.
    bool waitForData(int msecs);

    Type type() const;
    QUsbDevice::Endpoint endpointIn() const;
    QUsbDevice::Endpoint endpointOut() const;
    bool polling() const;
    void setPolling(bool on);
    Status status() const;
    QUsbDevice *device() const;

    // Total length of the SAM frame at the start of `buffer` (7 + big-endian length at bytes 5
    // and 6), at most 65; 0 when the bytes start no frame or hold fewer than 7 bytes.
    static int samFrameLength(const QByteArray &buffer);

public slots:
    void cancelTransfer();

signals:
    void error(QUsbTransfer::Status error);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    friend class QUsbTransferPrivate;
    friend class QUsbDevicePrivate;
    std::shared_ptr<QUsbTransferPrivate> d;
    QUsbDevice *m_dev;
    Type m_type;
};
