#pragma once

// A hidraw testbed for tests: simulated HID devices behind Linux's hidraw interface, on
// umockdev as the USB testbed (sim/usb) does it for usbdevfs. Each device is a node
// /dev/hidrawN listed under /sys/class/hidraw whose ioctls (descriptor, ids, features), reads and
// writes are answered by a HidDevice. As on a real machine the node sits under a USB interface
// (bInterfaceNumber) of a USB device (bus 3, busnum, devnum, bNumInterfaces) whose usbfs node
// /dev/bus/usb/003/DDD answers GET_DESCRIPTOR for strings from the HidDevice.
// A read with no report ready is answered at once with
// EAGAIN (umockdev passes no O_NONBLOCK and no poll readiness; os/hid polls in a testbed).
// The process must run under umockdev's preload library (HidTestbed::reexecUnderWrapper).
//
// As with the kernel, every open file of a node gets its own copy of each input report (at most
// 256 queued per file, the oldest dropped), so a reader of one collection sees the reports of the
// others and has to skip them.
//
// The device's calls come from umockdev's worker thread, under the testbed's lock of that device.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hidsim {

using Bytes = std::vector<uint8_t>;

// A report descriptor for simulated devices: top-level collections of byte-sized fields.
struct ReportSpec {
    uint8_t id = 0;  // 0: the device numbers no reports
    int input = 0, output = 0, feature = 0;  // data bytes, without the id
};
struct CollectionSpec {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    std::vector<ReportSpec> reports;
};
Bytes buildDescriptor(const std::vector<CollectionSpec> &collections);

// The device side. Reports are in hidraw's form: byte 0 is the report id on devices that number
// their reports, else the data alone; written reports and features carry the id (0 without ids)
// in byte 0, as the host passes them.
class HidDevice {
public:
    virtual ~HidDevice() = default;
    virtual Bytes descriptor() const = 0;
    // The next input report that is due now; false when none is.
    virtual bool nextInput(Bytes &report) = 0;
    virtual void output(const uint8_t *data, size_t size) = 0;
    virtual bool setFeature(const uint8_t *data, size_t size) = 0;
    // Fills up to `size` bytes (data[0] holds the asked id); returns the count or -1 (EPIPE).
    virtual int getFeature(uint8_t *data, size_t size) = 0;
    // A device that unplugged itself: every later call on its node fails with ENODEV.
    virtual bool unplugged() const { return false; }
    // Plugged in again by HidTestbed::replug: a device that unplugged itself works again.
    virtual void replugged() {}
    // Its place on the USB device: the interface's number and the device's interface count.
    virtual int usbInterfaceNumber() const { return 0; }
    virtual int usbInterfaces() const { return 1; }
    // The USB string descriptor's text for `index`; false: the device stalls the request.
    virtual bool usbString(int index, std::u16string &text) const
    {
        (void)index;
        (void)text;
        return false;
    }
};

// A device driven by the test: reports queued by hand, outputs and features recorded.
class ScriptedHidDevice : public HidDevice {
public:
    explicit ScriptedHidDevice(Bytes descriptor) : descriptor_(std::move(descriptor)) {}
    void push(Bytes report);
    void setFeatureReply(Bytes reply);
    // Its USB interface (number, the device's interface count) and string descriptors.
    void setUsbInterface(int number, int count);
    void setUsbString(int index, std::u16string text);
    std::vector<Bytes> outputs() const;
    std::vector<Bytes> features() const;

    Bytes descriptor() const override { return descriptor_; }
    bool nextInput(Bytes &report) override;
    void output(const uint8_t *data, size_t size) override;
    bool setFeature(const uint8_t *data, size_t size) override;
    int getFeature(uint8_t *data, size_t size) override;
    int usbInterfaceNumber() const override;
    int usbInterfaces() const override;
    bool usbString(int index, std::u16string &text) const override;

private:
    mutable std::mutex mutex_;
    int usbInterface_ = 0, usbInterfaces_ = 1;
    std::map<int, std::u16string> usbStrings_;
    Bytes descriptor_;
    std::deque<Bytes> inputs_;
    Bytes featureReply_;
    std::vector<Bytes> outputs_, features_;
};

class HidTestbed {
public:
    HidTestbed();
    ~HidTestbed();
    HidTestbed(const HidTestbed &) = delete;
    HidTestbed &operator=(const HidTestbed &) = delete;

    static bool inMockEnvironment();
    // Re-executes the program under umockdev's preload library unless already inside it.
    static void reexecUnderWrapper(int argc, char **argv);

    // Adds /dev/hidrawN (N counts up from 0) for the device; returns its handle.
    int addDevice(uint16_t vendorId, uint16_t productId, std::shared_ptr<HidDevice> device);
    // Later reads, writes and ioctls fail with ENODEV and the node leaves sysfs.
    void unplug(int device);
    // Unplugs the device (if it is not already) and plugs the same HidDevice in again as a new
    // node, as the kernel numbers a device anew; returns the new handle.
    int replug(int device);
    std::string node(int device) const;
    // Whether a client holds the node open.
    bool isOpen(int device) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace hidsim
