// Arbitrary text as a reply of the reader socket, in every client state: the handling must give
// an outcome, never crash or read out of bounds, and keep what it promises for any input.
#include "replyhandling.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const QString reply = QString::fromUtf8(reinterpret_cast<const char *>(bytes), int(size));
    for (int bits = 0; bits < 16; ++bits) {
        LiveState in;
        in.running = bits & 1;
        in.connected = bits & 2;
        in.previewOpened = bits & 4;
        in.finished = bits & 8;
        const ReplyOutcome out = handleReply(in, reply);
        // A reply never touches the link flag, never closes the preview again, never starts a
        // detection, and opens the preview at most once.
        if (out.state.connected != in.connected || (in.previewOpened && !out.state.previewOpened)
            || (out.state.running && !in.running))
            std::abort();
        int opens = 0;
        for (const ReplyAction &a : out.actions)
            opens += a.kind == ReplyAction::OpenPreview ? 1 : 0;
        if (opens > (in.previewOpened ? 0 : 1))
            std::abort();
        // Whatever ends the detection on the client side also empties the bar.
        if (out.state.finished) {
            bool emptied = false;
            for (const ReplyAction &a : out.actions)
                emptied = emptied || (a.kind == ReplyAction::Progress && a.value == 0);
            if (!emptied || out.state.running)
                std::abort();
        }
    }
    return 0;
}
