// adb's output as the recorder reads it, and the camera library's device record as the document
// camera reads it: any bytes give paths that pass the device-path check, a bounded wait and
// texts within their fields.
#include "service/features/cameralibrary.h"
#include "service/features/recorder.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString output = QString::fromLocal8Bit(reinterpret_cast<const char *>(data), int(size));
    for (const QString &path : Recorder::devicePaths(output)) {
        if (!Recorder::isDevicePath(path) || path.contains(QLatin1String("..")))
            std::abort();
    }
    Recorder::hasAndroidDevice(output);
    qint64 bytes = 0;
    if (Recorder::listingSize(output, &bytes)) {
        const double wait = Recorder::conversionWaitMs(bytes);
        if (!(wait >= Recorder::kMinConversionWaitMs && wait <= Recorder::kMaxConversionWaitMs))
            std::abort();
    }

    CameraDeviceInfo info;
    std::memset(info.bytes, 0, sizeof info.bytes);
    std::memcpy(info.bytes, data, std::min(size, sizeof info.bytes));
    if (info.companyName().size() > 56 || info.brandName().size() > 92)
        std::abort();
    info.productId();
    info.creditCode();
    info.vendorId();
    info.brandName();
    return 0;
}
