// Arbitrary bytes as a HID report descriptor: the walk ends, never reads past the bytes, and
// gives collections whose lengths and report ids stay consistent.
#include "os/hid/hiddescriptor.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const oshid::HidDescriptor d = oshid::parseReportDescriptor(bytes, size);
    if (d.collections.size() > 64)
        std::abort();
    for (size_t i = 0; i < d.collections.size(); ++i) {
        const oshid::HidCollectionCaps &c = d.collections[i];
        for (uint16_t length : {c.inputLength, c.outputLength, c.featureLength})
            if (length > 4097)
                std::abort();
        for (int id = 0; id < 256; ++id)
            if (c.inputIds.test(size_t(id)) && d.collectionOfInput(uint8_t(id)) > int(i))
                std::abort();  // an id belongs to the first collection that declares it
    }
    if (!d.usesReportIds && d.collectionOfInput(7) != (d.collections.empty() ? -1 : 0))
        std::abort();
    return 0;
}
