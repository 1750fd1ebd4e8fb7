// Arbitrary sequences of input reports through penpad's decoder, for every pad kind: samples
// stay in the kinds' ranges, and the serial area keeps its last byte for the NUL whatever
// lengths and chunks the reports announce.
#include "pads/penpad/hiddevmgr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const paths[] = {"#vid_ff01&pid_0001&col02", "#vid_ff01&pid_0002&col02",
                                        "#vid_ff01&pid_0003&col02", "#vid_2f52&pid_a62f&mi_00",
                                        "#vid_ff01&pid_0004&col02"};
    penpad::CDevInterface callbacks;
    penpad::CHIDDevMgr mgr(callbacks);
    penpad::PadKind pad;
    if (!penpad::MatchKind(paths[bytes[0] % 5], pad))
        std::abort();
    mgr.SetPad(pad);
    const size_t n = penpad::CHIDDevMgr::kReadBufferSize;
    for (size_t at = 1; at < size; at += n) {
        std::memset(mgr.ReadBuffer(), 0, n);
        std::memcpy(mgr.ReadBuffer(), bytes + at, std::min(n, size - at));
        const int result = mgr.ParseReport();
        if (result != 0 && result != 2 && result != 3)
            std::abort();
        if (result == 2) {
            const TouchInfo &t = mgr.LastSample();
            const int maxPressure = pad.kind == 2 ? 2047 : std::max(mgr.Pad().maxPressure, 0);
            if (t.x < 0 || t.x > 65535 || t.y < 0 || t.y > 65535 || t.pressure < 0 || t.pressure > std::max(maxPressure, 1023)
                || t.state != (pad.kind == 2 ? 1 : -1))
                std::abort();
        }
        char serial[penpad::CHIDDevMgr::kSerialSize];
        mgr.Serial(serial);
        if (serial[sizeof serial - 1] != 0)
            std::abort();
    }
    return 0;
}
