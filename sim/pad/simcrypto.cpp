/*
 * Stateless helpers over OpenSSL for modular exponentiation, SM2 signature checks, unpadded CBC
 * encryption and random bytes. They do not call one another, and each releases the OpenSSL objects
 * it creates before returning. In the first three a failure shows only in the result: zero bytes,
 * false or an empty vector.
 */
#include "simcrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

namespace padsim {

// The remainder is smaller than mod, so the padded little-endian write fits in mod.size() bytes.
// For example in {03}, exp {03}, mod {19 00} gives 27 mod 25, returned as {02 00}. A zero modulus
// or a failed OpenSSL call leaves the buffer all zero at the same length.
Bytes modExpLe(const Bytes &in, const Bytes &exp, const Bytes &mod)
{
    Bytes out(mod.size(), 0);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *a = BN_lebin2bn(in.data(), int(in.size()), nullptr);
    BIGNUM *e = BN_lebin2bn(exp.data(), int(exp.size()), nullptr);
    BIGNUM *m = BN_lebin2bn(mod.data(), int(mod.size()), nullptr);
    BIGNUM *r = BN_new();
    if (ctx && a && e && m && r && !BN_is_zero(m) && BN_mod_exp(r, a, e, m, ctx))
        BN_bn2lebinpad(r, out.data(), int(out.size()));
    BN_free(a);
    BN_free(e);
    BN_free(m);
    BN_free(r);
    BN_CTX_free(ctx);
    return out;
}

bool sm2Verify(const Bytes &publicKey, const Bytes &userId, const Bytes &message, const Bytes &signature)
{
    if (publicKey.size() != 65 || signature.size() != 64)
        return false;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *key = nullptr;
    bool ok = kctx && params && EVP_PKEY_fromdata_init(kctx) > 0
              && EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(kctx);
    if (!ok)
        return false;

    // EVP_DigestVerify wants a DER signature, so the two big-endian 32-byte halves are repacked.
    // ECDSA_SIG_set0 takes over both numbers, and freeing sig frees them too.
    ECDSA_SIG *sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char *der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);

    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
    // SM2 hashes the user id ahead of the message, so it must be set before EVP_DigestVerifyInit.
    // A context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, hence its separate free
    // below.
    ok = md && pctx && derLen > 0 && EVP_PKEY_CTX_set1_id(pctx, userId.data(), userId.size()) > 0;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) > 0
             && EVP_DigestVerify(md, der, size_t(derLen), message.data(), message.size()) == 1;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return ok;
}

// With padding off, data must be a multiple of 16 bytes, or the final step fails and the result is
// empty. OpenSSL reads the key length of the chosen cipher and 16 bytes of iv straight from the
// pointers, so both vectors must be that long.
Bytes cbcEncrypt(int cipher, const Bytes &key, const Bytes &iv, const Bytes &data)
{
    Bytes out(data.size() + 32, 0);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    const EVP_CIPHER *c = cipher == 1 ? EVP_sm4_cbc() : EVP_aes_256_cbc();
    if (!ctx || EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.data()) <= 0 || EVP_CIPHER_CTX_set_padding(ctx, 0) <= 0
        || EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size())) <= 0
        || EVP_EncryptFinal_ex(ctx, out.data() + n, &m) <= 0) {
        EVP_CIPHER_CTX_free(ctx);
        return {};
    }
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

Bytes randomBytes(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), int(n));
    return b;
}

}  // namespace padsim
