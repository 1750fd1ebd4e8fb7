/*
 * Moves bytes between QIODevice calls and libusb's asynchronous transfers. readUsb and writeUsb
 * each take a busy flag and pass a heap-allocated Pending to submitTransfer; receiveCallback and
 * sendCallback later give the flag back, free the transfer and wake whoever waits. Received bytes
 * travel through one buffer with a read position, filled by receiveCallback and emptied by
 * readData under receiveMutex. stateMutex guards the busy flags, the transfer pointers and
 * closing, while counters under readyMutex and writtenMutex drive the blocking waits. Each Pending
 * shares ownership of the private object, so a late completion still finds valid state after the
 * QUsbTransfer is gone.
 */
#include "platform/qusbtransfer.h"

#include "platform/profile.h"
#include "platform/qusbdevice_p.h"
#include "platform/qusbtransfer_p.h"
#include "platform/readerglobals.h"
#include "platform/zvprotocal.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QMetaEnum>
#include <QMutexLocker>

#include <algorithm>
#include <new>

namespace {

// What the receive buffer may hold unread; beyond it the unread bytes are dropped (a reader
// that keeps sending while nobody reads must not eat the memory).
constexpr qint64 kReceiveCap = 1 << 20;
// Consecutive failed IN completions after which polling stops and the device counts as lost.
constexpr int kMaxConsecutiveErrors = 50;
// How long close lets a write in flight finish before cancelling it, beyond the time-out.
constexpr int kCloseWriteGraceMs = 500;
// Waiting for cancelled transfers to report back.
constexpr int kCancelBoundMs = 2000;

// Both preambles share their first three bytes and differ in the last two. The length test comes
// first so that a short packet is never read past its end.
bool startsWithPreamble(const char *p, qint64 n)
{
    static const char module[5] = {'\xAA', '\xAA', '\xAA', '\x96', '\x69'};
    static const char card[5] = {'\xAA', '\xAA', '\xAA', '\x5A', '\xA5'};
    return n >= 5 && (std::equal(module, module + 5, p) || std::equal(card, card + 5, p));
}

// The names end up as the device's error string. An unknown value gives null, and setStatus then
// leaves the error string as it was.
const char *statusName(int s)
{
    switch (s) {
    case QUsbTransfer::transferCompleted: return "transferCompleted";
    case QUsbTransfer::transferError: return "transferError";
    case QUsbTransfer::transferTimeout: return "transferTimeout";
    case QUsbTransfer::transferCanceled: return "transferCanceled";
    case QUsbTransfer::transferStall: return "transferStall";
    case QUsbTransfer::transferNoDevice: return "transferNoDevice";
    case QUsbTransfer::transferOverflow: return "transferOverflow";
    default: return nullptr;
    }
}

void signatureLine(QUsbDevice *dev, const char *signature)
{
    if (dev && dev->logLevel() >= 4)
        qDebug().noquote() << QStringLiteral("***[%1]***").arg(QLatin1String(signature));
}

// A vanished device is reported to the device as an I/O error, which its owners treat as the
// end of the device.
int deviceError(int libusbCode)
{
    return libusbCode == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_ERROR_IO : libusbCode;
}

}  // namespace

int QUsbTransfer::samFrameLength(const QByteArray &buffer)
{
    // Seven bytes are needed because the length field sits at bytes 5 and 6, right after the
    // five-byte preamble.
    if (buffer.size() < 7 || !startsWithPreamble(buffer.constData(), buffer.size()))
        return 0;
    // The quint8 casts stop a byte of 0x80 or more from being sign-extended to a negative number.
    // Bytes 00 13 give 19 + 7 = 26; bytes 00 50 give 80 + 7 = 87, which the next line cuts to 65.
    const int len = (quint8(buffer[5]) << 8) + quint8(buffer[6]) + 7;
    return std::min(len, 65);
}

// ---- private ----------------------------------------------------------------------------------

QUsbTransferPrivate::QUsbTransferPrivate(QUsbTransfer *owner, QUsbDevice *device, QUsbTransfer::Type t)
    : q(owner), dev(device), type(t)
{
}

// Runs in the constructor and again on each successful open, so endpoints or packet sizes that
// changed on the device in between take effect at the next opening.
void QUsbTransferPrivate::copyFromDevice()
{
    QUsbDevicePrivate *dd = dev->d.get();
    epIn = dd->epIn;
    epOut = dd->epOut;
    interfaceClass = dd->interfaceClass;
    outPacketSize = dd->outPacketSize;
}

// Limits how long readUsb and writeUsb wait for an earlier transfer to give back its busy flag. A
// device time-out of 1000 ms gives 5000 ms.
int QUsbTransferPrivate::guardBoundMs() const
{
    // A transfer in flight ends at the latest with the device's time-out; a write chain may
    // take a few pieces.
    return 4 * int(dev->timeout()) + 1000;
}

void QUsbTransferPrivate::setStatus(QUsbTransfer::Status s)
{
    // ioMutex protects the error string, which completions set on the event thread while open and
    // close clear it on the caller's. The string changes only when the status does, so a run of
    // equal failures sets it once.
    QMutexLocker l(&ioMutex);
    const quint8 previous = status.exchange(s);
    const char *name = statusName(s);
    if (name && q && previous != s)
        q->setErrorString(QString::fromLatin1(name));
}

// Fills the transfer for the endpoint type and returns false when it can't be submitted. The
// buffer starts at the Pending's offset, so Pending must outlive the transfer.
bool QUsbTransferPrivate::prepareTransfer(libusb_transfer *t, libusb_transfer_cb_fn cb, Pending *p,
                                          int size, quint8 endpoint)
{
    libusb_device_handle *h = dev->d->handle;
    unsigned char *buf = reinterpret_cast<unsigned char *>(p->data.data()) + p->offset;
    const unsigned int to = dev->timeout();
    switch (type) {
    case QUsbTransfer::controlTransfer:
        // A control buffer begins with the 8-byte setup packet, and libusb reads the data length
        // from it.
        if (size < int(LIBUSB_CONTROL_SETUP_SIZE))
            return false;
        libusb_fill_control_transfer(t, h, buf, cb, p, to);
        // libusb computed the length as 8 plus the setup packet's wLength. With a 64-byte buffer
        // and wLength 64 that is 72, so the transfer is refused instead of running past the
        // buffer.
        return t->length <= size;
    case QUsbTransfer::isochronousTransfer:
        // The whole buffer is one isochronous packet, which matches the single packet descriptor
        // that submitTransfer allocates for this type.
        libusb_fill_iso_transfer(t, h, endpoint, buf, size, 1, cb, p, to);
        libusb_set_iso_packet_lengths(t, unsigned(size));
        return true;
    case QUsbTransfer::bulkTransfer:
        libusb_fill_bulk_transfer(t, h, endpoint, buf, size, cb, p, to);
        return true;
    case QUsbTransfer::interruptTransfer:
        libusb_fill_interrupt_transfer(t, h, endpoint, buf, size, cb, p, to);
        return true;
    case QUsbTransfer::streamTransfer:
    default:
        return false;
    }
}

// Starts one IN transfer and returns without waiting for its data. A result of 0 means submitted,
// nothing asked for, or, with waitForGuard false, a read already in flight; negative values are
// failures.
int QUsbTransferPrivate::readUsb(int size, bool waitForGuard)
{
    if (!dev->d->handle || !dev->isConnected())
        return -1;
    if (size == 0)
        return 0;
    {
        QMutexLocker l(&stateMutex);
        if (readBusy) {
            // From a completion callback the wait would block the very thread that ends it;
            // a read already in flight is what polling wants anyway.
            if (!waitForGuard)
                return 0;
            QDeadlineTimer deadline(guardBoundMs());
            while (readBusy && !closing)
                if (!stateChanged.wait(&stateMutex, deadline))
                    break;
            if (readBusy) {
                qWarning().noquote() << dev->id().toString() << "QUsbTransferPrivate::readUsb read still in flight";
                return LIBUSB_ERROR_BUSY;
            }
        }
        // Tested again after the wait, because cancelAndWait may have begun meanwhile and a new
        // read would prolong what it waits for.
        if (closing)
            return -1;
        // The flag is taken in the same locked section as the test, so two callers can't both go
        // on to submit. From here on submitTransfer or receiveCallback must clear it.
        readBusy = true;
    }
    Pending *p = new Pending;
    p->d = shared_from_this();
    p->data = QByteArray(size + 1, '\0');
    bool setUp = false;
    const int r = submitTransfer(&setUp, &QUsbTransferPrivate::receiveCallback, p, size, epIn,
                                 &QUsbTransferPrivate::inTransfer, &QUsbTransferPrivate::readBusy);
    // Success leaves Pending to the callback; a failure before submission has already been cleaned
    // up and gets no log line here.
    if (r == LIBUSB_SUCCESS || !setUp)
        return r;
    qWarning().noquote() << dev->id().toString() << "QUsbTransferPrivate::readUsb error " << r
                         << int(epIn) << size;
    qDebug("transfer in null 1");
    return r;
}

// Common end of readUsb and writeUsb, with slot and busy selecting the direction. It owns p from
// the call on: on failure it deletes p and clears the flag, on success the callback does both.
// setUp tells the caller whether the failure came before or at the submission.
int QUsbTransferPrivate::submitTransfer(bool *setUp, libusb_transfer_cb_fn cb, Pending *p, int size,
                                        quint8 endpoint, libusb_transfer *QUsbTransferPrivate::*slot,
                                        bool QUsbTransferPrivate::*busy)
{
    const auto release = [&](libusb_transfer *t) {
        if (t)
            libusb_free_transfer(t);
        delete p;
        QMutexLocker l(&stateMutex);
        this->*slot = nullptr;
        this->*busy = false;
        stateChanged.wakeAll();
    };
    const int transfers = type == QUsbTransfer::isochronousTransfer ? 1 : 0;
    libusb_transfer *t = libusb_alloc_transfer(transfers);
    *setUp = t && prepareTransfer(t, cb, p, size, endpoint);
    if (!*setUp) {
        release(t);
        return -1;
    }
    {
        // The pointer is stored before submitting because the completion may run on the event
        // thread before libusb_submit_transfer returns. Stored afterwards, it could overwrite the
        // callback's reset and leave a pointer to a freed transfer.
        QMutexLocker l(&stateMutex);
        this->*slot = t;
    }
    const int r = libusb_submit_transfer(t);
    // From here the transfer and p belong to the callback and may already be freed, so neither is
    // touched again.
    if (r == LIBUSB_SUCCESS)
        return 0;
    setStatus(QUsbTransfer::transferError);
    if (q)
        emit q->error(QUsbTransfer::transferError);
    dev->handleUsbError(deviceError(r));
    release(t);
    return r;
}

// Queues one OUT transfer and returns 0 once libusb has accepted it, not once the bytes have
// arrived. The data is copied, so the caller may reuse its buffer at once. An earlier write still
// in flight blocks the call for up to guardBoundMs, then it fails with LIBUSB_ERROR_BUSY.
int QUsbTransferPrivate::writeUsb(const char *data, int size)
{
    const bool service = profile() == Profile::Service;
    {
        QMutexLocker l(&stateMutex);
        QDeadlineTimer deadline(guardBoundMs());
        while (writeBusy)
            if (!stateChanged.wait(&stateMutex, deadline))
                break;
        if (writeBusy) {
            qWarning().noquote() << dev->id().toString() << "QUsbTransferPrivate::writeUsb previous write still in flight";
            return LIBUSB_ERROR_BUSY;
        }
        writeBusy = true;
    }
    int n = size;
    const int packet = outPacketSize;
    // Rounds up to whole reports: with 64-byte packets, 70 bytes become (70 / 64 + 1) * 64 = 128,
    // of which 58 are zeros, while 64 stay 64.
    if (interfaceClass == LIBUSB_CLASS_HID && packet > 0 && n % packet != 0)
        n = (n / packet + 1) * packet;

    Pending *p = new Pending;
    p->d = shared_from_this();
    p->data = QByteArray(data, size);
    p->data.append(QByteArray(n - size, '\0'));
    // Counts the padding too, so bytesToWrite may report more than the caller wrote.
    sendPending = n;

    bool setUp = false;
    const int r = submitTransfer(&setUp, &QUsbTransferPrivate::sendCallback, p, n, epOut,
                                 &QUsbTransferPrivate::outTransfer, &QUsbTransferPrivate::writeBusy);
    if (r == LIBUSB_SUCCESS)
        return 0;
    sendPending = 0;
    if (!setUp)
        return r;
    if (service) {
        qDebug("transfer out null 3");
        qWarning() << "QUsbTransferPrivate::writeUsb error,quit app " << r << ",processId="
                   << QCoreApplication::applicationPid();
    } else {
        qWarning().noquote() << dev->id().toString() << "QUsbTransferPrivate::writeUsb error " << r;
    }
    return r;
}

// Ends the transfers in flight and waits for their callbacks. A write first gets waitOutMs to
// finish on its own, and 0 skips that grace. The wait after cancelling is bounded, so a caller
// can't assume that both flags are clear on return.
void QUsbTransferPrivate::cancelAndWait(int waitOutMs)
{
    QMutexLocker l(&stateMutex);
    if (!readBusy && !writeBusy)
        return;
    if (writeBusy && waitOutMs > 0) {
        QDeadlineTimer deadline(waitOutMs);
        while (writeBusy)
            if (!stateChanged.wait(&stateMutex, deadline))
                break;
    }
    // Set only after the grace period, so that until then sendCallback still sends the rest of a
    // partial write. From now on the callbacks submit nothing further and treat a cancelled status
    // as expected.
    closing = true;
    QDeadlineTimer deadline(kCancelBoundMs);
    while (readBusy || writeBusy) {
        // A transfer whose guard is taken but that is not submitted yet shows up here later.
        if (inTransfer)
            libusb_cancel_transfer(inTransfer);
        if (outTransfer)
            libusb_cancel_transfer(outTransfer);
        // Sleeps in slices of 1 to 50 ms, then cancels again, because cancelling a transfer that
        // is not submitted yet has no effect. With 2000 ms left it sleeps 50, with 20 left it
        // sleeps 20.
        if (!stateChanged.wait(&stateMutex, (unsigned long)std::max<qint64>(1, std::min<qint64>(deadline.remainingTime(), 50)))
            && deadline.hasExpired())
            break;
    }
    if (readBusy || writeBusy)
        qWarning().noquote() << dev->id().toString() << "QUsbTransfer: transfers still in flight after cancel";
    // Cleared again so that the same object can be reopened and read.
    closing = false;
}

void LIBUSB_CALL QUsbTransferPrivate::receiveCallback(libusb_transfer *t)
{
    Pending *p = static_cast<Pending *>(t->user_data);
    // This copy keeps the private object alive after p is deleted. It is declared before the read
    // lock so that the lock is released before the last reference can go.
    std::shared_ptr<QUsbTransferPrivate> d = p->d;
    // The destructor needs this lock for writing before it clears q and dev, so both stay valid
    // for the whole callback.
    QReadLocker life(&d->life);
    QUsbTransfer *q = d->q;
    QUsbDevice *dev = d->dev;
    const auto st = QUsbTransfer::Status(t->status);
    const int actual = std::max(0, std::min(t->actual_length, t->length));
    const Profile prof = profile();
    bool closing;
    {
        QMutexLocker l(&d->stateMutex);
        closing = d->closing;
    }

    if (q) {
        if (prof != Profile::Service && dev->logLevel() >= 4)
            qDebug("IN: status = %d, timeout = %d, endpoint = %x, actual_length = %d, length = %d",
                   int(t->status), int(t->timeout), int(t->endpoint), actual, t->length);
        d->setStatus(st);
        if (st != QUsbTransfer::transferCompleted) {
            // Only a cancellation made by cancelAndWait is silent; one from cancelTransfer is
            // announced as an error.
            const bool ours = st == QUsbTransfer::transferCanceled && closing;
            if (st == QUsbTransfer::transferTimeout) {
                if (prof == Profile::Setup && dev->logLevel() >= 4)
                    qDebug("cb_in read timeout ");
            } else if (!ours) {
                if (prof == Profile::Desktop)
                    qWarning() << "cb_in,recv error,status=" << int(st);
                else if (prof == Profile::Setup)
                    qWarning() << "cb_in transfer->status" << int(st);
                emit q->error(st);
            }
            // A lost device ends polling at once. Other failures must come 50 times in a row; a
            // time-out or a cancellation neither counts nor resets the counter, and a completed
            // read sets it back to 0.
            if (st == QUsbTransfer::transferNoDevice) {
                d->polling = false;
                dev->handleUsbError(LIBUSB_ERROR_IO);
            } else if (st != QUsbTransfer::transferTimeout && st != QUsbTransfer::transferCanceled
                       && ++d->consecutiveErrors >= kMaxConsecutiveErrors) {
                qWarning().noquote() << dev->id().toString() << "QUsbTransfer: endpoint keeps failing, polling stopped";
                d->polling = false;
                dev->handleUsbError(LIBUSB_ERROR_IO);
            }
        } else {
            d->consecutiveErrors = 0;
            const char *packet = p->data.constData();
            // Outside Setup a completion adds at most 64 bytes to the buffer, even when a 512-byte
            // read brought more.
            const int keep = prof == Profile::Setup ? actual : std::min(actual, 64);
            {
                QMutexLocker l(&d->receiveMutex);
                // Once everything has been read the storage is reused from the start, since
                // readData only moves readPos and never shortens the buffer. If 1048560 bytes are
                // unread, 64 more would exceed 1048576, so the old bytes go and the new packet is
                // kept.
                if (d->readPos >= d->receive.size()) {
                    d->receive.clear();
                    d->readPos = 0;
                } else if (d->receive.size() - d->readPos + keep > kReceiveCap) {
                    qWarning().noquote() << dev->id().toString() << "QUsbTransfer: receive buffer full, unread bytes dropped";
                    d->receive.clear();
                    d->readPos = 0;
                }
                d->receive.append(packet, keep);
            }
            const bool sam = startsWithPreamble(packet, actual);
            // The preamble affects only the logging and the time stamp; packets without one have
            // been buffered just the same.
            if (prof == Profile::Service) {
                if (sam) {
                    lastSamFrameTime = QDateTime::currentMSecsSinceEpoch();
                    const int n = std::min(QUsbTransfer::samFrameLength(p->data), p->data.size());
                    qDebug().noquote() << "cb_in,recv len=" << QUsbTransfer::samFrameLength(p->data) << actual
                                       << ",data=" << frameHex(p->data.left(n));
                } else {
                    qDebug().noquote() << "cb_in,recv,err,len=" << actual << ",data="
                                       << frameHex(p->data.left(actual));
                }
            } else if (prof == Profile::Desktop && sam) {
                const int n = std::min(QUsbTransfer::samFrameLength(p->data), p->data.size());
                qDebug().noquote() << "cb_in,recv len=" << actual << QUsbTransfer::samFrameLength(p->data)
                                   << ",data=" << frameHex(p->data.left(n));
            }
        }
    }

    {
        // The flag must be cleared before readyRead and the next readUsb below. If it were still
        // set, readUsb would take this finished read for one in flight, return 0, and polling
        // would stop.
        QMutexLocker l(&d->stateMutex);
        if (d->inTransfer == t)
            d->inTransfer = nullptr;
        d->readBusy = false;
        d->stateChanged.wakeAll();
    }
    libusb_free_transfer(t);
    delete p;

    if (!q)
        return;
    if (actual > 0) {
        {
            // The counter moves after the packet is in the buffer, so a woken waiter finds the
            // bytes there.
            QMutexLocker l(&d->readyMutex);
            ++d->readyGen;
            d->readyCond.wakeAll();
        }
        emit q->readyRead();
    }
    // This resubmission keeps polling going. It must not wait for the flag, because this thread is
    // the one that runs the completions.
    if (d->polling && !closing)
        d->readUsb(d->readSize, false);
}

// Finishes a write or sends what is left of it. While a write goes out in pieces the same transfer
// and Pending are reused and writeBusy stays set, so a second writeUsb can't slip in between.
void LIBUSB_CALL QUsbTransferPrivate::sendCallback(libusb_transfer *t)
{
    Pending *p = static_cast<Pending *>(t->user_data);
    std::shared_ptr<QUsbTransferPrivate> d = p->d;
    QReadLocker life(&d->life);
    QUsbTransfer *q = d->q;
    QUsbDevice *dev = d->dev;
    const auto st = QUsbTransfer::Status(t->status);
    const int requested = t->length;
    int actual = std::max(0, std::min(t->actual_length, t->length));
    const Profile prof = profile();
    bool closing;
    {
        QMutexLocker l(&d->stateMutex);
        closing = d->closing;
    }

    if (q) {
        d->setStatus(st);
        if (prof == Profile::Service) {
            if (actual < 1 || st != QUsbTransfer::transferCompleted)
                qWarning("OUT:status=%d,timeout=%d,endpoint=%x,actual_length=%d,length=%d", int(t->status),
                         int(t->timeout), int(t->endpoint), actual, requested);
        } else if (dev->logLevel() >= 4) {
            qDebug("OUT: status = %d, timeout = %d, endpoint = %x, actual_length = %d, length = %d",
                   int(t->status), int(t->timeout), int(t->endpoint), actual, requested);
        }
    }
    if (actual > 0) {
        const QByteArray rest = p->data.mid(p->offset);
        if (q && prof == Profile::Service && st == QUsbTransfer::transferCompleted && startsWithPreamble(rest.constData(), rest.size())) {
            const int n = std::min(QUsbTransfer::samFrameLength(rest), rest.size());
            qDebug().noquote() << "cb_out,send len=" << QUsbTransfer::samFrameLength(rest) << ",data="
                               << frameHex(rest.left(n));
        }
        // Some platforms count the report-id byte in the length of a whole HID report.
        if (d->interfaceClass == LIBUSB_CLASS_HID && actual == int(d->outPacketSize) + 1)
            --actual;
        // After 64 of 128 bytes the offset is 64 and 64 stay pending; the branch below then
        // submits the same transfer for that second half.
        p->offset = std::min(p->offset + actual, int(p->data.size()));
        d->sendPending = p->data.size() - p->offset;
    }

    // Continues only after progress, so a piece that moved no bytes ends the write instead of
    // repeating forever.
    if (actual > 0 && actual < requested && q && !closing) {
        // Send the rest with the same transfer.
        t->buffer = reinterpret_cast<unsigned char *>(p->data.data()) + p->offset;
        t->length = p->data.size() - p->offset;
        const int r = libusb_submit_transfer(t);
        if (r == LIBUSB_SUCCESS)
            return;
        qWarning() << "write callback libusb submit error " << r;
        {
            // No callback will follow a failed resubmission, so the cleanup happens here, and the
            // flag is free before the device is told of the error.
            QMutexLocker l(&d->stateMutex);
            if (d->outTransfer == t)
                d->outTransfer = nullptr;
            d->writeBusy = false;
            d->stateChanged.wakeAll();
        }
        libusb_free_transfer(t);
        delete p;
        d->sendPending = 0;
        if (prof == Profile::Service)
            qDebug("transfer out null 0");
        dev->handleUsbError(deviceError(r));
        return;
    }

    {
        QMutexLocker l(&d->stateMutex);
        if (d->outTransfer == t)
            d->outTransfer = nullptr;
        d->writeBusy = false;
        d->stateChanged.wakeAll();
    }
    libusb_free_transfer(t);
    delete p;
    d->sendPending = 0;
    if (!q)
        return;
    if (prof == Profile::Service)
        qDebug("transfer out null 1");
    if (st != QUsbTransfer::transferCompleted) {
        if (!(st == QUsbTransfer::transferCanceled && closing)) {
            qWarning() << "cb_out transfer->status" << int(st);
            emit q->error(st);
        }
        if (st == QUsbTransfer::transferNoDevice)
            dev->handleUsbError(LIBUSB_ERROR_IO);
    }
    if (actual > 0) {
        {
            QMutexLocker l(&d->writtenMutex);
            ++d->writtenGen;
            d->writtenCond.wakeAll();
        }
        emit q->bytesWritten(actual);
    }
}

// ---- transfer ---------------------------------------------------------------------------------

QUsbTransfer::QUsbTransfer(QUsbDevice *dev, Type type) : QIODevice(dev), m_dev(dev), m_type(type)
{
    Q_CHECK_PTR(dev);
    if (!dev)
        throw std::bad_alloc();
    QUsbDevice::registerMetaTypes();
    // Must be held by a shared_ptr, because readUsb and writeUsb call shared_from_this for every
    // transfer.
    d = std::make_shared<QUsbTransferPrivate>(this, dev, type);
    d->copyFromDevice();
    // Puts the transfer on the device's list, which the destructor leaves first, before it starts
    // tearing down.
    QMutexLocker l(&dev->d->transfersMutex);
    dev->d->transfers.append(this);
}

QUsbTransfer::~QUsbTransfer()
{
    {
        QMutexLocker l(&m_dev->d->transfersMutex);
        m_dev->d->transfers.removeAll(this);
    }
    // Polling goes off before the cancel, so a read completing now does not start another.
    d->polling = false;
    d->cancelAndWait(0);
    // Completions still to come (only when the cancel bound ran out) find no owner.
    if (!d->life.tryLockForWrite(kCancelBoundMs))
        qCritical("QUsbTransfer::~QUsbTransfer completion still running");
    else {
        // With q null, a late callback still frees its transfer and clears its flag but touches
        // neither this object nor the device.
        d->q = nullptr;
        d->dev = nullptr;
        d->life.unlock();
    }
}

bool QUsbTransfer::isSequential() const { return true; }

// Opens the device and prepares reading. Interrupt endpoints start polling at once when opened for
// reading; other types do so only if setPolling(true) was called beforehand, which until now
// merely stored the flag.
bool QUsbTransfer::open(QIODevice::OpenMode mode)
{
    signatureLine(m_dev, "bool QUsbTransfer::open(QIODevice::OpenMode mode)");
    {
        QMutexLocker l(&d->ioMutex);  // QIODevice::open clears the error string
        if (!QIODevice::open(mode))
            return false;
    }
    d->copyFromDevice();
    {
        // A read or write left unfinished by a vanished device must not block this opening.
        QMutexLocker l(&d->stateMutex);
        if (!d->inTransfer)
            d->readBusy = false;
        if (!d->outTransfer)
            d->writeBusy = false;
        d->stateChanged.wakeAll();
    }
    // Sets the size of each polled read: 512 bytes for bulk endpoints at high speed or faster,
    // otherwise 64.
    d->readSize = (m_type == bulkTransfer && m_dev->speed() >= QUsbDevice::highSpeed) ? 512 : 64;
    d->readable = mode & QIODevice::ReadOnly;
    d->consecutiveErrors = 0;
    if ((d->readable && m_type == interruptTransfer) || d->polling)
        setPolling(true);
    return true;
}

void QUsbTransfer::close()
{
    signatureLine(m_dev, "void QUsbTransfer::close()");
    qDebug("QUsbTransfer::close start");
    // Comes first so that a completion arriving during the shutdown submits no further read.
    setPolling(false);
    d->readable = false;
    {
        QMutexLocker l(&d->ioMutex);  // QIODevice::close clears the error string
        QIODevice::close();
    }
    {
        // The counters move although nothing was transferred, to end blocked waits early. The
        // device is already closed by now, so the woken waits see that and return false.
        QMutexLocker l(&d->readyMutex);
        ++d->readyGen;
        d->readyCond.wakeAll();
    }
    {
        QMutexLocker l(&d->writtenMutex);
        ++d->writtenGen;
        d->writtenCond.wakeAll();
    }
    bool inFlight;
    {
        QMutexLocker l(&d->stateMutex);
        inFlight = d->readBusy || d->writeBusy;
    }
    if (inFlight) {
        qDebug("reason searched!");
        // A pending read is cancelled (nobody will read it); a write gets its time to finish.
        d->cancelAndWait(int(m_dev->timeout()) + kCloseWriteGraceMs);
    }
    qDebug("QUsbTransfer::close end");
}

qint64 QUsbTransfer::bytesAvailable() const
{
    qint64 n;
    {
        QMutexLocker l(&d->receiveMutex);
        n = d->receive.size() - d->readPos;
    }
    // The base class adds what QIODevice has already taken out of the receive buffer into its own.
    return n + QIODevice::bytesAvailable();
}

qint64 QUsbTransfer::bytesToWrite() const
{
    return d->sendPending + QIODevice::bytesToWrite();
}

namespace {
// Waits, at most msecs, until a completion has counted `generation` on; true when one did.
bool waitForNextGeneration(QMutex &mutex, QWaitCondition &cond, const quint64 &generation, int msecs)
{
    QMutexLocker l(&mutex);
    // Comparing with a counter instead of testing a flag lets spurious wake-ups go back to waiting
    // and ignores completions from before the call. Negative times count as 0, so -1 does not mean
    // waiting forever as it does in Qt's own devices.
    const quint64 start = generation;
    QDeadlineTimer deadline(std::max(0, msecs));
    while (generation == start)
        if (!cond.wait(&mutex, deadline))
            return generation != start;
    return true;
}
} // namespace

bool QUsbTransfer::waitForReadyRead(int msecs)
{
    // isOpen is asked again after the wait because close also advances the counter.
    return isOpen() && waitForNextGeneration(d->readyMutex, d->readyCond, d->readyGen, msecs) &&
           isOpen();
}

bool QUsbTransfer::waitForData(int msecs)
{
    // Every completion appends before it signals under readyMutex, so looking under that mutex
    // and then waiting on it loses no packet.
    QMutexLocker l(&d->readyMutex);
    QDeadlineTimer deadline(std::max(0, msecs));
    // bytesAvailable takes receiveMutex while readyMutex is held, so no code may lock the two in
    // the opposite order.
    while (isOpen() && bytesAvailable() == 0)
        if (!d->readyCond.wait(&d->readyMutex, deadline))
            break;
    return isOpen() && bytesAvailable() > 0;
}

bool QUsbTransfer::waitForBytesWritten(int msecs)
{
    return isOpen() && waitForNextGeneration(d->writtenMutex, d->writtenCond, d->writtenGen, msecs) &&
           isOpen();
}

QUsbTransfer::Type QUsbTransfer::type() const { return m_type; }
QUsbDevice::Endpoint QUsbTransfer::endpointIn() const { return d->epIn; }
QUsbDevice::Endpoint QUsbTransfer::endpointOut() const { return d->epOut; }
bool QUsbTransfer::polling() const { return d->polling; }
QUsbTransfer::Status QUsbTransfer::status() const { return Status(quint8(d->status)); }
QUsbDevice *QUsbTransfer::device() const { return m_dev; }

// Switching off only lets the current read run out without a successor; it cancels nothing.
// Switching on submits the first read, and receiveCallback then keeps the chain going.
void QUsbTransfer::setPolling(bool on)
{
    d->polling = on;
    qDebug() << "set polling " << (on ? "true" : "false");
    if (!on || !d->readable || !isOpen())
        return;
    {
        QMutexLocker l(&d->stateMutex);
        if (d->readBusy)
            return;  // the read in flight submits the next one
    }
    d->readUsb(d->readSize, true);
}

void QUsbTransfer::cancelTransfer()
{
    // The callbacks clear these pointers under the same mutex before freeing the transfers, so a
    // pointer seen here is still valid. Polling stays on, so a cancelled read is followed by a new
    // one.
    QMutexLocker l(&d->stateMutex);
    if (d->inTransfer)
        libusb_cancel_transfer(d->inTransfer);
    if (d->outTransfer)
        libusb_cancel_transfer(d->outTransfer);
}

qint64 QUsbTransfer::readData(char *data, qint64 maxSize)
{
    if (maxSize <= 0)
        return 0;
    if (!isOpen())
        return -1;
    QMutexLocker l(&d->receiveMutex);
    const qint64 n = std::min<qint64>(maxSize, d->receive.size() - d->readPos);
    // An empty buffer gives 0, meaning nothing yet, while -1 is kept for a device that is not
    // open.
    if (n <= 0)
        return 0;
    std::copy(d->receive.constData() + d->readPos, d->receive.constData() + d->readPos + n, data);
    // Reading 10 of 64 buffered bytes leaves readPos at 10 and 54 bytes for the next call.
    d->readPos += n;
    return n;
}

qint64 QUsbTransfer::writeData(const char *data, qint64 len)
{
    Q_CHECK_PTR(data);
    if (!data)
        throw std::bad_alloc();
    if (len < 0 || len > 0x7FFFFFF0)
        return -1;
    if (!m_dev->d->handle || !m_dev->isConnected())
        return -1;
    // Reports the caller's length without the padding. A later failure can't be returned here and
    // arrives through the error signal.
    return d->writeUsb(data, int(len)) == 0 ? len : -1;
}
