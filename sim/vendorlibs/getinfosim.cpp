// Stand-in for the vendor photo library GetInfo (libGetInfo.so), built on photodec's decoder.
// Tests and demonstrations only; no program carries it.
//
//   int GetBmp(const char *file, int mode)
//     file   the photo record file (1024 bytes), "zp.wlt" in the programs' calls
//     mode   2 (the only mode the programs use)
//     result 1: the portrait was written as the 24-bit bitmap "zp.bmp" in the record file's
//            directory; 0 the record is not decodable; -1 a null name, another mode, or a file
//            that does not hold 1024 bytes; -2 "zp.bmp" could not be written
//
// Built without GetBmp (GETINFOSIM_OMIT_GETBMP) to exercise a library that lacks it.

#include "core/decoderstate.h"
#include "core/wltdecoder.h"
#include "wlt.h"

#include <cstdio>
#include <string>

#define GETINFO_EXPORT extern "C" __attribute__((visibility("default")))

// Present in every variant, so a library without GetBmp still exports something.
GETINFO_EXPORT int GetInfoSimVersion()
{
    return 1;
}

#ifndef GETINFOSIM_OMIT_GETBMP
GETINFO_EXPORT int GetBmp(const char *file, int mode)
{
    if (!file || mode != 2)
        return -1;
    uint8_t record[wlt::kRecordSize + 1];
    FILE *in = std::fopen(file, "rb");
    if (!in)
        return -1;
    const size_t n = std::fread(record, 1, sizeof record, in);
    std::fclose(in);
    if (n != size_t(wlt::kRecordSize))
        return -1;
    try {
        uint8_t mask = 0;
        if (!photodec::recordMask(record, &mask))
            return 0;
        uint8_t stream[wlt::kStreamSize];
        photodec::buildPhotoStream(record, mask, stream);
        photodec::DecodedImage image;
        if (photodec::wltDecode(stream, sizeof stream, image) != photodec::DecodeStatus::Ok)
            return 0;
        const std::string path(file);
        const size_t slash = path.rfind('/');
        const std::string bmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1))
                                + wlt::kBitmapFileName;
        return photodec::writeBmpFile(bmp.c_str(), image) ? 1 : -2;
    } catch (...) {
        return 0;
    }
}
#endif
