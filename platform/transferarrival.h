#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>
#include <functional>

class QObject;
class QUsbDevice;
class QUsbTransfer;

// Lets a synchronous exchange wait, in any thread, for the reader's bytes on a transfer that its
// owner may close from another thread: every packet the transfer stores wakes the wait (the
// notice runs on the USB event thread, so it comes even while the owner's thread is busy), and a
// close in progress ends every wait at once, so the closer never waits out an exchange.
class TransferArrival {
public:
    // Wakes the waits on every readyRead of `transfer`; the connection lives as long as `context`.
    void watch(QUsbTransfer *transfer, QObject *context);
    // True as soon as bytes wait on the transfer; false at the deadline, when it is closed, or
    // while a close is in progress.
    bool waitForBytes(QUsbTransfer *transfer, QDeadlineTimer deadline);
    // A close begins: every wait ends and new ones fail until endClose.
    void beginClose();
    void endClose();
    // Closes an owner's transport: ends every wait, takes the owner's receive and write locks so
    // no exchange is half-way through, closes the transfer and the device if open, lets the owner
    // reset its receive state (under both locks) and lets waits run again.
    void closeTransport(QUsbTransfer *transfer, QUsbDevice *device, QMutex &receiveLock,
                        QMutex &writeLock, const std::function<void()> &resetReceiveState);

private:
    QMutex m_mutex;
    QWaitCondition m_condition;
    std::atomic<bool> m_closing{false};
};
