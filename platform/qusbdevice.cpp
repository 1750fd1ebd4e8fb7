/*
 * Drives one USB device through libusb, from listing and opening it to cancelling its transfers
 * and giving the handle back. The private object holds the context, the handle, the endpoints
 * found and an events thread, which starts at construction and stops only at destruction, so
 * completions can arrive the whole time. Opening detaches the kernel driver, sets the
 * configuration, picks endpoints, resets and claims, in that order; closing drains the transfers
 * before it releases the handle. Errors passed to handleUsbError become the device's status. The
 * profile, which must be set before a device is constructed, selects stricter and differently
 * logged behaviour for cardhub.
 */
#include "platform/qusbdevice.h"

#include "platform/profile.h"
#include "platform/qusbdevice_p.h"
#include "platform/qusbtransfer.h"
#include "platform/qusbtransfer_p.h"
#include "platform/readerglobals.h"

#include <QDebug>
#include <QMutexLocker>

namespace {

// How long stopping the events thread may take; one event round is 100 ms.
constexpr unsigned long kThreadStopBoundMs = 3000;

void signatureLine(quint8 level, const char *signature)
{
    if (level >= 4)
        qDebug().noquote() << QStringLiteral("***[%1]***").arg(QLatin1String(signature));
}

// Keeps the low byte only and pads it to two upper-case digits: 3 gives "03" and 255 gives "FF".
QString hexByte(int v)
{
    return QStringLiteral("%1").arg(v & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

// QString::arg fills the lowest-numbered marker left, so the address goes to %3 and the bus to %4
// although the bus is printed first. Vendor 0x1234, product 0xabcd, bus 1 and address 5 give
// "V0x1234:P0xabcd B-1 A-05".
QString QUsbDevice::Id::toString() const
{
    return QStringLiteral("V0x%1:P0x%2 B-%4 A-%3")
        .arg(uint(vid), 4, 16, QLatin1Char('0'))
        .arg(uint(pid), 4, 16, QLatin1Char('0'))
        .arg(uint(port), 2, 10, QLatin1Char('0'))
        .arg(uint(bus));
}

void QUsbDevice::registerMetaTypes()
{
    // The initialiser of a local static runs once even when several threads get here together.
    // Some types are registered under two names because Qt looks up the arguments of string-based
    // and queued connections by the name as written.
    static const bool done = [] {
        qRegisterMetaType<QUsbDevice::Id>("QUsbDevice::Id");
        qRegisterMetaType<QUsbDevice::Id>("QUsbDevice::DeviceFilter");
        qRegisterMetaType<QUsbDevice::Config>("QUsbDevice::Config");
        qRegisterMetaType<QUsbDevice::Config>("QUsbDevice::DeviceConfig");
        qRegisterMetaType<QUsbDevice::IdList>("QUsbDevice::IdList");
        qRegisterMetaType<QUsbDevice::ConfigList>("QUsbDevice::ConfigList");
        qRegisterMetaType<QUsbDevice::DeviceStatus>("QUsbDevice::DeviceStatus");
        qRegisterMetaType<QUsbTransfer::Status>("QUsbTransfer::Status");
        return true;
    }();
    (void)done;
}

// ---- events thread --------------------------------------------------------------------------

QUsbEventsThread::QUsbEventsThread(libusb_context *ctx, QObject *parent) : QThread(parent), m_ctx(ctx) {}

void QUsbEventsThread::run()
{
    // Each wait ends after at most 100 ms, so the loop sees a stop request soon even if nothing
    // wakes it.
    timeval tv{0, 100000};
    int failures = 0;
    // Signals (a child process ending, for instance) interrupt the wait; that is no reason to stop.
    // Only the owner's request ends the loop.
    while (!isInterruptionRequested()) {
        const int r = libusb_handle_events_timeout_completed(m_ctx, &tv, nullptr);
        if (r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_INTERRUPTED || r == LIBUSB_ERROR_TIMEOUT) {
            failures = 0;
            continue;
        }
        // Only the first three failures in a row are logged; a good round sets the count back to
        // zero, so a later fault is reported again.
        if (failures++ < 3)
            qWarning() << "libusb_handle_events_timeout_completed error" << r;
        // A persistent failure must not spin the processor; the next round comes soon anyway.
        QThread::msleep(10);
    }
    qWarning("usb event thread end");
}

// ---- private ----------------------------------------------------------------------------------

QUsbDevicePrivate::QUsbDevicePrivate(QUsbDevice *owner) : q(owner)
{
    // A failed init leaves ctx and eventsThread null. The object still exists, but open() then
    // returns LIBUSB_ERROR_OTHER, and the other methods test for null before using either.
    const int r = libusb_init(&ctx);
    if (r != LIBUSB_SUCCESS) {
        qCritical("LibUsb Init Error %d", r);
        ctx = nullptr;
    }
    if (ctx) {
        eventsThread = new QUsbEventsThread(ctx);
        eventsThread->start();  // with the creating thread's priority
    }
}

QUsbDevicePrivate::~QUsbDevicePrivate()
{
    // Draining has to come before the thread is stopped, because the cancelled transfers complete
    // through callbacks that this thread runs. The handle is closed before libusb_exit, since it
    // belongs to the context.
    drainTransfers();
    const bool stopped = stopEventsThread();
    releaseHandle();
    if (stopped) {
        delete eventsThread;
        if (ctx)
            libusb_exit(ctx);
    } else {
        // The thread still uses the context; leaving both alive is the only safe choice.
        qCritical("QUsbDevicePrivate::~QUsbDevicePrivate events thread did not stop; context kept");
    }
    qDebug("QUsbDevicePrivate::~QUsbDevicePrivate end");
}

void QUsbDevicePrivate::drainTransfers()
{
    QList<QUsbTransfer *> list;
    {
        // The list is copied so that the mutex is not held while cancelAndWait blocks. The copied
        // pointers are not guarded, so no transfer may be deleted while the loop below runs.
        QMutexLocker l(&transfersMutex);
        list = transfers;
    }
    for (QUsbTransfer *t : list)
        t->d->cancelAndWait(0);  // a write in flight is cut short: the handle is going
}

// Does nothing without a handle, so the destructor can call it after close() has already done so.
// The interface number is read from config at this point, so config must stay as it was when
// open() claimed the interface.
void QUsbDevicePrivate::releaseHandle()
{
    if (!handle)
        return;
    libusb_release_interface(handle, config.interface);
    libusb_close(handle);
    handle = nullptr;
}

// Returns true when there is no thread or when it ended within the bound; the destructor frees the
// thread and the context only then. The request is set before the interrupt, so that the woken
// loop finds it and leaves instead of waiting again.
bool QUsbDevicePrivate::stopEventsThread()
{
    if (!eventsThread)
        return true;
    eventsThread->requestInterruption();
    libusb_interrupt_event_handler(ctx);
    return eventsThread->wait(kThreadStopBoundMs);
}

// The constructor has already started the thread, so this acts only if it has ended since; without
// a context there is no thread and nothing happens.
void QUsbDevicePrivate::startEventsThread()
{
    if (eventsThread && !eventsThread->isRunning())
        eventsThread->start();
}

// ---- device -----------------------------------------------------------------------------------

QUsbDevice::QUsbDevice(QObject *parent) : QObject(parent), d(new QUsbDevicePrivate(this))
{
    registerMetaTypes();
    // In milliseconds. The profile is read once here, so a later initProgram does not change the
    // timeout of an existing device.
    d->timeout = profile() == Profile::Desktop ? 1000 : 250;
    if (d->ctx)
        libusb_set_option(d->ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    if (profile() == Profile::Service)
        qInfo("QUsbDevice::QUsbDevice");
}

// QObject's own destructor would delete the child transfers only after d is gone, so they are
// deleted by hand here while the private object is still whole.
QUsbDevice::~QUsbDevice()
{
    qInfo("QUsbDevice::~QUsbDevice");
    // The transfers (children) go first, while the events thread still delivers the completions
    // of what they cancel; then the thread, the handle and the context.
    qDeleteAll(findChildren<QUsbTransfer *>(QString(), Qt::FindDirectChildrenOnly));
    d.reset();
}

QUsbDevice::LogLevel QUsbDevice::logLevel() const { return d->logLevel; }

// Levels up to 4 affect only the messages written by this code; from 5 on libusb's own debug
// output is switched on as well.
void QUsbDevice::setLogLevel(LogLevel level)
{
    d->logLevel = level;
    if (d->ctx)
        libusb_set_option(d->ctx, LIBUSB_OPTION_LOG_LEVEL,
                          level >= 5 ? LIBUSB_LOG_LEVEL_DEBUG : LIBUSB_LOG_LEVEL_NONE);
}

QUsbDevice::Id QUsbDevice::id() const { return d->id; }
// Only stored: an open handle stays on its device, and the new id is used for matching at the next
// open().
void QUsbDevice::setId(const Id &id) { d->id = id; }
QUsbDevice::Config QUsbDevice::config() const { return d->config; }
void QUsbDevice::setConfig(const Config &config) { d->config = config; }
quint16 QUsbDevice::pid() const { return d->id.pid; }
quint16 QUsbDevice::vid() const { return d->id.vid; }
quint16 QUsbDevice::timeout() const { return d->timeout; }
void QUsbDevice::setTimeout(quint16 msecs) { d->timeout = msecs; }
QUsbDevice::DeviceSpeed QUsbDevice::speed() const { return d->speed; }
QUsbDevice::DeviceStatus QUsbDevice::status() const { return DeviceStatus(qint8(d->status)); }
bool QUsbDevice::isConnected() const { return d->connected; }

QString QUsbDevice::statusText(DeviceStatus status)
{
    switch (status) {
    case statusOK: return QStringLiteral("Success (no error)");
    case statusIoError: return QStringLiteral("Input/output error");
    case statusInvalidParam: return QStringLiteral("Invalid parameter");
    case statusAccessDenied: return QStringLiteral("Access denied (insufficient permissions)");
    case statusNoSuchDevice: return QStringLiteral("No such device (it may have been disconnected)");
    case statusNotFound: return QStringLiteral("Entity not found");
    case statusBusy: return QStringLiteral("Resource busy");
    case statusTimeout: return QStringLiteral("Operation timed out");
    case statusOverflow: return QStringLiteral("Overflow");
    case statusPipeError: return QStringLiteral("Pipe error");
    case statusInterrupted: return QStringLiteral("System call interrupted (perhaps due to signal)");
    case statusNoMemory: return QStringLiteral("Insufficient memory");
    case statusNotSupported: return QStringLiteral("Operation not supported or unimplemented on this platform");
    default: return QStringLiteral("Other error");
    }
}

QString QUsbDevice::statusString() const { return statusText(status()); }

// The exchange stores the new code and fetches the old one in a single step, so two threads
// reporting the same error produce one announcement. With status 0, a first -4 is logged and
// emitted, a second -4 returns early, and a later 0 is announced as a change again. The signal is
// emitted on the calling thread.
void QUsbDevice::handleUsbError(int status)
{
    const qint8 s = qint8(status);
    if (d->status.exchange(s) == s)
        return;
    qWarning().noquote() << d->id.toString() << "Usb device status changed: " << statusString();
    emit statusChanged(DeviceStatus(s));
}

// Uses a short-lived context of its own, so it needs no device object and does not touch the
// contexts of open devices. The list is cleared first: false comes with an empty list, while true
// with an empty list means that nothing matched.
bool QUsbDevice::getDevices(IdList &list)
{
    list.clear();
    libusb_context *ctx = nullptr;
    const int ir = libusb_init(&ctx);
    if (ir != LIBUSB_SUCCESS) {
        qCritical() << "QUsbDevice::getDevices libusb_init Error" << ir;
        return false;
    }
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    if (n < 0) {
        qCritical() << "QUsbDevice::getDevices libusb_get_device_list Error" << n;
        libusb_exit(ctx);
        return false;
    }
    const bool service = profile() == Profile::Service;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(devs[i], &desc) != LIBUSB_SUCCESS)
            continue;
        if (service && !readerUsbIdTable(desc.idVendor, desc.idProduct))
            continue;
        // The constructor takes the product id before the vendor id.
        const Id id(desc.idProduct, desc.idVendor, libusb_get_bus_number(devs[i]),
                    libusb_get_device_address(devs[i]));
        // Equality covers bus and address too, so two readers of the same model are both kept;
        // only an identical entry is dropped.
        if (service && list.contains(id))
            continue;
        list.append(id);
    }
    // The 1 also drops the reference held on each device. This must happen before libusb_exit; the
    // ids are plain values and outlive both.
    libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return true;
}

int QUsbDevice::open()
{
    signatureLine(d->logLevel, "int QUsbDevice::open()");
    if (d->connected) {
        qDebug("device connected");
        return -1;
    }
    if (!d->ctx)
        return LIBUSB_ERROR_OTHER;

    const bool service = profile() == Profile::Service;
    const QString idText = d->id.toString();
    const quint8 level = d->logLevel;

    // Find and open the device.
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(d->ctx, &devs);
    if (n < 0) {
        if (service) {
            qWarning().noquote() << "not found device " << idText << d->handle;
            return -2;
        }
        qCritical("libusb_get_device_list error");
        return -1;
    }
    // Outside cardhub this is the result when nothing matches; if matching devices were found but
    // none could be opened, the last open error replaces it.
    int lastOpenError = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n && !d->handle; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(devs[i], &desc) != LIBUSB_SUCCESS)
            continue;
        // Outside cardhub a zero bus or address matches anything: bus 0 with address 7 accepts
        // address 7 on every bus. In cardhub both are ignored and the first device with the right
        // vendor and product is taken.
        if (!service) {
            if (d->id.bus != 0 && libusb_get_bus_number(devs[i]) != d->id.bus)
                continue;
            if (d->id.port != 0 && libusb_get_device_address(devs[i]) != d->id.port)
                continue;
        }
        if (desc.idVendor != d->id.vid || desc.idProduct != d->id.pid)
            continue;
        if (!service && level >= 3)
            qInfo().noquote() << "Found device" << idText;
        const int r = libusb_open(devs[i], &d->handle);
        if (r != LIBUSB_SUCCESS) {
            d->handle = nullptr;
            lastOpenError = r;
            if (service) {
                // The first matching device is the one; an open failure ends the search.
                qWarning().noquote() << "libusb_open" << idText << libusb_error_name(r);
                break;
            }
            if (level >= 2)
                qWarning("Failed to open device: %s", libusb_error_name(r));
        }
    }
    // Dropping the list's references is fine here because an open handle keeps its own reference
    // to the device, which libusb_get_device below relies on.
    libusb_free_device_list(devs, 1);
    if (!d->handle) {
        if (service) {
            qWarning().noquote() << "not found device " << idText << d->handle;
            return -2;
        }
        return lastOpenError;
    }

    // Whatever fails from here on gives the handle back before returning.
    auto fail = [this](int code) {
        libusb_close(d->handle);
        d->handle = nullptr;
        return code;
    };

    libusb_device *device = libusb_get_device(d->handle);
    if (service)
        qInfo().noquote() << "Device Open " << idText << d->handle << d->config.interface
                          << d->config.config << device;
    else if (level >= 3)
        qInfo().noquote() << "Device Open" << idText;

    // The kernel's HID driver binds the readers; it must let go of the interface before the
    // claim. A reset binds it again, so the claim below detaches once more if needed.
    auto detachKernelDriver = [&]() {
        // The result is 1 for a bound driver, 0 for none and negative for an error. No outcome
        // ends open() here; if the interface is still held, the claim fails and reports it.
        const int active = libusb_kernel_driver_active(d->handle, d->config.interface);
        if (active == 1) {
            if (service || level >= 4)
                qDebug("Kernel Driver Active");
            const int r = libusb_detach_kernel_driver(d->handle, d->config.interface);
            if (r == LIBUSB_SUCCESS) {
                if (service || level >= 4)
                    qDebug("Kernel Driver Detached!");
            } else if (service) {
                qCritical().noquote() << "libusb_detach_kernel_driver" << idText << d->handle << r;
            }
        } else if (active == 0) {
            if (service || level >= 4)
                qDebug().noquote() << "libusb_kernel_driver_active" << idText << d->handle << active;
        } else if (service) {
            qCritical().noquote() << "libusb_kernel_driver_active" << idText << d->handle << active;
        }
    };
    detachKernelDriver();

    int current = 0;
    int r = libusb_get_configuration(d->handle, &current);
    if (service) {
        qInfo().noquote() << "libusb_get_configuration rc=" << r << current << d->config.config;
        if (r != LIBUSB_SUCCESS)
            return fail(r);
    } else if (r != LIBUSB_SUCCESS) {
        // No configured value can equal -1, as it is an unsigned byte, so an unreadable
        // configuration is always set anew.
        current = -1;
    }
    // Set only when it differs, and before the claim, because the kernel refuses to change the
    // configuration while an interface is in use.
    if (current != d->config.config) {
        if (!service && level >= 3)
            qInfo("Configuration needs to be changed");
        r = libusb_set_configuration(d->handle, d->config.config);
        if (r != LIBUSB_SUCCESS) {
            if (service)
                qWarning() << "libusb_set_configuration,rc=" << r;
            else if (level >= 2)
                qWarning("Cannot Set Configuration");
            // The status keeps libusb's code, the cause, while the return value names the step
            // that failed. The claim below reports in the same way.
            handleUsbError(r);
            return fail(-3);
        }
    }

    libusb_config_descriptor *cfg = nullptr;
    r = libusb_get_active_config_descriptor(device, &cfg);
    if (service)
        qInfo() << "libusb_get_active_config_descriptor rc=" << r;
    if (r != LIBUSB_SUCCESS)
        return fail(r);
    // Both numbers are used as array indexes below, so they are checked first: with one interface,
    // only interface 0 passes.
    if (d->config.interface >= cfg->bNumInterfaces
        || d->config.alternate >= cfg->interface[d->config.interface].num_altsetting) {
        qWarning().noquote() << idText << "no interface" << d->config.interface << "alternate"
                             << d->config.alternate;
        libusb_free_config_descriptor(cfg);
        return fail(LIBUSB_ERROR_NOT_FOUND);
    }
    // This refers to memory inside cfg, so what is needed later is copied into d before cfg is
    // freed.
    const libusb_interface_descriptor &alt =
        cfg->interface[d->config.interface].altsetting[d->config.alternate];
    d->interfaceClass = alt.bInterfaceClass;
    qDebug().noquote() << QStringLiteral("Class.SubClass.Protocol: %1.%2.%3")
                              .arg(hexByte(alt.bInterfaceClass), hexByte(alt.bInterfaceSubClass),
                                   hexByte(alt.bInterfaceProtocol));
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor &ep = alt.endpoint[i];
        qDebug() << "endpoint" << i << "endpoint->bmAttributes " << ep.bmAttributes
                 << "endpoint->bEndpointAddress " << ep.bEndpointAddress << " endpoint->wMaxPacketSize "
                 << ep.wMaxPacketSize;
        // The low two bits hold the transfer type, and 0 is a control endpoint, which is not used
        // for the data pipes.
        if ((ep.bmAttributes & 3) == 0)
            continue;
        // The top bit gives the direction: 0x81 is an IN endpoint and 0x02 an OUT endpoint. Zero
        // in epIn or epOut means none chosen yet, so the first endpoint listed in each direction
        // wins.
        if (ep.bEndpointAddress & 0x80) {
            if (d->epIn == 0) {
                d->epIn = ep.bEndpointAddress;
                d->inPacketSize = ep.wMaxPacketSize;
            }
        } else if (d->epOut == 0) {
            d->epOut = ep.bEndpointAddress;
            d->outPacketSize = ep.wMaxPacketSize;
        }
    }
    libusb_free_config_descriptor(cfg);

    r = libusb_reset_device(d->handle);
    // Only cardhub treats a failed reset as fatal; elsewhere the claim below decides whether the
    // device is usable.
    if (r != LIBUSB_SUCCESS) {
        if (service) {
            qWarning() << "libusb_reset_device error" << r;
            return fail(r);
        }
    }

    detachKernelDriver();
    r = libusb_claim_interface(d->handle, d->config.interface);
    if (r != LIBUSB_SUCCESS) {
        if (service || level >= 2)
            qWarning("Cannot Claim Interface");
        handleUsbError(r);
        return fail(-4);
    }

    switch (libusb_get_device_speed(device)) {
    case LIBUSB_SPEED_LOW: d->speed = lowSpeed; break;
    case LIBUSB_SPEED_FULL: d->speed = fullSpeed; break;
    case LIBUSB_SPEED_HIGH: d->speed = highSpeed; break;
    case LIBUSB_SPEED_SUPER: d->speed = superSpeed; break;
    default: d->speed = unknownSpeed; break;
    }

    d->startEventsThread();
    // Written directly, so the return to statusOK emits no statusChanged. In cardhub the last
    // error stays until handleUsbError replaces it.
    if (!service)
        d->status = statusOK;
    // Set before the signal, so that a directly connected slot already sees isConnected() as true.
    d->connected = true;
    emit connectionChanged(true);
    return 0;
}

// Safe to repeat as far as the handle goes, but connectionChanged(false) is emitted on every call,
// even when the device was never open.
void QUsbDevice::close()
{
    if (d->handle && d->connected) {
        if (d->logLevel >= 3) {
            if (profile() == Profile::Service)
                qInfo("Closing USB connection");
            else
                qInfo().noquote() << "Closing USB connection" << d->id.toString();
        }
        // No transfer may stay in flight on a handle that goes away.
        d->drainTransfers();
        d->releaseHandle();
    }
    d->connected = false;
    emit connectionChanged(false);
}
