/*
 * Puts a QBluetoothSocket behind the BleSocket interface: calls go straight to the socket, and its
 * signals are sent on as the wrapper's own. The class is local, so createRfcommSocket is the way
 * to obtain one.
 */
#include "platform/blesocket.h"

#include <QBluetoothAddress>
#include <QBluetoothUuid>

namespace {

class RfcommSocket : public BleSocket {
public:
    // The inner socket is a child of the wrapper, so it is deleted with it and follows it to
    // another thread.
    RfcommSocket() : socket(new QBluetoothSocket(QBluetoothServiceInfo::RfcommProtocol, this))
    {
        connect(socket, &QBluetoothSocket::connected, this, &BleSocket::connected);
        connect(socket, &QBluetoothSocket::disconnected, this, &BleSocket::disconnected);
        connect(socket, &QIODevice::readyRead, this, &BleSocket::readyRead);
        // QOverload is needed because `error` names both this signal and the getter used below.
        connect(socket, QOverload<QBluetoothSocket::SocketError>::of(&QBluetoothSocket::error), this,
                &BleSocket::errorOccurred);
        connect(socket, &QBluetoothSocket::stateChanged, this, &BleSocket::stateChanged);
    }

    void connectToService(const QString &address, quint16 serviceClass) override
    {
        // The 16-bit class is widened to a full Bluetooth UUID; 0x1101, for instance, becomes the
        // one starting with 00001101.
        socket->connectToService(QBluetoothAddress(address), QBluetoothUuid(serviceClass),
                                 QIODevice::ReadWrite);
    }
    void disconnectFromService() override { socket->disconnectFromService(); }
    qint64 write(const QByteArray &data) override { return socket->write(data); }
    QByteArray read(qint64 maxSize) override { return socket->read(maxSize); }
    qint64 bytesAvailable() const override { return socket->bytesAvailable(); }
    bool isOpen() const override { return socket->isOpen(); }
    QBluetoothSocket::SocketState state() const override { return socket->state(); }
    QBluetoothSocket::SocketError error() const override { return socket->error(); }

private:
    QBluetoothSocket *socket;
};

} // namespace

BleSocket *createRfcommSocket()
{
    return new RfcommSocket;
}
