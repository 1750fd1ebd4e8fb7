// Arbitrary input reports through the point decoder of every pad kind, and arbitrary text as
// the model table: samples come out in the layout's range, never more than four, and nothing
// is read past the report.
#include "pads/inkpad/inkdevice.h"
#include "pads/inkpad/inkreader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static const bool init = [] {
        setenv("XDG_STATE_HOME", "/tmp/cardhub-fuzz-padreports", 1);
        return true;
    }();
    (void)init;
    if (size < 1)
        return 0;
    const uint8_t mode = bytes[0];
    const uint8_t *report = bytes + 1;
    const size_t length = size - 1;
    if (mode >= 0xF0) {
        const auto rows = inkpad::parseModelRows(std::string(reinterpret_cast<const char *>(report), length));
        if (rows.size() > size_t(inkpad::kMaxRows))
            std::abort();
        for (const inkpad::PadRow &r : rows)
            if (r.vendor[sizeof r.vendor - 1] || r.model[sizeof r.model - 1])
                std::abort();
        return 0;
    }
    inkpad::PadSelection pad;
    pad.valid = true;
    static const int lengths[] = {34, 10, 14, 12, 0, 256};
    pad.inputLength = lengths[mode % 6];
    pad.row.vid = (mode & 0x10) ? 0x0B57 : 0x0543;
    pad.row.encrypted = (mode & 0x20) ? 1 : 0;
    inkpad::ChannelKeys keys{};
    for (size_t i = 0; i < sizeof keys; ++i)
        reinterpret_cast<uint8_t *>(&keys)[i] = uint8_t(i * 7);
    inkpad::PointDecoder decoder(pad, keys);
    TouchInfo out[4];
    const int n = decoder.decode(report, length, out);
    if (n < 0 || n > 4 || (n > 1 && !pad.row.encrypted))
        std::abort();
    for (int i = 0; i < n; ++i)
        if (out[i].x < 0 || out[i].y < 0 || out[i].pressure < 0 || out[i].pressure > 65535 || out[i].state != 0)
            std::abort();
    return 0;
}
