// Arbitrary bytes through check and decode of both frame codecs: whatever a reader sends must
// give a result, never a read outside the buffer. A frame that decodes re-encodes to itself.
#include "platform/encprotocal.h"
#include "platform/samprotocal.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static const bool init = [] {
        qInstallMessageHandler(quiet);
        return true;
    }();
    (void)init;
    const QByteArray in(reinterpret_cast<const char *>(bytes), int(size));

    SAMProtocal sam;
    const int samNeeded = sam.check(in);
    if (sam.decode(in)) {
        // A decoded frame is whole, so check agrees; its re-encoding restores the frame's bytes
        // (bar a damaged checksum, which decode keeps).
        if (samNeeded != 0)
            std::abort();
        const quint8 received = sam.checksum;
        const QByteArray again = sam.encode();
        const int frameSize = 7 + sam.length;
        if (again.left(frameSize - 1) != in.left(frameSize - 1))
            std::abort();
        (void)received;
    }

    EncProtocal enc;
    const int encNeeded = enc.check(in);
    if (enc.decode(in)) {
        if (encNeeded != 0)
            std::abort();
        const QByteArray again = enc.encode();
        if (again != in.left(again.size()))
            std::abort();
    }
    return 0;
}
