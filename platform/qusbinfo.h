#pragma once

#include "platform/qusbdevice.h"

#include <QObject>

#include <memory>

class QUsbInfoPrivate;

// USB discovery: every 2000 ms, on a thread of its own, lists the present devices and announces
// them. In cardhub the list holds the supported readers and is announced whole with
// deviceInserted (also when empty), unless the service's controller is busy (usbCheckBusy);
// in idstation and devsetup the announcements carry only the devices that came or went.
class QUsbInfo : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUsbDevice::LogLevel logLevel READ logLevel WRITE setLogLevel)
public:
    explicit QUsbInfo(QObject *parent = nullptr);
    ~QUsbInfo() override;

    QUsbDevice::LogLevel logLevel() const;
    void setLogLevel(QUsbDevice::LogLevel level);

    // Managed list of ids (idstation and devsetup).
    bool addDevice(const QUsbDevice::Id &id);
    bool removeDevice(const QUsbDevice::Id &id);
    static int findDevice(const QUsbDevice::Id &id, const QUsbDevice::IdList &list);
    QUsbDevice::IdList devices() const;
    // Makes the poll timer single-shot and fires it 1 ms from now.
    void startRefreshTimer();

public slots:
    void checkDevices();
    void monitorDevices(const QUsbDevice::IdList &list);

signals:
    void deviceInserted(QUsbDevice::IdList list);
    void deviceRemoved(QUsbDevice::IdList list);

private:
    std::unique_ptr<QUsbInfoPrivate> d;
};
