// Data group files from a chip or the cloud cache: the length of a file's first piece, the DG1,
// DG2 (with the portrait's conversion) and DG11 decoders.
#include "service/features/passport.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    dgTotalLength(bytes);
    dgHeaderLength(bytes);
    PassportFields fields;
    parsePassportMrz(fields, bytes);
    parseDg11(fields, bytes);
    portraitToJpeg(parseDg2Photo(bytes));
    // The portrait decoder straight on the bytes too (a JPEG 2000 codestream or JP2 file).
    portraitToJpeg(bytes);
    return 0;
}
