/*
 * Takes the machine-readable zone out of a DG1 and hashes parts of its second line to the chip's
 * key seed; text that does not fit gives an empty result.
 */
#include "passportseed.h"

#include <openssl/evp.h>

namespace readersim {

Bytes passportSeedFromMrz(const std::string &mrz)
{
    const std::string line = mrz.size() >= 88 ? mrz.substr(44, 44) : mrz;
    if (line.size() < 28)
        return {};
    // Skips nationality (10 to 12) and sex (20): 10 + 7 + 7 characters are hashed.
    const std::string keyText = line.substr(0, 10) + line.substr(13, 7) + line.substr(21, 7);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(keyText.data(), keyText.size(), digest, &size, EVP_sha1(), nullptr) != 1 || size < 16)
        return {};
    return Bytes(digest, digest + 16);
}

std::string mrzOfDg1(const Bytes &dg1)
{
    if (dg1.size() < 5 || dg1[0] != 0x61 || dg1[1] >= 0x80 || dg1[2] != 0x5F || dg1[3] != 0x1F)
        return {};
    const size_t length = dg1[4];
    if (dg1.size() < 5 + length)
        return {};
    return std::string(dg1.begin() + 5, dg1.begin() + 5 + long(length));
}

}  // namespace readersim
