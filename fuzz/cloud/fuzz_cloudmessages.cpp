// Arbitrary messages from the cloud service and frames from the reader, in any order, into the
// cloud decoding client and the separate-SAM reader: no crash, the step counter stays within the
// card dialogue's steps and the reader states stay in their range.
//
// Input: a sequence of records [kind][length, 2 bytes big-endian][bytes]:
//   0 a text message from the service to the cloud decoding client
//   1 a frame from the reader to the cloud decoding client
//   2 the client's reader state set to bytes[0] % 14
//   3 a read started
//   4 a text message to the separate-SAM reader
//   5 a frame from the reader to the separate-SAM reader
#include "readers/encryptseparatecardreader.h"
#include "readers/idcardsamdecoder.h"
#include "platform/profile.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

struct World {
    World()
    {
        static int argc = 1;
        static char name[] = "fuzz_cloudmessages";
        static char *argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
        qInstallMessageHandler(quiet);
        initProgram(Profile::Service);
        owner = new QObject;
        decoder = new IDCardSAMDecoder(owner);
        decoder->readerVersion = QStringLiteral("ZV8003(G)_FUZZ");
        separate = new EncryptSeparateCardReader(nullptr, owner);
    }
    QCoreApplication *app = nullptr;
    QObject *owner = nullptr;
    IDCardSAMDecoder *decoder = nullptr;
    EncryptSeparateCardReader *separate = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static World world;
    size_t at = 0;
    while (at + 3 <= size) {
        const int kind = bytes[at] % 6;
        const size_t length = std::min<size_t>((size_t(bytes[at + 1]) << 8) | bytes[at + 2], size - at - 3);
        const QByteArray data(reinterpret_cast<const char *>(bytes + at + 3), int(length));
        at += 3 + length;
        switch (kind) {
        case 0:
            QMetaObject::invokeMethod(world.decoder, "onSamTextMessage", Qt::DirectConnection,
                                      Q_ARG(QString, QString::fromUtf8(data)));
            break;
        case 1:
            world.decoder->processLocalSamData(data);
            break;
        case 2:
            world.decoder->setReaderState(ZVCardReader::ReaderState(data.isEmpty() ? 1 : quint8(data[0]) % 14));
            break;
        case 3:
            world.decoder->readIDCard();
            break;
        case 4:
            QMetaObject::invokeMethod(world.separate, "onSamMessage", Qt::DirectConnection,
                                      Q_ARG(QString, QString::fromUtf8(data)));
            break;
        default:
            QMetaObject::invokeMethod(world.separate, "handleLocalCommand", Qt::DirectConnection,
                                      Q_ARG(QByteArray, data));
            break;
        }
        const int step = world.decoder->samCount.load();
        if (step < 0 || step > 44)
            std::abort();
        if (world.decoder->readerStateValue() < ZVCardReader::Destroy
            || world.decoder->readerStateValue() > ZVCardReader::Finished)
            std::abort();
        if (world.separate->readerState() < EncryptSeparateCardReader::Destroy
            || world.separate->readerState() > EncryptSeparateCardReader::Finished)
            std::abort();
    }
    // The pieces for the reader are paced by the client's timer: let it run now and then.
    QCoreApplication::processEvents();
    return 0;
}
