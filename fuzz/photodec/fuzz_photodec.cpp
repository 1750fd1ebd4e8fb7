// Any bytes as a photo record: unpack must answer 1 or 0, never touch dst on a refusal, never
// crash, and give the same image for the same record. A share of the inputs (first byte a
// multiple of 8) takes the bitmap path: "zp.bmp" must then hold the same picture as dst, and a
// refused record must write none.

#include "photodec/wlt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The bitmap goes into a folder of its own, not into wherever the fuzzer was started (where
// libFuzzer writes its findings, so the working folder changes only around the call); the folder
// goes when the fuzzer ends.
char scratchFolder[] = "/tmp/fuzz_photodec.XXXXXX";
int startFolder = -1;

void removeScratchFolder()
{
    rmdir(scratchFolder);
}

void enterScratchFolder()
{
    if (startFolder < 0) {
        startFolder = open(".", O_RDONLY | O_DIRECTORY);
        if (startFolder < 0 || !mkdtemp(scratchFolder))
            std::abort();
        std::atexit(removeScratchFolder);
    }
    if (chdir(scratchFolder) != 0)
        std::abort();
}

void leaveScratchFolder()
{
    std::remove(wlt::kBitmapFileName);
    if (fchdir(startFolder) != 0)
        std::abort();
}

// "zp.bmp" holds dst's rows in the same order (bottom row first), each pixel's bytes reversed.
void checkBitmap(const char *dst)
{
    static unsigned char file[wlt::kBitmapSize + 1];
    std::FILE *f = std::fopen(wlt::kBitmapFileName, "rb");
    if (!f)
        std::abort();
    const size_t size = std::fread(file, 1, sizeof file, f);
    std::fclose(f);
    if (size != size_t(wlt::kBitmapSize) || file[0] != 'B' || file[1] != 'M')
        std::abort();
    for (int r = 0; r < wlt::kImageHeight; ++r) {
        const unsigned char *row = file + wlt::kBitmapHeaderSize + r * wlt::kBitmapRowSize;
        const unsigned char *out = reinterpret_cast<const unsigned char *>(dst) + r * wlt::kOutputRowSize;
        for (int j = 0; j < wlt::kImageWidth; ++j)
            if (row[3 * j] != out[3 * j + 2] || row[3 * j + 1] != out[3 * j + 1] || row[3 * j + 2] != out[3 * j])
                std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char record[wlt::kRecordSize];
    static char dst[wlt::kOutputSize];
    static char again[wlt::kOutputSize];
    std::memset(record, 0, sizeof record);
    std::memcpy(record, data, size < sizeof record ? size : sizeof record);
    const bool bitmap = size > 0 && data[0] % 8 == 0;
    if (bitmap)
        enterScratchFolder();

    std::memset(dst, 0x5C, sizeof dst);
    const int result = unpack(record, dst, bitmap ? wlt::kFlagWriteBitmap : wlt::kFlagNoFile);
    if (bitmap) {
        if (result == wlt::kResultOk)
            checkBitmap(dst);
        else if (access(wlt::kBitmapFileName, F_OK) == 0)
            std::abort(); // a refused record writes no file
        leaveScratchFolder();
    }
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
