/*
 * Carries out the host side of the pad's key exchange, in two steps that must come in order.
 * SDK_Certificate opens the key file's container, signs with the private key found inside and
 * sends the signature, wrapped with the second RSA key, to the pad. SDK_GetKey then fetches a
 * 256-byte block and opens it with that same second key, which is the state the two steps share
 * and which is wiped once the channel keys are out. SendCertData and GetPointsKey each open and
 * close the collections through a PortSession, so none stays open between the steps.
 */
#include "inkchannel.h"

#include "inkciphers.h"
#include "inkdevice.h"
#include "inklog.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace inkpad {

namespace {

constexpr uint8_t kDataId = 0x99;
constexpr int kMaxChunk = 256;

bool channelVendor(uint16_t vid)
{
    return vid == 0x0543 || vid == 0x06A8 || vid == 0x2F29;
}

// A command report on B: 84 cmd param check.
void command(uint8_t cmd, uint8_t param, uint8_t out[4])
{
    // The check byte is the XOR of the three bytes before it and 0x80: command 0x05 with parameter
    // 0 gives 84 05 00 01, and command 0x85 gives 84 85 00 81.
    out[0] = 0x84;
    out[1] = cmd;
    out[2] = param;
    out[3] = uint8_t(0x84 ^ cmd ^ param ^ 0x80);
}

// One exchange on the vendor collections: opened when they are not, closed on every way out.
class PortSession {
public:
    explicit PortSession(ChannelPort &port) : port_(port) {}
    // Runs after a failed open() too, so collections opened before the failure are released as
    // well.
    ~PortSession() { port_.close(); }
    // The chunk size, or 0 (logged under the step's name) when the collections cannot be opened
    // or their chunk size is 0 or above 256 bytes.
    int open(const char *step)
    {
        if (!port_.isOpen() && !port_.open()) {
            WriteSdkLog(" !!! [%s] Open USB failed", step);
            return 0;
        }
        const int chunk = port_.chunkSize();
        // The upper limit guards the callers' stack buffers, which hold kMaxChunk data bytes plus
        // the report id.
        if (chunk <= 0 || chunk > kMaxChunk) {
            WriteSdkLog(" !!! [%s] chunk size %d not supported", step, chunk);
            return 0;
        }
        return chunk;
    }

private:
    ChannelPort &port_;
};

// Wipes on every way out.
struct Wiper {
    // Borrowed, not owned: declare the Wiper after its buffer in the same scope, so that it runs
    // while the buffer still exists.
    void *p;
    size_t n;
    ~Wiper() { OPENSSL_cleanse(p, n); }
};

}  // namespace

bool HidChannelPort::isOpen() const
{
    return handles_[A] && handles_[B] && handles_[C];
}

bool HidChannelPort::open()
{
    // Drops handles from an earlier try, so count starts at an empty table and reaches 4 only when
    // every usage is filled.
    close();
    int count = 0;
    for (const oshid::HidDeviceEntry &e : oshid::enumerateHid()) {
        // The usage is also the index into handles_, so the limit of 3 keeps the array access in
        // range.
        if (!channelVendor(e.vendorId) || e.usagePage != 0 || e.usage > 3)
            continue;
        if (e.inputLength > kMaxReport || e.outputLength > kMaxReport)
            continue;  // not opened: no buffer here holds such a report
        auto h = oshid::HidHandle::open(e.path, true);
        if (!h)
            continue;
        // A second entry with the same usage replaces the handle but is not counted, so two
        // entries for usage 0 cannot make up for a missing usage 3.
        if (!handles_[e.usage])
            ++count;
        handles_[e.usage] = std::move(h);
        if (count == 4)
            return true;
    }
    // Handles opened so far stay in the table until close() or the next open().
    return false;
}

void HidChannelPort::close()
{
    for (auto &h : handles_)
        h.reset();
}

int HidChannelPort::chunkSize() const
{
    // The report id takes one byte, so an input length of 33 gives chunks of 32. Without C the
    // answer is -1, which PortSession::open refuses.
    return handles_[C] ? int(handles_[C]->entry().inputLength) - 1 : -1;
}

bool HidChannelPort::write(Collection c, const uint8_t *data, size_t size)
{
    if (!handles_[c])
        return false;
    // Windows takes exactly the collection's output report length.
    const size_t length = handles_[c]->entry().outputLength;
    if (length == 0 || length > kMaxReport || size > length)
        return false;
    // Zero-filled to the full length: a 4-byte command on a collection with 33-byte reports goes
    // out followed by 29 zeros.
    std::vector<uint8_t> report(length, 0);
    std::memcpy(report.data(), data, std::min(size, length));
    return handles_[c]->write(report.data(), report.size());
}

bool HidChannelPort::read(Collection c, uint8_t *buf, size_t size)
{
    if (!handles_[c])
        return false;
    // Cleared first, so a report shorter than size is followed by zeros and not by bytes of an
    // earlier reply.
    std::memset(buf, 0, size);
    const int r = handles_[c]->read(buf, size, kChannelReadMs, cancel_);
    if (r == oshid::HidHandle::Timeout)
        WriteSdkLog(" !!! [channel] no answer in %d ms", kChannelReadMs);
    else if (r == oshid::HidHandle::Cancelled)
        WriteSdkLog(" !!! [channel] read cancelled");
    return r > 0;
}

SecureChannel::~SecureChannel()
{
    wipe();
}

void SecureChannel::wipe()
{
    // A plain memset of memory that is not read again may be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(&keyFile_, sizeof keyFile_);
    OPENSSL_cleanse(secondExponent_, sizeof secondExponent_);
    OPENSSL_cleanse(secondModulus_, sizeof secondModulus_);
    haveKeys_ = haveSecond_ = false;
}

bool SecureChannel::loadKeys(const uint8_t *bytes, size_t size)
{
    // The old keys go before the size check, so a refused load leaves no keys at all. The second
    // key goes with them.
    wipe();
    if (!bytes || size != kKeyFileSize)
        return false;
    std::memcpy(keyFile_.modulus, bytes, 256);
    std::memcpy(keyFile_.exponent, bytes + 256, 256);
    std::memcpy(keyFile_.container, bytes + 512, 1024);
    std::memcpy(keyFile_.tag, bytes + 1536, 10);
    haveKeys_ = true;
    return true;
}

bool SecureChannel::loadKeys(const std::string &given)
{
    const std::string file = given.empty() ? libraryDir() + "/inkpad.key" : given;
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes(kKeyFileSize + 1);
    if (in)
        in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(bytes.size()));
    // A file of exactly 1546 bytes hits the end of the 1547-byte read, which sets the fail state,
    // and gcount() gives 1546. A longer file fills the whole buffer and is refused for its size;
    // one that cannot be opened counts as 0 bytes.
    const size_t got = in ? bytes.size() : size_t(in.gcount());
    const bool ok = loadKeys(bytes.data(), got);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!ok)
        WriteSdkLog(" !!! [SDK_Certificate] key file %s missing or not %d bytes", file.c_str(), int(kKeyFileSize));
    return ok;
}

int SecureChannel::SDK_Certificate()
{
    if (!haveKeys_ && !loadKeys())
        return 0;
    // Open the container: four blocks, each raised to the first key, 255 low bytes kept.
    uint8_t content[1020];
    Wiper wipeContent{content, sizeof content};
    const int modBits = bitLength(keyFile_.modulus, 256), expBits = bitLength(keyFile_.exponent, 256);
    for (int i = 0; i < 4; ++i) {
        uint8_t block[256];
        rawRsa(keyFile_.container + 256 * i, keyFile_.exponent, keyFile_.modulus, block, expBits, modBits);
        std::memcpy(content + 255 * i, block, 255);
        OPENSSL_cleanse(block, sizeof block);
    }
    // Fields run across the 255-byte pieces: the exponent takes all of the first and one byte of
    // the second. After the modulus come the 16-byte user id at 512, the 16-byte message at 528,
    // the 65-byte public key at 544 and the 32-byte private key at 609.
    std::memcpy(secondExponent_, content, 256);
    std::memcpy(secondModulus_, content + 256, 256);
    haveSecond_ = true;
    const uint8_t *userId = content + 512, *message = content + 528, *publicKey = content + 544,
                  *privateKey = content + 609;

    uint8_t e[32];
    int eLength = 0;
    if (SM2_GetE(message, 16, userId, 16, publicKey, 65, e, &eLength) != 0) {
        WriteSdkLog(" !!! [SDK_Certificate] SM2_GetE failed");
        return 0;
    }
    uint8_t signature[64];
    int signatureLength = 64;
    if (SM2_Sign(e, eLength, privateKey, 32, signature, &signatureLength) != 0) {
        WriteSdkLog(" !!! [SDK_Certificate] SM2_Sign failed");
        return 0;
    }
    // The signature fills bytes 0 to 63 and the tag 64 to 73; with six zeros that makes 80 bytes,
    // which are repeated at 80. Bytes 160 to 255 stay zero and, being the most significant, keep
    // the number below a full-length modulus.
    uint8_t input[256] = {};
    std::memcpy(input, signature, 64);
    std::memcpy(input + 64, keyFile_.tag, 10);
    std::memcpy(input + 80, input, 80);
    uint8_t certificate[256];
    rawRsa(input, secondExponent_, secondModulus_, certificate, bitLength(secondExponent_, 256),
           bitLength(secondModulus_, 256));
    if (!SendCertData(certificate, 256)) {
        WriteSdkLog(" !!! [SDK_Certificate] send data failed");
        return 0;
    }
    return 1;
}

int SecureChannel::SendCertData(const uint8_t *data, int length)
{
    PortSession session(port_);
    const int chunk = session.open("SendCertData");
    if (!chunk)
        return 0;
    uint8_t cmd[4], reply[kMaxChunk + 1];
    // Pads with 32-byte chunks are first asked for their info. Only the id of the reply is
    // checked; its content is not used.
    if (chunk == 32) {
        command(0x05, 0, cmd);
        if (!port_.write(ChannelPort::B, cmd, 4)) {
            WriteSdkLog(" !!! [SendCertData] Write Get info failed");
            return 0;
        }
        if (!port_.read(ChannelPort::C, reply, 33)) {
            WriteSdkLog(" !!! [SendCertData] Read Get info failed");
            return 0;
        }
        if (reply[0] != kDataId) {
            WriteSdkLog(" !!! [SendCertData] Get info wrong ID");
            return 0;
        }
    }
    command(0x84, uint8_t(length >> 9), cmd);
    if (!port_.write(ChannelPort::B, cmd, 4)) {
        WriteSdkLog(" !!! [SendCertData] write start failed");
        return 0;
    }
    if (!port_.read(ChannelPort::A, reply, 2)) {
        WriteSdkLog(" !!! [SendCertData] start ack failed");
        return 0;
    }
    if (reply[1] != 0x01) {
        WriteSdkLog(" !!! [SendCertData] start not CMD_OK");
        return 0;
    }
    // With chunks of 32 the 256 bytes make eight reports, each answered on A before the next goes
    // out. 0x8F ends in success at once, 0xFE in failure, and another answer lets the loop go on;
    // running out of data without 0x8F is a failure.
    for (int at = 0; at < length; at += chunk) {
        uint8_t report[kMaxChunk + 1] = {kDataId};
        // a short last chunk goes out zero-filled
        std::memcpy(report + 1, data + at, size_t(std::min(chunk, length - at)));
        if (!port_.write(ChannelPort::C, report, size_t(chunk) + 1)) {
            WriteSdkLog(" !!! [SendCertData] Write data failed");
            return 0;
        }
        if (!port_.read(ChannelPort::A, reply, 2)) {
            WriteSdkLog(" !!! [SendCertData] Read data failed");
            return 0;
        }
        if (reply[1] == 0xFE) {
            WriteSdkLog(" !!! [SendCertData] DATA ERROR");
            return 0;
        }
        if (reply[1] == 0x8F)
            return 1;
    }
    WriteSdkLog(" !!! [SendCertData] not certified ERROR");
    return 0;
}

// The buffer needs room for 256 bytes. After a failure part way it may already hold the first
// chunks.
int SecureChannel::GetPointsKey(uint8_t *buffer)
{
    PortSession session(port_);
    const int chunk = session.open("GetPointsKey");
    if (!chunk)
        return 0;
    uint8_t cmd[4], ack[2] = {}, report[kMaxChunk + 1];
    command(0x85, 0, cmd);
    if (!port_.write(ChannelPort::B, cmd, 4)) {
        WriteSdkLog(" !!! [GetPointsKey] WriteFile _cmdKeyReadStart failed");
        return 0;
    }
    if (!port_.read(ChannelPort::A, ack, 2)) {
        WriteSdkLog(" !!! [GetPointsKey] ReadFile _cmdGetACK failed");
        return 0;
    }
    if (ack[1] != 0x01) {
        WriteSdkLog(" !!! [GetPointsKey] ACK error for ReadStart");
        return 0;
    }
    for (int received = 0; received < 256; received += chunk) {
        if (!port_.read(ChannelPort::C, report, size_t(chunk) + 1)) {
            WriteSdkLog(" !!! [GetPointsKey] ReadFile data failed");
            return 0;
        }
        // never more than the 256 bytes of the block
        std::memcpy(buffer + received, report + 1, size_t(std::min(chunk, 256 - received)));
        // The first byte echoes the pad's start acknowledgement. With chunks of 32, offsets 0 to
        // 192 answer 0x91 and offset 224 answers 0x9F; a single chunk of 256 answers 0x9F at once.
        const uint8_t reply[2] = {ack[0], uint8_t(received < 256 - chunk ? 0x91 : 0x9F)};
        if (!port_.write(ChannelPort::A, reply, 2)) {
            WriteSdkLog(" !!! [GetPointsKey] WeadFile data ACK failed");
            return 0;
        }
    }
    OPENSSL_cleanse(report, sizeof report);
    return 1;
}

int SecureChannel::SDK_GetKey(ChannelKeys &keys)
{
    uint8_t block[256] = {};
    Wiper wipeBlock{block, sizeof block};
    if (!GetPointsKey(block)) {
        WriteSdkLog(" !!! [SDK_GetKey] GetPointsKey failed");
        return 0;
    }
    // The block can be opened only with the second key that SDK_Certificate left in this object.
    if (!haveSecond_) {
        WriteSdkLog(" !!! [SDK_GetKey] no certificate before");
        return 0;
    }
    uint8_t plain[256];
    Wiper wipePlain{plain, sizeof plain};
    rawRsa(block, secondExponent_, secondModulus_, plain, bitLength(secondExponent_, 256),
           bitLength(secondModulus_, 256));
    // Only the first 80 of the 256 opened bytes are used: 32 + 16 for AES, then 16 + 16 for SM4.
    std::memcpy(keys.aesKey, plain, 32);
    std::memcpy(keys.aesIv, plain + 32, 16);
    std::memcpy(keys.sm4Key, plain + 48, 16);
    std::memcpy(keys.sm4Iv, plain + 64, 16);
    // Clears both RSA keys, so another SDK_GetKey needs SDK_Certificate again, and that loads the
    // default key file unless loadKeys is called first.
    wipe();
    return 1;
}

}  // namespace inkpad
