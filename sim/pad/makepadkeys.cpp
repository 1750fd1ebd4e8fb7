// make-pad-keys DIR: writes a matching inkpad.key (for the library) and pad.key (for with-pad).

#include "padkeys.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: make-pad-keys DIR\n", stderr);
        return 2;
    }
    std::string error;
    if (!padsim::generateKeys(argv[1], &error)) {
        std::fprintf(stderr, "make-pad-keys: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
