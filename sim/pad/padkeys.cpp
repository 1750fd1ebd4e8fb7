/*
 * Makes two RSA-2048 keys and one SM2 key and lays their numbers out as two files that fit each
 * other. The first RSA key's private half closes the container blocks in inkpad.key, which the
 * modulus and exponent stored beside them open. The second RSA key is split: its private exponent
 * goes into the container, its public one into pad.key. The message is random, so both files must
 * come from the same run.
 */
#include "padkeys.h"

#include "simcrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>

namespace padsim {

namespace {

// Gives a key's number as exactly `width` bytes, least significant first and padded with zeros:
// the exponent 65537 becomes 01 00 01 and 253 zeros. A parameter the key lacks yields zeros alone.
Bytes bnParam(EVP_PKEY *key, const char *name, size_t width)
{
    BIGNUM *bn = nullptr;
    Bytes out(width, 0);
    if (EVP_PKEY_get_bn_param(key, name, &bn) > 0)
        BN_bn2lebinpad(bn, out.data(), int(width));
    BN_clear_free(bn);
    return out;
}

bool writeFile(const std::string &file, const Bytes &b)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    return bool(out);
}

void append(Bytes &to, const Bytes &b)
{
    to.insert(to.end(), b.begin(), b.end());
}

}  // namespace

bool generateKeys(const std::string &dir, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    EVP_PKEY *rsa1 = EVP_RSA_gen(2048);
    EVP_PKEY *rsa2 = EVP_RSA_gen(2048);
    EVP_PKEY *sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (!rsa1 || !rsa2 || !sm2) {
        EVP_PKEY_free(rsa1);
        EVP_PKEY_free(rsa2);
        EVP_PKEY_free(sm2);
        return fail("key generation failed");
    }
    const Bytes n1 = bnParam(rsa1, OSSL_PKEY_PARAM_RSA_N, 256), e1 = bnParam(rsa1, OSSL_PKEY_PARAM_RSA_E, 256),
                d1 = bnParam(rsa1, OSSL_PKEY_PARAM_RSA_D, 256);
    const Bytes n2 = bnParam(rsa2, OSSL_PKEY_PARAM_RSA_N, 256), e2 = bnParam(rsa2, OSSL_PKEY_PARAM_RSA_E, 256),
                d2 = bnParam(rsa2, OSSL_PKEY_PARAM_RSA_D, 256);
    Bytes pub(65, 0);
    size_t pubLen = 0;
    EVP_PKEY_get_octet_string_param(sm2, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &pubLen);
    BIGNUM *priv = nullptr;
    Bytes privBytes(32, 0);
    if (EVP_PKEY_get_bn_param(sm2, OSSL_PKEY_PARAM_PRIV_KEY, &priv) > 0)
        BN_bn2binpad(priv, privBytes.data(), 32);  // SM2 numbers are big-endian
    BN_clear_free(priv);
    EVP_PKEY_free(rsa1);
    EVP_PKEY_free(rsa2);
    EVP_PKEY_free(sm2);
    // An uncompressed point is 0x04, then 32 bytes each of x and y.
    if (pubLen != 65 || pub[0] != 0x04)
        return fail("unexpected SM2 public key form");

    const Bytes userId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    const Bytes message = randomBytes(16);
    const Bytes tag = {'Q', 'U', 'I', 'L', 'D', 'O', 'P', 'A', 'D', 0};

    Bytes content;
    append(content, d2);
    append(content, n2);
    append(content, userId);
    append(content, message);
    append(content, pub);
    append(content, privBytes);
    // The fields take 641 bytes; 379 zeros fill them up to four blocks of 255.
    content.resize(1020, 0);
    Bytes library;
    append(library, n1);
    append(library, e1);
    for (int i = 0; i < 4; ++i) {
        // The zero added as the top byte keeps each block's number below the 2048-bit modulus; a
        // larger number would come back reduced and the content would be lost.
        Bytes block(content.begin() + i * 255, content.begin() + (i + 1) * 255);
        block.push_back(0);
        append(library, modExpLe(block, d1, n1));
    }
    append(library, tag);

    // The point key block; its top byte stays 0 so that it is below the modulus.
    Bytes keyBlock = randomBytes(256);
    keyBlock[255] = 0;
    Bytes pad;
    append(pad, n2);
    append(pad, e2);
    append(pad, pub);
    append(pad, userId);
    append(pad, message);
    append(pad, tag);
    append(pad, keyBlock);
    if (!writeFile(dir + "/inkpad.key", library) || !writeFile(dir + "/pad.key", pad))
        return fail("cannot write the key files in " + dir);
    return true;
}

}  // namespace padsim
