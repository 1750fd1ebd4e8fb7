#pragma once

#include <QBluetoothSocket>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

// The few calls and signals of an RFCOMM socket that the Bluetooth reader device uses. In the
// programs it is a QBluetoothSocket; tests put a scripted socket behind it.
class BleSocket : public QObject {
    Q_OBJECT
public:
    explicit BleSocket(QObject *parent = nullptr) : QObject(parent) {}
    ~BleSocket() override = default;

    // Starts connecting to the service with the given 16-bit service class at the address,
    // opened for reading and writing; the outcome comes later through the signals.
    virtual void connectToService(const QString &address, quint16 serviceClass) = 0;
    // Closes the connection at once; a connected socket reports `disconnected` before it returns.
    virtual void disconnectFromService() = 0;
    virtual qint64 write(const QByteArray &data) = 0;
    virtual QByteArray read(qint64 maxSize) = 0;
    virtual qint64 bytesAvailable() const = 0;
    virtual bool isOpen() const = 0;
    virtual QBluetoothSocket::SocketState state() const = 0;
    virtual QBluetoothSocket::SocketError error() const = 0;

signals:
    void connected();
    void disconnected();
    void readyRead();
    void errorOccurred(QBluetoothSocket::SocketError error);
    void stateChanged(QBluetoothSocket::SocketState state);
};

// Creates the socket a device connects through; returns an unparented object the caller owns.
using BleSocketFactory = std::function<BleSocket *()>;

// The platform's RFCOMM socket (Qt Bluetooth, BlueZ underneath).
BleSocket *createRfcommSocket();
