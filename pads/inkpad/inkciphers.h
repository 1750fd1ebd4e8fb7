#pragma once

// The cipher primitives of the secure channel and the point deciphering, with the byte orders
// and calling contracts their users rely on:
// - raw RSA on numbers stored least significant byte first (Crypto++'s Integer);
// - SM3 (OpenSSL), and SM2_GetE / SM2_Sign over the GB/T 32918.5 curve, numbers big-endian,
//   the signature as r || s (OpenSSL's SM2 signs e itself; its DER answer is unpacked);
// - SM4 and AES-256 deciphering in CBC mode without padding (OpenSSL).
// None of them logs; AES reports a failed cipher context on stderr, as its callers expect.

#include <cstddef>
#include <cstdint>

namespace inkpad {

// Position of the highest set bit of a number stored least significant byte first; 0 for zero.
int bitLength(const uint8_t *number, size_t size);

// output = input ^ exponent mod modulus. The input is read with the modulus's byte length, the
// exponent with its own ((bits + 7) / 8 bytes each); the output is written with the modulus's
// byte length, zero-filled at the top. A zero modulus gives zeros.
void rawRsa(const uint8_t *input, const uint8_t *exponent, const uint8_t *modulus, uint8_t *output,
            int exponentBits, int modulusBits);

class Sm3 {
public:
    Sm3();
    ~Sm3();
    Sm3(const Sm3 &) = delete;
    Sm3 &operator=(const Sm3 &) = delete;
    void update(const uint8_t *data, size_t size);
    void finish(uint8_t digest[32]);

private:
    void *ctx_;
};

// e = SM3(Z || message), Z = SM3(ENTL || id || a || b || xG || yG || xA || yA). 0, or 1 when the
// key is missing or not 65 bytes or memory runs out.
int SM2_GetE(const uint8_t *message, int messageLength, const uint8_t *userId, int idLength,
             const uint8_t *publicKey, int keyLength, uint8_t *e, int *eLength);
// r || s of e with the private key. 1 when the output is missing, its length below 64 (then set to
// 64), or e or the key not 32 bytes; else 0 with 64 bytes written.
int SM2_Sign(const uint8_t *e, int eLength, const uint8_t *privateKey, int keyLength, uint8_t *signature,
             int *signatureLength);

// mode 1: CBC, mode 0: ECB. length a positive multiple of 16 (else -1, nothing written); the IV is
// not changed. Returns length minus the value of the last output byte.
int SM4_Decrypt(const uint8_t iv[16], uint8_t *output, int length, const uint8_t *input, const uint8_t key[16],
                int mode);
// 0 on success; keys of 16, 24 or 32 bytes; length a multiple of 16.
int AES_CBC_Decrypt(const uint8_t *input, int length, const uint8_t *key, int keyLength, const uint8_t iv[16],
                    uint8_t *output);

}  // namespace inkpad
