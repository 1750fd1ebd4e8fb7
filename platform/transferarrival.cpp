#include "platform/transferarrival.h"

#include "platform/qusbdevice.h"
#include "platform/qusbtransfer.h"

void TransferArrival::watch(QUsbTransfer *transfer, QObject *context)
{
    QObject::connect(transfer, &QIODevice::readyRead, context, [this] {
        QMutexLocker locker(&m_mutex);
        m_condition.wakeAll();
    }, Qt::DirectConnection);
}

bool TransferArrival::waitForBytes(QUsbTransfer *transfer, QDeadlineTimer deadline)
{
    QMutexLocker locker(&m_mutex);
    for (;;) {
        if (m_closing || !transfer->isOpen())
            return false;
        // Looked at under the mutex the arrival notice takes, so a packet stored between the
        // look and the wait still ends the wait.
        if (transfer->bytesAvailable() > 0)
            return true;
        if (!m_condition.wait(&m_mutex, deadline))
            return !m_closing && transfer->bytesAvailable() > 0;
    }
}

void TransferArrival::beginClose()
{
    QMutexLocker locker(&m_mutex);
    m_closing = true;
    m_condition.wakeAll();
}

void TransferArrival::endClose()
{
    m_closing = false;
}

void TransferArrival::closeTransport(QUsbTransfer *transfer, QUsbDevice *device, QMutex &receiveLock,
                                     QMutex &writeLock, const std::function<void()> &resetReceiveState)
{
    beginClose();
    QMutexLocker receive(&receiveLock);
    QMutexLocker write(&writeLock);
    if (transfer->isOpen())
        transfer->close();
    if (device->isConnected())
        device->close();
    resetReceiveState();
    // Still under both locks, so no exchange starts between the close and the end of it.
    endClose();
}
