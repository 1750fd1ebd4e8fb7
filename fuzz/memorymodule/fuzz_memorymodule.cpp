// Arbitrary bytes as a library image through the in-memory loader's checks (the part that reads
// the buffer before the dynamic linker is asked): a code, never a read outside the buffer or an
// unbounded walk. Nothing is loaded.
#include "os/memorymodule.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const int r = checkMemoryModuleImage(bytes, size);
    if (r != 0 && r != os::ERROR_INVALID_DATA && r != os::ERROR_BAD_EXE_FORMAT)
        std::abort();
    return 0;
}
