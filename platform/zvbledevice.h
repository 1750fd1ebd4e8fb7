#pragma once

#include "platform/blesocket.h"
#include "platform/zvdevice.h"

#include <QBluetoothSocket>
#include <QByteArray>
#include <QString>

// The reader device for the maker's Bluetooth readers: the same SAM frames as the USB reader,
// carried over an RFCOMM connection to the serial-port service of the reader's address.
//
// Its synchronous operations wait in nested event loops of the thread that owns it; the answer
// is picked out of the received frames by the codec's answer rule (as on the USB reader) and
// every other frame goes out through receiveCommand. One waiting operation runs at a time:
// another one started from a slot while a wait is running is refused. An operation called from
// another thread (the service's HTTP threads) runs in the device's thread while the caller
// waits: at most the operation's time-out for it to start (it is refused with a warning when it
// cannot), then as long as it runs, which its own time-out bounds. The device may be deleted
// from any of its signals, deviceClosed included, also while one of its waits is running.
class ZVBleDevice : public ZVDevice {
    Q_OBJECT
public:
    // The serial-port service class the readers offer.
    static constexpr quint16 kSerialPortService = 0x1101;
    static constexpr int kConnectTimeoutMs = 5000;
    // The largest frame the length field can describe: preamble, length, 0xFFFF bytes.
    static constexpr int kMaxFrameSize = 7 + 0xFFFF;
    // Received bytes are taken from the socket in pieces of this size, so the buffer never
    // holds more than one piece besides an incomplete frame: kMaxFrameSize + kReadChunk bytes.
    static constexpr int kReadChunk = 4096;

    ZVBleDevice(QString address, QObject *parent = nullptr);
    ~ZVBleDevice() override;

    bool openDevice() override;
    bool closeDevice() override;
    bool sendAndRecvProtocal(ZVProtocal *protocal, int timeoutMs) override;
    // Waits for a frame whose command code is the one in the codec's data.
    bool recvProtocal(ZVProtocal *protocal, int timeoutMs) override;
    bool isOpen() override;
    bool checkVersion() override;
    QString readICCID() override;
    QString readIMSI() override;
    QString sendApduList(const QString &apdus) override;

    // Which socket the next connection uses; the platform's RFCOMM socket unless set.
    void setSocketFactory(BleSocketFactory factory);

public slots:
    void sendCommand(QByteArray data) override;
    virtual void onHidReadyRead();

signals:
    // The outcome of a connection attempt: 1 connected, 2 error.
    void connectEnd(int code);
    // A frame with the awaited command code.
    void recvEnd(QByteArray data);
    void recvEndCode(int code);

private slots:
    void onBleDeviceConnected();
    void onBleDeviceDisconnected();
    void onBleDeviceRead();
    void onBleDeviceError(QBluetoothSocket::SocketError error);
    void onBleDeviceStatus(QBluetoothSocket::SocketState state);

private:
    class BusyScope;
    enum class WaitEnd { Frame, Timeout, Closed, Destroyed };

    bool connectToBleDevice(const QString &address);
    bool disconnectFromBleDevice();
    // Waits up to timeoutMs for the frame with the awaited command code.
    WaitEnd waitForFrame(QByteArray &answer, int timeoutMs);
    bool refuseWhenBusy(const char *operation);
    bool inOwnThread() const;
    // Runs `op` in the device's thread for a caller in another one (see the class comment).
    template <typename R, typename Op>
    R callInOwnThread(const char *operation, int startBoundMs, R refused, Op op);
    // What every frame exchange checks first: a codec, no wait running, an open connection.
    bool mayExchange(ZVProtocal *protocal, const char *operation);
    // The SIM steps shared by readICCID and readIMSI.
    QString readSimNumber(const QStringList &steps, int logIndex, int digits);
    // Splits off the frames at the front of receiveBuffer and hands each one on.
    void splitFrames();
    // The request whose answer a wait is for (empty: none).
    void awaitRequest(const QByteArray &request);

    QByteArray receiveBuffer;
    BleSocket *socket = nullptr;
    QString address;
    int awaitedCommand = -1;
    QByteArray awaitedRequest;
    BleSocketFactory socketFactory;
    bool busy = false;
};
