#include "platform/qusbinfo.h"

#include "platform/profile.h"
#include "platform/readerglobals.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <libusb.h>

#include <atomic>

namespace {

constexpr int kPollIntervalMs = 2000;
// A poll lists the bus once; stopping the poll thread never waits longer than this.
constexpr unsigned long kThreadStopBoundMs = 10000;

void signatureLine(quint8 level, const char *signature)
{
    if (level >= 4)
        qDebug().noquote() << QStringLiteral("***[%1]***").arg(QLatin1String(signature));
}

}  // namespace

class QUsbInfoPrivate {
public:
    // Hot-plug notification is not used on Linux: polling also reports the readers present
    // at start and filters by the reader table.
    bool hasHotplug = false;
    libusb_context *ctx = nullptr;
    QTimer *m_refresh_timer = nullptr;
    QThread *timerThread = nullptr;
    std::atomic<quint8> logLevel{3};

    // The service asks for its first poll on the application thread; the others run on the
    // timer's. Both share the lists below, so one poll runs at a time.
    QMutex pollLock;
    QUsbDevice::IdList polled;    // reused by every poll
    QUsbDevice::IdList previous;  // the previous poll's list (idstation, devsetup)
    mutable QMutex managedMutex;
    QUsbDevice::IdList managed;   // addDevice / removeDevice
};

QUsbInfo::QUsbInfo(QObject *parent) : QObject(parent), d(new QUsbInfoPrivate)
{
    d->m_refresh_timer = new QTimer;
    d->m_refresh_timer->setSingleShot(false);
    d->m_refresh_timer->setInterval(kPollIntervalMs);
    d->timerThread = new QThread;
    d->m_refresh_timer->moveToThread(d->timerThread);
    QTimer *timer = d->m_refresh_timer;
    connect(d->timerThread, &QThread::started, timer, [timer] { timer->start(); }, Qt::DirectConnection);
    connect(d->timerThread, &QThread::finished, timer, &QTimer::stop, Qt::DirectConnection);

    QUsbDevice::registerMetaTypes();

    const int r = libusb_init(&d->ctx);
    if (r != LIBUSB_SUCCESS) {
        d->ctx = nullptr;
        qCritical("LibUsb Init Error %d", r);
        d->timerThread->start(QThread::InheritPriority);
        return;
    }
    libusb_set_option(d->ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
    connect(timer, &QTimer::timeout, this, &QUsbInfo::checkDevices, Qt::DirectConnection);
    d->timerThread->start(QThread::InheritPriority);
}

QUsbInfo::~QUsbInfo()
{
    signatureLine(d->logLevel, "QUsbInfo::~QUsbInfo()");
    qInfo("m_refresh_timer->stop");
    d->m_refresh_timer->disconnect();
    d->timerThread->quit();
    if (d->timerThread->wait(kThreadStopBoundMs)) {
        delete d->m_refresh_timer;
        delete d->timerThread;
        if (d->ctx)
            libusb_exit(d->ctx);
    } else {
        // A poll that does not end keeps its thread; freeing what it uses would be worse.
        qCritical("QUsbInfo::~QUsbInfo poll thread did not stop");
    }
}

QUsbDevice::LogLevel QUsbInfo::logLevel() const { return d->logLevel; }

void QUsbInfo::setLogLevel(QUsbDevice::LogLevel level)
{
    d->logLevel = level;
    if (d->ctx)
        libusb_set_option(d->ctx, LIBUSB_OPTION_LOG_LEVEL,
                          level < 4 ? LIBUSB_LOG_LEVEL_WARNING : LIBUSB_LOG_LEVEL_DEBUG);
}

void QUsbInfo::checkDevices()
{
    signatureLine(d->logLevel, "void QUsbInfo::checkDevices()");
    if (profile() == Profile::Service && usbCheckBusy.load() == 1)
        return;
    QMutexLocker poll(&d->pollLock);
    QUsbDevice::IdList list;
    if (!QUsbDevice::getDevices(list))
        return;
    d->polled = list;
    monitorDevices(d->polled);
}

void QUsbInfo::monitorDevices(const QUsbDevice::IdList &list)
{
    signatureLine(d->logLevel, "void QUsbInfo::monitorDevices(const QUsbDevice::IdList &list)");
    if (profile() == Profile::Service) {
        emit deviceInserted(list);
        return;
    }
    qDebug("monitorDevices");
    QUsbDevice::IdList added, removed;
    for (const QUsbDevice::Id &id : list)
        if (findDevice(id, d->previous) < 0)
            added.append(id);
    for (const QUsbDevice::Id &id : qAsConst(d->previous))
        if (findDevice(id, list) < 0)
            removed.append(id);
    d->previous = list;
    if (!added.isEmpty())
        emit deviceInserted(added);
    if (!removed.isEmpty())
        emit deviceRemoved(removed);
}

bool QUsbInfo::addDevice(const QUsbDevice::Id &id)
{
    QMutexLocker l(&d->managedMutex);
    if (findDevice(id, d->managed) >= 0)
        return false;
    d->managed.append(id);
    return true;
}

bool QUsbInfo::removeDevice(const QUsbDevice::Id &id)
{
    QMutexLocker l(&d->managedMutex);
    d->managed.removeAll(id);
    return true;
}

int QUsbInfo::findDevice(const QUsbDevice::Id &id, const QUsbDevice::IdList &list)
{
    return list.indexOf(id);
}

QUsbDevice::IdList QUsbInfo::devices() const
{
    QMutexLocker l(&d->managedMutex);
    return d->managed;
}

void QUsbInfo::startRefreshTimer()
{
    QTimer *timer = d->m_refresh_timer;
    QMetaObject::invokeMethod(timer, [timer] {
        timer->setSingleShot(true);
        timer->start(1);
    }, Qt::QueuedConnection);
}
