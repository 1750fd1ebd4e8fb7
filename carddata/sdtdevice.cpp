/*
 * Exchanges SAM frames with the card reader over a USB bulk transfer and turns the replies into
 * result codes, an id text and the card's two data blocks. Opening reads the module id and keeps
 * it in the version text; after that each card step sends one command through exchange and
 * interprets the data that comes back. Answers to sendCommand take the other path, where
 * onHidReadyRead rebuilds frames and emits them as signals. Both paths read one transfer, so
 * asyncRead and the receive lock decide who takes the bytes. Code here that holds several locks
 * takes them in the order device, receive, write.
 */
#include "carddata/sdtdevice.h"

#include "platform/logsetup.h"
#include "platform/profile.h"

#include <QMetaEnum>
#include <QtDebug>
#include <QtEndian>

#include <mutex>

namespace {

// Reply data starts with these bytes; statusOf evaluates the third, and any payload starts at
// offset 3.
constexpr int kStatusBytes = 3;
constexpr int kModuleIdBytes = 16;
constexpr int kLengthBytes = 4;
constexpr quint8 kSuccess = 0x90;
constexpr quint8 kCardFound = 0x9F;

template <typename E> const char *enumName(E value)
{
    // valueToKey gives null for a value the enum does not declare, so the log gets a fixed word
    // instead of a null pointer.
    const char *key = QMetaEnum::fromType<E>().valueToKey(int(value));
    return key ? key : "unknown";
}

quint8 statusOf(const QByteArray &reply)
{
    // The reply must hold at least three bytes. exchange refuses shorter ones, and the two parse
    // functions test the size themselves before they come here.
    return quint8(reply[kStatusBytes - 1]);
}

// The result for a reply whose status is not the success value: the status itself, except that
// a status of 0 would read as success to every caller, so it counts as no valid reply.
int failureOf(const QByteArray &reply)
{
    return statusOf(reply) == 0 ? SDTDevice::kNoReply : statusOf(reply);
}

} // namespace

SDTDevice::SDTDevice(QUsbDevice::Id usbId, QObject *parent) : ZVDevice(parent), id(usbId)
{
    setDeviceType(SDTReader);
    packetSize = 64;
    bytesToRead = 64;
    asyncRead = false;
    usbDevice = new QUsbDevice(this);
    usbDevice->setId(id);
    connect(usbDevice, &QUsbDevice::statusChanged, this, &SDTDevice::onUsbStatusChanged, Qt::QueuedConnection);
    transfer = new QUsbTransfer(usbDevice, QUsbTransfer::bulkTransfer);
    connect(transfer, &QUsbTransfer::error, this, &SDTDevice::onUsbError, Qt::QueuedConnection);
    connect(transfer, &QIODevice::bytesWritten, this, &SDTDevice::onWriteComplete);
    // Answers to sendCommand are read in the device's thread; without this connection they
    // would never be.
    connect(transfer, &QIODevice::readyRead, this, &SDTDevice::onHidReadyRead, Qt::QueuedConnection);
    m_arrival.watch(transfer, this);
}

SDTDevice::~SDTDevice()
{
    // Runs while the locks and the child usbDevice still exist: members go after this body, and
    // QObject deletes its children later still.
    closeTransport();
}

QString SDTDevice::deviceName()
{
    return id.toString();
}

bool SDTDevice::isOpen()
{
    return usbDevice->isConnected();
}

void SDTDevice::closeTransport()
{
    // The half-built frame is dropped and the read size goes back to one packet, so the first
    // bytes after a reopening are not appended to a frame from the old connection.
    m_arrival.closeTransport(transfer, usbDevice, m_receiveLock, m_writeLock, [this] {
        readBuffer.clear();
        bytesToRead = packetSize;
    });
}

bool SDTDevice::openDevice()
{
    // The lock is recursive because closeDevice takes it again, both in the next line and when
    // GetSAMIDToStr gets no answer.
    QMutexLocker locker(&m_deviceLock);
    closeDevice();
    const QString idText = id.toString();
    qDebug().noquote() << idText << "SDTDevice::openDevice start" << deviceName();
    {
        // Both locks end with this block, before the module id is requested: sendAndRecvProtocal
        // takes them again, and a QMutex locked twice by one thread would deadlock.
        QMutexLocker receive(&m_receiveLock);
        QMutexLocker write(&m_writeLock);
        if (usbDevice->open() != 0) {
            qWarning().noquote() << idText << "open device error" << idText;
            return false;
        }
        transfer->setPolling(true);
        if (!transfer->open(QIODevice::ReadWrite)) {
            qCritical().noquote() << idText << "open transfer error";
            // closeDevice passes these two locks on to the transport's closing, so they are
            // released before it is called. The lockers remember this and do not unlock a second
            // time on return.
            write.unlock();
            receive.unlock();
            closeDevice();
            return false;
        }
    }
    asyncRead = false;
    QByteArray samId;
    if (GetSAMIDToStr(samId) != 0)
        return false;
    setVersion(QStringLiteral("DA8001_%1").arg(QString::fromLatin1(samId)));
    qInfo().noquote() << idText << "SDTDevice::openDevice success " << version();
    // From here incoming bytes belong to onHidReadyRead. The next synchronous exchange clears the
    // flag and leaves it cleared; sendCommand or another opening sets it again.
    asyncRead = true;
    return true;
}

bool SDTDevice::closeDevice()
{
    QMutexLocker locker(&m_deviceLock);
    qInfo().noquote() << id.toString() << "ZVHidDevice::closeDevice";
    closeTransport();
    return true;
}

bool SDTDevice::sendAndRecvProtocal(ZVProtocal *protocal, int timeoutMs)
{
    if (!protocal)
        return false;
    // Cleared before the lock is requested: onHidReadyRead tests the flag on each round of its
    // loop, so a running one stops after the current round and lets go of the receive lock.
    asyncRead = false;
    QMutexLocker receive(&m_receiveLock);
    // Bytes left over from an earlier answer (or filler) would start the new reply.
    if (transfer->isOpen())
        transfer->readAll();
    const QByteArray request = protocal->encode();
    // Stays -1 when the transfer is closed, which can never equal the request's size, so a closed
    // device takes the same failure path as a short write.
    qint64 written = -1;
    {
        QMutexLocker write(&m_writeLock);
        if (transfer->isOpen())
            written = transfer->write(request);
    }
    if (written != request.size()) {
        qWarning().noquote() << id.toString() << "SDTDevice::sendAndRecvProtocal write failed" << written;
        return false;
    }
    return receiveFrame(protocal, timeoutMs, true);
}

// Sends nothing and, unlike sendAndRecvProtocal, keeps bytes that are already buffered, since they
// may be the start of the awaited frame. Failures are not logged.
bool SDTDevice::recvProtocal(ZVProtocal *protocal, int timeoutMs)
{
    if (!protocal)
        return false;
    asyncRead = false;
    QMutexLocker receive(&m_receiveLock);
    return receiveFrame(protocal, timeoutMs, false);
}

// Appends whatever has arrived and checks the whole buffer again: 0 means a complete frame, a
// negative result a bad one, a positive one that more must come. As the time-out restarts with
// each wait, a reply that arrives in three parts under 300 ms may take almost 900 ms. A negative
// time-out becomes 0, because QDeadlineTimer would take -1 as waiting forever.
bool SDTDevice::receiveFrame(ZVProtocal *protocal, int timeoutMs, bool logFailures)
{
    QByteArray buffer;
    for (;;) {
        // Each wait is a fresh one of the full time-out.
        if (!m_arrival.waitForBytes(transfer, QDeadlineTimer(qMax(timeoutMs, 0)))) {
            if (logFailures)
                qWarning().noquote() << id.toString() << "SDTDevice::sendAndRecvProtocal wait ready failed";
            return false;
        }
        buffer += transfer->readAll();
        const int missing = protocal->check(buffer);
        if (missing == 0)
            return protocal->decode(buffer);
        if (missing < 0) {
            if (logFailures)
                qWarning().noquote() << id.toString() << "check error";
            return false;
        }
    }
}

bool SDTDevice::exchange(const QByteArray &command, int timeoutMs, QByteArray *reply)
{
    // One frame object serves both ways: its data is the command when encoded and the reply after
    // decoding. `reply` is written only on success and then holds at least the three status bytes,
    // so callers may use statusOf without a check.
    SAMProtocal frame;
    frame.data = command;
    if (!sendAndRecvProtocal(&frame, timeoutMs) || frame.data.size() < kStatusBytes)
        return false;
    *reply = frame.data;
    return true;
}

int SDTDevice::parseModuleId(const QByteArray &reply, QByteArray *samId)
{
    if (reply.size() < kStatusBytes)
        return kNoReply;
    if (statusOf(reply) != kSuccess)
        return failureOf(reply);
    if (reply.size() < kStatusBytes + kModuleIdBytes)
        return kLengthError;
    // The payload 05 00 01 00 4E 61 BC 00 01 00 00 00 02 00 00 00 gives
    // "05.01-12345678-0000000001-0000000002". Ten digits hold the largest 32-bit value, so the
    // last two fields have a fixed width.
    const uchar *p = reinterpret_cast<const uchar *>(reply.constData()) + kStatusBytes;
    *samId = QStringLiteral("%1.%2-%3-%4-%5")
                 .arg(qFromLittleEndian<quint16>(p), 2, 10, QLatin1Char('0'))
                 .arg(qFromLittleEndian<quint16>(p + 2), 2, 10, QLatin1Char('0'))
                 .arg(qFromLittleEndian<quint32>(p + 4))
                 .arg(qFromLittleEndian<quint32>(p + 8), 10, 10, QLatin1Char('0'))
                 .arg(qFromLittleEndian<quint32>(p + 12), 10, 10, QLatin1Char('0'))
                 .toLatin1();
    return 0;
}

int SDTDevice::parseCardRead(const QByteArray &reply, QByteArray *text, QByteArray *photo)
{
    if (reply.size() < kStatusBytes)
        return kNoReply;
    if (statusOf(reply) != kSuccess)
        return failureOf(reply);
    if (reply.size() < kStatusBytes + kLengthBytes)
        return kLengthError;
    // Length bytes 01 00 04 00 mean 256 bytes of text and 1024 of photo: the text starts at offset
    // 7, the photo at 263, and the reply needs at least 1287 bytes. Two 16-bit lengths cannot
    // overflow the int sum, and bytes after the photo are ignored.
    const uchar *p = reinterpret_cast<const uchar *>(reply.constData()) + kStatusBytes;
    const int textLength = qFromBigEndian<quint16>(p);
    const int photoLength = qFromBigEndian<quint16>(p + 2);
    const int payload = kStatusBytes + kLengthBytes;
    if (reply.size() - payload < textLength + photoLength)
        return kLengthError;
    *text = reply.mid(payload, textLength);
    *photo = reply.mid(payload + textLength, photoLength);
    return 0;
}

int SDTDevice::GetSAMIDToStr(QByteArray &samId)
{
    QByteArray reply;
    if (!exchange(QByteArray("\x12\xff", 2), 300, &reply)) {
        qWarning().noquote() << id.toString() << "GetSAMIDToStr send recv error";
        // The card steps leave the device open when no answer comes; this one closes it. The
        // exchange has already released the receive lock by now.
        closeDevice();
        return kNoModuleId;
    }
    const int r = parseModuleId(reply, &samId);
    if (r == kLengthError)
        qWarning().noquote() << id.toString() << "SDTDevice::GetSAMIDToStr reply too short" << reply.size();
    else if (r == 0)
        qDebug().noquote() << "SDTDevice::GetSAMIDToStr success" << samId;
    return r;
}

int SDTDevice::StartFindIDCard(unsigned char *)
{
    QByteArray reply;
    if (!exchange(QByteArray("\x20\x01", 2), 300, &reply)) {
        qWarning().noquote() << id.toString() << "GetSAMIDToStr send recv error";
        return kNoReply;
    }
    // This command has its own success value: a status of 0x90 is returned as 144, a failure.
    return statusOf(reply) == kCardFound ? 0 : failureOf(reply);
}

int SDTDevice::SelectIDCard(unsigned char *)
{
    QByteArray reply;
    if (!exchange(QByteArray("\x20\x02", 2), 300, &reply)) {
        qWarning().noquote() << id.toString() << "GetSAMIDToStr send recv error";
        return kNoReply;
    }
    return statusOf(reply) == kSuccess ? 0 : failureOf(reply);
}

int SDTDevice::ReadBaseMsg(QByteArray &text, QByteArray &photo)
{
    QByteArray reply;
    if (!exchange(QByteArray("\x30\x01", 2), 2000, &reply)) {
        qWarning().noquote() << id.toString() << "ReadBaseMsg send recv error";
        return kNoReply;
    }
    // The card's data: never above debug level.
    if (profile() != Profile::Setup)
        qDebug().noquote() << "SDTDevice::ReadBaseMsg,data=" << personalHex(reply, 10);
    const int r = parseCardRead(reply, &text, &photo);
    if (r == kLengthError)
        qWarning().noquote() << id.toString() << "SDTDevice::ReadBaseMsg lengths beyond the reply" << reply.size();
    return r;
}

void SDTDevice::sendCommand(QByteArray data)
{
    // Set before the write so that onHidReadyRead accepts the answer. If an exchange is running,
    // its receive lock still keeps that slot away from the bytes. On a closed transfer the data is
    // dropped without notice.
    asyncRead = true;
    QMutexLocker write(&m_writeLock);
    if (transfer->isOpen())
        transfer->write(data);
}

void SDTDevice::onHidReadyRead()
{
    if (!transfer->isOpen())
        return;
    qDebug().noquote() << deviceName() << "on sdt ready read" << transfer->bytesAvailable() << " async read "
                       << (asyncRead ? "true" : "false");
    // An exchange that holds the receive lock owns the bytes.
    if (!asyncRead)
        return;
    // Only tried, never waited for: an exchange holds this lock for its whole run, and waiting
    // would stall the device's thread for as long.
    std::unique_lock<QMutex> receive(m_receiveLock, std::try_to_lock);
    if (!receive.owns_lock())
        return;
    while (asyncRead) {
        // Fewer bytes than wanted stay in the transfer until a later readyRead.
        if (transfer->bytesAvailable() < bytesToRead)
            break;
        readBuffer += transfer->read(bytesToRead);
        // Leaving the loop matters here, since the transfer still reports enough bytes and the
        // next round would repeat the empty read.
        if (readBuffer.isEmpty()) {
            qWarning("SAMVDevice::ReadUsbCommand -- read empty data");
            bytesToRead = packetSize;
            break;
        }
        SAMProtocal frame;
        const int missing = frame.check(readBuffer);
        if (missing == 0) {
            frame.decode(readBuffer);
            // The frame is copied and the buffer reset before the signals go out. They are emitted
            // under the receive lock, so a directly connected receiver must not start a
            // synchronous exchange on this device: it would wait for that lock forever.
            const QByteArray complete = readBuffer;
            readBuffer.clear();
            bytesToRead = packetSize;
            emit receiveCommand(complete);
            emit receiveProtocal(frame);
        } else if (missing < 0) {
            // After a bad frame the odd bytes at the front are discarded so that whole packets
            // remain: with 150 available, 150 % 64 = 22 are dropped and 128 stay.
            const qint64 available = transfer->bytesAvailable();
            const int rest = int(available % packetSize);
            qWarning().noquote() << "check error, remain data " << available << "  to read " << rest;
            if (rest > 0)
                transfer->read(rest);
            readBuffer.clear();
            bytesToRead = packetSize;
        } else {
            // The next read is sized in whole packets: 100 missing bytes give 64 * (1 + 1) = 128.
            bytesToRead = packetSize * (missing / packetSize + 1);
        }
    }
}

void SDTDevice::onWriteComplete(qint64)
{
}

void SDTDevice::onUsbError(QUsbTransfer::Status error)
{
    // An error is only logged here; the loss of the device is announced from onUsbStatusChanged.
    qWarning().noquote() << id.toString() << "SDTDevice::onUsbError " << enumName(error);
}

void SDTDevice::onUsbStatusChanged(QUsbDevice::DeviceStatus status)
{
    qWarning().noquote() << version() << "SDTDevice::onUsbStatusChanged" << enumName(status);
    if (status == QUsbDevice::statusIoError)
        emit deviceClosed();
}
