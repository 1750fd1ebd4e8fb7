#include "platform/zvhiddevice.h"

#include "platform/decoderhook.h"
#include "platform/encprotocal.h"
#include "platform/profile.h"
#include "platform/samprotocal.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QScopeGuard>
#include <QStringList>
#include <QtDebug>

#include <utility>

namespace {

const QByteArray kModulePreamble("\xAA\xAA\xAA\x96\x69", 5);
const QByteArray kCardPreamble("\xAA\xAA\xAA\x5A\xA5", 5);
constexpr quint8 kEncPreamble = 0xBB;

// A reader that keeps sending reports that answer nothing must not hold an exchange forever:
// beyond its per-wait time-out an attempt waits at most this much longer in all.
constexpr int kExchangeSlackMs = 5000;
// Opening drops what the reader sent before; a reader that never stops talking ends the drain.
constexpr int kDrainWaitMs = 20;
constexpr qint64 kDrainBoundMs = 1000;
// The largest frame either codec can describe, plus the filler of its last report.
constexpr int kMaxFrameBytes = 7 + 0xFFFF + 64;

// Answers to the card commands carry the status bytes 00 00 where other answers echo the code.
bool isCardCommand(const QByteArray &code)
{
    static const QByteArray codes[] = {QByteArray("\x20\x01", 2), QByteArray("\x20\x02", 2),
                                       QByteArray("\x30\x01", 2), QByteArray("\x30\x10", 2),
                                       QByteArray("\x06\x01", 2)};
    for (const QByteArray &c : codes) {
        if (code == c)
            return true;
    }
    return false;
}

// Whether `bytes` begin with a SAM preamble, or are a beginning of one when shorter.
bool samPreambleSoFar(const QByteArray &bytes)
{
    const int n = qMin(bytes.size(), 5);
    return n > 0 && (bytes.left(n) == kModulePreamble.left(n) || bytes.left(n) == kCardPreamble.left(n));
}

int roundUp(int n, int unit)
{
    return unit > 0 ? ((n + unit - 1) / unit) * unit : n;
}

QString textUpToZero(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

QString hexText(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// The swapped digits of an ICCID (20) or IMSI (18) answer, or a null text when the answer does
// not end in a success status.
QString swappedDigits(const QString &hex, int digits)
{
    if (hex.size() < digits + 2)
        return QString();
    if (hex.at(digits) != QLatin1Char('9') && hex.at(digits + 1) != QLatin1Char('0'))
        return QString();
    QString result(digits, QLatin1Char('0'));
    for (int i = 0; i + 1 < digits; i += 2) {
        result[i] = hex.at(i + 1);
        result[i + 1] = hex.at(i);
    }
    return result;
}

// One APDU of an APDU list: hexadecimal digits (blanks allowed), an even count of them.
bool parseApdu(const QString &text, QByteArray *apdu)
{
    QString digits = text;
    digits.remove(QLatin1Char(' '));
    digits = digits.trimmed();
    if (digits.size() % 2 != 0)
        return false;
    for (const QChar ch : qAsConst(digits)) {
        if (!((ch >= QLatin1Char('0') && ch <= QLatin1Char('9'))
              || (ch >= QLatin1Char('a') && ch <= QLatin1Char('f'))
              || (ch >= QLatin1Char('A') && ch <= QLatin1Char('F'))))
            return false;
    }
    *apdu = QByteArray::fromHex(digits.toLatin1());
    return true;
}

template <typename E> const char *enumName(E value)
{
    const char *key = QMetaEnum::fromType<E>().valueToKey(int(value));
    return key ? key : "unknown";
}

// The reader's pack requests during a cloud read (idstation): one buffer and read offset for
// the whole process, as the reader sends its pack through whichever device is reading.
struct PackState {
    QMutex lock;
    QByteArray buffer;
    int offset = 0;
};

PackState &packState()
{
    static PackState state;
    return state;
}

} // namespace

ZVHidDevice::ZVHidDevice(QUsbDevice::Id id, QObject *parent)
    : ZVHidDevice(id, FrameFormat::Sam, parent)
{
}

ZVHidDevice::ZVHidDevice(QUsbDevice::Id id, FrameFormat format, QObject *parent)
    : ZVDevice(parent), usbId(id), m_format(format)
{
    setDeviceType(HidReader);
    usbDevice = new QUsbDevice(this);
    usbDevice->setId(usbId);
    // Both are also emitted inside a write, from whichever thread writes: queued, so that a
    // reaction that closes the device never runs inside the write.
    connect(usbDevice, &QUsbDevice::statusChanged, this, &ZVHidDevice::onUsbStatusChanged,
            Qt::QueuedConnection);
    transfer = new QUsbTransfer(usbDevice, QUsbTransfer::interruptTransfer);
    connect(transfer, &QUsbTransfer::error, this, &ZVHidDevice::onUsbTransferError,
            Qt::QueuedConnection);
    connect(transfer, &QIODevice::readyRead, this, &ZVHidDevice::onHidReadyRead);
    connect(transfer, &QIODevice::bytesWritten, this, &ZVHidDevice::onWriteComplete);
    // Runs on the USB event thread right after the transfer stored a report, so that a waiting
    // exchange wakes even before the owner's thread has seen the report.
    connect(transfer, &QIODevice::readyRead, this, [this] {
        QMutexLocker locker(&m_arrivalMutex);
        m_arrivalCondition.wakeAll();
    }, Qt::DirectConnection);
    packetSize = 64;
    lastCommandSize = 64;
    setAsyncFlag(false, 1);
    if (profile() == Profile::Service)
        qInfo().noquote() << "ZVHidDevice::ZVHidDevice start" << deviceName();
}

ZVHidDevice::~ZVHidDevice()
{
    qInfo().noquote() << "ZVHidDevice::~ZVHidDevice start" << deviceName();
    if (profile() == Profile::Service)
        closeDevice();
    else
        closeTransport();
    delete transfer;
    transfer = nullptr;
    delete usbDevice;
    usbDevice = nullptr;
    if (profile() != Profile::Service)
        qInfo() << "ZVHidDevice::~ZVHidDevice end";
}

bool ZVHidDevice::isOpen()
{
    return usbDevice->isConnected();
}

QString ZVHidDevice::deviceName()
{
    return usbId.toString();
}

void ZVHidDevice::setAsyncFlag(bool on, int index)
{
    asyncRead = on;
    qInfo().noquote() << QStringLiteral("asyncRead,index=%1,%2").arg(index).arg(on ? "true" : "false");
}

void ZVHidDevice::setAsyncRead(bool on)
{
    setAsyncFlag(on, 0);
    if (on)
        scheduleReadPending();
}

void ZVHidDevice::closeTransport()
{
    {
        QMutexLocker locker(&m_arrivalMutex);
        m_closing = true;
        m_arrivalCondition.wakeAll();
    }
    QMutexLocker receive(&m_receiveLock);
    QMutexLocker write(&m_writeLock);
    if (transfer->isOpen())
        transfer->close();
    if (usbDevice->isConnected())
        usbDevice->close();
    receiveBuffer.clear();
    lastCommandSize = packetSize;
    m_closing = false;
}

bool ZVHidDevice::openDevice()
{
    QMutexLocker locker(&deviceMutex);
    const QString id = deviceName();
    qDebug().noquote() << id << "ZVHidDevice::openDevice start" << id;
    closeTransport();
    {
        QMutexLocker receive(&m_receiveLock);
        QMutexLocker write(&m_writeLock);
        const int r = usbDevice->open();
        if (r != 0) {
            qWarning().noquote() << id << "open device error " << r;
            return false;
        }
        if (!transfer->open(QIODevice::ReadWrite)) {
            qCritical().noquote() << id << "open transfer error";
            usbDevice->close();
            return false;
        }
    }
    {
        QMutexLocker receive(&m_receiveLock);
        setAsyncFlag(false, 2);
        QElapsedTimer drainTime;
        drainTime.start();
        bool found = false;
        do {
            found = waitForReaderBytes(QDeadlineTimer(kDrainWaitMs));
            const QByteArray dropped = transfer->readAll();
            qDebug().noquote() << id << " clear data " << (found ? "true" : "false") << hexText(dropped);
        } while (found && drainTime.elapsed() < kDrainBoundMs);
        receiveBuffer.clear();
        lastCommandSize = packetSize;
        setAsyncFlag(true, 3);
    }
    if (!checkVersion()) {
        qWarning().noquote() << id << "check version send recv error";
        closeTransport();
        return false;
    }
    qInfo().noquote() << id << "ZVHidDevice::openDevice success " << version();
    transferErrorCount = 0;
    return true;
}

bool ZVHidDevice::closeDevice()
{
    {
        QMutexLocker locker(&deviceMutex);
        qDebug().noquote() << deviceName() << "ZVHidDevice::closeDevice start";
        closeTransport();
        qInfo().noquote() << deviceName() << "ZVHidDevice::closeDevice end";
    }
    // Announced outside the lock: a receiver may reopen the device at once.
    if (profile() == Profile::Service)
        emit deviceClosed();
    return true;
}

void ZVHidDevice::sendCommand(QByteArray data)
{
    setAsyncFlag(true, 9);
    qDebug().noquote() << "sendCommand" << hexText(data);
    const qint64 written = writeToReader(data);
    if (written != data.size())
        qWarning().noquote() << deviceName() << "sendCommand write failed" << written;
}

qint64 ZVHidDevice::writeToReader(const QByteArray &bytes)
{
    QMutexLocker locker(&m_writeLock);
    if (!transfer->isOpen())
        return -1;
    return transfer->write(bytes);
}

bool ZVHidDevice::waitForReaderBytes(QDeadlineTimer deadline)
{
    QMutexLocker locker(&m_arrivalMutex);
    for (;;) {
        if (m_closing || !transfer->isOpen())
            return false;
        // Looked at under the same mutex the arrival notice takes, so a report stored between
        // this look and the wait still wakes it.
        if (transfer->bytesAvailable() > 0)
            return true;
        if (!m_arrivalCondition.wait(&m_arrivalMutex, deadline))
            return !m_closing && transfer->bytesAvailable() > 0;
    }
}

QByteArray ZVHidDevice::readChunk(int wanted)
{
    const qint64 available = transfer->bytesAvailable();
    const qint64 n = qMin<qint64>(available, roundUp(qMax(wanted, 1), packetSize));
    return n > 0 ? transfer->read(n) : QByteArray();
}

void ZVHidDevice::dropWaitingBytes()
{
    receiveBuffer.clear();
    lastCommandSize = packetSize;
    transfer->readAll();
}

ZVHidDevice::FrameFormat ZVHidDevice::formatOf(const QByteArray &request)
{
    return !request.isEmpty() && quint8(request[0]) == kEncPreamble ? FrameFormat::Enc
                                                                    : FrameFormat::Sam;
}

ZVHidDevice::FrameFormat ZVHidDevice::formatOf(ZVProtocal *protocal)
{
    return dynamic_cast<EncProtocal *>(protocal) ? FrameFormat::Enc : FrameFormat::Sam;
}

int ZVHidDevice::frameCheck(FrameFormat format, const QByteArray &bytes)
{
    if (format == FrameFormat::Enc) {
        EncProtocal p;
        return p.check(bytes);
    }
    SAMProtocal p;
    return p.check(bytes);
}

int ZVHidDevice::frameTotal(FrameFormat format, const QByteArray &bytes)
{
    const int header = format == FrameFormat::Enc ? EncProtocal::kHeaderSize : SAMProtocal::kHeaderSize;
    if (bytes.size() < header)
        return header;
    return header + ((quint8(bytes[header - 2]) << 8) | quint8(bytes[header - 1]));
}

bool ZVHidDevice::startsLikeFrame(FrameFormat format, const QByteArray &bytes)
{
    if (format == FrameFormat::Enc)
        return !bytes.isEmpty() && quint8(bytes[0]) == kEncPreamble;
    return samPreambleSoFar(bytes);
}

QByteArray ZVHidDevice::afterFrame(FrameFormat format, const QByteArray &buffer, int total) const
{
    // With whole 64-byte reports the frame's last report is filled up after the checksum; a
    // reader that sends short reports starts its next frame right after the checksum instead.
    const QByteArray rest = buffer.mid(total);
    if (startsLikeFrame(format, rest))
        return rest;
    const QByteArray aligned = buffer.mid(roundUp(total, packetSize));
    if (startsLikeFrame(format, aligned))
        return aligned;
    return QByteArray();
}

ZVHidDevice::Match ZVHidDevice::matchAnswer(const QByteArray &request, const QByteArray &buffer)
{
    if (buffer.isEmpty())
        return Match::NeedMore;
    if (formatOf(request) == FrameFormat::Enc) {
        // The encrypting reader answers in a frame of the request's command byte.
        if (quint8(buffer[0]) != kEncPreamble)
            return Match::Foreign;
        if (buffer.size() < 2)
            return Match::NeedMore;
        return request.size() >= 2 && buffer[1] == request[1] ? Match::Answer : Match::Foreign;
    }
    if (!samPreambleSoFar(buffer))
        return Match::Foreign;
    if (buffer.size() < 9)
        return Match::NeedMore;
    const QByteArray code = buffer.mid(7, 2);
    const QByteArray requested = request.mid(7, 2);
    if (code == requested)
        return Match::Answer;
    if (isCardCommand(requested) && code == QByteArray(2, '\0'))
        return Match::Answer;
    return Match::Foreign;
}

ZVHidDevice::Outcome ZVHidDevice::awaitAnswer(ZVProtocal *protocal, const QByteArray &request,
                                               int timeoutMs)
{
    const FrameFormat format = formatOf(request);
    const QDeadlineTimer bound(qMax(timeoutMs, 0) + kExchangeSlackMs);
    QByteArray buffer;
    int need = packetSize;
    bool haveUnseen = false;
    for (;;) {
        if (!haveUnseen) {
            if (!waitForReaderBytes(qMin(QDeadlineTimer(qMax(timeoutMs, 0)), bound)))
                return Outcome::TimedOut;
            buffer += readChunk(need);
            if (buffer.size() > kMaxFrameBytes)
                buffer.clear();
        }
        haveUnseen = false;
        const Match match = matchAnswer(request, buffer);
        if (match == Match::NeedMore) {
            need = packetSize;
            continue;
        }
        if (match == Match::Foreign) {
            const int at = format == FrameFormat::Enc ? 1 : 7;
            const int width = format == FrameFormat::Enc ? 1 : 2;
            qInfo().noquote() << "send,cmd=" << hexText(request.mid(at, width)) << ",recv,cmd="
                              << hexText(buffer.mid(at, width));
            buffer = dropForeign(format, buffer);
            haveUnseen = !buffer.isEmpty();
            need = packetSize;
            continue;
        }
        const int c = protocal->check(buffer);
        if (c > 0) {
            need = c;
            continue;
        }
        if (c < 0)
            qWarning().noquote() << deviceName() << "check error";
        const int total = frameTotal(format, buffer);
        qDebug().noquote() << "sendAndRecvProtocal,read,len=" << total << ",data="
                           << hexText(buffer.left(total));
        if (!protocal->decode(buffer))
            return Outcome::Failed;
        receiveBuffer = afterFrame(format, buffer, total);
        return Outcome::Decoded;
    }
}

QByteArray ZVHidDevice::dropForeign(FrameFormat format, const QByteArray &buffer) const
{
    // A whole foreign frame goes with the filler of its last report, garbage up to where a frame
    // may start, so that an answer behind it in the same read is kept.
    const int header = format == FrameFormat::Enc ? EncProtocal::kHeaderSize : SAMProtocal::kHeaderSize;
    if (startsLikeFrame(format, buffer) && buffer.size() >= header && frameCheck(format, buffer) >= 0) {
        const int total = frameTotal(format, buffer);
        return total <= buffer.size() ? afterFrame(format, buffer, total) : QByteArray();
    }
    return skipGarbage(format, buffer);
}

QByteArray ZVHidDevice::skipGarbage(FrameFormat format, const QByteArray &buffer) const
{
    // A SAM preamble is distinctive enough to look for behind the garbage (a reader that sends
    // short reports may have put the next frame there); the single 0xBB byte is not, so there
    // the garbage goes one report at a time.
    if (format == FrameFormat::Enc)
        return buffer.mid(packetSize);
    for (int i = 1; i < buffer.size(); ++i) {
        if (quint8(buffer[i]) == 0xAA && samPreambleSoFar(buffer.mid(i)))
            return buffer.mid(i);
    }
    return QByteArray();
}

bool ZVHidDevice::sendAndRecvProtocal(ZVProtocal *protocal, int timeoutMs)
{
    if (!protocal)
        return false;
    QMutexLocker receive(&m_receiveLock);
    setAsyncFlag(false, 7);
    const bool service = profile() == Profile::Service;
    // Encoded once: a failed decode may have changed the codec's fields.
    const QByteArray request = protocal->encode();
    const int attempts = service ? 3 : 1;
    for (int attempt = 0; attempt < attempts && !request.isEmpty(); ++attempt) {
        if (!transfer->isOpen()) {
            qWarning().noquote() << deviceName() << "sendAndRecvProtocal: the device is not open";
            break;
        }
        dropWaitingBytes();
        const qint64 written = writeToReader(request);
        qDebug().noquote() << "sendAndRecvProtocal,write,res=" << written << ",data="
                           << hexText(request);
        const Outcome outcome = awaitAnswer(protocal, request, timeoutMs);
        if (outcome == Outcome::Decoded) {
            setAsyncFlag(true, 10);
            scheduleReadPending();
            return true;
        }
        if (outcome == Outcome::TimedOut) {
            qWarning().noquote() << deviceName() << "wait ready failed";
            // The service leaves the bytes to the next exchange; the desktop programs hand
            // them back to the asynchronous path as their exchanges always did.
            if (!service) {
                setAsyncFlag(true, 11);
                scheduleReadPending();
            }
            return false;
        }
    }
    if (request.isEmpty())
        qWarning().noquote() << deviceName() << "sendAndRecvProtocal: the request cannot be framed";
    setAsyncFlag(true, 11);
    scheduleReadPending();
    return false;
}

bool ZVHidDevice::recvProtocal(ZVProtocal *protocal, int timeoutMs)
{
    if (!protocal)
        return false;
    QMutexLocker receive(&m_receiveLock);
    setAsyncFlag(false, 8);
    const FrameFormat format = formatOf(protocal);
    const QDeadlineTimer bound(qMax(timeoutMs, 0) + kExchangeSlackMs);
    // A frame that the asynchronous path or the last exchange had begun is this one's start.
    QByteArray buffer = std::exchange(receiveBuffer, QByteArray());
    lastCommandSize = packetSize;
    int need = packetSize;
    for (;;) {
        if (!buffer.isEmpty()) {
            const int c = protocal->check(buffer);
            if (c == 0) {
                qDebug().noquote() << "recvProtocal,read,len=" << buffer.size() << ",data="
                                   << hexText(buffer);
                const bool ok = protocal->decode(buffer);
                receiveBuffer = afterFrame(format, buffer, frameTotal(format, buffer));
                return ok;
            }
            if (c < 0) {
                qWarning().noquote() << deviceName() << "recvProtocal,check error,data=";
                qDebug().noquote() << hexText(buffer);
                return false;
            }
            need = c;
        }
        if (!waitForReaderBytes(qMin(QDeadlineTimer(qMax(timeoutMs, 0)), bound))) {
            qWarning().noquote() << deviceName() << "recvProtocal,wait ready failed";
            return false;
        }
        buffer += readChunk(need);
    }
}

bool ZVHidDevice::checkVersion()
{
    SAMProtocal p;
    p.data = QByteArray("\x09\x01", 2);
    if (!sendAndRecvProtocal(&p, 300)) {
        qWarning().noquote() << "ZVHidDevice::checkVersion res=" << "false" << ",usb=" << deviceName();
        return false;
    }
    const QString text = textUpToZero(p.data.mid(3));
    setVersion(text);
    qInfo().noquote() << "ZVHidDevice::checkVersion version=" << text << ",usb=" << deviceName();
    return !text.isEmpty();
}

bool ZVHidDevice::checkphyID()
{
    qInfo() << "ZVHidDevice::checkphyID phyID";
    SAMProtocal p;
    p.data = QByteArray("\x06\x01", 2);
    if (!sendAndRecvProtocal(&p, 1000)) {
        qWarning().noquote() << "ZVHidDevice::checkphyID phyID=" << "false" << ",usb=" << deviceName();
        return false;
    }
    // An answer that carries the status 90 in front also has one byte too many at its end.
    QString h = hexText(p.data.mid(3));
    if (h.size() > 2 && h.startsWith(QLatin1String("90")) && h.size() > 5)
        h = h.mid(4, h.size() - 6);
    const QString id = h.mid(2).toLower();
    // The card's id is card data: kept out of the info log.
    qDebug().noquote() << "ZVHidDevice::checkphyID phyID=" << id << ",usb=" << deviceName();
    if (id.isEmpty())
        return false;
    setPhyID(id);
    return true;
}

bool ZVHidDevice::runApduSteps(const char *const *steps, int count, int index, QByteArray *answer)
{
    for (int i = 0; i < count; ++i) {
        setAsyncFlag(false, index);
        SAMProtocal p;
        p.data = QByteArray::fromHex(steps[i]);
        if (!sendAndRecvProtocal(&p, 1000))
            return false;
        *answer = p.data.mid(3);
    }
    return true;
}

QString ZVHidDevice::readICCID()
{
    static const char *const steps[] = {"0810A0A40000023F00", "0810A0A40000022FE2", "0810A0B000000A"};
    QByteArray answer;
    if (!runApduSteps(steps, 3, 4, &answer))
        return QString();
    const QString iccid = swappedDigits(hexText(answer), 20);
    if (iccid.isNull())
        return QString();
    setICCID(iccid);
    return iccid;
}

QString ZVHidDevice::readIMSI()
{
    static const char *const steps[] = {"0810A0A40000023F00", "0810A0A40000027F20",
                                        "0810A0A40000026F07", "0810A0B0000009"};
    QByteArray answer;
    if (!runApduSteps(steps, 4, 5, &answer))
        return QString();
    const QString imsi = swappedDigits(hexText(answer), 18);
    if (imsi.isNull())
        return QString();
    setIMSI(imsi);
    return imsi;
}

QString ZVHidDevice::sendApduList(const QString &apdus)
{
    QByteArray result;
    const QStringList items = apdus.split(QLatin1Char(','));
    for (int i = 0; i < items.size(); ++i) {
        setAsyncFlag(false, 6);
        QByteArray apdu;
        if (!parseApdu(items.at(i), &apdu)) {
            qWarning().noquote() << deviceName() << "ZVHidDevice::sendApduList APDU" << i
                                 << "is not hexadecimal bytes";
            return QString();
        }
        SAMProtocal p;
        p.data = QByteArray("\x08\x10", 2) + apdu;
        if (!sendAndRecvProtocal(&p, 1000))
            return QString();
        result += p.data;
    }
    return hexText(result);
}

void ZVHidDevice::scheduleReadPending()
{
    // Reports that came while an exchange owned the bytes wait for no further readyRead.
    QMetaObject::invokeMethod(this, [this] { readPending(); }, Qt::QueuedConnection);
}

void ZVHidDevice::onHidReadyRead()
{
    transferErrorCount = 0;
    readPending();
}

void ZVHidDevice::readPending()
{
    const bool service = profile() == Profile::Service;
    for (;;) {
        QList<QByteArray> frames;
        QByteArray packFrame;
        int dataErrors = 0;
        {
            // An exchange that holds the lock owns the bytes; it schedules this read again when
            // it hands them back.
            if (!transfer || !m_receiveLock.tryLock())
                return;
            const auto unlock = qScopeGuard([this] { m_receiveLock.unlock(); });
            if (!transfer->isOpen())
                return;
            const qint64 available = transfer->bytesAvailable();
            if (!asyncRead || available <= 0)
                return;
            qDebug().noquote() << deviceName() << "on hid ready read" << available
                               << (asyncRead ? "true" : "false") << ",lastCommandSize=" << lastCommandSize;
            const QByteArray report = transfer->read(qMin<qint64>(available, lastCommandSize));
            if (report.isEmpty() && receiveBuffer.isEmpty()) {
                qWarning() << "SAMVDevice::ReadUsbCommand -- read empty data";
                lastCommandSize = packetSize;
                return;
            }
            if (profile() == Profile::Desktop && m_format == FrameFormat::Sam
                && takePackReport(report, &packFrame)) {
                // Answered from the pack; not part of a frame being reassembled.
            } else {
                receiveBuffer += report;
                for (;;) {
                    const int c = frameCheck(m_format, receiveBuffer);
                    if (c == 0) {
                        const QByteArray rest = afterFrame(m_format, receiveBuffer,
                                                           frameTotal(m_format, receiveBuffer));
                        QByteArray frame = receiveBuffer.left(receiveBuffer.size() - rest.size());
                        if (service && m_format == FrameFormat::Sam)
                            qInfo() << "ZVHidDevice::onHidReadyRead,data.size=" << frame.size();
                        frames.append(frame);
                        receiveBuffer = rest;
                        lastCommandSize = packetSize;
                        if (receiveBuffer.isEmpty())
                            break;
                        continue;
                    }
                    if (c < 0) {
                        // Bytes that start no frame are dropped up to where a frame may start.
                        const QByteArray rest = skipGarbage(m_format, receiveBuffer);
                        qWarning().noquote() << "check error" << " , remain data "
                                             << transfer->bytesAvailable() << " to read " << rest.size();
                        qDebug().noquote() << hexText(receiveBuffer.left(receiveBuffer.size() - rest.size()));
                        receiveBuffer = rest;
                        lastCommandSize = packetSize;
                        ++dataErrors;
                        if (receiveBuffer.isEmpty())
                            break;
                        continue;
                    }
                    lastCommandSize = roundUp(c, packetSize);
                    break;
                }
            }
        }
        for (const QByteArray &frame : qAsConst(frames)) {
            emit receiveCommand(frame);
            if (!service && m_format == FrameFormat::Sam) {
                SAMProtocal p;
                p.check(frame);
                emit receiveProtocal(p);
            }
        }
        for (int i = 0; service && i < dataErrors; ++i)
            emit receiveDataError();
        if (!packFrame.isEmpty())
            emit receiveCommand(packFrame);
    }
}

bool ZVHidDevice::takePackReport(const QByteArray &report, QByteArray *answer)
{
    int step = 0;
    if (!currentDecoderStep(&step))
        return false;
    PackState &s = packState();
    QMutexLocker locker(&s.lock);
    if (report.size() >= 9 && samPreambleSoFar(report) && s.buffer.size() >= 9)
        s.buffer.clear();
    s.buffer += report;
    const bool packRequest = s.buffer.size() >= 9 && s.buffer.size() <= kMaxFrameBytes
                             && s.buffer.startsWith(kModulePreamble) && quint8(s.buffer[7]) == 0x5A
                             && (quint8(s.buffer[8]) == 0x01 || quint8(s.buffer[8]) == 0x02);
    if (!packRequest) {
        s.buffer.clear();
        return false;
    }
    static const QByteArray fixed = QByteArray::fromHex("aaaaaa5aa5000490000094");
    // The next k bytes of the pack as a card-channel frame with the status 90 00 00.
    const auto next = [&s](int k) {
        if (k <= 0 || s.offset < 0 || s.buffer.size() < s.offset + k)
            return QByteArray();
        SAMProtocal frame;
        frame.kind = SAMProtocal::CardChannel;
        frame.data = s.buffer.mid(s.offset, k) + QByteArray("\x90\x00\x00", 3);
        s.offset += k;
        return frame.encode();
    };
    if (quint8(s.buffer[8]) == 0x01) {
        switch (step) {
        case 8: case 12: case 17:
            *answer = fixed;
            break;
        case 31:
            s.buffer.clear();
            *answer = fixed;
            break;
        case 9:
            s.offset = 10;
            *answer = next(80);
            break;
        case 10: case 13: case 14: case 15: case 18: case 19: case 20: case 21: case 22: case 23:
        case 24: case 25: case 26: case 27: case 28: case 29:
            *answer = next(80);
            break;
        case 11:
            *answer = next(54);
            break;
        case 16:
            *answer = next(16);
            break;
        case 30:
            *answer = next(64);
            break;
        default:
            break;
        }
        return true;
    }
    if (step == 31) {
        *answer = fixed;
        return true;
    }
    if (step == 32)
        s.offset = 10;
    const int d = ((quint8(s.buffer[5]) << 8) | quint8(s.buffer[6])) + 7 - s.offset;
    qInfo() << "getPackData,packIdx=" << step << ",dataLen=" << d;
    *answer = next(qMin(d, 80));
    return true;
}

void ZVHidDevice::onWriteComplete(qint64) {}

void ZVHidDevice::onUsbTransferError(QUsbTransfer::Status error)
{
    const char *what = profile() == Profile::Service ? " ZVHidDevice::onUsbTransferError " : "usb error ";
    if (error != QUsbTransfer::transferError) {
        qWarning().noquote() << deviceName() << what << enumName(error);
        return;
    }
    qCritical().noquote() << deviceName() << what << enumName(error) << "count "
                          << transferErrorCount.load();
    if (++transferErrorCount > 20) {
        closeDevice();
        // Errors still queued from the closed transfer do not close it again and again.
        transferErrorCount = 0;
    }
}

void ZVHidDevice::onUsbStatusChanged(QUsbDevice::DeviceStatus status)
{
    qWarning().noquote() << version() << "ZVHidDevice::onUsbStatusChanged" << enumName(status);
    if (status == QUsbDevice::statusIoError)
        emit deviceClosed();
}

void HidTransferWorker::onWriteData(QByteArray) {}
