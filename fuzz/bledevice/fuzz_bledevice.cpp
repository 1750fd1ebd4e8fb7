// Arbitrary bytes from a Bluetooth reader, in pieces of arbitrary size: every frame the device
// announces must be a whole SAM frame, and nothing it buffers may grow without bound.
#include "platform/blesocket.h"
#include "platform/samprotocal.h"
#include "platform/zvbledevice.h"
#include "readersim.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// Connects at once, lets the simulated reader answer what the device writes (so that it opens),
// and hands over whatever the fuzzer feeds it.
class FeedSocket : public BleSocket {
public:
    readersim::ReaderSimulator reader;

    void connectToService(const QString &, quint16) override
    {
        st = QBluetoothSocket::ConnectedState;
        emit stateChanged(st);
        emit connected();
    }
    void disconnectFromService() override
    {
        if (st == QBluetoothSocket::UnconnectedState)
            return;
        st = QBluetoothSocket::UnconnectedState;
        emit stateChanged(st);
        emit disconnected();
    }
    qint64 write(const QByteArray &data) override
    {
        reader.hostWrite(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
        QMetaObject::invokeMethod(this, [this] {
            const readersim::Bytes answer = reader.takeStream();
            feed(QByteArray(reinterpret_cast<const char *>(answer.data()), int(answer.size())));
        }, Qt::QueuedConnection);
        return data.size();
    }
    QByteArray read(qint64 maxSize) override
    {
        const QByteArray piece = inbox.left(int(maxSize));
        inbox.remove(0, piece.size());
        return piece;
    }
    qint64 bytesAvailable() const override { return inbox.size(); }
    bool isOpen() const override { return st == QBluetoothSocket::ConnectedState; }
    QBluetoothSocket::SocketState state() const override { return st; }
    QBluetoothSocket::SocketError error() const override { return QBluetoothSocket::NoSocketError; }

    void feed(const QByteArray &bytes)
    {
        inbox.append(bytes);
        emit readyRead();
    }

private:
    QBluetoothSocket::SocketState st = QBluetoothSocket::UnconnectedState;
    QByteArray inbox;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_bledevice";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = [] {
        qInstallMessageHandler(quiet);
        return new QCoreApplication(argc, argv);
    }();
    (void)app;

    FeedSocket *socket = nullptr;
    ZVBleDevice device(QStringLiteral("00:11:22:33:44:55"));
    device.setSocketFactory([&socket] { return socket = new FeedSocket; });
    QObject::connect(&device, &ZVDevice::receiveCommand, [](const QByteArray &frame) {
        SAMProtocal p;
        if (p.check(frame) != 0 || !p.decode(frame))
            std::abort();
    });
    if (!device.openDevice() || !socket)
        std::abort();

    // The first byte of each piece sets the size of the piece that follows it.
    size_t at = 0;
    while (at < size) {
        const size_t piece = std::min<size_t>(size - at - 1, size_t(bytes[at]) * 8 + 1);
        socket->feed(QByteArray(reinterpret_cast<const char *>(bytes + at + 1), int(piece)));
        at += piece + 1;
    }
    device.closeDevice();
    return 0;
}
