#pragma once

// A USB testbed for tests: simulated readers behind the real libusb. It builds on umockdev: each
// reader is a sysfs device (descriptors of the maker's HID reader: one interface of class 3,
// interrupt endpoints 0x81 IN and 0x01 OUT with 64-byte packets; the vendor reader 0400:C35A
// instead has a vendor-specific interface with bulk endpoints at the same addresses, 64 bytes
// each, and its answers arrive in the same 64-byte packets) whose device node answers the
// usbdevfs ioctls from a readersim::ReaderSimulator. The process must run under umockdev's
// preload library (umockdev-wrapper, or UsbTestbed::reexecUnderWrapper at the start of main).
//
// Thread-safe: the ioctls are served on umockdev's worker thread; the calls below may be made
// from any thread.

#include "readersim.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usbsim {

// The usbdevfs operations a test can make fail (see UsbTestbed::failNext).
enum class UsbOp {
    GetDriver,          // USBDEVFS_GETDRIVER (kernel driver query)
    Disconnect,         // USBDEVFS_IOCTL / USBDEVFS_DISCONNECT (kernel driver detach)
    SetConfiguration,   // USBDEVFS_SETCONFIGURATION
    ClaimInterface,     // USBDEVFS_CLAIMINTERFACE and USBDEVFS_DISCONNECT_CLAIM
    Reset,              // USBDEVFS_RESET
    SubmitIn,           // USBDEVFS_SUBMITURB on an IN endpoint
    SubmitOut,          // USBDEVFS_SUBMITURB on an OUT endpoint
};

// One URB the device saw, for the tests to look at.
struct UrbRecord {
    uint8_t endpoint = 0;
    uint8_t type = 0;        // USBDEVFS_URB_TYPE_*
    int requested = 0;       // buffer length
    int actual = 0;          // actual length at completion
    int status = 0;          // 0, -ENOENT (discarded), -ENODEV, -EPIPE, ...
    bool completed = false;
};

struct DeviceInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string sysPath;   // /sys/devices/... inside the testbed
    std::string devNode;   // /dev/bus/usb/BBB/DDD
    bool reader = false;   // false: a foreign device without ioctl handling
    bool present = false;  // false after unplug
};

// umockdev serves a testbed's handlers on a worker thread that it only detaches when the testbed
// goes. Whatever ran there (OpenSSL's per-thread state, for one) is torn down by that thread as it
// ends, which may be while the process already runs its exit handlers and frees the same
// libraries' state under it. A testbed notes its worker from its handlers and, once released,
// waits (bounded) until that thread has ended, as a join would.
class WorkerThread {
public:
    void note();             // from a handler, on the worker thread
    void waitUntilEnded();   // after the testbed was released; at once when no handler ran

private:
    std::atomic<long> tid_{0};
};

// The idle reap hold of a new testbed (see UsbTestbed::setIdleReapWait).
constexpr std::chrono::microseconds kDefaultIdleReapWait{20000};

class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed &) = delete;
    UsbTestbed &operator=(const UsbTestbed &) = delete;

    // Whether umockdev's preload library is active in this process.
    static bool inMockEnvironment();
    // When not in the mock environment, re-executes the program under umockdev's preload
    // library (same arguments); returns only when already inside it or when that failed.
    static void reexecUnderWrapper(int argc, char **argv);

    // Adds a simulated reader; bus 0 / address 0 choose the next free ones (bus 1, addresses
    // from 2 on). Returns the device's handle for the calls below.
    int addReader(uint16_t vendorId, uint16_t productId, uint8_t bus = 0, uint8_t address = 0);
    // Adds a device of another kind (listed by libusb, never answers).
    int addForeignDevice(uint16_t vendorId, uint16_t productId, uint8_t bus = 0,
                         uint8_t address = 0);
    // Unplugs the device: in-flight URBs complete with -ENODEV, further ioctls fail with
    // ENODEV, and the sysfs device goes away.
    void unplug(int device);

    readersim::ReaderSimulator &simulator(int device);
    DeviceInfo info(int device) const;
    std::vector<int> devices() const;

    // --- faults and observation on the usbdevfs level -------------------------------------
    // The next `count` uses of `op` fail with `err` (an errno value such as EBUSY or EIO).
    void failNext(int device, UsbOp op, int err, int count = 1);
    // Whether a kernel driver (usbhid) is bound to interface 0; true for a new reader.
    void setKernelDriverBound(int device, bool bound);
    bool kernelDriverBound(int device) const;
    bool interfaceClaimed(int device) const;
    int resets(int device) const;
    // The active configuration value that sysfs reports (1 for a new reader; 0 = unconfigured).
    void setActiveConfiguration(int device, int value);
    // The longest a non-blocking reap with nothing to reap is held before it answers EAGAIN
    // (default kDefaultIdleReapWait). libusb polls the device node, which is always ready under
    // umockdev, so without the hold its event loop spins; 0 restores the spinning (one busy core
    // per open device). The hold ends early when the reader's output completes a URB; since the
    // client's next write waits behind it, it is 1 ms while the device is busy and grows towards
    // this bound only the longer the device has been idle.
    void setIdleReapWait(std::chrono::microseconds wait);
    // OUT URBs complete with at most `bytes` (0 = no limit), to exercise partial writes.
    void setOutLimit(int device, int bytes);
    // The URBs of the device, in submission order (bounded to the last 4096).
    std::vector<UrbRecord> urbs(int device) const;
    int urbsInFlight(int device) const;
    // Whether a client holds the device node open.
    bool isOpen(int device) const;
    void clearUrbLog(int device);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace usbsim
