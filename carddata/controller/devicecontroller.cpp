/*
 * Keeps the device objects in step with the USB insert and remove signals. An insertion picks the
 * model from the vendor and product ids, stores a new device in the map and schedules an opening
 * attempt, which runs on the global thread pool and ends in an announcement, a quiet close or
 * another attempt. A removal takes the device out of the map first, which also ends its chain of
 * attempts. The map is guarded by devicesLock and the process-wide record of open models by its
 * own lock; where both are held, devicesLock is taken first, and new code must keep that order.
 */
#include "carddata/controller/devicecontroller.h"

#include "carddata/sdtdevice.h"
#include "platform/profile.h"
#include "platform/qusbinfo.h"
#include "platform/zvhiddevice.h"

#include <QDeadlineTimer>
#include <QSerialPortInfo>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent>
#include <QtDebug>

namespace {

constexpr quint32 kVendorReaderKey = 0x0400C35Au;
// How long the destructor waits for attempts still opening a device.
constexpr int kTaskWaitMs = 15000;

// Vendor id in the high half, product id in the low half: 0x0483 and 0x5750 give 0x04835750, the
// form used in the switches below.
quint32 readerKey(const QUsbDevice::Id &id)
{
    return (quint32(id.vid) << 16) | id.pid;
}

bool isVendorReader(const QUsbDevice::Id &id)
{
    return readerKey(id) == kVendorReaderKey;
}

// The process-wide record of open ids: which reader models have a device (idstation only).
struct OpenIds {
    QMutex lock;
    // Keyed by model without bus or port, so two readers of one model share a single entry. The
    // record is common to all controllers in the process, hence a lock separate from devicesLock.
    QMap<quint32, QUsbDevice::Id> ids;
};

OpenIds &openIds()
{
    static OpenIds record;
    return record;
}

bool recordsOpenIds()
{
    return profile() != Profile::Setup;
}

// The models whose removal is logged as a HID reader's.
bool closesAsHid(const QUsbDevice::Id &id)
{
    // A wider list than the HID models of openModel: it adds the STM model and 0x20150008. The
    // latter is refused on insertion, so its removal is logged and then finds no device in the
    // map.
    switch (readerKey(id)) {
    case 0x50000500u:
    case 0x04835751u:
    case 0x04835752u:
    case 0x20150008u:
    case 0x20150009u:
    case 0x04835750u:
        return true;
    default:
        return false;
    }
}

// Devices are deleted in their own thread, whoever lets them go last.
void deleteLaterDevice(ZVDevice *device)
{
    device->deleteLater();
}

} // namespace

DeviceController::DeviceController(QUsbInfo *info, QObject *parent) : QObject(parent), usbInfo(info)
{
    // Types carried by signals between threads must be registered before a queued connection can
    // deliver them, so this comes before the connects.
    registerPlatformMetaTypes();
    QUsbDevice::registerMetaTypes();
    if (usbInfo) {
        connect(usbInfo, &QUsbInfo::deviceInserted, this, &DeviceController::onUsbInserted);
        connect(usbInfo, &QUsbInfo::deviceRemoved, this, &DeviceController::onUsbRemoved);
    }
}

DeviceController::~DeviceController()
{
    QMutexLocker tasks(&m_tasksLock);
    // One deadline for the whole wait: a wake-up by one finished task does not restart the 15
    // seconds for the others. Waiting releases m_tasksLock, which taskEnded needs in order to
    // count down.
    const QDeadlineTimer deadline(kTaskWaitMs);
    while (m_runningTasks > 0)
        if (!m_tasksDone.wait(&m_tasksLock, deadline)) {
            qCritical("DeviceController: attempts still opening devices at destruction");
            break;
        }
}

void DeviceController::setOpenDelays(const OpenDelays &delays)
{
    m_delays = delays;
}

// Returns null for an unknown id. The pointer carries no ownership: once the device is removed it
// may be deleted, so it must not be kept beyond that.
ZVDevice *DeviceController::device(const QUsbDevice::Id &id)
{
    QMutexLocker lock(&devicesLock);
    return devices.value(mapKey(id)).data();
}

quint64 DeviceController::mapKey(const QUsbDevice::Id &id)
{
    // Port in the lowest eight bits, bus in the next eight, the model above them. Model 0x04835750
    // on bus 1, port 2 becomes 0x048357500102, so equal readers on different ports stay apart.
    return (quint64(readerKey(id)) << 16) | (quint64(id.bus) << 8) | id.port;
}

DeviceController::Model DeviceController::openModel(const QUsbDevice::Id &id)
{
    switch (readerKey(id)) {
    case 0x50000500u:
    case 0x04835751u:
    case 0x04835752u:
    case 0x20150009u:
        return Model::Hid;
    case 0x04835750u:
        return Model::Stm;
    case kVendorReaderKey:
        return Model::Vendor;
    default:
        return Model::Unsupported;
    }
}

void DeviceController::onUsbInserted(QUsbDevice::IdList list)
{
    // idstation opens a vendor reader before the HID readers, which then give way to it.
    if (profile() != Profile::Setup) {
        for (int i = 0; i < list.size(); ++i)
            if (isVendorReader(list.at(i))) {
                // Moving it to the front is enough because openUsbDevice records the vendor model
                // at once, before the device has really opened. A list of HID, vendor is handled
                // as vendor, HID, and the HID reader then finds the record and is skipped.
                list.move(i, 0);
                break;
            }
    }
    for (const QUsbDevice::Id &id : qAsConst(list)) {
        qDebug().noquote().nospace() << "usb device insert " << id.toString();
        openUsbDevice(id);
    }
}

void DeviceController::onUsbRemoved(QUsbDevice::IdList list)
{
    for (const QUsbDevice::Id &id : qAsConst(list)) {
        qDebug().noquote().nospace() << "DeviceController::onUsbRemoved " << id.toString();
        closeUsbDevice(id);
    }
}

void DeviceController::openUsbDevice(QUsbDevice::Id id)
{
    const Model model = openModel(id);
    switch (model) {
    case Model::Hid:
        // Only HID models give way; an STM reader is opened beside a vendor reader. A skipped
        // reader gets no map entry and no attempt.
        if (recordsOpenIds()) {
            QMutexLocker record(&openIds().lock);
            if (openIds().ids.contains(kVendorReaderKey))
                return;
        }
        qDebug().noquote().nospace() << "hid device " << id.toString();
        break;
    case Model::Vendor:
        qDebug().noquote().nospace() << "stdapi device" << id.toString();
        break;
    case Model::Stm:
        qDebug().noquote().nospace() << "STM device " << id.toString();
        break;
    case Model::Unsupported:
        qWarning().noquote().nospace() << "DeviceController::openUsbDevice not support device " << id.toString();
        return;
    }
    ZVDevice *created = model == Model::Vendor ? static_cast<ZVDevice *>(new SDTDevice(id))
                                               : static_cast<ZVDevice *>(new ZVHidDevice(id));
    QSharedPointer<ZVDevice> device(created, deleteLaterDevice);
    {
        QMutexLocker lock(&devicesLock);
        // Replaces a device still stored under the same key. An attempt running on the old one
        // then finds that it is no longer current and closes it.
        devices.insert(mapKey(id), device);
        if (recordsOpenIds()) {
            QMutexLocker record(&openIds().lock);
            openIds().ids.insert(readerKey(id), id);
        }
    }
    scheduleAttempt(id, model);
}

void DeviceController::scheduleAttempt(QUsbDevice::Id id, Model model)
{
    const int wait = model == Model::Vendor ? m_delays.vendor : model == Model::Stm ? m_delays.stm : m_delays.hid;
    // With this object as context, the timer fires in the controller's thread and is dropped if
    // the controller is destroyed first.
    QTimer::singleShot(wait, this, [this, id, model] { attempt(id, model); });
}

// One opening attempt: looked up in the controller's thread, opened on the global pool. A HID
// or STM device that does not open gets the next attempt scheduled back in this thread.
void DeviceController::attempt(QUsbDevice::Id id, Model model)
{
    const char *kind = model == Model::Vendor ? "sdt" : model == Model::Stm ? "STM" : "hid";
    QSharedPointer<ZVDevice> device;
    {
        QMutexLocker lock(&devicesLock);
        qInfo().noquote().nospace() << id.toString() << " try open " << kind << " device";
        device = devices.value(mapKey(id));
    }
    if (!device) {
        const char *name = model == Model::Vendor ? "SDT" : kind;
        qWarning().noquote().nospace() << id.toString() << name << " device not found, no try";
        return;
    }
    {
        // Counted before the task is queued, so the destructor cannot miss a task that has not
        // started yet.
        QMutexLocker tasks(&m_tasksLock);
        ++m_runningTasks;
    }
    // The destructor waits for this task, so `this` outlives it.
    QtConcurrent::run(QThreadPool::globalInstance(), [this, id, model, device] {
        // Opened without holding any lock, so lookups and removals can go on meanwhile.
        const bool opened = device->openDevice();
        bool current;
        {
            QMutexLocker lock(&devicesLock);
            // Compares the device itself, not just the presence of the key: a reader unplugged and
            // plugged in again has a new object under the same key.
            current = devices.value(mapKey(id)) == device;
        }
        // An opened, current device is announced from the pool thread, so directly connected slots
        // run there. A vendor reader that fails to open gets no further attempt; the other models
        // retry without limit until they open or are removed.
        if (opened && current) {
            emit deviceInserted(device.data());
        } else if (opened) {
            // Removed while it opened: it stays closed and unannounced.
            device->closeDevice();
        } else if (model != Model::Vendor) {
            // The next attempt looks the id up again and ends when the reader was removed.
            QMetaObject::invokeMethod(this, [this, id, model] { scheduleAttempt(id, model); },
                                      Qt::QueuedConnection);
        }
        // Has to stay the last use of the controller in this task, since the destructor may finish
        // as soon as the count reaches zero.
        taskEnded();
    });
}

void DeviceController::taskEnded()
{
    QMutexLocker tasks(&m_tasksLock);
    --m_runningTasks;
    // Woken with the lock still held, so the destructor cannot go on and destroy the condition
    // while it is in use here.
    m_tasksDone.wakeAll();
}

void DeviceController::closeUsbDevice(QUsbDevice::Id id)
{
    if (closesAsHid(id)) {
        qInfo().noquote().nospace() << "DeviceController::closeUsbDevice close hid dev" << id.toString();
    } else if (isVendorReader(id)) {
        qInfo().noquote().nospace() << "close sdt dev" << id.toString();
    } else {
        qWarning().noquote().nospace() << "DeviceController::closeUsbDevice not support device " << id.toString();
        return;
    }
    QSharedPointer<ZVDevice> device;
    {
        QMutexLocker lock(&devicesLock);
        // Taken out before closing, so that an attempt still opening this device sees it is no
        // longer current and closes it itself.
        device = devices.take(mapKey(id));
        if (recordsOpenIds()) {
            QMutexLocker record(&openIds().lock);
            openIds().ids.remove(readerKey(id));
        }
    }
    if (!device)
        return;
    if (device->isOpen())
        device->closeDevice();
    // Sent for any device that was in the map, even one that never opened and so was never
    // announced. The local reference keeps the object alive while directly connected slots run.
    emit deviceRemoved(device.data());
}

QString DeviceController::getSerialPortInfo()
{
    qDebug("SerialController::getSerialPortInfo ");
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    qDebug() << "port list " << ports.size();
    for (const QSerialPortInfo &port : ports)
        qDebug().noquote() << port.portName();
    return QStringLiteral("aaaaaa");
}

void DeviceController::serialPortTransaction(QString, QString, QString)
{
}

void DeviceController::checkUsbDevice()
{
    if (!usbInfo)
        return;
    QUsbInfo *info = usbInfo;
    // With info as context, the call runs in the thread info lives in, whichever thread asked, and
    // is dropped if info is destroyed first.
    QTimer::singleShot(1, info, [info] { info->startRefreshTimer(); });
}

void DeviceController::testDevice()
{
}
