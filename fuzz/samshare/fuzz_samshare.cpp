// Feeds a terminal with two shared SAMs a sequence of server messages and reader frames taken
// from the input, after a direct and a relayed binding so that the dialogue paths are reached.
// Whatever arrives, the readers must receive nothing but the terminal's own queries and the
// card dialogue (card-channel frames, module frames with command 0x20 or 0x30).

#include "platform/samprotocal.h"
#include "platform/zvdevice.h"
#include "service/samshare/backendinterface.h"
#include "service/samshare/samvdevice.h"
#include "service/samshare/separatedsam.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

QByteArray moduleFrame(const QByteArray &data, int kind = SAMProtocal::Module)
{
    SAMProtocal p;
    p.kind = kind;
    p.data = data;
    return p.encode();
}

// Frames a borrower may make the terminal write, plus the terminal's own queries and the fixed
// answer to a repeated 00 82 question.
bool allowedWrite(const QByteArray &bytes)
{
    SAMProtocal p;
    if (p.frameSize(bytes) != bytes.size() || !p.decode(bytes))
        return false;
    if (p.kind == SAMProtocal::CardChannel)
        return true;
    const int c = p.data.isEmpty() ? -1 : quint8(p.data.at(0));
    return c == 0x20 || c == 0x30 || p.data == QByteArray("\x11\xFF", 2) || p.data == QByteArray("\x12\xFF", 2);
}

class FuzzReader : public ZVDevice {
public:
    FuzzReader() { setVersion(QStringLiteral("DU8000(RER)_FUZZ")); }
    bool openDevice() override { return true; }
    bool closeDevice() override { return true; }
    bool sendAndRecvProtocal(ZVProtocal *, int) override { return false; }
    bool recvProtocal(ZVProtocal *, int) override { return false; }
    bool isOpen() override { return true; }
    void sendCommand(QByteArray data) override
    {
        if (!allowedWrite(data))
            abort();
    }
    void deliver(const QByteArray &frame) { emit receiveCommand(frame); }
    void dataError() { emit receiveDataError(); }
};

class NullBackend : public BackendInterface {
public:
    QString peerHost() const override { return QStringLiteral("fuzz"); }
    QHostAddress localAddress() const override { return QHostAddress(QHostAddress::LocalHost); }
    bool startClient(const QJsonObject &) override { return true; }
    bool stopClient() override { return true; }
    void sendMessage(const QByteArray &) override {}
};

QCoreApplication *application()
{
    static int argc = 1;
    static char name[] = "fuzz_samshare";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    return app;
}

QSettings *settings()
{
    static QTemporaryDir dir;
    static QSettings *s = [] {
        auto *q = new QSettings(dir.filePath("cardhub.ini"), QSettings::IniFormat);
        q->beginGroup("sam_decoder");
        q->setValue("cms_url", "|");
        return q;
    }();
    return s;
}

QByteArray samNumberAnswer(quint32 number)
{
    QByteArray d = QByteArray::fromHex("12ff900500010001000000393000000000000000");
    for (int i = 0; i < 4; ++i)
        d[19 + i] = char((number >> (8 * i)) & 0xFF);
    return moduleFrame(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool silenced = (qInstallMessageHandler(quiet), true);
    (void)silenced;
    application();

    FuzzReader readerA, readerB;
    NullBackend server;
    server.setSessionToken(QStringLiteral("session"));
    auto *terminal = new SeparatedSAM(settings());
    terminal->onDeviceInserted(&readerA);
    terminal->onDeviceInserted(&readerB);
    QCoreApplication::processEvents();  // the SAM number queries go out
    readerA.deliver(samNumberAnswer(101));
    readerB.deliver(samNumberAnswer(202));
    terminal->handleServerMessage(QJsonDocument::fromJson(
        R"({"cmd":"BIND_SAM","clientToken":"direct","userName":"d","key":"0123456789abcdef23456789abcdef01456789abcdef0123"})").object(), &server);
    terminal->handleServerMessage(QJsonDocument::fromJson(
        R"({"cmd":"SEND_MESSAGE","from":"relay","msg":{"type":"BINDSAMV","userName":"SYNC_VONTRA_x"}})").object(), &server);

    // Records: a kind byte and a length byte, then that many bytes.
    size_t pos = 0;
    while (pos + 2 <= size) {
        const uint8_t kind = data[pos] % 5;
        const size_t length = std::min<size_t>(data[pos + 1], size - pos - 2);
        const QByteArray bytes(reinterpret_cast<const char *>(data) + pos + 2, int(length));
        pos += 2 + length;
        switch (kind) {
        case 0:
            terminal->handleServerMessage(QJsonDocument::fromJson(bytes).object(), &server);
            break;
        case 1:
            readerA.deliver(bytes);
            break;
        case 2:
            readerB.deliver(bytes);
            break;
        case 3:
            // A well-formed frame around the bytes, so the dialogue logic is reached.
            (length % 2 ? readerA : readerB).deliver(moduleFrame(bytes, 1 + int(length % 2)));
            break;
        default:
            readerA.dataError();
            break;
        }
    }
    delete terminal;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
