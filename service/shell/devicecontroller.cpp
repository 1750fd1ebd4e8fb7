/*
 * Keeps one open or announced reader in step with what is plugged in. The USB slots maintain
 * m_knownIds and then call updateDevice, which compares the best table row with m_usbIndex and
 * closes, creates or checks the device as needed. createDevice picks the device class, opens it
 * and emits deviceInserted; closeDevice emits deviceRemoved. The usbCheckBusy flag guards against
 * overlapping checks. Passport reading goes a separate way: a static method reaches the controller
 * through g_controller and keeps its own cached device and row.
 */
#include "service/shell/devicecontroller.h"
#include "service/shell/readerserver.h"

#include "carddata/sdtusbdriverdevice.h"
#include "platform/appconfig.h"
#include "platform/encdevice.h"
#include "platform/qusbinfo.h"
#include "platform/readerglobals.h"
#include "platform/zvhiddevice.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QSettings>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

namespace {

constexpr quint16 kVendorSdkVid = 0x0400;
constexpr quint16 kVendorSdkPid = 0xC35A;
constexpr int kMainModelRow = 0;  // 0483:5752
constexpr qint64 kSilenceBeforeCheckMs = 10000;
constexpr int kCloseAfterAnnounceMs = 10;

// Lets the static openPassportDevice reach the live controller; it is null before construction and
// after destruction.
DeviceController *g_controller = nullptr;

// Packs both ids into one value for comparison: vid 0x0483 and pid 0x5752 give 0x04835752.
quint32 usbKey(const QUsbDevice::Id &id)
{
    return (quint32(id.vid) << 16) | id.pid;
}

// The models opened as the maker's HID reader.
bool isHidReader(quint32 key)
{
    switch (key) {
    case 0x50000500:
    case 0x04835750:
    case 0x04835751:
    case 0x04835752:
    case 0x20150008:
        return true;
    default:
        return false;
    }
}

// There is no zero padding, so 0x0483 is logged as "483".
QString hex(quint16 v)
{
    return QString::number(v, 16);
}

// Compares the lists as sets: order and duplicates do not matter, so [A, B] equals [B, A, A].
bool sameIds(const QUsbDevice::IdList &a, const QUsbDevice::IdList &b)
{
    for (const QUsbDevice::Id &id : a)
        if (!b.contains(id))
            return false;
    for (const QUsbDevice::Id &id : b)
        if (!a.contains(id))
            return false;
    return true;
}

// The last reference deletes the device on its own thread, after the events already queued for
// it; while the application is being torn down there are no more events, so it goes at once.
QSharedPointer<ZVDevice> adopt(ZVDevice *device)
{
    return QSharedPointer<ZVDevice>(device, [](ZVDevice *d) {
        if (QCoreApplication::instance() && !QCoreApplication::closingDown())
            d->deleteLater();
        else
            delete d;
    });
}

} // namespace

DeviceController::DeviceController(QObject *parent) : QObject(parent)
{
    g_controller = this;
    // Queued connections can carry the shared pointer only if its type is registered under this
    // name.
    qRegisterMetaType<QSharedPointer<ZVDevice>>("QSharedPointer<ZVDevice>");
    m_usbInfo = new QUsbInfo(this);
    connect(m_usbInfo, &QUsbInfo::deviceInserted, this, &DeviceController::onUsbInserted);
    connect(m_usbInfo, &QUsbInfo::deviceRemoved, this, &DeviceController::onUsbRemoved);
    // The first poll runs on this thread at once instead of 2000 ms from now.
    QTimer::singleShot(1, m_usbInfo, &QUsbInfo::checkDevices);
    qDebug() << "DeviceController::DeviceController thread poll " << QThreadPool::globalInstance()->activeThreadCount()
             << QThreadPool::globalInstance()->maxThreadCount();
}

DeviceController::~DeviceController()
{
    // Discovery first: its thread must not announce into a controller being destroyed.
    delete m_usbInfo;
    m_usbInfo = nullptr;
    if (g_controller == this)
        g_controller = nullptr;
}

bool DeviceController::isSupportedReader(quint16 vendorId, quint16 productId)
{
    return readerUsbIdTable(vendorId, productId);
}

// Returns a copy of the pointer, which holds the device for the caller; it is null when no reader
// is open.
QSharedPointer<ZVDevice> DeviceController::currentDevice() const
{
    return m_device;
}

// Walks the table rows on the outside and the attached ids on the inside, so the table's order
// decides, not the order of plugging in. With skip set, rows 1 and 7 are passed over. Returns the
// position in ids and sets row; without a match it returns -1 and leaves row untouched, which is
// why callers preset it to -1.
int DeviceController::findSupportedDevice(const QUsbDevice::IdList &ids, int &row, bool skip)
{
    for (int r = 0; r < int(kReaderUsbIds.size()); ++r) {
        if (skip && (r == 1 || r == 7))
            continue;
        for (int i = 0; i < ids.size(); ++i) {
            if (ids.at(i).vid == kReaderUsbIds[size_t(r)].vendorId
                && ids.at(i).pid == kReaderUsbIds[size_t(r)].productId) {
                row = r;
                return i;
            }
        }
    }
    return -1;
}

void DeviceController::onUsbInserted(QUsbDevice::IdList list)
{
    // If a check is already under way this announcement is dropped rather than queued.
    int idle = 0;
    if (!usbCheckBusy.compare_exchange_strong(idle, 1))
        return;
    // The list is rebuilt and logged only when the set has changed, but updateDevice runs either
    // way, since the silence check depends on being called for an unchanged list too.
    if (!sameIds(list, m_knownIds)) {
        m_knownIds.clear();
        for (const QUsbDevice::Id &id : qAsConst(list)) {
            qInfo().noquote() << "onUsbInserted,vid=" + hex(id.vid) + ",pid=" + hex(id.pid);
            if (!m_knownIds.contains(id))
                m_knownIds.append(id);
        }
    }
    updateDevice();
    usbCheckBusy.store(0);
}

void DeviceController::onUsbRemoved(QUsbDevice::IdList list)
{
    for (const QUsbDevice::Id &id : qAsConst(list)) {
        qInfo().noquote() << "onUsbRemoved,vid=" + hex(id.vid) + ",pid=" + hex(id.pid);
        m_knownIds.removeAll(id);
    }
    // A removal sets the flag outright instead of giving way, so an unplugged reader is handled in
    // this call.
    usbCheckBusy.store(1);
    updateDevice();
    usbCheckBusy.store(0);
}

// Brings m_device in line with m_knownIds and returns the current device, or null when no reader
// is attached or opening failed.
QSharedPointer<ZVDevice> DeviceController::updateDevice()
{
    int row = -1;
    const int position = findSupportedDevice(m_knownIds, row, false);

    // Covers both unplugging and a better reader: with row 3 open, an empty list gives row -1 and
    // a newly attached row 0 gives 0, and either one closes row 3.
    if (m_usbIndex != -1 && m_usbIndex != row) {
        qInfo().noquote() << "closeUsbDevice,beg,0,s_usbIndex=" << m_usbIndex << ",usbIndex=" << row;
        m_usbIndex = -1;
        // The member is cleared before closeDevice emits deviceRemoved, so a slot that asks for
        // currentDevice during the signal no longer gets the old reader.
        const QSharedPointer<ZVDevice> old = m_device;
        m_device.reset();
        closeDevice(old);
        qInfo().noquote() << "closeUsbDevice,end,1,s_usbIndex=" << m_usbIndex << ",usbIndex=" << row;
    }
    if (position == -1) {
        if (!m_noReaderLogged)
            qInfo("no card reader is attached");
        // The message is logged once, and again only after a reader has been present in between.
        m_noReaderLogged = true;
        return QSharedPointer<ZVDevice>();
    }
    m_noReaderLogged = false;

    if (row == m_usbIndex) {
        // If the last frame came at 50000 and it is now 60000, silence is 10000 and the check is
        // due. A clock set backwards makes the value negative, which skips the check.
        const qint64 silence = QDateTime::currentMSecsSinceEpoch() - lastSamFrameTime.load();
        // A read that holds the reader may wait for it in silence (a network identity card's
        // data, a slow card): a version query, or a reopen when it goes unanswered, would come
        // between the read's frames. The read finds a dead reader by itself.
        if (silence >= 0 && silence >= kSilenceBeforeCheckMs && m_checkTimeout && m_device && !CardReadSlot::taken()) {
            if (!(m_device->isOpen() && m_device->checkVersion())) {
                qInfo().noquote() << "openDevice,s_usbIndex=" << m_usbIndex << ",usbIndex=" << row
                                  << ",checkTimeout=" << m_checkTimeout << ",totaltime=" << silence;
                m_device->openDevice();
            }
        }
        return m_device;
    }

    // m_usbIndex is -1 here. It is set only after creation succeeds, so a reader that fails to
    // open is tried again on the next call.
    m_device = createDevice(m_knownIds.at(position));
    qInfo().noquote() << "openDevice," << row << ",dev=" << static_cast<void *>(m_device.data())
                      << ",version=" << (m_device ? m_device->version() : QString());
    if (!m_device)
        return m_device;
    m_usbIndex = row;
    const QString model = m_device->version();

    if (row == kMainModelRow && model.startsWith(QLatin1String("ZV8003(M)"))) {
        // This model is read through the vendor SDK.
        qInfo().noquote() << "closeUsbDevice,beg,1,s_usbIndex=" << m_usbIndex << ",usbIndex=" << row;
        const QSharedPointer<ZVDevice> hid = m_device;
        m_device.reset();
        closeDevice(hid);
        qInfo().noquote() << "closeUsbDevice,end,1,s_usbIndex=" << m_usbIndex << ",usbIndex=" << row;
        const QUsbDevice::Id first = m_knownIds.first();
        m_device = createDevice(QUsbDevice::Id(kVendorSdkPid, kVendorSdkVid, first.bus, first.port));
        if (m_device)
            m_device->setVersion(model);
    }
    return m_device;
}

// Chooses the device class by id, opens the device and announces it. The result is null for an id
// without a class, a refused port or a failed open, and in those cases no signal is sent.
QSharedPointer<ZVDevice> DeviceController::createDevice(const QUsbDevice::Id &id)
{
    ZVDevice *raw = nullptr;
    const quint32 key = usbKey(id);
    if (isHidReader(key)) {
        raw = new ZVHidDevice(id, nullptr);
    } else if (key == 0x20210005) {
        raw = new EncDevice(id, nullptr);
    } else if (key == 0x0400C35A) {
        // The port must be positive; a setting that is not a number converts to 0 and is refused.
        const int port = appSettings()->value(QStringLiteral("SDT/port"), 1001).toInt();
        if (port > 0)
            raw = new SDTUSBDriverDevice(port, nullptr);
        else
            qWarning().noquote() << "not support SDT port " << port;
    }
    if (!raw)
        return QSharedPointer<ZVDevice>();
    const QSharedPointer<ZVDevice> device = adopt(raw);

    // The silence check stays off unless the id proves to be 0483:5752 below.
    m_checkTimeout = false;
    device->setUsbIds(id.vid, id.pid);
    qInfo().noquote() << "set,vid,pid=" + hex(id.vid) + "," + hex(id.pid);
    if (!device->openDevice())
        return QSharedPointer<ZVDevice>();

    // Announced while the transport is still open, so directly connected slots can talk to the
    // reader before it is closed below.
    emit deviceInserted(device);

    if (key == 0x04835752) {
        m_checkTimeout = true;
        // Counts the opening as the latest frame, so that the first check is not due for another
        // 10 s.
        lastSamFrameTime.store(QDateTime::currentMSecsSinceEpoch());
    } else {
        QThread::msleep(kCloseAfterAnnounceMs);
        device->closeDevice();
    }
    return device;
}

// Emits deviceRemoved even when the transport was already closed, as it normally is for readers
// closed after their announcement.
void DeviceController::closeDevice(const QSharedPointer<ZVDevice> &device)
{
    if (!device)
        return;
    const QString version = device->version();
    if (device->isOpen()) {
        qInfo().noquote() << "closeDevice,beg,version=" + version;
        device->closeDevice();
        qInfo().noquote() << "closeDevice,end,version=" + version;
    }
    qInfo().noquote() << "deviceRemoved,beg,version=" + version;
    emit deviceRemoved(device);
    qInfo().noquote() << "deviceRemoved,end,version=" + version;
}

QSharedPointer<ZVDevice> DeviceController::openPassportDevice()
{
    DeviceController *c = g_controller;
    if (!c)
        return QSharedPointer<ZVDevice>();
    int row = -1;
    const int position = findSupportedDevice(c->m_knownIds, row, true);

    // The cached device belongs to one table row; when another row is now best, or none is left,
    // it is closed and forgotten.
    if (c->m_passportDevice && c->m_passportRow != row) {
        if (c->m_passportDevice->isOpen())
            c->m_passportDevice->closeDevice();
        c->m_passportDevice.reset();
        c->m_passportRow = -1;
    }
    if (position == -1)
        return QSharedPointer<ZVDevice>();
    if (row == c->m_passportRow)
        return c->m_passportDevice;

    const QUsbDevice::Id id = c->m_knownIds.at(position);
    // Only the best row is considered: if it is not a HID reader the result is null, and no lower
    // row is tried.
    if (!isHidReader(usbKey(id)))
        return QSharedPointer<ZVDevice>();
    const QSharedPointer<ZVDevice> device = adopt(new ZVHidDevice(id, nullptr));
    device->setUsbIds(id.vid, id.pid);
    if (!device->openDevice())
        return QSharedPointer<ZVDevice>();
    // Cached only after a successful open, so a failed attempt is repeated on the next call.
    c->m_passportDevice = device;
    c->m_passportRow = row;
    return device;
}
