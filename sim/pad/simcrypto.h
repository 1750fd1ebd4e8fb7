#pragma once

// The pad side's arithmetic, from OpenSSL alone, so that it checks the library's own routines
// (Crypto++ and its SM2 code) instead of sharing them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace padsim {

using Bytes = std::vector<uint8_t>;

// in^exp mod mod; all least significant byte first, the result as long as the modulus.
Bytes modExpLe(const Bytes &in, const Bytes &exp, const Bytes &mod);
// The SM2 signature r||s (64 bytes) over the message with the user id, checked with OpenSSL's
// EVP_DigestVerify and SM3.
bool sm2Verify(const Bytes &publicKey, const Bytes &userId, const Bytes &message, const Bytes &signature);
// CBC without padding: cipher 1 SM4 (16-byte key), 2 AES-256 (32-byte key).
Bytes cbcEncrypt(int cipher, const Bytes &key, const Bytes &iv, const Bytes &data);
Bytes randomBytes(size_t n);

}  // namespace padsim
