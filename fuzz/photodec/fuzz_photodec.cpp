// Any bytes as a photo record: unpack must answer 1 or 0, never touch dst on a refusal, never
// crash, and give the same image for the same record.

#include "photodec/wlt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char record[wlt::kRecordSize];
    static char dst[wlt::kOutputSize];
    static char again[wlt::kOutputSize];
    std::memset(record, 0, sizeof record);
    std::memcpy(record, data, size < sizeof record ? size : sizeof record);

    std::memset(dst, 0x5C, sizeof dst);
    const int result = unpack(record, dst, wlt::kFlagNoFile);
    if (result != wlt::kResultOk) {
        if (result != wlt::kResultUndecodable)
            std::abort();
        for (char c : dst)
            if (c != 0x5C)
                std::abort();
        return 0;
    }
    std::memset(again, 0x3A, sizeof again);
    if (unpack(record, again, wlt::kFlagNoFile) != wlt::kResultOk || std::memcmp(dst, again, sizeof dst) != 0)
        std::abort();
    return 0;
}
