#include <unistd.h>

// Declared, defined nowhere: the image imports it.
extern "C" int nowhere_defined_function(int);

// The C library's getpid makes the image need libc.so.6 whatever the linker drops, so the loader
// has a library to load, and to release, before the missing symbol fails the load.
extern "C" int missingsym_value()
{
    return nowhere_defined_function(int(getpid()));
}
