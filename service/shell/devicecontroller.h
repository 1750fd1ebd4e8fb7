#pragma once

// The service's device controller: it follows USB discovery (every 2000 ms the list of attached
// readers from the reader table, in the table's order of preference), opens the best reader as a
// ZVDevice and announces it with deviceInserted, and withdraws it with deviceRemoved when it is
// unplugged or a better reader arrives. The maker's main model (0483:5752) stays open and is
// checked again once it has been silent for 10 s (lastSamFrameTime); every other reader's
// transport is closed 10 ms after the announcement until a card reader opens it for a read.
//
// Devices are handed out as shared pointers: a holder that reads through a device keeps it alive
// until its read ends, even when the controller has dropped it meanwhile; the last reference
// deletes it on its own thread (deferred). Everything here runs on the application thread.

#include "platform/qusbdevice.h"
#include "platform/zvdevice.h"

#include <QObject>
#include <QSharedPointer>

class QSettings;
class QUsbInfo;

class DeviceController : public QObject {
    Q_OBJECT
public:
    explicit DeviceController(QObject *parent = nullptr);
    ~DeviceController() override;

    // Whether the pair is one of the reader table's rows.
    static bool isSupportedReader(quint16 vendorId, quint16 productId);
    // The second device that passport reading opens, chosen from the readers attached now.
    static QSharedPointer<ZVDevice> openPassportDevice();

    // The device announced to the service, or none.
    QSharedPointer<ZVDevice> currentDevice() const;

signals:
    void deviceInserted(QSharedPointer<ZVDevice> dev);
    void deviceRemoved(QSharedPointer<ZVDevice> dev);

public slots:
    void onUsbInserted(QUsbDevice::IdList list);
    void onUsbRemoved(QUsbDevice::IdList list);

private:
    static int findSupportedDevice(const QUsbDevice::IdList &ids, int &row, bool skip);
    QSharedPointer<ZVDevice> updateDevice();
    QSharedPointer<ZVDevice> createDevice(const QUsbDevice::Id &id);
    void closeDevice(const QSharedPointer<ZVDevice> &device);

    QUsbInfo *m_usbInfo = nullptr;
    QUsbDevice::IdList m_knownIds;
    QSharedPointer<ZVDevice> m_device;
    int m_usbIndex = -1;  // s_usbIndex: table row of the open device
    bool m_checkTimeout = false;
    QSharedPointer<ZVDevice> m_passportDevice;
    int m_passportRow = -1;
    bool m_noReaderLogged = false;
};

Q_DECLARE_METATYPE(QSharedPointer<ZVDevice>)
