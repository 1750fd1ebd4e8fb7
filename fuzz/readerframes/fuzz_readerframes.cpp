// What a reader hands back to the peripheral features: the frames a data group file is assembled
// from, the answers and the result frame of a network identity request, and the APDU answers of
// the Bluetooth road that the SIM operations take apart. The first byte picks the dialogue; the
// rest is a list of answers, each a length byte and that many bytes, given out in order: as the
// answer of an exchange, or, while a feature listens for what the reader sends by itself, as a
// frame of its own (a reader that has nothing more to say goes away).

#include "platform/samprotocal.h"
#include "platform/zvdevice.h"
#include "service/features/netidentity.h"
#include "service/features/passport.h"
#include "service/features/smartcard.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QSharedPointer>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {

class ScriptedReader : public ZVDevice {
public:
    QList<QByteArray> answers;

    bool openDevice() override { return true; }
    bool closeDevice() override { return true; }
    bool isOpen() override { return true; }
    bool sendAndRecvProtocal(ZVProtocal *protocal, int) override
    {
        pushing = false;
        return next(protocal);
    }
    bool recvProtocal(ZVProtocal *protocal, int) override
    {
        pushing = false;
        return next(protocal);
    }
    void setAsyncRead(bool on) override
    {
        pushing = on;
        if (on)
            QMetaObject::invokeMethod(this, [this] { push(); }, Qt::QueuedConnection);
    }
    QString sendApduList(const QString &) override
    {
        return answers.isEmpty() ? QStringLiteral("fail") : QString::fromLatin1(answers.takeFirst());
    }
    void sendCommand(QByteArray) override {}

private:
    bool pushing = false;

    // One frame per turn of the event loop the listener waits in.
    void push()
    {
        if (!pushing)
            return;
        if (answers.isEmpty()) {
            emit deviceClosed();
            return;
        }
        SAMProtocal frame;
        frame.data = answers.takeFirst();
        emit receiveCommand(frame.encode());
        QMetaObject::invokeMethod(this, [this] { push(); }, Qt::QueuedConnection);
    }
    bool next(ZVProtocal *protocal)
    {
        if (answers.isEmpty())
            return false;
        static_cast<SAMProtocal *>(protocal)->data = answers.takeFirst();
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The features wait for pushed frames in an event loop.
    static QCoreApplication app(*argc, *argv);
    // An AES key for the answers that come encrypted; the keys are read relative to the working
    // directory.
    static QTemporaryDir home;
    QDir::setCurrent(home.path());
    QDir().mkpath(QStringLiteral("etc"));
    QFile ini(QStringLiteral("etc/cardhub.ini"));
    if (ini.open(QIODevice::WriteOnly))
        ini.write("[netid]\naesKey=000102030405060708090a0b0c0d0e0f\nsignSecret=s\nprivateKey=AAAA\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    auto *reader = new ScriptedReader;
    const QSharedPointer<ZVDevice> device(reader);
    for (size_t at = 1; at < size;) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        reader->answers.append(QByteArray(reinterpret_cast<const char *>(data + at), int(take)));
        at += take;
    }
    switch (data[0] % 4) {
    case 0:
        readDgFile(QStringLiteral("dg2File"), reader, QByteArray("\x00\xA4\x02\x0C\x02\x01\x02", 7),
                   QByteArray("\x06\x0C\x90\x75", 4));
        break;
    case 1: {
        const IdentityHead head{{QStringLiteral("tm-smp"), QStringLiteral("20260101120000")},
                                {QStringLiteral("x-zelmo-sign"), QStringLiteral("SIG")}};
        relayIdentityRequest(reader, 0x3D, QJsonObject(), head, QByteArray(2049, 'b'));
        break;
    }
    case 2:
        verifyNetIdCard(reader, QJsonObject(), QByteArray());
        break;
    default: {
        SmartCardSession session([device] { return device; }, [device] { return device; });
        const auto none = [](const QByteArray &) { return QByteArray(); };
        session.readICCIDByApdu();
        session.readIMSIByApdu();
        session.servePath("/api/device/TransmitCard", none, R"({"APDU":"A0B000000A"})");
        session.writeSMSC([](const QByteArray &name) { return name == "number" ? QByteArray("13800138000") : QByteArray(); });
        break;
    }
    }
    return 0;
}
