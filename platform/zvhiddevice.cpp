#include "platform/zvhiddevice.h"

#include "platform/decoderhook.h"
#include "platform/logsetup.h"
#include "platform/profile.h"
#include "platform/samprotocal.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QScopeGuard>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <utility>

namespace {

// A reader that keeps sending reports that answer nothing must not hold an exchange forever:
// beyond its per-wait time-out an attempt waits at most this much longer in all.
constexpr int kExchangeSlackMs = 5000;
// How long a reopen lets an exchange of another thread end before it closes the device: a
// card-number request's bound.
constexpr int kReopenWaitMs = 2000;
// Opening drops what the reader sent before; a reader that never stops talking ends the drain.
constexpr int kDrainWaitMs = 20;
constexpr qint64 kDrainBoundMs = 1000;
// The largest frame either codec can describe, plus the filler of its last report.
constexpr int kMaxFrameBytes = 7 + 0xFFFF + 64;

// The service serves several clients on one reader at once; the desktop programs ask one thing
// at a time and take the first frame that comes for its answer.
bool takesTurns()
{
    return profile() == Profile::Service;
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

// Bytes as the hexadecimal digits of a value (an answer's digits, a command code). Never for the
// bytes of a frame in a log line: frameHex masks those.
QString hexValue(const QByteArray &bytes)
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

ZVHidDevice::ZVHidDevice(QUsbDevice::Id id, QObject *parent) : ZVDevice(parent), usbId(id)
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
    m_arrival.watch(transfer, this);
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
    m_arrival.closeTransport(transfer, usbDevice, m_receiveLock, m_writeLock, [this] {
        receiveBuffer.clear();
        lastCommandSize = packetSize;
    });
    // A closed reader answers nothing that was asked before.
    m_turns.reset();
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
            qDebug().noquote() << id << " clear data " << (found ? "true" : "false") << personalHex(dropped, 10);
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
    qDebug().noquote() << "sendCommand" << personalHex(data, 10);
    if (takesTurns() && frameRules().answerIsUnnamed(data)) {
        switch (m_turns.holdBack(data)) {
        case AnswerTurns::Hold::Now:
            break;
        case AnswerTurns::Hold::KeptBack:
            qInfo().noquote() << deviceName() << "sendCommand: waits for the answer to the card command before";
            QMetaObject::invokeMethod(this, [this] { writeKeptBack(); }, Qt::QueuedConnection);
            return;
        case AnswerTurns::Hold::Refused:
            qWarning().noquote() << deviceName() << "sendCommand: too many card commands wait, refused";
            emit commandRefused(data);
            return;
        }
    }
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
    return m_arrival.waitForBytes(transfer, deadline);
}

QByteArray ZVHidDevice::readChunk(int wanted)
{
    const qint64 available = transfer->bytesAvailable();
    const qint64 n = qMin<qint64>(available, roundUp(qMax(wanted, 1), packetSize));
    return n > 0 ? transfer->read(n) : QByteArray();
}

void ZVHidDevice::dropWaitingBytes(QList<QByteArray> *pushes, QByteArray *unfinished)
{
    QByteArray waiting = std::exchange(receiveBuffer, QByteArray()) + transfer->readAll();
    lastCommandSize = packetSize;
    // What the reader sent by itself is kept for the asynchronous path; old answers go.
    int garbage = 0;
    int missing = 0;
    const ZVProtocal &rules = frameRules();
    for (const QByteArray &frame : takeFrames(rules, waiting, &garbage, &missing)) {
        const QByteArray exact = frame.left(qMax(rules.frameSize(frame), 0));
        if (handedOn(exact))
            pushes->append(exact);
    }
    // A frame still arriving may be someone else's: the exchange finishes reading it first.
    *unfinished = waiting;
}

bool ZVHidDevice::handedOn(const QByteArray &frame)
{
    // Whoever else waits for it gets it: a feature that listens for its command, or the
    // asynchronous path (what the reader sends by itself, the answer to a card command sent
    // without waiting).
    return isListenedFor(frame) || frameRules().isReaderPush(frame)
           || m_turns.awaitedByAsyncPath(frameRules(), frame);
}

void ZVHidDevice::writeKeptBack()
{
    QDeadlineTimer recheck;
    for (QByteArray next = m_turns.nextDeferred(&recheck); !next.isEmpty(); next = m_turns.nextDeferred(&recheck)) {
        qDebug().noquote() << "sendCommand, its turn" << personalHex(next, 10);
        const qint64 written = writeToReader(next);
        if (written != next.size())
            qWarning().noquote() << deviceName() << "sendCommand write failed" << written;
    }
    // Still kept back behind a request nobody waits for any longer: tried again at its bound.
    if (!recheck.isForever())
        QTimer::singleShot(int(qMax<qint64>(recheck.remainingTime(), 0)), this, [this] { writeKeptBack(); });
}

void ZVHidDevice::announce(const QByteArray &frame)
{
    const ZVProtocal &rules = frameRules();
    const QByteArray exact = frame.left(qMax(rules.frameSize(frame), 0));
    const AnswerTurns::Fate fate = m_turns.settle(rules, exact);
    if (fate == AnswerTurns::Fate::Stale) {
        qInfo().noquote() << deviceName() << "an answer that came too late for its card command is dropped";
        writeKeptBack();
        return;
    }
    emit receiveCommand(frame);
    if (fate == AnswerTurns::Fate::Answer)
        writeKeptBack();
    if (profile() != Profile::Service) {
        SAMProtocal p;
        p.check(frame);
        emit receiveProtocal(p);
    }
}

void ZVHidDevice::handOver(const QList<QByteArray> &pushes)
{
    // Announced by the asynchronous path in the owner's thread, ahead of anything it reads after
    // them, so that the frames keep their order (the caller holds the receive lock).
    if (pushes.isEmpty())
        return;
    m_handedOver += pushes;
    scheduleReadPending();
}

const ZVProtocal &ZVHidDevice::frameRules() const
{
    static const SAMProtocal rules;
    return rules;
}

QList<QByteArray> ZVHidDevice::takeFrames(const ZVProtocal &codec, QByteArray &buffer, int *garbage,
                                          int *missing) const
{
    QList<QByteArray> frames;
    *missing = 0;
    while (!buffer.isEmpty()) {
        const int size = codec.frameSize(buffer);
        if (size < 0) {
            // Bytes that start no frame are dropped up to where a frame may start.
            const int skip = qBound(1, codec.garbageLength(buffer, packetSize), buffer.size());
            qWarning().noquote() << "check error" << " , remain data " << transfer->bytesAvailable()
                                 << " to read " << buffer.size() - skip;
            qDebug().noquote() << personalHex(buffer.left(skip), 10);
            buffer.remove(0, skip);
            ++*garbage;
            continue;
        }
        if (size == 0 || buffer.size() < size) {
            *missing = size == 0 ? 1 : size - buffer.size();
            break;
        }
        // With whole reports the frame carries the filler of its last one.
        const int next = codec.nextFrameStart(buffer, packetSize);
        const int end = next < 0 ? buffer.size() : next;
        frames.append(buffer.left(end));
        buffer.remove(0, end);
    }
    return frames;
}

ZVHidDevice::Outcome ZVHidDevice::awaitAnswer(ZVProtocal *protocal, const QByteArray &request,
                                               int timeoutMs, QList<QByteArray> *pushes,
                                               const QByteArray &unfinished)
{
    const QDeadlineTimer bound(qMax(timeoutMs, 0) + kExchangeSlackMs);
    QByteArray buffer = unfinished;
    int need = packetSize;
    bool haveUnseen = !buffer.isEmpty();
    for (;;) {
        if (!haveUnseen) {
            if (!waitForReaderBytes(qMin(QDeadlineTimer(qMax(timeoutMs, 0)), bound)))
                return Outcome::TimedOut;
            buffer += readChunk(need);
            if (buffer.size() > kMaxFrameBytes)
                buffer.clear();
        }
        haveUnseen = false;
        need = packetSize;
        const ZVProtocal::Match match = protocal->matchAnswer(request, buffer);
        if (match == ZVProtocal::Match::NeedMore)
            continue;
        if (match == ZVProtocal::Match::Other) {
            const int size = protocal->frameSize(buffer);
            if (size < 0) {
                buffer.remove(0, qBound(1, protocal->garbageLength(buffer, packetSize), buffer.size()));
            } else if (size > buffer.size()) {
                // Whether it is a push or a stale answer shows once it is whole.
                need = size - buffer.size();
                continue;
            } else {
                const QByteArray frame = buffer.left(size);
                if (handedOn(frame)) {
                    pushes->append(frame);
                } else {
                    // A late answer to an earlier request that nobody waits for any more is not
                    // this one's and would mislead the asynchronous path just as much.
                    qInfo().noquote() << "send,cmd=" << hexValue(request.mid(7, 2)) << ",recv,cmd="
                                      << hexValue(buffer.mid(7, 2));
                }
                // The frame goes with the filler of its last report.
                const int next = protocal->nextFrameStart(buffer, packetSize);
                buffer = next < 0 ? QByteArray() : buffer.mid(next);
            }
            haveUnseen = !buffer.isEmpty();
            continue;
        }
        const int c = protocal->check(buffer);
        if (c > 0) {
            need = c;
            continue;
        }
        if (c < 0)
            qWarning().noquote() << deviceName() << "check error";
        const int total = qMax(protocal->frameSize(buffer), 0);
        qDebug().noquote() << "sendAndRecvProtocal,read,len=" << total << ",data="
                           << personalHex(buffer.left(total), 10);
        if (!protocal->decode(buffer))
            return Outcome::Failed;
        const int next = protocal->nextFrameStart(buffer, packetSize);
        receiveBuffer = next < 0 ? QByteArray() : buffer.mid(next);
        return Outcome::Decoded;
    }
}

bool ZVHidDevice::reopenDevice()
{
    {
        QMutexLocker lock(&m_reopenLock);
        // One reopen at a time; a second one follows the first.
        while (m_reopener && m_reopener != QThread::currentThread())
            m_reopenEnded.wait(&m_reopenLock);
        m_reopener = QThread::currentThread();
    }
    const auto ended = qScopeGuard([this] {
        QMutexLocker lock(&m_reopenLock);
        m_reopener = nullptr;
        ++m_reopens;
        m_reopenEnded.wakeAll();
    });
    // An exchange under way on another thread ends first (each is bounded): closing under it
    // would fail it, though its answer may be on the way. Exchanges that come later wait for
    // the reopen instead.
    if (m_receiveLock.tryLock(kReopenWaitMs))
        m_receiveLock.unlock();
    if (isOpen())
        closeDevice();
    return openDevice();
}

bool ZVHidDevice::reopeningElsewhere()
{
    QMutexLocker lock(&m_reopenLock);
    return m_reopener && m_reopener != QThread::currentThread();
}

quint64 ZVHidDevice::waitWhileReopening(int ms)
{
    QMutexLocker lock(&m_reopenLock);
    const QDeadlineTimer deadline(qMax(ms, 0));
    while (m_reopener && m_reopener != QThread::currentThread() && !deadline.hasExpired())
        m_reopenEnded.wait(&m_reopenLock, deadline);
    return m_reopens;
}

bool ZVHidDevice::reopenedSince(quint64 reopens)
{
    if (reopeningElsewhere())
        return true;
    QMutexLocker lock(&m_reopenLock);
    return m_reopens != reopens;
}

bool ZVHidDevice::sendAndRecvProtocal(ZVProtocal *protocal, int timeoutMs)
{
    if (!protocal)
        return false;
    // Encoded once: a failed decode may have changed the codec's fields.
    const QByteArray request = protocal->encode();
    // A card command waits, within its own time-out, for the answer of the one outstanding: both
    // answers would look alike.
    const bool takesTurn = takesTurns() && !request.isEmpty() && protocal->answerIsUnnamed(request);
    // A request that takes turns waits for its turn, and then for the exchange before it to end,
    // within its caller's time-out: what is left of that is the exchange's.
    QElapsedTimer clock;
    clock.start();
    const auto left = [&] { return int(qMax<qint64>(qint64(timeoutMs) - clock.elapsed(), 0)); };
    for (;;) {
        // A device closed to be opened again comes back within moments: a request asked
        // meanwhile waits for it rather than fail on the closed device.
        const quint64 reopens = waitWhileReopening(left());
        // The owner's thread writes the kept-back requests: an exchange there cannot wait for
        // them.
        if (takesTurn && !m_turns.takeTurn(request, left(), QThread::currentThread() != thread())) {
            qWarning().noquote() << deviceName() << "wait ready failed: the card command before is still unanswered";
            return false;
        }
        AnswerTurns::End end = AnswerTurns::End::NotSent;
        const bool answered = exchange(protocal, request, timeoutMs, takesTurn ? &clock : nullptr, &end);
        if (takesTurn) {
            m_turns.endTurn(end, timeoutMs);
            QMetaObject::invokeMethod(this, [this] { writeKeptBack(); }, Qt::QueuedConnection);
        }
        // Nothing reached the reader because a reopen closed it first: the request goes again
        // in the open state that follows, with what is left of its time-out.
        if (answered || end != AnswerTurns::End::NotSent || !reopenedSince(reopens) || left() <= 0)
            return answered;
        qInfo().noquote() << deviceName() << "sendAndRecvProtocal: the device was reopened, asked again";
    }
}

bool ZVHidDevice::exchange(ZVProtocal *protocal, const QByteArray &request, int timeoutMs,
                           const QElapsedTimer *since, AnswerTurns::End *end)
{
    // Without a bound of the caller's, the exchange before may take its own time-out and slack.
    const auto left = [&] {
        return since ? int(qMax<qint64>(qint64(timeoutMs) - since->elapsed(), 0)) : timeoutMs + kExchangeSlackMs;
    };
    if (!m_receiveLock.tryLock(left())) {
        qWarning().noquote() << deviceName() << "wait ready failed: another exchange kept the reader";
        return false;
    }
    const auto unlock = qScopeGuard([this] { m_receiveLock.unlock(); });
    // A reopen began after this exchange's wait for it: the exchange writes nothing now and
    // its caller asks again once the device is back.
    if (reopeningElsewhere())
        return false;
    if (since) {
        // What is left of the caller's time-out is each wait's time-out from here on.
        timeoutMs = left();
        if (timeoutMs <= 0) {
            qWarning().noquote() << deviceName() << "wait ready failed: no time left to ask the reader";
            return false;
        }
    }
    setAsyncFlag(false, 7);
    const bool service = profile() == Profile::Service;
    const int attempts = service ? 3 : 1;
    // Frames the reader sent by itself meanwhile; they go to the asynchronous path however the
    // exchange ends.
    QList<QByteArray> pushes;
    const auto finish = [&](bool result, int index) {
        handOver(pushes);
        if (index >= 0) {
            setAsyncFlag(true, index);
            scheduleReadPending();
        }
        return result;
    };
    for (int attempt = 0; attempt < attempts && !request.isEmpty(); ++attempt) {
        if (!transfer->isOpen()) {
            qWarning().noquote() << deviceName() << "sendAndRecvProtocal: the device is not open";
            break;
        }
        QByteArray unfinished;
        dropWaitingBytes(&pushes, &unfinished);
        const qint64 written = writeToReader(request);
        qDebug().noquote() << "sendAndRecvProtocal,write,res=" << written << ",data="
                           << personalHex(request, 10);
        if (written != request.size()) {
            // A request that was not all sent gets no answer: the attempt ends here.
            qWarning().noquote() << deviceName() << "sendAndRecvProtocal,write failed,res=" << written;
            continue;
        }
        *end = AnswerTurns::End::Unanswered;
        const Outcome outcome = awaitAnswer(protocal, request, timeoutMs, &pushes, unfinished);
        if (outcome != Outcome::TimedOut)
            *end = AnswerTurns::End::Answered;
        if (outcome == Outcome::Decoded)
            return finish(true, 10);
        if (outcome == Outcome::TimedOut) {
            qWarning().noquote() << deviceName() << "wait ready failed";
            // The service leaves the bytes to the next exchange; the desktop programs hand
            // them back to the asynchronous path as their exchanges always did.
            return finish(false, service ? -1 : 11);
        }
    }
    if (request.isEmpty())
        qWarning().noquote() << deviceName() << "sendAndRecvProtocal: the request cannot be framed";
    return finish(false, 11);
}

bool ZVHidDevice::recvProtocal(ZVProtocal *protocal, int timeoutMs)
{
    if (!protocal)
        return false;
    QMutexLocker receive(&m_receiveLock);
    setAsyncFlag(false, 8);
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
                                   << personalHex(buffer, 10);
                const bool ok = protocal->decode(buffer);
                const int next = protocal->nextFrameStart(buffer, packetSize);
                receiveBuffer = next < 0 ? QByteArray() : buffer.mid(next);
                return ok;
            }
            if (c < 0) {
                qWarning().noquote() << deviceName() << "recvProtocal,check error,data=";
                qDebug().noquote() << personalHex(buffer, 10);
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
    QString h = hexValue(p.data.mid(3));
    if (h.size() > 2 && h.startsWith(QLatin1String("90")) && h.size() > 5)
        h = h.mid(4, h.size() - 6);
    const QString id = h.mid(2).toLower();
    // The card's id is card data: kept out of the info log.
    qDebug().noquote() << "ZVHidDevice::checkphyID phyID=" << personal(id) << ",usb=" << deviceName();
    // The id belongs to the card of this answer: an answer without one (no card on the reader)
    // clears the last card's, so that nothing takes it for the card now on the reader.
    setPhyID(id);
    return !id.isEmpty();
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
    const QString iccid = swappedDigits(hexValue(answer), 20);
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
    const QString imsi = swappedDigits(hexValue(answer), 18);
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
    return hexValue(result);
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
        bool readReport = false;
        {
            // An exchange that holds the lock owns the bytes; it schedules this read again when
            // it hands them back.
            if (!transfer || !m_receiveLock.tryLock())
                return;
            const auto unlock = qScopeGuard([this] { m_receiveLock.unlock(); });
            // The frames exchanges met for others go first: they came before anything read now.
            frames = std::exchange(m_handedOver, QList<QByteArray>());
            const bool mayRead = asyncRead && transfer->isOpen();
            const qint64 available = mayRead ? transfer->bytesAvailable() : 0;
            // Whole frames an exchange left in the buffer are announced without waiting for
            // another report.
            const bool readable = mayRead && (available > 0 || !receiveBuffer.isEmpty());
            if (!readable && frames.isEmpty())
                return;
            QByteArray report;
            if (readable && available > 0) {
                qDebug().noquote() << deviceName() << "on hid ready read" << available
                                   << (asyncRead ? "true" : "false") << ",lastCommandSize=" << lastCommandSize;
                report = transfer->read(qMin<qint64>(available, lastCommandSize));
                readReport = true;
                if (report.isEmpty() && receiveBuffer.isEmpty()) {
                    qWarning() << "SAMVDevice::ReadUsbCommand -- read empty data";
                    lastCommandSize = packetSize;
                    if (frames.isEmpty())
                        return;
                    readReport = false;
                }
            }
            if (!readable) {
                // Only what exchanges handed on.
            } else if (!report.isEmpty() && profile() == Profile::Desktop && takePackReport(report, &packFrame)) {
                // Answered from the pack; not part of a frame being reassembled.
            } else {
                receiveBuffer += report;
                int missing = 0;
                const QList<QByteArray> read = takeFrames(frameRules(), receiveBuffer, &dataErrors, &missing);
                lastCommandSize = missing > 0 ? roundUp(missing, packetSize) : packetSize;
                for (const QByteArray &frame : read) {
                    if (service)
                        qInfo() << "ZVHidDevice::onHidReadyRead,data.size=" << frame.size();
                }
                frames += read;
            }
        }
        // Without a new report the buffer holds no whole frame any more: done.
        if (!readReport && frames.isEmpty() && dataErrors == 0)
            return;
        for (const QByteArray &frame : qAsConst(frames))
            announce(frame);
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
    if (report.size() >= 9 && frameRules().mayStartFrame(report) && s.buffer.size() >= 9)
        s.buffer.clear();
    s.buffer += report;
    const bool packRequest = s.buffer.size() >= 9 && s.buffer.size() <= kMaxFrameBytes
                             && s.buffer.startsWith(QByteArray("\xAA\xAA\xAA\x96\x69", 5)) && quint8(s.buffer[7]) == 0x5A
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
