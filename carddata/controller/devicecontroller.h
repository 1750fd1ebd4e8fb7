#pragma once

#include "platform/qusbdevice.h"
#include "platform/zvdevice.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QWaitCondition>

class QUsbInfo;

// idstation's and devsetup's device controller: turns the USB discovery's insert and remove
// lists into opened reader devices. For each supported reader it creates the device (a
// ZVHidDevice for the maker's HID readers, an SDTDevice for the vendor reader 0400:C35A), keeps
// it by USB id, opens it in the background and announces it with deviceInserted; when the
// reader goes away it closes it, announces deviceRemoved and deletes it.
//
//   ids                                         device       attempts
//   5000:0500, 0483:5751, 0483:5752, 2015:0009  ZVHidDevice  every 2000 ms until open or removed
//   0483:5750 (STM)                             ZVHidDevice  every 4000 ms until open or removed
//   0400:C35A (vendor)                          SDTDevice    once, after 3000 ms
//   2015:0008 and any other                     none (logged)
//
// In idstation a present vendor reader wins: it is opened first and the HID readers are not
// created while it is recorded as open (a process-wide record of open ids). devsetup keeps no
// such record and keeps the list's order.
//
// Threads. The slots run in the controller's thread. The waits before an attempt are timers in
// that thread, so no pool thread sleeps (idstation's reading job needs the global pool); only the
// opening itself runs on the global thread pool, which emits deviceInserted from there. Devices
// are held by shared pointers: an attempt holds its device for as long as it opens it, so a
// device removed meanwhile is closed again and never announced, and it is deleted (in its own
// thread) only when the attempt has let it go. The destructor waits, bounded, for attempts still
// running.
class DeviceController : public QObject {
    Q_OBJECT
public:
    // The waits before an opening attempt, in ms.
    struct OpenDelays {
        int vendor = 3000;
        int stm = 4000;
        int hid = 2000;
    };

    // Follows `usbInfo`'s insert and remove lists when one is given (not owned).
    explicit DeviceController(QUsbInfo *usbInfo = nullptr, QObject *parent = nullptr);
    ~DeviceController() override;

    void setOpenDelays(const OpenDelays &delays);
    // The device created for `id`, or null.
    ZVDevice *device(const QUsbDevice::Id &id);

signals:
    void deviceChange(int event, ZVDevice *dev);
    void deviceInserted(ZVDevice *dev);
    void deviceRemoved(ZVDevice *dev);
    void serialPortResponse(QString portName, QString s);
    void serialPortError(QString portName, QString s);
    void serialPortTimeout(QString portName, QString s);

public slots:
    QString getSerialPortInfo();
    void serialPortTransaction(QString portName, QString param, QString request);
    void onUsbInserted(QUsbDevice::IdList list);
    void onUsbRemoved(QUsbDevice::IdList list);
    void openUsbDevice(QUsbDevice::Id id);
    void closeUsbDevice(QUsbDevice::Id id);
    void checkUsbDevice();
    void testDevice();

private:
    enum class Model { Hid, Stm, Vendor, Unsupported };

    static Model openModel(const QUsbDevice::Id &id);
    static quint64 mapKey(const QUsbDevice::Id &id);
    void scheduleAttempt(QUsbDevice::Id id, Model model);
    void attempt(QUsbDevice::Id id, Model model);
    void taskEnded();

    QMap<quint64, QSharedPointer<ZVDevice>> devices;
    QUsbInfo *usbInfo = nullptr;
    QMutex devicesLock;
    OpenDelays m_delays;

    // Attempts running on the pool; the destructor waits for them.
    QMutex m_tasksLock;
    QWaitCondition m_tasksDone;
    int m_runningTasks = 0;
};
