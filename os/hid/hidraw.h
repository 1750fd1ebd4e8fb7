#pragma once

// The HID devices of the machine as the Windows HID calls present them, over Linux's hidraw.
//
// - enumerateHid() lists the hidraw nodes of /sys/class/hidraw in number order and gives one
//   entry per top-level collection of each node's report descriptor (a pad with a point
//   collection and four vendor collections is five entries), with its ids, usage page, usage and
//   report lengths (see hiddescriptor.h). The entry's path names the node and the collection;
//   its devicePath is the same collection in the form of a Windows HID interface path, which
//   drivers that recognise their devices by path texts match against:
//     \\?\hid#vid_xxxx&pid_xxxx[&mi_NN][&colNN]#hidrawN#{4d1e55b2-f16f-11cf-88cb-001111000030}
//   (lower-case hex; &mi_ only when the USB device has several interfaces, &col only when the
//   node has several top-level collections, counted from 01). Both forms open the collection.
// - indexedString() asks the USB device above a node for a string descriptor by index
//   (GET_DESCRIPTOR through usbfs, as Windows' HidD_GetIndexedString does through the driver).
// - connected() tells whether the device is still there (HIDIOCGRAWINFO; ENODEV, EIO or a
//   hang-up mean it is gone). It stands in for the Windows drivers' zero-length set-feature
//   probe, which hidraw refuses with a kernel warning each time.
// - HidHandle is one opened collection: read() gives the next input report of that collection
//   (byte 0 its report id, 0 on devices without ids; zero-padded to the input length; reports of
//   the node's other collections are skipped), with a time-out and a CancelToken that wakes it
//   from another thread; write(), setFeature() and getFeature() take buffers whose byte 0 is the
//   report id, as on Windows.
//
// Under umockdev (UMOCKDEV_DIR set) the emulated node never reports input to poll(), so the wait
// looks at the cancel token every millisecond and tries a read in between, which the testbed's
// handler answers at once (a report or EAGAIN).
//
// Thread-safe per handle for one reader and one writer; CancelToken::fire from any thread.

#include "hiddescriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oshid {

struct HidDeviceEntry {
    std::string path;  // "<node>#<collection>", e.g. "/dev/hidraw3#1"
    std::string node;  // "/dev/hidraw3"
    int collection = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    uint16_t inputLength = 0;
    uint16_t outputLength = 0;
    uint16_t featureLength = 0;
    std::string devicePath;  // the Windows form, see above
    std::string usbNode;     // "/dev/bus/usb/BBB/DDD" of the USB device above, or empty
    int interfaceNumber = -1;  // of the USB interface above, or -1
};

// Reports longer than this are not read whole by anybody here; the read buffer is this size.
constexpr size_t kMaxRawReport = 4096;

std::vector<HidDeviceEntry> enumerateHid();

// An eventfd: once fired it stays fired until reset, so a read that starts after the fire
// still returns at once.
class CancelToken {
public:
    CancelToken();
    ~CancelToken();
    CancelToken(const CancelToken &) = delete;
    CancelToken &operator=(const CancelToken &) = delete;
    void fire();
    void reset();
    bool fired() const;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class HidHandle {
public:
    enum : int { Timeout = 0, Error = -1, Cancelled = -2 };

    // Opens the collection named by an entry's path; null when it cannot be opened (errno set).
    static std::unique_ptr<HidHandle> open(const std::string &path, bool write);
    ~HidHandle();
    HidHandle(const HidHandle &) = delete;
    HidHandle &operator=(const HidHandle &) = delete;

    const HidDeviceEntry &entry() const { return entry_; }

    // Reads one input report of this collection into buf (at most len bytes of it). Returns the
    // bytes stored (> 0), Timeout after timeoutMs (< 0: no limit), Cancelled when the token is
    // fired, or Error (errno set; ENODEV/EIO when the device is gone).
    int read(uint8_t *buf, size_t len, int timeoutMs, const CancelToken *cancel = nullptr);
    // Writes one output report; false when the device refuses it or takes nothing for
    // timeoutMs.
    static constexpr int kWriteTimeoutMs = 5000;
    bool write(const uint8_t *buf, size_t len, int timeoutMs = kWriteTimeoutMs);
    bool setFeature(const uint8_t *buf, size_t len);
    // buf[0] holds the report id on entry.
    bool getFeature(uint8_t *buf, size_t len);
    // False once the device is gone (see above).
    bool connected() const;
    // The UTF-16 units of the USB string descriptor `index` (language 0x0409); false when the
    // device has no USB parent, refuses, or answers with a malformed descriptor.
    bool indexedString(int index, std::u16string &text) const;

private:
    HidHandle() = default;
    int fd_ = -1;
    HidDeviceEntry entry_;
    HidDescriptor descriptor_;
    bool testbed_ = false;
};

// Reads a node's descriptor, ids and collections; false when it cannot be opened or asked.
bool describeNode(const std::string &node, HidDescriptor &descriptor, uint16_t &vid, uint16_t &pid);

}  // namespace oshid
