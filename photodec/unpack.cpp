#include "wlt.h"

#include "core/wltdecoder.h"

#include <cstring>
#include <new>

extern "C" int unpack(const char *src, char *dst, int flag)
{
    if (!src || !dst)
        return wlt::kResultBadArgument;
    try {
        uint8_t stream[wlt::kStreamSize];
        photodec::buildPhotoStream(reinterpret_cast<const uint8_t *>(src), wlt::kRecordMask, stream);
        photodec::DecodedImage image;
        if (photodec::wltDecode(stream, sizeof stream, image) != photodec::DecodeStatus::Ok)
            return wlt::kResultUndecodable;
        if (image.width != wlt::kImageWidth || image.height != wlt::kImageHeight)
            return wlt::kResultUndecodable;
        // The file comes first so that a failure leaves dst untouched.
        if (flag == wlt::kFlagWriteBitmap && !photodec::writeBmpFile(wlt::kBitmapFileName, image))
            return wlt::kResultFileError;
        photodec::copyBottomUp(image, reinterpret_cast<uint8_t *>(dst));
        return wlt::kResultOk;
    } catch (const std::bad_alloc &) {
        return wlt::kResultInternalError;
    } catch (...) {
        return wlt::kResultInternalError;
    }
}
