#pragma once

#include "platform/qusbdevice.h"
#include "platform/qusbtransfer.h"
#include "platform/samprotocal.h"
#include "platform/transferarrival.h"
#include "platform/zvdevice.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>

#include <atomic>

// The vendor ID-card reader 0400:C35A spoken to directly, in SAM frames over its USB bulk pipe,
// instead of through the vendor library: the same card operations as SDTUSBDriverDevice (module
// id, card search, selection, read) with the same results, built from the reader's commands:
//
//   operation       command  wait     success  reply data after the three status bytes
//   GetSAMIDToStr   12 FF    300 ms   0x90     16 bytes: A, B (LE16), C, D, E (LE32) ->
//                                              "AA.BB-C-DDDDDDDDDD-EEEEEEEEEE"
//   StartFindIDCard 20 01    300 ms   0x9F     -
//   SelectIDCard    20 02    300 ms   0x90     -
//   ReadBaseMsg     30 01    2000 ms  0x90     text length, photo length (BE16), text, photo
//
// Results: 0 on success; the third status byte when it is not the success value (a status of 0,
// which callers would take for success, counts as no valid reply); no valid reply gives 9
// (module id) or 3 (card steps); a reply shorter than the payload its status or its lengths
// promise gives 17 (length error) and nothing of it is read.
//
// Two ways of talking share the pipe: the synchronous exchanges above (sendAndRecvProtocal),
// which block their caller, and the asynchronous path (sendCommand), whose answers are
// reassembled in the device's thread and announced through receiveCommand and
// receiveProtocal. `asyncRead` says which one owns the incoming bytes; an exchange also holds
// the receive lock for its whole run, which the asynchronous path tries before every read.
// closeDevice wakes a waiting exchange at once, from any thread.
class SDTDevice : public ZVDevice {
    Q_OBJECT
public:
    static constexpr int kNoModuleId = 9;
    static constexpr int kNoReply = 3;
    static constexpr int kLengthError = 17;

    SDTDevice(QUsbDevice::Id id, QObject *parent = nullptr);
    ~SDTDevice() override;

    bool openDevice() override;
    bool closeDevice() override;
    bool sendAndRecvProtocal(ZVProtocal *protocal, int timeoutMs) override;
    bool recvProtocal(ZVProtocal *protocal, int timeoutMs) override;
    bool isOpen() override;
    QString deviceName() override;
    int StartFindIDCard(unsigned char *buffer) override;
    int SelectIDCard(unsigned char *buffer) override;
    int ReadBaseMsg(QByteArray &text, QByteArray &photo) override;

    int GetSAMIDToStr(QByteArray &samId);

    // The reply data of 12 FF and 30 01 (three status bytes first) read as the table says:
    // 0 with the id text or the two blocks; the status byte when it is not 0x90 (3 for 0); 17 when the
    // reply is shorter than what its status or lengths promise; 3 without all three status
    // bytes. The out-arguments change only on 0.
    static int parseModuleId(const QByteArray &reply, QByteArray *samId);
    static int parseCardRead(const QByteArray &reply, QByteArray *text, QByteArray *photo);

public slots:
    void sendCommand(QByteArray data) override;
    void onHidReadyRead();
    void onWriteComplete(qint64 bytes);
    void onUsbError(QUsbTransfer::Status error);
    void onUsbStatusChanged(QUsbDevice::DeviceStatus status);

private:
    // The reply data of one command (the frame's data), or false when no valid reply came.
    bool exchange(const QByteArray &command, int timeoutMs, QByteArray *reply);
    // Collects one frame into `protocal`, each wait at most `timeoutMs`; the caller holds the
    // receive lock.
    bool receiveFrame(ZVProtocal *protocal, int timeoutMs, bool logFailures);
    void closeTransport();

    QUsbDevice::Id id;
    QUsbDevice *usbDevice = nullptr;
    QUsbTransfer *transfer = nullptr;
    QByteArray readBuffer;
    qint16 packetSize = 64;
    qint32 bytesToRead = 64;
    std::atomic<bool> asyncRead{false};

    // Opening and closing one at a time (openDevice closes first).
    QRecursiveMutex m_deviceLock;
    // Held by a synchronous exchange for its whole run, tried by the asynchronous path.
    QMutex m_receiveLock;
    QMutex m_writeLock;
    // Wakes a waiting exchange on every packet, and at once when the device closes.
    TransferArrival m_arrival;
};
