#pragma once

#include "platform/blesocket.h"
#include "readersim.h"

#include <QTimer>

#include <functional>

// An RFCOMM socket whose far end is the reader simulator: what the device writes goes to the
// simulator, and the simulator's answers come back through readyRead as they fall due. How the
// connection comes up is scripted, including the misbehaviour of a real stack.
class FakeBleSocket : public BleSocket {
    Q_OBJECT
public:
    enum class Connect {
        Normal,           // stateChanged(Connected) and connected, a few ms later
        Twice,            // the same, then connected and stateChanged(Connected) once more
        Error,            // errorOccurred and back to unconnected, a few ms later
        SyncError,        // the same from within connectToService (a stack without an adapter)
        ErrorThenConnect, // errorOccurred and then connected in one go
        GiveUp,           // back to unconnected without an error
        Never,            // stays connecting
    };

    FakeBleSocket(readersim::ReaderSimulator *sim, Connect script) : sim(sim), script(script)
    {
        pump.setInterval(2);
        connect(&pump, &QTimer::timeout, this, &FakeBleSocket::pumpOnce);
    }

    // When set, takes the device's writes instead of the simulator; it answers through inject.
    std::function<void(const QByteArray &)> onWrite;
    QString connectedAddress;
    quint16 connectedService = 0;

    void connectToService(const QString &address, quint16 serviceClass) override
    {
        connectedAddress = address;
        connectedService = serviceClass;
        setState(QBluetoothSocket::ConnectingState);
        switch (script) {
        case Connect::Normal:
            QTimer::singleShot(5, this, [this] { becomeConnected(); });
            break;
        case Connect::Twice:
            QTimer::singleShot(5, this, [this] {
                becomeConnected();
                emit connected();
                emit stateChanged(QBluetoothSocket::ConnectedState);
            });
            break;
        case Connect::Error:
            QTimer::singleShot(5, this, [this] { fail(); });
            break;
        case Connect::SyncError:
            fail();
            break;
        case Connect::ErrorThenConnect:
            QTimer::singleShot(5, this, [this] {
                emit errorOccurred(QBluetoothSocket::HostNotFoundError);
                becomeConnected();
            });
            break;
        case Connect::GiveUp:
            QTimer::singleShot(5, this, [this] { setState(QBluetoothSocket::UnconnectedState); });
            break;
        case Connect::Never:
            break;
        }
    }

    void disconnectFromService() override
    {
        const QBluetoothSocket::SocketState old = st;
        if (old == QBluetoothSocket::UnconnectedState)
            return;
        pump.stop();
        inbox.clear();
        setState(QBluetoothSocket::ClosingState);
        setState(QBluetoothSocket::UnconnectedState);
        if (old == QBluetoothSocket::ConnectedState)
            emit disconnected();
    }

    qint64 write(const QByteArray &data) override
    {
        if (st != QBluetoothSocket::ConnectedState)
            return -1;
        writes.append(data);
        if (onWrite)
            onWrite(data);
        else
            sim->hostWrite(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
        return data.size();
    }

    QByteArray read(qint64 maxSize) override
    {
        const QByteArray piece = inbox.left(int(maxSize));
        inbox.remove(0, piece.size());
        return piece;
    }
    qint64 bytesAvailable() const override { return inbox.size(); }
    bool isOpen() const override { return st == QBluetoothSocket::ConnectedState || st == QBluetoothSocket::ConnectingState; }
    QBluetoothSocket::SocketState state() const override { return st; }
    QBluetoothSocket::SocketError error() const override { return err; }

    // Bytes from the reader in one read.
    void inject(const QByteArray &bytes)
    {
        inbox.append(bytes);
        emit readyRead();
    }
    // The same, once control is back in an event loop.
    void injectLater(const QByteArray &bytes, int delayMs = 0)
    {
        QTimer::singleShot(delayMs, this, [this, bytes] {
            if (st == QBluetoothSocket::ConnectedState)
                inject(bytes);
        });
    }
    // The reader went away.
    void dropConnection()
    {
        if (st != QBluetoothSocket::ConnectedState)
            return;
        pump.stop();
        inbox.clear();
        err = QBluetoothSocket::RemoteHostClosedError;
        emit errorOccurred(err);
        setState(QBluetoothSocket::UnconnectedState);
        emit disconnected();
    }
    // A stack that reports a connection nobody waits for any more.
    void emitLateConnected()
    {
        emit stateChanged(QBluetoothSocket::ConnectedState);
        emit connected();
    }

    QList<QByteArray> writes;

private:
    void setState(QBluetoothSocket::SocketState state)
    {
        if (state == st)
            return;
        st = state;
        emit stateChanged(state);
    }
    void becomeConnected()
    {
        setState(QBluetoothSocket::ConnectedState);
        pump.start();
        emit connected();
    }
    void fail()
    {
        err = QBluetoothSocket::HostNotFoundError;
        emit errorOccurred(err);
        setState(QBluetoothSocket::UnconnectedState);
    }
    void pumpOnce()
    {
        const readersim::Bytes bytes = sim->takeStream();
        if (!bytes.empty())
            inject(QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())));
    }

    readersim::ReaderSimulator *sim;
    Connect script;
    QTimer pump;
    QByteArray inbox;
    QBluetoothSocket::SocketState st = QBluetoothSocket::UnconnectedState;
    QBluetoothSocket::SocketError err = QBluetoothSocket::NoSocketError;
};
