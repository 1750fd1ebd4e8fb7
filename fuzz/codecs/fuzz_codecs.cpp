// Arbitrary bytes through check and decode of both frame codecs: whatever a reader sends must
// give a result, never a read outside the buffer. A frame that decodes re-encodes to itself.
// The stream rules the devices share agree with check, always move forward and never point
// outside the bytes.
#include "platform/encprotocal.h"
#include "platform/samprotocal.h"

#include <QCoreApplication>

#include <algorithm>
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
    const QByteArray request = SAMProtocal().encode();
    const ZVProtocal *codecs[] = {&sam, &enc};
    const int needs[] = {samNeeded, encNeeded};
    for (int i = 0; i < 2; ++i) {
        const ZVProtocal &c = *codecs[i];
        const int frame = c.frameSize(in);
        if (frame > 0 && needs[i] != std::max(0, frame - int(in.size())))
            std::abort();
        if (frame < 0) {
            const int skip = c.garbageLength(in, 64);
            if (skip < 1 || (size > 0 && skip > int(size)))
                std::abort();
        }
        const int next = c.nextFrameStart(in, 64);
        if (next != -1 && (next < frame || next >= int(size) || !c.mayStartFrame(in.mid(next))))
            std::abort();
        const ZVProtocal::Match m = c.matchAnswer(request, in);
        if (m == ZVProtocal::Match::Answer && frame <= 0)
            std::abort();
        if (c.isReaderPush(in) && (frame <= 0 || frame > int(size)))
            std::abort();
    }
    return 0;
}
