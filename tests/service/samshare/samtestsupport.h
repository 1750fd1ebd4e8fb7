#pragma once

// Test helpers for SAM sharing: a reader device over the reader simulator (the bytes the
// classes write go to the simulator; its answers come back frame by frame through
// receiveCommand, as the HID reader's asynchronous path delivers them), and a connection that
// records what the terminal sends instead of speaking to a server.

#include "platform/samprotocal.h"
#include "platform/zvdevice.h"
#include "readersim.h"
#include "service/samshare/backendinterface.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QTimer>
#include <QtTest>

namespace samtest {

inline readersim::Bytes toBytes(const QByteArray &b)
{
    return readersim::Bytes(b.begin(), b.end());
}

inline QByteArray fromBytes(const readersim::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

inline QByteArray frame(const QByteArray &data, int kind = 1)
{
    return fromBytes(readersim::ReaderSimulator::encodeSam(toBytes(data), kind));
}

inline QByteArray hexFrame(const char *dataHex, int kind = 1)
{
    return frame(QByteArray::fromHex(dataHex), kind);
}

class SimReader : public ZVDevice {
    Q_OBJECT
public:
    explicit SimReader(const QString &version = QStringLiteral("DU8000(RER)_SIM"), QObject *parent = nullptr)
        : ZVDevice(parent)
    {
        setVersion(version);
        sim.setVersion(version.toStdString());
        m_poll.setInterval(1);
        connect(&m_poll, &QTimer::timeout, this, &SimReader::drain);
    }

    readersim::ReaderSimulator sim;
    bool opened = false;
    bool canOpen = true;
    int opens = 0;
    QList<QByteArray> written;  // every frame the classes wrote, in order

    bool openDevice() override
    {
        ++opens;
        opened = canOpen;
        return opened;
    }
    bool closeDevice() override
    {
        opened = false;
        emit deviceClosed();
        return true;
    }
    bool sendAndRecvProtocal(ZVProtocal *, int) override { return false; }
    bool recvProtocal(ZVProtocal *, int) override { return false; }
    bool isOpen() override { return opened; }
    QString deviceName() override { return QStringLiteral("sim-reader"); }

    // Frames written with a module command byte other than the card dialogue's.
    int writtenWithCommand(int commandByte) const
    {
        int n = 0;
        for (const QByteArray &f : written)
            n += (f.size() > 7 && quint8(f.at(3)) == 0x96 && quint8(f.at(7)) == commandByte) ? 1 : 0;
        return n;
    }

    // A frame from the reader, as if its transport had just delivered it.
    void deliver(const QByteArray &bytes) { emit receiveCommand(bytes); }

public slots:
    void sendCommand(QByteArray data) override
    {
        if (!opened) {
            qWarning("SimReader: write on a closed reader");
            return;
        }
        written << data;
        sim.hostWrite(toBytes(data));
        m_poll.start();
    }

private slots:
    void drain()
    {
        m_buffer += fromBytes(sim.takeStream());
        SAMProtocal codec;
        for (;;) {
            const int size = codec.frameSize(m_buffer);
            if (size <= 0 || size > m_buffer.size())
                break;
            const QByteArray f = m_buffer.left(size);
            m_buffer.remove(0, size);
            emit receiveCommand(f);
        }
        if (m_buffer.size() > 0 && codec.frameSize(m_buffer) < 0) {
            m_buffer.clear();
            emit receiveDataError();
        }
        if (sim.pendingReports() == 0 && m_buffer.isEmpty())
            m_poll.stop();
    }

private:
    QTimer m_poll;
    QByteArray m_buffer;
};

class RecordingBackend : public BackendInterface {
    Q_OBJECT
public:
    explicit RecordingBackend(QObject *parent = nullptr) : BackendInterface(parent) {}
    QList<QJsonObject> sent;

    QString peerHost() const override { return QStringLiteral("test-cms"); }
    QHostAddress localAddress() const override { return QHostAddress(QHostAddress::LocalHost); }
    bool startClient(const QJsonObject &) override { return true; }
    bool stopClient() override { return true; }
    void sendMessage(const QByteArray &bytes) override
    {
        sent << QJsonDocument::fromJson(bytes).object();
    }

    // Messages sent with the given cmd (for SEND_MESSAGE, with the given inner type).
    QList<QJsonObject> withCmd(const QString &cmd, const QString &innerType = QString()) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &o : sent) {
            if (o.value("cmd").toString() != cmd)
                continue;
            if (!innerType.isEmpty() && o.value("msg").toObject().value("type").toString() != innerType)
                continue;
            out << o;
        }
        return out;
    }
};

}  // namespace samtest
