#include "platform/zvbledevice.h"

#include "platform/logsetup.h"
#include "platform/samprotocal.h"

#include <QBluetoothAddress>
#include <QEventLoop>
#include <QMetaEnum>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>
#include <QtDebug>

#include <memory>

namespace {

// The SAM frame rules: where frames start and end, and which one answers a request.
const SAMProtocal &frameRules()
{
    static const SAMProtocal rules;
    return rules;
}

// The command code of a frame (bytes 7 and 8, big-endian); -1 for a frame too short to carry one.
int frameCommand(const QByteArray &frame)
{
    if (frame.size() < 9)
        return -1;
    return (quint8(frame[7]) << 8) | quint8(frame[8]);
}

template <typename Enum>
QString enumName(Enum value)
{
    const char *key = QMetaEnum::fromType<Enum>().valueToKey(int(value));
    return key ? QString::fromLatin1(key) : QString::number(int(value));
}

void logAsyncReadOff(int index)
{
    qInfo().noquote() << QStringLiteral("asyncRead,index=%1,false").arg(index);
}

} // namespace

// Marks the device busy for one waiting operation; survives the device being deleted inside it.
class ZVBleDevice::BusyScope {
public:
    explicit BusyScope(ZVBleDevice *device) : device(device) { device->busy = true; }
    ~BusyScope()
    {
        if (device)
            device->busy = false;
    }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    QPointer<ZVBleDevice> device;
};

ZVBleDevice::ZVBleDevice(QString address, QObject *parent) : ZVDevice(parent), address(std::move(address))
{
    static const bool registered = [] {
        qRegisterMetaType<QBluetoothSocket::SocketError>("QBluetoothSocket::SocketError");
        qRegisterMetaType<QBluetoothSocket::SocketState>("QBluetoothSocket::SocketState");
        return true;
    }();
    (void)registered;
}

ZVBleDevice::~ZVBleDevice()
{
    if (!socket)
        return;
    // The owner is deleting the device: nothing the socket reports from here on reaches it. The
    // socket may be in the middle of one of its own signals (the device can be deleted from a
    // slot that signal reached), so it goes once control is back in the event loop.
    socket->disconnect(this);
    if (socket->state() != QBluetoothSocket::UnconnectedState || socket->isOpen())
        socket->disconnectFromService();
    socket->deleteLater();
    socket = nullptr;
}

void ZVBleDevice::setSocketFactory(BleSocketFactory factory)
{
    socketFactory = std::move(factory);
}

bool ZVBleDevice::inOwnThread() const
{
    return QThread::currentThread() == thread();
}

template <typename R, typename Op>
R ZVBleDevice::callInOwnThread(const char *operation, int startBoundMs, R refused, Op op)
{
    struct Call {
        QMutex mutex;
        QWaitCondition changed;
        bool started = false;
        bool abandoned = false;
        bool done = false;
    };
    const auto call = std::make_shared<Call>();
    const auto result = std::make_shared<R>(refused);
    // Dropped unrun when the device is deleted first; the caller then gives up at its bound.
    QMetaObject::invokeMethod(this, [call, result, op]() mutable {
        {
            QMutexLocker locker(&call->mutex);
            if (call->abandoned)
                return;
            call->started = true;
            call->changed.wakeAll();
        }
        R r = op();
        QMutexLocker locker(&call->mutex);
        *result = std::move(r);
        call->done = true;
        call->changed.wakeAll();
    }, Qt::QueuedConnection);
    QMutexLocker locker(&call->mutex);
    const QDeadlineTimer startBound(qMax(startBoundMs, 1));
    while (!call->started) {
        if (!call->changed.wait(&call->mutex, startBound) && !call->started) {
            call->abandoned = true;
            qWarning().noquote() << QStringLiteral("ZVBleDevice::%1 refused, the device's thread did not take it in %2 ms,addr=%3")
                                        .arg(QLatin1String(operation))
                                        .arg(startBoundMs)
                                        .arg(address);
            return refused;
        }
    }
    // Once it runs, its own time-out ends it; the caller's codec stays in use until then.
    while (!call->done)
        call->changed.wait(&call->mutex);
    return *result;
}

bool ZVBleDevice::refuseWhenBusy(const char *operation)
{
    if (!busy)
        return false;
    qWarning().noquote() << QStringLiteral("ZVBleDevice::%1 refused, device busy,addr=%2")
                                .arg(QLatin1String(operation), address);
    return true;
}

bool ZVBleDevice::mayExchange(ZVProtocal *protocal, const char *operation)
{
    if (!protocal || refuseWhenBusy(operation))
        return false;
    if (!isOpen()) {
        qWarning().noquote() << QStringLiteral("ZVBleDevice::%1 device not open,addr=%2")
                                    .arg(QLatin1String(operation), address);
        return false;
    }
    return true;
}

bool ZVBleDevice::openDevice()
{
    if (!inOwnThread())
        return callInOwnThread("openDevice", kConnectTimeoutMs, false, [=] { return openDevice(); });
    if (refuseWhenBusy("openDevice"))
        return false;
    if (QBluetoothAddress(address).isNull()) {
        // Not an address but whatever a client sent: shown as a client's message.
        qWarning().noquote() << "ZVBleDevice::openDevice invalid address,addr=" + clientMessage(address);
        return false;
    }
    QPointer<ZVBleDevice> self(this);
    int code = 0;
    {
        BusyScope scope(this);
        receiveBuffer.clear();
        awaitedCommand = -1;

        QEventLoop loop;
        // Listening starts before the attempt: a socket can report its failure (no adapter, no
        // such service) from within connectToService. Only the first outcome counts; the
        // connection leaves with the loop.
        connect(this, &ZVBleDevice::connectEnd, &loop, [&](int result) {
            if (code == 0)
                code = result;
            loop.quit();
        }, Qt::DirectConnection);
        connect(this, &QObject::destroyed, &loop, &QEventLoop::quit, Qt::DirectConnection);

        connectToBleDevice(address);
        if (!self)
            return false;
        if (code == 0 && socket && socket->state() != QBluetoothSocket::UnconnectedState) {
            // A socket that falls back to unconnected has given up without naming an error.
            connect(socket, &BleSocket::stateChanged, &loop, [&](QBluetoothSocket::SocketState state) {
                if (state == QBluetoothSocket::UnconnectedState)
                    loop.quit();
            }, Qt::DirectConnection);
            QTimer timer;
            timer.setSingleShot(true);
            connect(&timer, &QTimer::timeout, &loop, [&] {
                if (self && code == 0) {
                    qWarning().noquote() << "ZVBleDevice::openDevice no connection within 5000 ms,addr=" + address;
                    if (socket)
                        socket->disconnectFromService();
                }
                loop.quit();
            }, Qt::DirectConnection);
            timer.start(kConnectTimeoutMs);
            loop.exec();
            if (!self)
                return false;
        }
    }
    if (code != 1) {
        if (socket && socket->state() != QBluetoothSocket::UnconnectedState)
            socket->disconnectFromService();
        return false;
    }
    return checkVersion();
}

bool ZVBleDevice::closeDevice()
{
    if (!inOwnThread())
        return callInOwnThread("closeDevice", kConnectTimeoutMs, false, [=] { return closeDevice(); });
    disconnectFromBleDevice();
    return true;
}

bool ZVBleDevice::isOpen()
{
    if (!inOwnThread())
        return callInOwnThread("isOpen", 1000, false, [=] { return isOpen(); });
    return socket && socket->isOpen() && socket->state() == QBluetoothSocket::ConnectedState;
}

bool ZVBleDevice::connectToBleDevice(const QString &addr)
{
    qInfo().noquote() << "connectToBleDevice,index=0,addr=" + addr;
    QPointer<ZVBleDevice> self(this);
    disconnectFromBleDevice();
    if (!self)
        return false;
    qInfo() << "connectToBleDevice,index=1";
    if (socket) {
        qInfo() << "connectToBleDevice,index=2";
        // The old socket may be the sender of the signal that led here; whatever it still
        // reports (a late connect, old bytes) no longer reaches this device.
        socket->disconnect(this);
        socket->deleteLater();
        socket = nullptr;
        qInfo() << "connectToBleDevice,index=3";
    }
    socket = socketFactory ? socketFactory() : createRfcommSocket();
    if (!socket) {
        qWarning().noquote() << "connectToBleDevice,no socket,addr=" + addr;
        return false;
    }
    qInfo() << "connectToBleDevice,index=4";
    connect(socket, &BleSocket::connected, this, &ZVBleDevice::onBleDeviceConnected);
    connect(socket, &BleSocket::disconnected, this, &ZVBleDevice::onBleDeviceDisconnected);
    connect(socket, &BleSocket::readyRead, this, &ZVBleDevice::onBleDeviceRead);
    connect(socket, &BleSocket::errorOccurred, this, &ZVBleDevice::onBleDeviceError);
    connect(socket, &BleSocket::stateChanged, this, &ZVBleDevice::onBleDeviceStatus);
    qInfo() << "connectToBleDevice,index=5";
    socket->connectToService(addr, kSerialPortService);
    if (!self)
        return false;
    qInfo() << "connectToBleDevice,index=6";
    return true;
}

bool ZVBleDevice::disconnectFromBleDevice()
{
    qInfo() << "disconnectFromBleDevice,index=0";
    if (!socket)
        return true;
    qInfo() << "disconnectFromBleDevice,index=2";
    // Also a socket still looking for the service or connecting is stopped, so that it cannot
    // connect after its attempt was given up.
    if (socket->isOpen() || socket->state() != QBluetoothSocket::UnconnectedState) {
        qInfo() << "disconnectFromBleDevice,index=3";
        socket->disconnectFromService();
        qInfo() << "disconnectFromBleDevice,index=4";
    }
    return true;
}

ZVBleDevice::WaitEnd ZVBleDevice::waitForFrame(QByteArray &answer, int timeoutMs)
{
    answer.clear();
    QPointer<ZVBleDevice> self(this);
    bool finished = false;
    WaitEnd end = WaitEnd::Timeout;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // Every connection below has the loop as its context, so it ends with the wait.
    connect(this, &ZVBleDevice::recvEnd, &loop, [&](const QByteArray &frame) {
        if (finished)
            return;
        finished = true;
        end = WaitEnd::Frame;
        answer = frame;
        // A repeated answer in the same read is no longer awaited; it goes to receiveCommand.
        awaitRequest(QByteArray());
        loop.quit();
    }, Qt::DirectConnection);
    connect(this, &ZVDevice::deviceClosed, &loop, [&] {
        if (!finished) {
            finished = true;
            end = WaitEnd::Closed;
        }
        loop.quit();
    }, Qt::DirectConnection);
    connect(this, &QObject::destroyed, &loop, [&] {
        end = WaitEnd::Destroyed;
        loop.quit();
    }, Qt::DirectConnection);
    connect(&timer, &QTimer::timeout, &loop, [&] {
        if (finished)
            return;
        finished = true;
        end = WaitEnd::Timeout;
        // An answer that comes after this belongs to no exchange; ending the connection keeps it
        // out of the next one.
        if (self && socket)
            socket->disconnectFromService();
        loop.quit();
    }, Qt::DirectConnection);
    timer.start(qMax(0, timeoutMs));
    loop.exec();
    if (!self)
        return WaitEnd::Destroyed;
    return end;
}

bool ZVBleDevice::sendAndRecvProtocal(ZVProtocal *protocal, int timeoutMs)
{
    if (!inOwnThread())
        return callInOwnThread("sendAndRecvProtocal", timeoutMs, false, [=] { return sendAndRecvProtocal(protocal, timeoutMs); });
    if (!mayExchange(protocal, "sendAndRecvProtocal"))
        return false;
    BusyScope scope(this);
    const QByteArray request = protocal->encode();
    if (request.isEmpty())
        return false;
    awaitRequest(request);
    const qint64 written = socket->write(request);
    qDebug().noquote() << QStringLiteral("ble,send,res=%1,data=%2").arg(written).arg(frameHex(request));
    if (written != request.size()) {
        qWarning().noquote() << QStringLiteral("%1,send error,res=%2").arg(address).arg(written);
        awaitRequest(QByteArray());
        return false;
    }

    QByteArray answer;
    const WaitEnd end = waitForFrame(answer, timeoutMs);
    if (end == WaitEnd::Destroyed)
        return false;
    awaitRequest(QByteArray());
    if (end != WaitEnd::Frame) {
        qWarning().noquote() << QStringLiteral("%1,sendAndRecvProtocal,no answer,%2")
                                    .arg(address, end == WaitEnd::Timeout ? QStringLiteral("timeout")
                                                                          : QStringLiteral("closed"));
        return false;
    }
    if (protocal->check(answer) < 0) {
        qWarning().noquote() << address + ",check error,len=" + QString::number(answer.size());
        qDebug().noquote() << address + ",check error,data=" + frameHex(answer);
        return false;
    }
    qDebug().noquote() << QStringLiteral("sendAndRecvProtocal,read,len=%1,data=%2")
                              .arg(answer.size())
                              .arg(frameHex(answer));
    return protocal->decode(answer);
}

bool ZVBleDevice::recvProtocal(ZVProtocal *protocal, int timeoutMs)
{
    if (!inOwnThread())
        return callInOwnThread("recvProtocal", timeoutMs, false, [=] { return recvProtocal(protocal, timeoutMs); });
    if (!mayExchange(protocal, "recvProtocal"))
        return false;
    BusyScope scope(this);
    // A request with the codec's data stands for the frame awaited: the same rule picks it.
    SAMProtocal awaited;
    awaited.data = QByteArray(1, char(protocal->command() >> 8)) + char(protocal->command() & 0xFF);
    awaitRequest(awaited.encode());
    QByteArray answer;
    const WaitEnd end = waitForFrame(answer, timeoutMs);
    if (end == WaitEnd::Destroyed)
        return false;
    // Once the wait is over, frames with this code go to receiveCommand again instead of to a
    // recvEnd nobody listens to.
    awaitRequest(QByteArray());
    if (end != WaitEnd::Frame) {
        qWarning().noquote() << address + ",recvProtocal,no frame";
        return false;
    }
    return protocal->decode(answer);
}

void ZVBleDevice::sendCommand(QByteArray data)
{
    if (!inOwnThread()) {
        // Written in the device's thread, in the order the writes were asked for.
        QMetaObject::invokeMethod(this, [this, data] { sendCommand(data); }, Qt::QueuedConnection);
        return;
    }
    if (!isOpen())
        return;
    const qint64 written = socket->write(data);
    qDebug().noquote() << QStringLiteral("ble,send,res=%1,data=%2").arg(written).arg(frameHex(data));
}

void ZVBleDevice::onHidReadyRead() {}

void ZVBleDevice::onBleDeviceConnected()
{
    qInfo().noquote() << "onBlueDeviceConnected,addr=" + address;
    emit connectEnd(1);
}

void ZVBleDevice::onBleDeviceDisconnected()
{
    qInfo().noquote() << "onBlueDeviceDisconnected,addr=" + address;
    emit deviceClosed();
}

void ZVBleDevice::onBleDeviceError(QBluetoothSocket::SocketError error)
{
    qInfo().noquote() << "onBlueError=" + enumName(error) + ",addr=" + address;
    QPointer<ZVBleDevice> self(this);
    emit connectEnd(2);
    if (self)
        emit deviceClosed();
}

void ZVBleDevice::onBleDeviceStatus(QBluetoothSocket::SocketState state)
{
    qInfo().noquote() << "onBlueStatus=" + enumName(state) + ",addr=" + address;
    if (state == QBluetoothSocket::ConnectedState)
        emit connectEnd(1);
}

void ZVBleDevice::onBleDeviceRead()
{
    QPointer<ZVBleDevice> self(this);
    // Taken in pieces, so that the buffer holds at most one piece besides an incomplete frame.
    while (socket && socket->bytesAvailable() > 0) {
        const QByteArray piece = socket->read(kReadChunk);
        if (piece.isEmpty())
            break;
        receiveBuffer.append(piece);
        splitFrames();
        if (!self)
            return;
    }
}

void ZVBleDevice::awaitRequest(const QByteArray &request)
{
    awaitedRequest = request;
    awaitedCommand = request.isEmpty() ? -1 : frameCommand(request);
}

void ZVBleDevice::splitFrames()
{
    QPointer<ZVBleDevice> self(this);
    const SAMProtocal &rules = frameRules();
    while (!receiveBuffer.isEmpty()) {
        const int frameSize = rules.frameSize(receiveBuffer);
        if (frameSize < 0) {
            // Bytes that start no frame are dropped up to where the next one may start, so
            // they neither block the frames behind them nor pile up.
            const int drop = qBound(1, rules.garbageLength(receiveBuffer, 0), receiveBuffer.size());
            qWarning().noquote() << QStringLiteral("%1,ble,recv,no frame,dropped=%2").arg(address).arg(drop);
            qDebug().noquote() << address + ",ble,recv,dropped data=" + frameHex(receiveBuffer.left(drop));
            receiveBuffer.remove(0, drop);
            emit receiveDataError();
            if (!self)
                return;
            continue;
        }
        if (frameSize == 0)
            return;
        if (receiveBuffer.size() < frameSize) {
            qInfo().noquote() << QStringLiteral("ble,recv,len=%1,proLen=%2").arg(receiveBuffer.size()).arg(frameSize);
            return;
        }
        // The frame leaves the buffer before anyone hears of it: a receiver that waits again in
        // a nested loop finds the buffer as it must be.
        const QByteArray frame = receiveBuffer.left(frameSize);
        receiveBuffer.remove(0, frameSize);
        const bool isEmit = !awaitedRequest.isEmpty()
                            && rules.matchAnswer(awaitedRequest, frame) == ZVProtocal::Match::Answer;
        qDebug().noquote() << QStringLiteral("ble,recv,len=%1,data=%2,recvcmd=%3,isEmit%4")
                                  .arg(frameSize)
                                  .arg(frameHex(frame), QString::number(awaitedCommand, 16),
                                       isEmit ? QStringLiteral("true") : QStringLiteral("false"))
                           << receiveBuffer.size();
        if (isEmit)
            emit recvEnd(frame);
        else
            emit receiveCommand(frame);
        if (!self)
            return;
    }
}

bool ZVBleDevice::checkVersion()
{
    if (!inOwnThread())
        return callInOwnThread("checkVersion", 300, false, [=] { return checkVersion(); });
    SAMProtocal p;
    p.data = QByteArray::fromHex("0901");
    QPointer<ZVBleDevice> self(this);
    const bool ok = sendAndRecvProtocal(&p, 300);
    if (!self)
        return false;
    if (!ok) {
        qWarning().noquote() << "ZVHidDevice::checkVersion res=false,addr=" + address;
        return false;
    }
    QByteArray text = p.data.mid(3);
    const int zero = text.indexOf('\0');
    if (zero >= 0)
        text.truncate(zero);
    setVersion(QString::fromUtf8(text));
    qInfo().noquote() << "ZVHidDevice::checkVersion version=" + version() + ",usb=" + address;
    return true;
}

QString ZVBleDevice::readSimNumber(const QStringList &steps, int logIndex, int digits)
{
    QPointer<ZVBleDevice> self(this);
    QByteArray kept;
    for (const QString &step : steps) {
        logAsyncReadOff(logIndex);
        SAMProtocal p;
        p.data = QByteArray::fromHex(step.toLatin1());
        const bool ok = sendAndRecvProtocal(&p, 1000);
        if (!self || !ok)
            return QString();
        kept = p.data.mid(3);
    }
    const QString h = QString::fromLatin1(kept.toHex());
    if (h.size() < digits + 2)
        return QString();
    if (h.at(digits) != QLatin1Char('9') && h.at(digits + 1) != QLatin1Char('0'))
        return QString();
    QString number;
    number.reserve(digits);
    for (int i = 0; i + 1 < digits; i += 2) {
        number.append(h.at(i + 1));
        number.append(h.at(i));
    }
    return number;
}

QString ZVBleDevice::readICCID()
{
    if (!inOwnThread())
        return callInOwnThread("readICCID", 1000, QString(), [=] { return readICCID(); });
    static const QStringList steps{QStringLiteral("0810A0A40000023F00"), QStringLiteral("0810A0A40000022FE2"),
                                   QStringLiteral("0810A0B000000A")};
    const QString iccid = readSimNumber(steps, 4, 20);
    if (!iccid.isEmpty())
        setICCID(iccid);
    return iccid;
}

QString ZVBleDevice::readIMSI()
{
    if (!inOwnThread())
        return callInOwnThread("readIMSI", 1000, QString(), [=] { return readIMSI(); });
    static const QStringList steps{QStringLiteral("0810A0A40000023F00"), QStringLiteral("0810A0A40000027F20"),
                                   QStringLiteral("0810A0A40000026F07"), QStringLiteral("0810A0B0000009")};
    const QString imsi = readSimNumber(steps, 5, 18);
    if (!imsi.isEmpty())
        setIMSI(imsi);
    return imsi;
}

QString ZVBleDevice::sendApduList(const QString &apdus)
{
    if (!inOwnThread())
        return callInOwnThread("sendApduList", 1000, QStringLiteral("fail"), [=] { return sendApduList(apdus); });
    QPointer<ZVBleDevice> self(this);
    QByteArray result;
    const QStringList items = apdus.split(QLatin1Char(','));
    for (const QString &item : items) {
        logAsyncReadOff(6);
        SAMProtocal p;
        p.data = QByteArray::fromHex("0810" + item.toLatin1());
        const bool ok = sendAndRecvProtocal(&p, 1000);
        if (!self || !ok)
            return QStringLiteral("fail");
        result.append(p.data);
    }
    return QString::fromLatin1(result.toHex());
}
