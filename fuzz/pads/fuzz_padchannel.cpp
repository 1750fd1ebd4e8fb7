// Arbitrary pad replies through both halves of the secure channel: every reply the host reads
// (acknowledgements, get-info, key chunks) comes from the input, with a chunk size from its
// first bytes. The exchange ends with success or a logged failure, never a read or write past
// a buffer, and never more than 256 key bytes.
#include "pads/inkpad/inkchannel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

class FuzzPort : public inkpad::ChannelPort {
public:
    FuzzPort(const uint8_t *data, size_t size, int chunk) : data_(data), size_(size), chunk_(chunk) {}
    bool isOpen() const override { return open_; }
    bool open() override
    {
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    int chunkSize() const override { return chunk_; }
    bool write(Collection, const uint8_t *data, size_t size) override
    {
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < size; ++i)
            sink = sink ^ data[i];  // the whole buffer must be readable
        return true;
    }
    bool read(Collection, uint8_t *buf, size_t size) override
    {
        std::memset(buf, 0, size);
        if (at_ >= size_)
            return false;  // the pad stops answering
        const size_t n = std::min(size, size_ - at_);
        std::memcpy(buf, data_ + at_, n);
        at_ += n;
        return true;
    }

private:
    const uint8_t *data_;
    size_t size_, at_ = 0;
    int chunk_;
    bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static const bool init = [] {
        setenv("XDG_STATE_HOME", "/tmp/cardhub-fuzz-padchannel", 1);
        return true;
    }();
    (void)init;
    if (size < 3)
        return 0;
    const int chunk = int(int16_t(bytes[1] | bytes[2] << 8)) % 300;
    FuzzPort port(bytes + 3, size - 3, chunk);
    inkpad::SecureChannel channel(port);
    if (bytes[0] & 1) {
        uint8_t certificate[256];
        for (int i = 0; i < 256; ++i)
            certificate[i] = uint8_t(i);
        channel.SendCertData(certificate, 256);
    } else {
        uint8_t block[256 + 64];
        std::memset(block, 0xA5, sizeof block);
        channel.GetPointsKey(block);
        for (size_t i = 256; i < sizeof block; ++i)
            if (block[i] != 0xA5)
                std::abort();
    }
    return 0;
}
