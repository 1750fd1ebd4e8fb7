// Arbitrary bytes as the reader's answers to a running local read (raw, and wrapped into frames
// that pass the codec, so the find, select and read steps and the card-block split see any
// payload), as a reader reply JSON for the card JSON record, and as the text block and photo
// record inside an otherwise good reply. Nothing may read outside its input or fail to answer.
#include "platform/profile.h"
#include "platform/samprotocal.h"
#include "platform/zvdevice.h"
#include "readers/cardrecord.h"
#include "readers/zvcardreader.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// An open reader that takes every write and answers nothing by itself.
class SilentDevice : public ZVDevice {
public:
    bool openDevice() override { return true; }
    bool closeDevice() override { return true; }
    bool sendAndRecvProtocal(ZVProtocal *, int) override { return false; }
    bool recvProtocal(ZVProtocal *, int) override { return false; }
    bool isOpen() override { return true; }
    void sendCommand(QByteArray) override {}
};

QByteArray frame(const QByteArray &data)
{
    SAMProtocal p;
    p.data = data.left(SAMProtocal::kMaxData);
    return p.encode();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_readers";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = [] {
        qInstallMessageHandler(quiet);
        initProgram(Profile::Service);
        return new QCoreApplication(argc, argv);
    }();
    (void)app;
    const QByteArray input(reinterpret_cast<const char *>(bytes), int(size));

    SilentDevice device;
    ZVCardReader reader(&device, nullptr);
    if (reader.startReadIDCard() != 0)
        std::abort();
    // Answers for each step: the input as it came, then framed as a status answer of the step.
    for (int step = 0; step < 3; ++step) {
        QMetaObject::invokeMethod(&reader, "handleLocalCommand", Q_ARG(QByteArray, input));
        const QByteArray status = step == 0 ? QByteArray("\x00\x00\x9F", 3) : QByteArray("\x00\x00\x90", 3);
        QMetaObject::invokeMethod(&reader, "handleLocalCommand",
                                  Q_ARG(QByteArray, frame(step == 2 ? status + input : input)));
        QMetaObject::invokeMethod(&reader, "handleLocalCommand", Q_ARG(QByteArray, frame(status)));
    }
    if (reader.wzData.size() > input.size() || reader.wltData.size() > input.size())
        std::abort();

    const QString envelope = cardrecord::parseData(QString::fromUtf8(input), QString());
    if (!envelope.endsWith(QLatin1String("}\n")))
        std::abort();
    QJsonObject reply;
    reply.insert(QStringLiteral("result"), 0);
    reply.insert(QStringLiteral("wzInfo"), QString::fromUtf16(reinterpret_cast<const char16_t *>(input.constData()), input.size() / 2));
    reply.insert(QStringLiteral("zpWlt"), QString::fromLatin1(input.toBase64()));
    const QString record = cardrecord::parseData(QString::fromUtf8(QJsonDocument(reply).toJson()), QString());
    if (!record.contains(QLatin1String("read_result")))
        std::abort();
    return 0;
}
