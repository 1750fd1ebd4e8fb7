#include "wlt.h"

#include "core/decoderstate.h"
#include "core/wltdecoder.h"

#include <cstring>
#include <mutex>

extern "C" int unpack(const char *src, char *dst, int flag)
{
    if (!src || !dst)
        return wlt::kResultBadArgument;
    try {
        // Each thread keeps the memory of its last decode (a few hundred kilobytes) for the next
        // one; nothing of a decode's values is carried over.
        thread_local photodec::DecoderState buffers{photodec::PhotoStream(nullptr, 0)};
        thread_local photodec::DecodedImage image;
        const uint8_t *record = reinterpret_cast<const uint8_t *>(src);
        // Records are decoded with the mask they carry, so every issuer's mask works; the 0x6F
        // marker of the first segment still has to be there.
        uint8_t mask = 0;
        if (!photodec::recordMask(record, &mask))
            return wlt::kResultUndecodable;
        uint8_t stream[wlt::kStreamSize];
        photodec::buildPhotoStream(record, mask, stream);
        if (photodec::wltDecode(stream, sizeof stream, image, &buffers) != photodec::DecodeStatus::Ok)
            return wlt::kResultUndecodable;
        if (image.width != wlt::kImageWidth || image.height != wlt::kImageHeight)
            return wlt::kResultUndecodable;
        // The file comes first so that a failure leaves dst untouched; calls from several threads
        // write it one after the other.
        if (flag == wlt::kFlagWriteBitmap) {
            static std::mutex fileMutex;
            std::lock_guard<std::mutex> lock(fileMutex);
            if (!photodec::writeBmpFile(wlt::kBitmapFileName, image))
                return wlt::kResultFileError;
        }
        photodec::copyBottomUp(image, reinterpret_cast<uint8_t *>(dst));
        return wlt::kResultOk;
    } catch (...) {
        // Out of memory (std::bad_alloc) is the only failure the decoder can raise; nothing
        // crosses the C boundary.
        return wlt::kResultInternalError;
    }
}
