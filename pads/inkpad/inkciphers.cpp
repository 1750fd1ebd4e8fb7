/*
 * Wraps Crypto++ and OpenSSL in plain byte-buffer calls for raw RSA, SM3, SM2 signing, and SM4 and
 * AES deciphering. Two byte orders meet here: bitLength and rawRsa take numbers least significant
 * byte first, while the SM2 calls work on big-endian ones. bitLength supplies the lengths rawRsa
 * asks for, and the digest from SM2_GetE is what SM2_Sign expects, since signing does no hashing
 * of its own. The functions keep no state between calls and free the OpenSSL objects they make;
 * only an Sm3 object carries a context, for one hash.
 */
#include "inkciphers.h"

#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace inkpad {

namespace {

// GB/T 32918.5, the recommended 256-bit curve: a, b and the base point, big-endian.
const uint8_t kA[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
const uint8_t kB[32] = {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
                        0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
const uint8_t kGx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
                         0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
const uint8_t kGy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
                         0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// With padding off, the output is as long as the input and the final call fails if a partial block
// is left over. The free call accepts null, so one path serves success and failure.
bool decryptEvp(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv, const uint8_t *in, int length,
                uint8_t *out)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    const bool ok = ctx && EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) > 0
                    && EVP_CIPHER_CTX_set_padding(ctx, 0) > 0
                    && EVP_DecryptUpdate(ctx, out, &n, in, length) > 0
                    && EVP_DecryptFinal_ex(ctx, out + n, &m) > 0;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

int bitLength(const uint8_t *number, size_t size)
{
    // Searches down from the most significant byte for one that is not zero, then for its top bit.
    // The bytes 01 00 01 00 stop at index 2 and give 2 * 8 + 1 = 17.
    for (size_t i = size; i-- > 0;) {
        if (number[i]) {
            int bits = 8;
            while (!(number[i] & (1u << (bits - 1))))
                --bits;
            return int(i * 8) + bits;
        }
    }
    return 0;
}

void rawRsa(const uint8_t *input, const uint8_t *exponent, const uint8_t *modulus, uint8_t *output,
            int exponentBits, int modulusBits)
{
    // Rounds bits up to whole bytes: 17 bits take (17 + 7) / 8 = 3 bytes. Input bytes beyond the
    // modulus's length are not read.
    const size_t modBytes = size_t(modulusBits + 7) / 8, expBytes = size_t(exponentBits + 7) / 8;
    if (modBytes == 0)
        return;
    using CryptoPP::Integer;
    const Integer n(modulus, modBytes, Integer::UNSIGNED, CryptoPP::LITTLE_ENDIAN_ORDER);
    const Integer e(exponent, expBytes, Integer::UNSIGNED, CryptoPP::LITTLE_ENDIAN_ORDER);
    const Integer x(input, modBytes, Integer::UNSIGNED, CryptoPP::LITTLE_ENDIAN_ORDER);
    if (n.IsZero()) {
        std::memset(output, 0, modBytes);
        return;
    }
    const Integer r = CryptoPP::ModularExponentiation(x, e, n);
    // Encode pads with zeros in front up to modBytes, so after the reversal the padding is at the
    // most significant end: 0x0102 in four bytes is 00 00 01 02, then 02 01 00 00.
    r.Encode(output, modBytes, Integer::UNSIGNED);
    // Encode writes big-endian; the callers store numbers least significant byte first.
    for (size_t i = 0; i < modBytes / 2; ++i)
        std::swap(output[i], output[modBytes - 1 - i]);
}

// The context is started here and nowhere else, so an object serves one hash: updates in order,
// then one finish.
Sm3::Sm3() : ctx_(EVP_MD_CTX_new())
{
    if (ctx_)
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_sm3(), nullptr);
}

Sm3::~Sm3()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_));
}

void Sm3::update(const uint8_t *data, size_t size)
{
    if (ctx_ && size)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), data, size);
}

void Sm3::finish(uint8_t digest[32])
{
    // Without a context, or when the final step fails, the digest is filled with zeros, so it
    // never keeps the caller's earlier bytes.
    unsigned n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), digest, &n) <= 0)
        std::memset(digest, 0, 32);
}

int SM2_GetE(const uint8_t *message, int messageLength, const uint8_t *userId, int idLength,
             const uint8_t *publicKey, int keyLength, uint8_t *e, int *eLength)
{
    // The id's length in bits must fit the two bytes of ENTL: 8191 * 8 = 65528 does, 8192 * 8 =
    // 65536 does not. An empty id or message is accepted and may then be null.
    if (!publicKey || keyLength != 65 || !e || !eLength || idLength < 0 || idLength > 8191 || messageLength < 0
        || (idLength && !userId) || (messageLength && !message))
        return 1;
    uint8_t z[32];
    {
        Sm3 h;
        // Length in bits, high byte first: a 16-byte id gives 128, so 00 80.
        const uint8_t entl[2] = {uint8_t((idLength * 8) >> 8), uint8_t(idLength * 8)};
        h.update(entl, 2);
        h.update(userId, size_t(idLength));
        // The order of these updates is part of the standard's definition of Z; changing it gives
        // another digest, and the signature would no longer verify. The constants must describe
        // the same curve that SM2_Sign takes from OpenSSL by name.
        h.update(kA, 32);
        h.update(kB, 32);
        h.update(kGx, 32);
        h.update(kGy, 32);
        // Skips the leading format byte of the 65-byte point; only the two 32-byte coordinates are
        // hashed.
        h.update(publicKey + 1, 64);
        h.finish(z);
    }
    Sm3 h;
    h.update(z, 32);
    h.update(message, size_t(messageLength));
    h.finish(e);
    *eLength = 32;
    return 0;
}

int SM2_Sign(const uint8_t *e, int eLength, const uint8_t *privateKey, int keyLength, uint8_t *signature,
             int *signatureLength)
{
    if (!signature || !signatureLength)
        return 1;
    // Tested before the other inputs, so a caller can learn the needed size by passing a smaller
    // length.
    if (*signatureLength < 64) {
        *signatureLength = 64;
        return 1;
    }
    if (!e || eLength != 32 || !privateKey || keyLength != 32)
        return 1;

    // OpenSSL wants the public point with the key; it is d·G.
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *d = BN_bin2bn(privateKey, 32, nullptr);
    EC_POINT *q = group ? EC_POINT_new(group) : nullptr;
    uint8_t pub[65];
    // An uncompressed point is one format byte and two 32-byte coordinates, so a length other than
    // 65 means that no usable public point came out.
    bool ok = group && d && q && EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) > 0
              && EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) == 65;
    EVP_PKEY *key = nullptr;
    if (ok) {
        OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM *params = nullptr;
        EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
        // The chain stops at the first failure, and params and key stay null if it never reaches
        // them. The free calls below accept null, so no separate clean-up paths are needed.
        ok = bld && kctx && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) > 0
             && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d) > 0
             && OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) > 0
             && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(kctx) > 0
             && EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_KEYPAIR, params) > 0;
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        EVP_PKEY_CTX_free(kctx);
    }
    // The clearing variant is used because d is the private key.
    BN_clear_free(d);
    EC_POINT_free(q);
    EC_GROUP_free(group);

    // Two 32-byte integers in DER take at most 72 bytes, so 128 is enough. derLength goes in as
    // the capacity and comes back as the size used.
    uint8_t der[128];
    size_t derLength = sizeof der;
    if (ok) {
        EVP_PKEY_CTX *sctx = EVP_PKEY_CTX_new(key, nullptr);
        // No digest is set on the context, so OpenSSL signs the 32 bytes as they are; Z must
        // already be part of e. Each signature uses a fresh random number, so the same e gives
        // different bytes each time.
        ok = sctx && EVP_PKEY_sign_init(sctx) > 0 && EVP_PKEY_sign(sctx, der, &derLength, e, 32) > 0;
        EVP_PKEY_CTX_free(sctx);
    }
    EVP_PKEY_free(key);
    if (!ok)
        return 1;
    const unsigned char *p = der;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(derLength));
    if (!sig)
        return 1;
    const BIGNUM *r = nullptr, *s = nullptr;
    // r and s still belong to sig and must be copied out before it is freed.
    ECDSA_SIG_get0(sig, &r, &s);
    // Pads each number to 32 bytes: one that happens to be shorter keeps its leading zeros, so s
    // starts at offset 32 every time.
    ok = BN_bn2binpad(r, signature, 32) == 32 && BN_bn2binpad(s, signature + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!ok)
        return 1;
    *signatureLength = 64;
    return 0;
}

int SM4_Decrypt(const uint8_t iv[16], uint8_t *output, int length, const uint8_t *input, const uint8_t key[16],
                int mode)
{
    if (length <= 0 || length % 16 != 0)
        return -1;
    uint8_t ivCopy[16];
    std::memcpy(ivCopy, iv, 16);
    // Any mode other than 1 is deciphered as ECB, which takes no IV.
    if (!decryptEvp(mode == 1 ? EVP_sm4_cbc() : EVP_sm4_ecb(), key, mode == 1 ? ivCopy : nullptr, input, length,
                    output))
        return -1;
    // The last byte is taken as the padding count: 32 bytes ending in 05 give 27. All 32 bytes are
    // still in output.
    return length - output[length - 1];
}

int AES_CBC_Decrypt(const uint8_t *input, int length, const uint8_t *key, int keyLength, const uint8_t iv[16],
                    uint8_t *output)
{
    // Another key length leaves cipher null, so no context is made and the call ends in the first
    // error branch.
    const EVP_CIPHER *cipher = keyLength == 16 ? EVP_aes_128_cbc()
                               : keyLength == 24 ? EVP_aes_192_cbc()
                               : keyLength == 32 ? EVP_aes_256_cbc()
                                                 : nullptr;
    EVP_CIPHER_CTX *ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    if (!ctx || EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) <= 0) {
        std::fputs("Error: Failed to initialize OAES.\n", stderr);
        EVP_CIPHER_CTX_free(ctx);
        return 1;
    }
    if (EVP_CIPHER_CTX_set_padding(ctx, 0) <= 0) {
        std::fputs("Error: Failed to set OAES options.\n", stderr);
        EVP_CIPHER_CTX_free(ctx);
        return 1;
    }
    int n = 0, m = 0;
    // The length is tested before OpenSSL sees it. Unlike SM4_Decrypt, success returns 0 and not a
    // length, so the caller has to deal with any padding left in the output.
    if (length < 0 || length % 16 != 0 || EVP_DecryptUpdate(ctx, output, &n, input, length) <= 0
        || EVP_DecryptFinal_ex(ctx, output + n, &m) <= 0) {
        std::fputs("Error: Failed to decrypt.\n", stderr);
        EVP_CIPHER_CTX_free(ctx);
        return 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return 0;
}

}  // namespace inkpad
