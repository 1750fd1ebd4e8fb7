#pragma once

#include "platform/qusbtransfer.h"

#include <QByteArray>
#include <QMutex>
#include <QReadWriteLock>
#include <QWaitCondition>

#include <libusb.h>

#include <atomic>
#include <memory>

// The transfer's state. It is shared with the libusb transfers in flight, so a completion that
// arrives after the transfer object is gone finds valid memory (and a null owner).
class QUsbTransferPrivate : public std::enable_shared_from_this<QUsbTransferPrivate> {
public:
    QUsbTransferPrivate(QUsbTransfer *q, QUsbDevice *dev, QUsbTransfer::Type type);

    // One libusb transfer in flight: its data and the state it belongs to.
    struct Pending {
        std::shared_ptr<QUsbTransferPrivate> d;
        QByteArray data;  // IN: read size + 1 zero byte; OUT: the padded bytes to send
        int offset = 0;   // OUT: bytes already confirmed
    };

    int readUsb(int size, bool waitForGuard);
    int writeUsb(const char *data, int size);
    // Cancels what is in flight (a write gets `waitOutMs` to finish first) and waits, bounded,
    // until the callbacks have run.
    void cancelAndWait(int waitOutMs);
    void setStatus(QUsbTransfer::Status s);
    void copyFromDevice();
    bool prepareTransfer(libusb_transfer *t, libusb_transfer_cb_fn cb, Pending *p, int size,
                         quint8 endpoint);
    // Submits one transfer of `p` whose guard (`busy`) the caller holds, remembering it in `slot`
    // while it is in flight. Returns LIBUSB_SUCCESS, or else releases the guard and frees `p`:
    // `*setUp` then tells a transfer that could not be set up (nothing reported) from libusb's
    // refusal, whose error the result is and which is already reported as a transfer and device
    // error.
    int submitTransfer(bool *setUp, libusb_transfer_cb_fn cb, Pending *p, int size, quint8 endpoint,
                       libusb_transfer *QUsbTransferPrivate::*slot, bool QUsbTransferPrivate::*busy);
    int guardBoundMs() const;

    static void LIBUSB_CALL receiveCallback(libusb_transfer *t);
    static void LIBUSB_CALL sendCallback(libusb_transfer *t);

    // Taken for reading by the callbacks while they use q and dev; for writing by the
    // destructor of the transfer object when it detaches.
    QReadWriteLock life;
    QUsbTransfer *q;
    QUsbDevice *dev;
    const QUsbTransfer::Type type;

    // QIODevice's error string is the one part of the base that the callbacks change, and open
    // and close clear it on whichever thread calls them (an HTTP or a reader thread, seldom the
    // transfer's own): every change of it, and of the status it names, is made under this lock.
    QMutex ioMutex;

    std::atomic<bool> polling{false};
    std::atomic<int> readSize{64};
    std::atomic<quint8> status{QUsbTransfer::transferCanceled};
    std::atomic<quint8> epIn{0};
    std::atomic<quint8> epOut{0};
    std::atomic<quint8> interfaceClass{0};
    std::atomic<quint16> outPacketSize{0};
    std::atomic<bool> readable{false};
    std::atomic<int> consecutiveErrors{0};

    // In-flight state: the read and write guards and the transfers they stand for.
    QMutex stateMutex;
    QWaitCondition stateChanged;
    bool readBusy = false;
    bool writeBusy = false;
    bool closing = false;  // cancellations made by close: they are no error of the device
    libusb_transfer *inTransfer = nullptr;
    libusb_transfer *outTransfer = nullptr;
    std::atomic<qint64> sendPending{0};

    // Received bytes; readPos marks what the owner has consumed.
    mutable QMutex receiveMutex;
    QByteArray receive;
    qint64 readPos = 0;

    QMutex readyMutex;
    QWaitCondition readyCond;
    quint64 readyGen = 0;
    QMutex writtenMutex;
    QWaitCondition writtenCond;
    quint64 writtenGen = 0;
};
