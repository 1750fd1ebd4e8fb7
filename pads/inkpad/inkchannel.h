#pragma once

// The secure channel of enciphering pads. SDK_Certificate proves the host to the pad (an SM2
// signature over the deployment's message, wrapped with the second RSA key) and SDK_GetKey
// fetches the pad's point keys. Both speak over the pad's four vendor collections:
//
//   A (usage 0)  2-byte acknowledgements read by the host; the host writes its own (0x91 more
//                chunks follow, 0x9F last chunk) while it receives the key block
//   B (usage 1)  4-byte commands written by the host: 84 cmd param check
//   C (usage 2)  data reports, id 0x99, one chunk each (chunk = C's input length - 1)
//   D (usage 3)  opened with the others, not used
//
// The keys come from "inkpad.key" beside the library (KeyFile); the opened container and every
// copy of a private key are wiped after use. Every read on a collection waits at most
// kChannelReadMs and ends at once when the cancel token fires (the unregistration), so a pad
// that stops answering ends the set-up instead of holding the thread. Failures go to the
// channel log with the texts below.

#include "os/hid/hidraw.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace inkpad {

constexpr int kChannelReadMs = 3000;
constexpr const char *kChannelVersion = "1.0.0.15";

// The four collections as the channel uses them; the real one is HidChannelPort.
class ChannelPort {
public:
    enum Collection { A = 0, B = 1, C = 2, D = 3 };
    virtual ~ChannelPort() = default;
    virtual bool isOpen() const = 0;
    virtual bool open() = 0;
    virtual void close() = 0;
    // Data bytes per report on C (its input length - 1; <= 0 when it has none).
    virtual int chunkSize() const = 0;
    virtual bool write(Collection c, const uint8_t *data, size_t size) = 0;
    // Reads one report into buf (size bytes, zero-padded); false on time-out, cancel or error.
    virtual bool read(Collection c, uint8_t *buf, size_t size) = 0;
};

class HidChannelPort : public ChannelPort {
public:
    explicit HidChannelPort(const oshid::CancelToken *cancel) : cancel_(cancel) {}
    bool isOpen() const override;
    bool open() override;
    void close() override;
    int chunkSize() const override;
    bool write(Collection c, const uint8_t *data, size_t size) override;
    bool read(Collection c, uint8_t *buf, size_t size) override;

private:
    const oshid::CancelToken *cancel_;
    std::unique_ptr<oshid::HidHandle> handles_[4];
};

// The deployment's key file: first RSA key (modulus, exponent; 256 bytes each, least significant
// byte first), the 1024-byte key container and the 10-byte identification tag.
struct KeyFile {
    uint8_t modulus[256];
    uint8_t exponent[256];
    uint8_t container[1024];
    uint8_t tag[10];
};
constexpr size_t kKeyFileSize = 256 + 256 + 1024 + 10;

// The channel keys that DecryptPacket uses.
struct ChannelKeys {
    uint8_t aesKey[32], aesIv[16], sm4Key[16], sm4Iv[16];
};

class SecureChannel {
public:
    explicit SecureChannel(ChannelPort &port) : port_(port) {}
    ~SecureChannel();
    // Reads the key file ("inkpad.key" beside the library unless given); false when it is
    // missing or not of its size.
    bool loadKeys(const std::string &file = std::string());
    bool loadKeys(const uint8_t *bytes, size_t size);

    int SDK_Certificate();
    int SDK_GetKey(ChannelKeys &keys);
    int SendCertData(const uint8_t *data, int length);
    int GetPointsKey(uint8_t *buffer);

private:
    void wipe();
    ChannelPort &port_;
    bool haveKeys_ = false;
    KeyFile keyFile_{};
    // the second RSA key, from the opened container, kept between the two steps
    uint8_t secondExponent_[256] = {};
    uint8_t secondModulus_[256] = {};
    bool haveSecond_ = false;
};

}  // namespace inkpad
