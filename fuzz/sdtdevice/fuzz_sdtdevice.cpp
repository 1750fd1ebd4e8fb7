// Arbitrary reply data of the vendor reader's module-id and card-read commands: a result, never a
// read beyond the reply; blocks handed out lie inside it.
#include "carddata/sdtdevice.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const QByteArray reply(reinterpret_cast<const char *>(bytes), int(size));
    QByteArray id;
    if (SDTDevice::parseModuleId(reply, &id) == 0 && id.size() < 13)
        std::abort();
    QByteArray text, photo;
    if (SDTDevice::parseCardRead(reply, &text, &photo) == 0 && 7 + text.size() + photo.size() > reply.size())
        std::abort();
    return 0;
}
