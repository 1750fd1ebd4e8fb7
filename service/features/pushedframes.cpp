#include "service/features/pushedframes.h"

#include "platform/samprotocal.h"
#include "platform/zvdevice.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

struct PushedFrames::Shared {
    QByteArray code;
    int capacity = 0;
    QMutex mutex;
    QWaitCondition changed;
    QList<QByteArray> frames;
    bool closed = false;
    // Set while a wait runs in the device's own thread, whose loop announces the frames.
    QEventLoop *loop = nullptr;

    void wake()
    {
        changed.wakeAll();
        // Posted, so that it also ends a loop that has not started yet when the frame is
        // announced from another thread.
        if (loop)
            QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
    }
};

PushedFrames::PushedFrames(ZVDevice *device, const QByteArray &code, int capacity)
    : shared(std::make_shared<Shared>()), device(device)
{
    shared->code = code;
    shared->capacity = capacity;
    if (!device) {
        shared->closed = true;
        return;
    }
    // Direct connections: the frames are kept in the thread that announces them, the moment
    // they are announced. Each one holds the shared state, so one that is running while this
    // object goes away finds it still there.
    const std::shared_ptr<Shared> s = shared;
    // Known to the device from now on, so that another caller's exchange that meets such a frame
    // hands it on rather than dropping it.
    device->listenFor(code);
    connections << QObject::connect(device, &ZVDevice::receiveCommand, [s](const QByteArray &raw) {
        if (!ZVDevice::frameCarries(raw, s->code))
            return;
        QMutexLocker lock(&s->mutex);
        if (s->frames.size() >= s->capacity)
            return;
        s->frames.append(raw);
        s->wake();
    });
    const auto close = [s] {
        QMutexLocker lock(&s->mutex);
        s->closed = true;
        s->wake();
    };
    connections << QObject::connect(device, &ZVDevice::deviceClosed, close);
    connections << QObject::connect(device, &QObject::destroyed, close);
}

PushedFrames::~PushedFrames()
{
    if (device)
        device->stopListening(shared->code);
    for (const QMetaObject::Connection &c : qAsConst(connections))
        QObject::disconnect(c);
}

bool PushedFrames::next(SAMProtocal &frame, int timeoutMs)
{
    const QDeadlineTimer deadline(qMax(timeoutMs, 0));
    const bool inDeviceThread = device && device->thread() == QThread::currentThread();
    {
        QMutexLocker lock(&shared->mutex);
        const bool mustWait = shared->frames.isEmpty() && !shared->closed;
        lock.unlock();
        // The frames come by the asynchronous path: a device that leaves its bytes to the next
        // wait of its own (the USB reader after a recvProtocal) reads them on its own again.
        if (mustWait && device)
            device->setAsyncRead(true);
    }
    QMutexLocker lock(&shared->mutex);
    while (shared->frames.isEmpty() && !shared->closed && !deadline.hasExpired()) {
        if (inDeviceThread) {
            QEventLoop loop;
            // A timer of the wait's own, gone with it (a single-shot one would live on until its
            // time is up).
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            timer.start(int(qMax<qint64>(deadline.remainingTime(), 0)));
            shared->loop = &loop;
            lock.unlock();
            loop.exec();
            lock.relock();
            shared->loop = nullptr;
        } else {
            shared->changed.wait(&shared->mutex, deadline);
        }
    }
    if (shared->frames.isEmpty())
        return false;
    return frame.decode(shared->frames.takeFirst());
}
