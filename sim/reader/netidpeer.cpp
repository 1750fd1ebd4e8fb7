/*
 * Plays the remote end of a signed and encrypted exchange carried in reader frames. One command
 * stores a timestamp and signature, later ones deliver the body in chunks, and the last chunk
 * triggers the check and the answer. The check decrypts the body, then opens the signature and
 * compares it with a digest of body, secret and timestamp. The progress of a request lives in the
 * NetIdPeer between calls, so the header command must come before the body. The peer's keys and
 * answers are loaded from a directory beforehand.
 */
#include "netidpeer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace readersim {

namespace {

bool readFile(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Strict base64 (padding optional, no other characters): a request with anything else fails
// the check rather than being read loosely.
bool base64Decode(const std::string &text, std::string &out)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    unsigned bits = 0;
    int count = 0;
    size_t end = text.size();
    // Trailing '=' signs are cut off first, so one inside the text fails the alphabet lookup like
    // a space or newline does.
    while (end > 0 && text[end - 1] == '=')
        --end;
    if (text.size() - end > 2)
        return false;
    for (size_t i = 0; i < end; ++i) {
        const size_t v = alphabet.find(text[i]);
        if (v == std::string::npos)
            return false;
        // Each character adds six bits and a byte leaves as soon as eight are waiting; bits left
        // at the end are dropped. "TWE=" has three characters, 18 bits, which give the two bytes
        // "Ma" and two spare bits.
        bits = (bits << 6) | unsigned(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(char((bits >> count) & 0xFF));
        }
    }
    return true;
}

std::string base64Encode(const std::string &data)
{
    // EVP_EncodeBlock also writes a terminating zero that its return value does not count, hence
    // the extra byte, which the resize removes. Four bytes of data need 8 characters plus that
    // zero.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                  reinterpret_cast<const unsigned char *>(data.data()), int(data.size()));
    out.resize(size_t(n < 0 ? 0 : n));
    return out;
}

const EVP_CIPHER *aesCipher(size_t keySize)
{
    switch (keySize) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
    }
}

// OpenSSL's default PKCS#7 padding stays on. Encrypting adds 1 to 16 bytes, so 16 bytes become 32
// and the buffer needs a spare block. Decrypting fails on a length that is not a multiple of 16 or
// on bad padding; out is then empty. The key length alone picks the AES variant.
bool aesEcb(const std::string &in, std::string &out, const Bytes &key, bool encrypt)
{
    const EVP_CIPHER *cipher = aesCipher(key.size());
    if (!cipher)
        return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    out.assign(in.size() + 16, '\0');
    int n = 0, tail = 0;
    const bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1
                    && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n,
                                        reinterpret_cast<const unsigned char *>(in.data()), int(in.size())) == 1
                    && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[0]) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? size_t(n + tail) : 0);
    return ok;
}

// The digits are lowercase, which matters because checkNetIdRequest compares them as text with the
// signed data.
std::string md5Hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

// Accepts a public key or, failing that, a private one, so either half of the pair can be used for
// checking. The first attempt consumes the buffer, so it is rewound before the second. The caller
// frees the key.
EVP_PKEY *readKey(const std::string &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio)
        return nullptr;
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    if (!key) {
        (void)BIO_reset(bio);
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    }
    BIO_free(bio);
    return key;
}

// The data signed in the raw PKCS#1 v1.5 blocks of `signature`, joined; false when a block does
// not open with the key.
bool openSignature(const std::string &pem, const std::string &signature, std::string &data)
{
    EVP_PKEY *key = readKey(pem);
    if (!key)
        return false;
    const size_t block = size_t(EVP_PKEY_get_size(key));
    // The signature must be a whole number of key-sized blocks, at least one. With a 2048-bit key,
    // 512 bytes are two blocks of 256, and their recovered contents are joined in order.
    bool ok = block > 0 && !signature.empty() && signature.size() % block == 0;
    data.clear();
    for (size_t at = 0; ok && at < signature.size(); at += block) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        std::string out(block, '\0');
        size_t size = out.size();
        // No digest is set on the context, so the recovered bytes are the bare content of the
        // padding, without a DigestInfo to strip.
        ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1
             && EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char *>(&out[0]), &size,
                                        reinterpret_cast<const unsigned char *>(signature.data() + at), block) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (ok)
            data.append(out, 0, size);
    }
    EVP_PKEY_free(key);
    return ok;
}

Bytes frame(std::initializer_list<uint8_t> head, const std::string &rest = {})
{
    Bytes out(head);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

}  // namespace

// Returns an empty string when the request passes, otherwise the first problem found. The plain
// text is handed out as soon as decryption succeeds, so the caller has it even when a later check
// fails.
std::string checkNetIdRequest(const NetIdPeer &peer, const std::string &timestamp, const std::string &signature,
                              const std::string &body, std::string *plain)
{
    std::string cipher, text;
    if (!base64Decode(body, cipher))
        return "body is not base64";
    if (!aesEcb(cipher, text, peer.aesKey, false))
        return "body does not decrypt";
    if (plain)
        *plain = text;
    if (text.empty() || text[0] != '{')
        return "body is not a JSON object";
    if (timestamp.size() != 14 || timestamp.find_first_not_of("0123456789") != std::string::npos)
        return "bad timestamp";
    std::string raw, digest;
    if (!base64Decode(signature, raw) || !openSignature(peer.keyPem, raw, digest))
        return "signature does not open";
    // The digest covers the body as its base64 text, not the decrypted JSON, followed by the
    // secret and the timestamp. The signature must hold exactly those 32 hex characters.
    if (digest != md5Hex(body + peer.signSecret + timestamp))
        return "signature does not match";
    return {};
}

// Returns false for frames it does not handle, with nothing sent and the peer unchanged.
bool handleNetIdRequest(ReaderSimulator &sim, NetIdPeer &peer, const Request &r)
{
    if (r.kind != Request::Kind::SamModule || r.frame.size() < 10)
        return false;
    // Seven leading bytes and the last one are framing. The minimum of 10 leaves at least two data
    // bytes, so the substr(2, 14) below cannot throw.
    const std::string data(r.frame.begin() + 7, r.frame.end() - 1);
    if (r.command == 0x093C && data.size() == 3 && uint8_t(data[2]) == 0x02) {
        const bool card = !peer.cardData.empty();
        sim.pushFrame(frame({0x09, 0x3C, uint8_t(card ? 0x90 : 0x6F)}));
        if (card)
            sim.pushFrame(frame({0x09, 0x3F, 0x90}, std::string(peer.cardData.begin(), peer.cardData.end())), 1,
                          std::chrono::milliseconds(peer.cardDelayMs));
        return true;
    }
    if (r.command == 0x0940) {
        std::lock_guard<std::mutex> l(peer.lock);
        // After two bytes come 14 of timestamp, and the rest is the base64 signature. A short
        // frame leaves either one short or empty, and the later check then rejects the request.
        // Clearing the body drops chunks of an earlier request.
        peer.timestamp = data.substr(2, 14);
        peer.signature = data.size() > 16 ? data.substr(16) : std::string();
        peer.body.clear();
        sim.pushFrame(frame({0x09, 0x40, 0x90}));
        return true;
    }
    if ((r.command == 0x093D || r.command == 0x0941) && data.size() >= 4) {
        const uint8_t type = uint8_t(data[1]);
        const uint8_t count = uint8_t(data[2]), index = uint8_t(data[3]);
        // Each chunk is acknowledged at once, with the type byte from its own data echoed back.
        sim.pushFrame(frame({0x09, type, 0x90}));
        std::lock_guard<std::mutex> l(peer.lock);
        // Chunks are joined in order of arrival; the index only marks the start and the end. With
        // count 3, index 1 clears the body, 2 appends and 3 appends and runs the check. A single
        // chunk, 1 of 1, does it all.
        if (index == 1)
            peer.body.clear();
        peer.body += data.substr(4);
        if (index != count)
            return true;
        std::string plain;
        const std::string problem = checkNetIdRequest(peer, peer.timestamp, peer.signature, peer.body, &plain);
        ++peer.requests;
        peer.accepted += problem.empty() ? 1 : 0;
        peer.lastBody = plain;
        peer.lastProblem = problem;
        std::string answer = problem.empty() ? peer.answer : peer.refusal;
        // A refusal is encrypted in the same way as an accepted answer.
        if (peer.encryptAnswer) {
            std::string cipher;
            aesEcb(answer, cipher, peer.aesKey, true);
            answer = base64Encode(cipher);
        }
        sim.pushFrame(frame({0x09, type, 0x90}, answer), 1, std::chrono::milliseconds(20));
        return true;
    }
    return false;
}

// The files aes.hex, secret.txt and key.pem are required. The others are optional, and a missing
// answer, card or delay file keeps the value peer already had. On failure, fields read before the
// problem stay changed.
bool loadNetIdPeer(const std::string &dir, NetIdPeer &peer, std::string *error)
{
    auto fail = [error](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    std::string hex, text;
    if (!readFile(dir + "/aes.hex", hex))
        return fail("cannot read aes.hex");
    peer.aesKey.clear();
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    // Only hex digits were kept, so spaces and line breaks between them do not matter. They are
    // taken in pairs: 32 digits make a 16-byte key, and an odd last digit is ignored.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        peer.aesKey.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    if (!aesCipher(peer.aesKey.size()))
        return fail("aes.hex must hold 16, 24 or 32 bytes");
    if (!readFile(dir + "/secret.txt", peer.signSecret))
        return fail("cannot read secret.txt");
    // The secret goes into the digest byte for byte, so an editor's final line break would make
    // every signature mismatch.
    while (!peer.signSecret.empty() && (peer.signSecret.back() == '\n' || peer.signSecret.back() == '\r'))
        peer.signSecret.pop_back();
    if (!readFile(dir + "/key.pem", peer.keyPem))
        return fail("cannot read key.pem");
    // Parsed here only to reject an unreadable key early; openSignature parses the stored text
    // again for each request.
    EVP_PKEY *key = readKey(peer.keyPem);
    if (!key)
        return fail("key.pem holds no RSA key");
    EVP_PKEY_free(key);
    if (readFile(dir + "/answer.json", text))
        peer.answer = text;
    if (readFile(dir + "/card.bin", text))
        peer.cardData.assign(text.begin(), text.end());
    // The presence of the file is the switch; its content is not read.
    peer.encryptAnswer = std::ifstream(dir + "/encrypt").good();
    if (readFile(dir + "/carddelay.txt", text)) {
        char *end = nullptr;
        const long ms = std::strtol(text.c_str(), &end, 10);
        // Only a newline or the end of the text may follow the number: "250\n" gives 250, while
        // "250 ms" is refused.
        if (text.empty() || !end || (*end && *end != '\n') || ms < 0 || ms > 50000)
            return fail("carddelay.txt must hold 0 to 50000 (ms)");
        peer.cardDelayMs = int(ms);
    }
    return true;
}

}  // namespace readersim
