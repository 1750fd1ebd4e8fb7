#pragma once

#include "platform/qusbdevice.h"

#include <QMutex>
#include <QThread>

#include <libusb.h>

#include <atomic>

class QUsbTransfer;

// Runs libusb's event handling for one device's context, so the completion callbacks of that
// device's transfers run on this thread.
class QUsbEventsThread : public QThread {
    Q_OBJECT
public:
    explicit QUsbEventsThread(libusb_context *ctx, QObject *parent = nullptr);
    void run() override;

private:
    libusb_context *m_ctx;
};

class QUsbDevicePrivate {
public:
    explicit QUsbDevicePrivate(QUsbDevice *q);
    ~QUsbDevicePrivate();

    // Cancels the transfers in flight on this device and waits (bounded) for their callbacks.
    void drainTransfers();
    // Releases the interface and the handle (after draining).
    void releaseHandle();
    // Stops the events thread; false when it did not stop within the bound.
    bool stopEventsThread();
    void startEventsThread();

    QUsbDevice *q;
    libusb_device_handle *handle = nullptr;
    libusb_context *ctx = nullptr;
    quint8 interfaceClass = 0;
    QUsbDevice::Endpoint epIn = 0;
    QUsbDevice::Endpoint epOut = 0;
    quint16 outPacketSize = 0;
    quint16 inPacketSize = 0;
    QUsbEventsThread *eventsThread = nullptr;

    std::atomic<quint8> logLevel{3};
    QUsbDevice::Id id;
    QUsbDevice::Config config;
    quint16 timeout = 250;
    QUsbDevice::DeviceSpeed speed = QUsbDevice::unknownSpeed;
    std::atomic<qint8> status{QUsbDevice::statusOK};
    std::atomic<bool> connected{false};

    // Transfers created on this device (they are its children).
    QMutex transfersMutex;
    QList<QUsbTransfer *> transfers;
};
