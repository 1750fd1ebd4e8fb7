/*
 * Answers the usbfs ioctls of simulated USB card readers inside umockdev's mock /dev and /sys.
 * Adding a device describes it to umockdev and, for a reader, ties a handler object to its node,
 * whose ioctls are then worked out under the device's mutex. Submitted URBs are queued per device:
 * OUT data goes to the reader simulator, and its reports complete waiting IN URBs. Reaps that find
 * nothing complete are parked and finished later, mostly by a pump thread that sleeps until
 * output, a due report or a deadline. Locks are taken in the order testbed, device, simulator,
 * pump.
 */
#include "usbtestbed.h"

#include "usbcontrol.h"

#include <umockdev.h>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace usbsim {

namespace {

// Entries kept per device; logUrb drops the oldest beyond this, so a long run does not grow the
// log without bound.
constexpr size_t kUrbLogLimit = 4096;
constexpr uint8_t kEpIn = 0x81;
constexpr uint8_t kEpOut = 0x01;

// Descriptors of the maker's HID reader: one configuration, one HID interface with an
// interrupt IN and an interrupt OUT endpoint of 64 bytes.
std::vector<uint8_t> deviceDescriptor(uint16_t vid, uint16_t pid)
{
    // Two-byte fields go low byte first, as USB requires: vendor 0x0400 is sent as 00 04.
    return {18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64,
            uint8_t(vid), uint8_t(vid >> 8), uint8_t(pid), uint8_t(pid >> 8),
            0x00, 0x01, 1, 2, 0, 1};
}

// The vendor reader 0400:C35A is no HID device: one vendor-specific interface with a bulk IN
// and a bulk OUT endpoint of 64 bytes (full speed), at the same addresses.
bool bulkReader(uint16_t vid, uint16_t pid)
{
    return vid == 0x0400 && pid == 0xC35A;
}

std::vector<uint8_t> configDescriptor(uint16_t vid, uint16_t pid)
{
    // The total length in the first record has to equal the sum of the records, as hosts read that
    // many bytes: 9 + 9 + 7 + 7 = 32 here, and 9 + 9 + 9 + 7 + 7 = 41 for the HID form below.
    // Change it together with the records.
    if (bulkReader(vid, pid))
        return {
            9, 0x02, 32, 0, 1, 1, 0, 0x80, 50,              // configuration 1, 100 mA
            9, 0x04, 0, 0, 2, 0xFF, 0x00, 0x00, 0,         // interface 0: vendor class, two endpoints
            7, 0x05, kEpIn, 0x02, 64, 0, 0,                // EP 0x81 bulk IN, 64 bytes
            7, 0x05, kEpOut, 0x02, 64, 0, 0,               // EP 0x01 bulk OUT, 64 bytes
        };
    const std::vector<uint8_t> cfg = {
        9, 0x02, 41, 0, 1, 1, 0, 0x80, 50,               // configuration 1, 100 mA
        9, 0x04, 0, 0, 2, 0x03, 0x00, 0x00, 0,          // interface 0: HID, two endpoints
        9, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 34, 0,   // HID 1.10, report descriptor 34 bytes
        7, 0x05, kEpIn, 0x03, 64, 0, 1,                 // EP 0x81 interrupt IN, 64 bytes
        7, 0x05, kEpOut, 0x03, 64, 0, 1,                // EP 0x01 interrupt OUT, 64 bytes
    };
    return cfg;
}

// Index 0 is the list of language codes, 1 and 2 are the texts. Another index gives an empty
// vector, which control() turns into a stall.
std::vector<uint8_t> stringDescriptor(int index)
{
    static const char16_t *const texts[] = {nullptr, u"Quildo", u"Card Reader Simulator"};
    if (index == 0)
        return {4, 0x03, 0x09, 0x04};
    if (index < 0 || index > 2)
        return {};
    // Unqualified, the name would find only the int overload here, which hides the one in usbsim
    // that takes the text.
    return usbsim::stringDescriptor(texts[index]);
}

// Keeps leading zeros, as sysfs shows ids: 0x0400 gives 0400, where hexPlain gives 400 for the
// PRODUCT property.
std::string hex4(uint16_t v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

std::string hexPlain(uint16_t v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// Padded to three digits as in usbfs node names: bus 1, address 2 gives /dev/bus/usb/001/002.
std::string dec3(int v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d", v);
    return buf;
}

}  // namespace

// The transfer struct and its data buffer belong to the client, so each is fetched by a resolve
// call, the second following the pointer inside the first. The handler then sees an ordinary setup
// packet and a plain buffer.
long serveControlIoctl(UMockdevIoctlData *arg, const ControlHandler &control, int &err)
{
    GError *error = nullptr;
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), &error);
    if (error)
        g_error_free(error);
    if (!d) {
        err = EFAULT;
        return -1;
    }
    usbdevfs_ctrltransfer ct;
    std::memcpy(&ct, d->data, sizeof ct);
    UMockdevIoctlData *buf = nullptr;
    if (ct.wLength > 0) {
        buf = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_ctrltransfer, data), ct.wLength, &error);
        if (error)
            g_error_free(error);
    }
    usb_ctrlrequest setup{};
    setup.bRequestType = ct.bRequestType;
    setup.bRequest = ct.bRequest;
    setup.wValue = ct.wValue;
    setup.wIndex = ct.wIndex;
    setup.wLength = ct.wLength;
    // A buffer that could not be resolved, like a request without data, reaches the handler as a
    // null pointer with room 0, so a handler has to bound its copy by room.
    const int r = control(setup, buf ? buf->data : nullptr, buf ? ct.wLength : 0);
    if (buf)
        g_object_unref(buf);
    g_object_unref(d);
    if (r < 0) {
        err = -r;
        return -1;
    }
    // IN returns the count the handler filled, which may be short: 18 for a device descriptor
    // asked for with wLength 64. OUT has no such count, so a success reports the whole wLength.
    return (ct.bRequestType & USB_DIR_IN) ? r : ct.wLength;
}

std::vector<uint8_t> stringDescriptor(const std::u16string &text)
{
    std::vector<uint8_t> d = {0, 0x03};
    // 126 units make 2 + 126 * 2 = 254 bytes, the largest even size that fits the one-byte length
    // field set below.
    for (size_t i = 0; i < text.size() && i < 126; ++i) {
        d.push_back(uint8_t(text[i]));
        d.push_back(uint8_t(text[i] >> 8));
    }
    d[0] = uint8_t(d.size());
    return d;
}

// One URB submitted by a client and not yet reaped.
struct Urb {
    UMockdevIoctlClient *client = nullptr;  // referenced
    UMockdevIoctlData *urbData = nullptr;   // referenced; the client's struct usbdevfs_urb
    UMockdevIoctlData *bufData = nullptr;   // referenced; the client's buffer (may be null)
    // The URB's address in the client's memory, by which DISCARDURB names it.
    gulong clientAddr = 0;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;
    // Set by finish(); from then on the URB only waits to be reaped, and status and actual are
    // what the client will read.
    bool done = false;
    int status = 0;
    int actual = 0;
    // Serial of this URB's entry in Device::log. The entry may be gone before the URB finishes, so
    // it is looked up through record().
    size_t logSerial = 0;

    // Releases the references on every path, including a submit that fails halfway, when some of
    // the three pointers are still null.
    ~Urb()
    {
        if (bufData)
            g_object_unref(bufData);
        if (urbData)
            g_object_unref(urbData);
        if (client)
            g_object_unref(client);
    }
};

// What the kernel would keep for one device: bound driver, claim, configuration and queued URBs.
// The umockdev callbacks, the pump and the test's own calls reach it from different threads and
// take its mutex first. A reader's handler object holds a plain pointer to it, so it has to stay
// at one address until that handler is detached.
struct Device {
    std::mutex mutex;
    DeviceInfo info;
    std::unique_ptr<readersim::ReaderSimulator> sim;
    UMockdevIoctlBase *handler = nullptr;
    std::shared_ptr<WorkerThread> worker;  // the testbed's
    bool driverBound = true;
    bool claimed = false;
    // Only compared, and held without a reference; dropClient clears it when that client goes.
    UMockdevIoctlClient *claimer = nullptr;
    int configuration = 1;
    int resets = 0;
    // Most bytes an OUT URB may transfer; 0 means no limit.
    int outLimit = 0;
    std::map<UsbOp, std::pair<int, int>> failures;  // op -> (errno, count)
    std::deque<std::unique_ptr<Urb>> urbs;           // in flight or completed, not reaped
    std::deque<UrbRecord> log;
    size_t logBase = 0;                              // serial of log.front()
    // Serial for the next logged URB; it keeps counting when entries are dropped.
    size_t serial = 0;
    // Clients that have the node open, with one reference held for each.
    std::set<UMockdevIoctlClient *> clients;
    // Reaps waiting for a URB (referenced clients): blocking REAPURB without a deadline, and
    // REAPURBNDELAY held briefly so that libusb's event loop does not spin on an idle device.
    struct Parked {
        UMockdevIoctlClient *client;
        bool blocking;
        // Tested for non-blocking reaps only.
        readersim::Clock::time_point deadline;
    };
    std::vector<Parked> parkedReapers;
    std::chrono::microseconds idleReapWait{kDefaultIdleReapWait};
    // The last write of the host or report of the reader.
    readersim::Clock::time_point lastActivity = readersim::Clock::now();
    std::function<void()> kick;  // wakes the testbed's pump

    // How long an idle reap is held. The client's other ioctls (its next write among them) wait
    // behind a held reap, as umockdev serves one call per client at a time, and the reader's
    // output ends it at once; so the hold stays short while the device is busy and grows to
    // idleReapWait the longer it has been idle, where it saves libusb's event loop its spinning.
    std::chrono::microseconds idleHold() const
    {
        // An eighth of the idle time, kept between busy and idleReapWait. With idleReapWait at 20
        // ms, 4 ms of idleness gives 0.5 ms, raised to 1 ms; 80 ms gives 10 ms; from 160 ms on it
        // stays at 20 ms.
        const auto idle = std::chrono::duration_cast<std::chrono::microseconds>(readersim::Clock::now() - lastActivity);
        // Taking the smaller value keeps the lower bound from passing the upper one when
        // idleReapWait is under 1 ms, which std::clamp does not allow.
        const std::chrono::microseconds busy = std::min(idleReapWait, std::chrono::microseconds(1000));
        return std::clamp(idle / 8, busy, idleReapWait);
    }
    UMockdevTestbed *testbed = nullptr;

    // The active configuration as sysfs shows it (libusb reads it from there).
    void publishConfiguration()
    {
        const std::string v = std::to_string(configuration) + "\n";
        umockdev_testbed_set_attribute(testbed, info.sysPath.c_str(), "bConfigurationValue", v.c_str());
    }

    // Uses up one scripted failure of op and sets err to its errno. With a count of 2 the next two
    // calls fail, the entry goes with the second, and the third takes the normal path. Without an
    // entry err is left untouched.
    bool takeFailure(UsbOp op, int &err)
    {
        auto it = failures.find(op);
        if (it == failures.end())
            return false;
        err = it->second.first;
        if (--it->second.second <= 0)
            failures.erase(it);
        return true;
    }

    // Finds a log entry by serial: with logBase 10 and four entries, serials 10 to 13 map to
    // positions 0 to 3 and others give null. The test against logBase comes first because the
    // unsigned subtraction would wrap.
    UrbRecord *record(size_t serialNo)
    {
        if (serialNo < logBase || serialNo - logBase >= log.size())
            return nullptr;
        return &log[serialNo - logBase];
    }

    // Marks the URB complete and copies the outcome to its log entry if that still exists. It
    // neither removes the URB nor wakes a waiting reap: reapOne does the first, completeParked the
    // second.
    void finish(Urb &u, int status, int actual)
    {
        u.done = true;
        u.status = status;
        u.actual = actual;
        if (UrbRecord *r = record(u.logSerial)) {
            r->completed = true;
            r->status = status;
            r->actual = actual;
        }
    }

    // Completes in-flight IN URBs from the reports the simulator has ready, oldest URB first.
    void serveIn()
    {
        if (!sim || !info.present)
            return;
        for (auto &u : urbs) {
            // OUT and control URBs are carried out by submitUrb and take no report.
            if (u->done || !(u->endpoint & 0x80) || u->type == USBDEVFS_URB_TYPE_CONTROL)
                continue;
            readersim::Report report;
            // A report is taken only once an open IN URB is in hand, so without one it stays with
            // the simulator.
            if (!sim->takeReport(report))
                return;
            // A report longer than the buffer is cut: 64 bytes into a 32-byte URB copies 32 and
            // ends with -EOVERFLOW and actual 32. The rest is not kept here.
            const int n = std::min<int>(int(report.length), u->length);
            if (u->bufData && n > 0)
                std::memcpy(u->bufData->data, report.data.data(), size_t(n));
            finish(*u, int(report.length) > u->length ? -EOVERFLOW : 0, n);
        }
    }

    // Forgets a client that closed the node: the kernel releases what it held.
    void dropClient(UMockdevIoctlClient *client)
    {
        // The client may have been dropped before, by purgeVanished for instance, so its reference
        // is released only when erase found it.
        if (clients.erase(client))
            g_object_unref(client);
        if (claimer == client) {
            claimed = false;
            claimer = nullptr;
        }
        for (auto it = urbs.begin(); it != urbs.end();) {
            // Nobody will reap these any more, so an unfinished one has its log entry closed as
            // cancelled before it is destroyed.
            if ((*it)->client == client) {
                if (!(*it)->done)
                    finish(**it, -ENOENT, 0);
                it = urbs.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = parkedReapers.begin(); it != parkedReapers.end();) {
            if (it->client == client) {
                g_object_unref(it->client);
                it = parkedReapers.erase(it);
            } else {
                ++it;
            }
        }
    }

    // umockdev marks a closed client as disconnected without always announcing it.
    void purgeVanished()
    {
        // Collected first because dropClient erases from clients, which would invalidate this
        // loop's iterator.
        std::vector<UMockdevIoctlClient *> gone;
        for (UMockdevIoctlClient *c : clients)
            if (!umockdev_ioctl_client_get_connected(c))
                gone.push_back(c);
        for (UMockdevIoctlClient *c : gone)
            dropClient(c);
    }
};

// State shared by all devices of a testbed, with one pump thread and one WorkerThread for them
// all. Devices leave the map only in the destructor, so a pointer from device() stays good after
// the map's lock is released.
struct UsbTestbed::Private {
    UMockdevTestbed *testbed = nullptr;
    mutable std::mutex mutex;  // guards `devices` (the map, not the devices)
    std::map<int, std::unique_ptr<Device>> devices;
    int nextHandle = 1;
    // Addresses are not given back at an unplug, so a bus and address pair can be used once per
    // testbed.
    std::set<std::pair<int, int>> usedAddresses;
    std::shared_ptr<WorkerThread> worker = std::make_shared<WorkerThread>();

    // Serves blocking REAPURB calls: woken by new output, or at the next report's due time.
    std::thread pump;
    std::mutex pumpMutex;
    std::condition_variable pumpWake;
    bool pumpStop = false;
    // Remembers a kick that comes while the pump is scanning devices and not waiting.
    bool pumpKick = false;

    // The caller still has to lock the device itself. An unplugged device is found too; a handle
    // that was not given out throws.
    Device *device(int handle) const
    {
        std::lock_guard<std::mutex> l(mutex);
        auto it = devices.find(handle);
        if (it == devices.end())
            throw std::out_of_range("UsbTestbed: no device " + std::to_string(handle));
        return it->second.get();
    }

    // May be called by a simulator that holds its own lock, so it takes the pump mutex and no
    // other.
    void kick()
    {
        {
            std::lock_guard<std::mutex> l(pumpMutex);
            pumpKick = true;
        }
        pumpWake.notify_all();
    }

    void runPump();
    int add(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t address, bool reader);
    std::chrono::microseconds idleReapWait{kDefaultIdleReapWait};
};

}  // namespace usbsim

// ---- the umockdev ioctl handler (a GObject subclass) ------------------------------------------

extern "C" {

// The parent has to be the first member: GObject casts between UMockdevIoctlBase and SimUsbHandler
// rely on both starting at the same address. The device is borrowed, not owned.
typedef struct {
    UMockdevIoctlBase parent_instance;
    usbsim::Device *device;
} SimUsbHandler;

typedef struct {
    UMockdevIoctlBaseClass parent_class;
} SimUsbHandlerClass;

static gboolean sim_usb_handle_ioctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client);
static void sim_usb_client_connected(UMockdevIoctlBase *base, UMockdevIoctlClient *client);
static void sim_usb_client_vanished(UMockdevIoctlBase *base, UMockdevIoctlClient *client);

// Generates sim_usb_handler_get_type() and expects the class_init and init functions below under
// exactly these names.
G_DEFINE_TYPE(SimUsbHandler, sim_usb_handler, UMOCKDEV_TYPE_IOCTL_BASE)

static void sim_usb_handler_class_init(SimUsbHandlerClass *klass)
{
    UMockdevIoctlBaseClass *base = UMOCKDEV_IOCTL_BASE_CLASS(klass);
    base->handle_ioctl = sim_usb_handle_ioctl;
    base->client_connected = sim_usb_client_connected;
    base->client_vanished = sim_usb_client_vanished;
}

// Runs inside g_object_new, before add() sets the device and attaches the handler.
static void sim_usb_handler_init(SimUsbHandler *self)
{
    self->device = nullptr;
}

}  // extern "C"

namespace usbsim {

namespace {

// Resolves `len` bytes behind the pointer stored at `offset` of `data`; the caller owns the result.
UMockdevIoctlData *resolve(UMockdevIoctlData *data, size_t offset, size_t len)
{
    GError *error = nullptr;
    UMockdevIoctlData *r = umockdev_ioctl_data_resolve(data, offset, len, &error);
    if (error)
        g_error_free(error);
    return r;
}

// Serves one control request (standard requests and the HID class requests the host may send).
// Returns the number of bytes for IN requests, or a negative errno.
int control(Device &dev, const usb_ctrlrequest &setup, uint8_t *data, int room)
{
    const bool in = setup.bRequestType & USB_DIR_IN;
    const int type = setup.bRequestType & USB_TYPE_MASK;
    // Sends the shortest of the answer, what the host asked for and what the buffer holds. A host
    // that first asks for just the 9-byte head of the 41-byte configuration gets 9 bytes.
    auto give = [&](const std::vector<uint8_t> &bytes) {
        const int n = std::min({int(bytes.size()), int(setup.wLength), room});
        if (n > 0)
            std::memcpy(data, bytes.data(), size_t(n));
        return n;
    };
    if (type == USB_TYPE_STANDARD) {
        switch (setup.bRequest) {
        case USB_REQ_GET_DESCRIPTOR: {
            // wValue carries the descriptor type in its high byte and the index in its low byte:
            // 0x0302 asks for string 2.
            const int kind = setup.wValue >> 8, index = setup.wValue & 0xFF;
            if (kind == USB_DT_DEVICE)
                return give(deviceDescriptor(dev.info.vendorId, dev.info.productId));
            if (kind == USB_DT_CONFIG && index == 0)
                return give(configDescriptor(dev.info.vendorId, dev.info.productId));
            if (kind == USB_DT_STRING) {
                auto s = stringDescriptor(index);
                return s.empty() ? -EPIPE : give(s);
            }
            return -EPIPE;
        }
        case USB_REQ_GET_CONFIGURATION:
            return give({uint8_t(dev.configuration)});
        case USB_REQ_GET_STATUS:
            return give({0, 0});
        // Accepted without touching dev; the configuration changes through the SETCONFIGURATION
        // ioctl or setActiveConfiguration.
        case USB_REQ_SET_CONFIGURATION:
        case USB_REQ_SET_INTERFACE:
        case USB_REQ_CLEAR_FEATURE:
        case USB_REQ_SET_FEATURE:
            return 0;
        default:
            return -EPIPE;
        }
    }
    if (type == USB_TYPE_CLASS && !in)
        return 0;  // SET_IDLE, SET_REPORT, SET_PROTOCOL
    return -EPIPE;
}

// Adds an open entry and gives the URB its serial. When the limit is passed the front entry leaves
// and logBase follows: the 4097th URB pushes out serial 0 and makes logBase 1, so record() still
// finds the others.
void logUrb(Device &dev, Urb &u)
{
    UrbRecord r;
    r.endpoint = u.endpoint;
    r.type = u.type;
    r.requested = u.length;
    dev.log.push_back(r);
    u.logSerial = dev.serial++;
    if (dev.log.size() > kUrbLogLimit) {
        dev.log.pop_front();
        ++dev.logBase;
    }
}

// Checks and queues one URB. Control and OUT URBs are complete before the call returns; an IN URB
// stays in flight until serveIn finds a report for it. A URB refused before logUrb leaves no trace
// in the log.
long submitUrb(Device &dev, UMockdevIoctlClient *client, UMockdevIoctlData *arg, int &err)
{
    std::unique_ptr<Urb> u(new Urb);
    u->urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!u->urbData) {
        err = EFAULT;
        return -1;
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(u->urbData->data);
    u->type = urb->type;
    u->endpoint = urb->endpoint;
    u->length = urb->buffer_length;
    u->clientAddr = u->urbData->client_addr;
    // Checked before the buffer is resolved, so no memory is fetched for a negative length or one
    // above 1 MiB.
    if (u->length < 0 || u->length > (1 << 20)) {
        err = EINVAL;
        return -1;
    }
    if (u->length > 0) {
        u->bufData = resolve(u->urbData, offsetof(usbdevfs_urb, buffer), size_t(u->length));
        if (!u->bufData) {
            err = EFAULT;
            return -1;
        }
    }
    const bool isIn = u->endpoint & 0x80;
    if (!isIn)
        dev.lastActivity = readersim::Clock::now();
    if (u->type == USBDEVFS_URB_TYPE_ISO) {
        err = EINVAL;
        return -1;
    }
    // The mask drops the direction bit, so 0x81 and 0x01 both pass as endpoint 1, the only number
    // the descriptors offer.
    if (u->type != USBDEVFS_URB_TYPE_CONTROL && (u->endpoint & 0x7F) != 0x01) {
        err = ENOENT;
        return -1;
    }
    if (u->type != USBDEVFS_URB_TYPE_CONTROL && !dev.claimed) {
        err = EINVAL;  // the kernel claims implicitly; a reader without the claim is a host bug
        return -1;
    }
    // Scripted failures come after the checks above, so a URB refused there does not use one up.
    if (u->type != USBDEVFS_URB_TYPE_CONTROL
        && dev.takeFailure(isIn ? UsbOp::SubmitIn : UsbOp::SubmitOut, err))
        return -1;
    // The URB outlasts the ioctl that submitted it, so it needs its own reference to the client.
    g_object_ref(client);
    u->client = client;
    logUrb(dev, *u);

    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (u->length < 8) {
            err = EINVAL;
            return -1;
        }
        usb_ctrlrequest setup;
        // A control URB's buffer begins with the 8-byte setup packet, and the data follows it.
        // Reading the 18-byte device descriptor takes a 26-byte buffer: room is 18, and actual is
        // 18 without the setup bytes.
        std::memcpy(&setup, u->bufData->data, sizeof setup);
        const int r = control(dev, setup, u->bufData->data + 8, u->length - 8);
        dev.finish(*u, r < 0 ? r : 0, r < 0 ? 0 : (setup.bRequestType & USB_DIR_IN ? r : setup.wLength));
    } else if (!isIn) {
        // With an outLimit of 20, a 64-byte write hands the simulator its first 20 bytes and
        // completes with status 0 and actual 20, so only the count tells the host.
        const int n = dev.outLimit > 0 ? std::min(dev.outLimit, u->length) : u->length;
        if (dev.sim && n > 0)
            dev.sim->hostWrite(u->bufData->data, size_t(n));
        dev.finish(*u, 0, n);
    }
    // Queued before serveIn runs, so an IN URB submitted while a report is ready completes at
    // once.
    dev.urbs.push_back(std::move(u));
    dev.serveIn();
    return 0;
}

// Hands the oldest completed URB back to the client; false when none is complete.
bool reapOne(Device &dev, UMockdevIoctlClient *client, UMockdevIoctlData *arg, int &err)
{
    dev.serveIn();
    for (auto it = dev.urbs.begin(); it != dev.urbs.end(); ++it) {
        Urb &u = **it;
        // An unfinished URB ahead does not hold back completed ones behind it.
        if (!u.done || u.client != client)
            continue;
        auto *urb = reinterpret_cast<usbdevfs_urb *>(u.urbData->data);
        // The outcome goes into the client's own usbdevfs_urb; the ioctl's argument only receives
        // the pointer to it.
        urb->status = u.status;
        urb->actual_length = u.actual;
        UMockdevIoctlData *slot = resolve(arg, 0, sizeof(void *));
        // True means that an answer is ready, here an error; the URB stays queued.
        if (!slot) {
            err = EFAULT;
            return true;
        }
        umockdev_ioctl_data_set_ptr(slot, 0, u.urbData);
        g_object_unref(slot);
        // A report from the reader is activity; an empty read coming back (a time-out) is not.
        if (!(u.endpoint & 0x80) || u.actual > 0)
            dev.lastActivity = readersim::Clock::now();
        // Destroys the Urb that u refers to, so it follows the last use of u.
        dev.urbs.erase(it);
        err = 0;
        return true;
    }
    return false;
}

// Works out one ioctl with dev.mutex held. When parked comes back true there is no result yet: the
// client waits in parkedReapers and is answered later, so the caller must not complete it.
long handle(Device &dev, UMockdevIoctlClient *client, unsigned long request, UMockdevIoctlData *arg,
            int &err, bool &parked)
{
    err = 0;
    const bool gone = !dev.info.present;

    // Reaps come before the unplug check so that a client can still collect the URBs an unplug
    // finished with -ENODEV; it sees ENODEV itself once none is left. The REAP_AFTER_DISCONNECT
    // capability below promises this.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        if (reapOne(dev, client, arg, err))
            return err ? -1 : 0;
        if (gone) {
            err = ENODEV;
            return -1;
        }
        // With idleReapWait at 0 a non-blocking reap is not held and gets EAGAIN right away.
        if (request == USBDEVFS_REAPURB || dev.idleReapWait.count() > 0) {
            g_object_ref(client);
            dev.parkedReapers.push_back({client, request == USBDEVFS_REAPURB,
                                         readersim::Clock::now() + dev.idleHold()});
            parked = true;
            return 0;
        }
        err = EAGAIN;
        return -1;
    }
    if (gone) {
        err = ENODEV;
        return -1;
    }

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(uint32_t));
        if (!d) {
            err = EFAULT;
            return -1;
        }
        *reinterpret_cast<uint32_t *>(d->data) = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION
                                                 | USBDEVFS_CAP_NO_PACKET_SIZE_LIM
                                                 | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        g_object_unref(d);
        return 0;
    }
    case USBDEVFS_CONNECTINFO: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
        if (!d) {
            err = EFAULT;
            return -1;
        }
        auto *ci = reinterpret_cast<usbdevfs_connectinfo *>(d->data);
        ci->devnum = dev.info.address;
        ci->slow = 0;
        g_object_unref(d);
        return 0;
    }
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
        if (!d) {
            err = EFAULT;
            return -1;
        }
        auto *gd = reinterpret_cast<usbdevfs_getdriver *>(d->data);
        long r = 0;
        // After a scripted failure the answer follows the interface's owner: usbhid while the
        // kernel driver is bound, usbfs while a client has the claim, ENODATA when neither holds
        // it.
        if (dev.takeFailure(UsbOp::GetDriver, err)) {
            r = -1;
        } else if (gd->interface != 0) {
            err = EINVAL;
            r = -1;
        } else if (dev.driverBound) {
            std::snprintf(gd->driver, sizeof gd->driver, "usbhid");
        } else if (dev.claimed) {
            std::snprintf(gd->driver, sizeof gd->driver, "usbfs");
        } else {
            err = ENODATA;
            r = -1;
        }
        g_object_unref(d);
        return r;
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_ioctl));
        if (!d) {
            err = EFAULT;
            return -1;
        }
        auto *io = reinterpret_cast<usbdevfs_ioctl *>(d->data);
        // Copied out because the unref below can free the memory io points to.
        const int ifno = io->ifno, code = io->ioctl_code;
        g_object_unref(d);
        if (ifno != 0) {
            err = EINVAL;
            return -1;
        }
        if (code == int(USBDEVFS_DISCONNECT)) {
            if (dev.takeFailure(UsbOp::Disconnect, err))
                return -1;
            if (!dev.driverBound) {
                err = ENODATA;
                return -1;
            }
            dev.driverBound = false;
            return 0;
        }
        if (code == int(USBDEVFS_CONNECT)) {
            // A claimed interface stays with its client: the driver is not bound, though the call
            // succeeds.
            if (!dev.claimed)
                dev.driverBound = true;
            return 0;
        }
        err = ENOTTY;
        return -1;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
        if (!d) {
            err = EFAULT;
            return -1;
        }
        const unsigned ifno = reinterpret_cast<usbdevfs_disconnect_claim *>(d->data)->interface;
        g_object_unref(d);
        if (ifno != 0) {
            err = ENOENT;
            return -1;
        }
        // Draws on the same scripted failures as CLAIMINTERFACE, so a test need not know which of
        // the two the host uses.
        if (dev.takeFailure(UsbOp::ClaimInterface, err))
            return -1;
        if (dev.claimed && dev.claimer != client) {
            err = EBUSY;
            return -1;
        }
        // Unlike with CLAIMINTERFACE, a bound kernel driver is no obstacle: it is detached in the
        // same step.
        dev.driverBound = false;
        dev.claimed = true;
        dev.claimer = client;
        return 0;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(unsigned int));
        if (!d) {
            err = EFAULT;
            return -1;
        }
        const unsigned value = *reinterpret_cast<unsigned int *>(d->data);
        g_object_unref(d);
        if (request == USBDEVFS_CLAIMINTERFACE) {
            if (value != 0) {
                err = ENOENT;
                return -1;
            }
            if (dev.takeFailure(UsbOp::ClaimInterface, err))
                return -1;
            // Either the kernel driver or another client blocks the claim; a repeated claim by its
            // holder succeeds.
            if (dev.driverBound || (dev.claimed && dev.claimer != client)) {
                err = EBUSY;
                return -1;
            }
            dev.claimed = true;
            dev.claimer = client;
            return 0;
        }
        if (request == USBDEVFS_RELEASEINTERFACE) {
            if (value != 0 || !dev.claimed || dev.claimer != client) {
                err = EINVAL;
                return -1;
            }
            dev.claimed = false;
            dev.claimer = nullptr;
            return 0;
        }
        if (request == USBDEVFS_SETCONFIGURATION) {
            if (dev.takeFailure(UsbOp::SetConfiguration, err))
                return -1;
            // Accepted are 1, the only configuration, and 0 or -1, which both end up stored as 0.
            // A claim held by any client blocks the change.
            if (dev.claimed || (int(value) != 1 && int(value) != 0 && value != unsigned(-1))) {
                err = dev.claimed ? EBUSY : EINVAL;
                return -1;
            }
            dev.configuration = value == unsigned(-1) ? 0 : int(value);
            dev.publishConfiguration();
            return 0;
        }
        return 0;  // CLEAR_HALT
    }
    case USBDEVFS_SETINTERFACE:
        return 0;
    case USBDEVFS_RESET:
        if (dev.takeFailure(UsbOp::Reset, err))
            return -1;
        // Counts only the resets that no scripted failure took.
        ++dev.resets;
        // After a reset the kernel binds its driver again to every interface not claimed.
        if (!dev.claimed)
            dev.driverBound = true;
        return 0;
    case USBDEVFS_SUBMITURB:
        return submitUrb(dev, client, arg, err);
    case USBDEVFS_DISCARDURB: {
        // The argument is the URB's address in the client, used as a key and not followed. A
        // cancelled URB ends with -ENOENT and stays queued, as the host still has to reap it; one
        // already complete gives EINVAL.
        const gulong addr = *reinterpret_cast<gulong *>(arg->data);
        for (auto &u : dev.urbs) {
            if (u->clientAddr == addr && u->client == client) {
                if (u->done) {
                    err = EINVAL;
                    return -1;
                }
                dev.finish(*u, -ENOENT, 0);
                return 0;
            }
        }
        err = EINVAL;
        return -1;
    }
    case USBDEVFS_CONTROL:
        return serveControlIoctl(arg, [&dev](const usb_ctrlrequest &setup, uint8_t *data, int room) {
            return control(dev, setup, data, room);
        }, err);
    case USBDEVFS_GET_SPEED:
        // The speed is the ioctl's return value itself and agrees with the 12 published in sysfs.
        return USB_SPEED_FULL;
    default:
        err = ENOTTY;
        return -1;
    }
}

}  // namespace

// Completes the parked reaps that can be served now (called with dev.mutex held).
static void completeParked(Device &dev)
{
    if (dev.parkedReapers.empty())
        return;
    dev.serveIn();
    const auto now = readersim::Clock::now();
    for (auto it = dev.parkedReapers.begin(); it != dev.parkedReapers.end();) {
        UMockdevIoctlClient *c = it->client;
        int err = 0;
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(c);
        // A branch that answers the client or gives up on it falls through to drop the entry and
        // its reference; a reap that has to go on waiting skips that by continue.
        if (reapOne(dev, c, arg, err)) {
            umockdev_ioctl_client_complete(c, err ? -1 : 0, err);
        } else if (!dev.info.present) {
            umockdev_ioctl_client_complete(c, -1, ENODEV);
        } else if (!umockdev_ioctl_client_get_connected(c)) {
            // The client went away meanwhile; nobody waits for an answer.
        } else if (!it->blocking && it->deadline <= now) {
            umockdev_ioctl_client_complete(c, -1, EAGAIN);
        } else {
            ++it;
            continue;
        }
        g_object_unref(c);
        it = dev.parkedReapers.erase(it);
    }
}

// Alternates between a scan, which serves the parked reaps of each device and finds the earliest
// time something can change, and a sleep until then or a kick. With nothing due it still wakes
// after a second.
void UsbTestbed::Private::runPump()
{
    std::unique_lock<std::mutex> l(pumpMutex);
    while (!pumpStop) {
        // Next wake-up: the earliest deadline of a parked reap, or the earliest future report of
        // a device with one.
        // The pump mutex is the last in the order (testbed, device, simulator, pump): a
        // simulator kicks the pump while it holds its own lock, so the pump takes no other lock
        // while it holds its own.
        auto until = readersim::Clock::now() + std::chrono::seconds(1);
        l.unlock();
        std::vector<Device *> devs;
        {
            // Only pointers are copied under the map's lock, which is released before a device is
            // locked, so serving reaps does not hold up add().
            std::lock_guard<std::mutex> dl(mutex);
            for (auto &e : devices)
                devs.push_back(e.second.get());
        }
        for (Device *dev : devs) {
            std::lock_guard<std::mutex> g(dev->mutex);
            completeParked(*dev);
            readersim::Clock::time_point t;
            // A due time matters only where a reap is waiting; otherwise the next submit or reap
            // picks the report up.
            if (!dev->parkedReapers.empty() && dev->sim && dev->sim->nextReportTime(t) && t < until)
                until = t;
            for (const Device::Parked &p : dev->parkedReapers)
                if (!p.blocking && p.deadline < until)
                    until = p.deadline;
        }
        l.lock();
        // A kick during the scan has set pumpKick, so the wait returns at once and the pump scans
        // again. The flag is cleared before the next scan, so a kick after that counts for a
        // further round.
        pumpWake.wait_until(l, until, [this] { return pumpStop || pumpKick; });
        pumpKick = false;
    }
}

}  // namespace usbsim

extern "C" {

// Works the request out under the device's mutex and answers it after the release. TRUE tells
// umockdev that the request is taken care of, even when a parked reap gets its answer later.
static gboolean sim_usb_handle_ioctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client)
{
    auto *self = reinterpret_cast<SimUsbHandler *>(base);
    usbsim::Device &dev = *self->device;
    dev.worker->note();
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    int err = 0;
    bool parked = false;
    long r;
    {
        std::lock_guard<std::mutex> l(dev.mutex);
        // A client that closed unannounced may still hold the claim; dropping it first keeps the
        // next one from getting EBUSY.
        dev.purgeVanished();
        r = usbsim::handle(dev, client, request, arg, err, parked);
    }
    if (parked) {
        // The pump may be sleeping until a time worked out before this reap was parked; the kick
        // makes it count the new deadline.
        dev.kick();
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, r, err);
    return TRUE;
}

static void sim_usb_client_connected(UMockdevIoctlBase *base, UMockdevIoctlClient *client)
{
    auto *self = reinterpret_cast<SimUsbHandler *>(base);
    self->device->worker->note();
    std::lock_guard<std::mutex> l(self->device->mutex);
    self->device->purgeVanished();
    // Referenced on the first insert only, to match the single release in dropClient.
    if (self->device->clients.insert(client).second)
        g_object_ref(client);
}

static void sim_usb_client_vanished(UMockdevIoctlBase *base, UMockdevIoctlClient *client)
{
    auto *self = reinterpret_cast<SimUsbHandler *>(base);
    std::lock_guard<std::mutex> l(self->device->mutex);
    self->device->dropClient(client);
}

}  // extern "C"

namespace usbsim {

// Keeps the first thread that calls: the exchange succeeds only while tid_ is 0.
void WorkerThread::note()
{
    long none = 0;
    tid_.compare_exchange_strong(none, long(syscall(SYS_gettid)));
}

// Returns at once when no thread was noted or when it is the calling one, which cannot wait for
// its own end. Otherwise it polls every millisecond, for 30 seconds at most.
void WorkerThread::waitUntilEnded()
{
    const long tid = tid_.exchange(0);
    if (tid == 0 || tid == long(syscall(SYS_gettid)))
        return;
    // A thread's task entry goes only after all of its thread-exit work; a detached thread offers
    // no other way to see that.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st;
    while (stat(task.c_str(), &st) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UsbTestbed::UsbTestbed() : d(new Private)
{
    d->testbed = umockdev_testbed_new();
    d->pump = std::thread([this] { d->runPump(); });
}

// The order matters. The pump is joined first because it uses plain Device pointers; then handlers
// are detached, waiting clients get ENODEV, and handlers are released before the devices they
// point to. The wait for umockdev's worker comes last, after the testbed's reference is released.
UsbTestbed::~UsbTestbed()
{
    {
        std::lock_guard<std::mutex> l(d->pumpMutex);
        d->pumpStop = true;
    }
    d->pumpWake.notify_all();
    d->pump.join();
    std::map<int, std::unique_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> l(d->mutex);
        devices.swap(d->devices);
    }
    for (auto &e : devices) {
        Device &dev = *e.second;
        if (dev.handler) {
            GError *error = nullptr;
            // unplug() has already removed an absent device from the testbed.
            if (dev.info.present)
                umockdev_testbed_detach_ioctl(d->testbed, dev.info.devNode.c_str(), &error);
            if (error)
                g_error_free(error);
        }
        std::lock_guard<std::mutex> l(dev.mutex);
        for (const Device::Parked &p : dev.parkedReapers) {
            // A client blocked in a reap would otherwise wait on without an answer.
            umockdev_ioctl_client_complete(p.client, -1, ENODEV);
            g_object_unref(p.client);
        }
        dev.parkedReapers.clear();
        dev.urbs.clear();
        for (UMockdevIoctlClient *c : dev.clients)
            g_object_unref(c);
        dev.clients.clear();
    }
    for (auto &e : devices)
        if (e.second->handler)
            g_object_unref(e.second->handler);
    devices.clear();
    g_object_unref(d->testbed);
    d->worker->waitUntilEnded();
}

bool UsbTestbed::inMockEnvironment()
{
    return umockdev_in_mock_environment();
}

// A preload library takes effect only at program start, hence the re-exec. The environment
// variable marks the second run: if the mock environment is still missing there, the program goes
// on instead of starting itself again and again.
void UsbTestbed::reexecUnderWrapper(int argc, char **argv)
{
    (void)argc;
    if (umockdev_in_mock_environment() || std::getenv("CARDHUB_UMOCKDEV_REEXEC"))
        return;
    setenv("CARDHUB_UMOCKDEV_REEXEC", "1", 1);
    std::string preload = "libumockdev-preload.so.0";
    // Libraries already listed are kept, behind umockdev's, so that its wrappers are found first.
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
        preload = preload + ":" + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execv("/proc/self/exe", argv);
    // Reached only when execv failed, as a successful call does not return.
    std::perror("UsbTestbed: re-exec under umockdev's preload library failed");
}

int UsbTestbed::Private::add(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t address, bool reader)
{
    Private *d = this;
    std::lock_guard<std::mutex> l(d->mutex);
    if (bus == 0)
        bus = 1;
    if (address == 0) {
        // Automatic addresses run from 2 to 127, the highest USB allows: with 2 and 3 used the
        // device gets 4. When all are used the search stops at 127 and the check below throws.
        address = 2;
        while (d->usedAddresses.count({bus, address}) && address < 127)
            ++address;
    }
    if (d->usedAddresses.count({bus, address}))
        throw std::invalid_argument("UsbTestbed: bus/address in use");
    d->usedAddresses.insert({bus, address});

    std::unique_ptr<Device> dev(new Device);
    dev->kick = [d] { d->kick(); };
    dev->idleReapWait = d->idleReapWait;
    dev->info.vendorId = vid;
    dev->info.productId = pid;
    dev->info.bus = bus;
    dev->info.address = address;
    dev->info.reader = reader;
    dev->info.present = true;
    dev->info.devNode = "/dev/bus/usb/" + dec3(bus) + "/" + dec3(address);

    // The device as umockdev's record format describes it; the N: line creates the device node.
    std::vector<uint8_t> descriptors = deviceDescriptor(vid, pid);
    // The same bytes control() serves, device descriptor first, as the kernel's descriptors file
    // holds them; libusb reads them there.
    const auto cfg = configDescriptor(vid, pid);
    descriptors.insert(descriptors.end(), cfg.begin(), cfg.end());
    std::string descHex;
    for (uint8_t b : descriptors) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        descHex += buf;
    }
    const std::string name = std::to_string(bus) + "-" + std::to_string(address);
    // The kernel's numbering, 128 minors a bus: bus 1 address 2 gives 1, bus 2 address 2 gives
    // 129.
    const std::string minor = std::to_string((bus - 1) * 128 + address - 1);
    const std::string node = dev->info.devNode.substr(5);  // without "/dev/"
    const std::string record = "P: /devices/" + name + "\n"
        + "N: " + node + "\n"
        + "E: DEVNAME=" + dev->info.devNode + "\n"
        + "E: DEVTYPE=usb_device\n"
        + "E: SUBSYSTEM=usb\n"
        + "E: BUSNUM=" + dec3(bus) + "\n"
        + "E: DEVNUM=" + dec3(address) + "\n"
        + "E: PRODUCT=" + hexPlain(vid) + "/" + hexPlain(pid) + "/100\n"
        + "E: MAJOR=189\n"
        + "E: MINOR=" + minor + "\n"
        + "A: busnum=" + std::to_string(bus) + "\n"
        + "A: devnum=" + std::to_string(address) + "\n"
        + "A: dev=189:" + minor + "\n"
        + "A: idVendor=" + hex4(vid) + "\n"
        + "A: idProduct=" + hex4(pid) + "\n"
        + "A: speed=12\n"
        + "A: bConfigurationValue=1\n"
        + "A: bNumConfigurations=1\n"
        + "A: bNumInterfaces= 1\n"
        + "A: bDeviceClass=00\n"
        + "A: bcdDevice=0100\n"
        + "A: manufacturer=Quildo\n"
        + "A: product=Card Reader Simulator\n"
        + "A: maxchild=0\n"
        + "H: descriptors=" + descHex + "\n";
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(d->testbed, record.c_str(), &error)) {
        std::string why = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("UsbTestbed: cannot add the sysfs device: " + why);
    }
    dev->info.sysPath = "/sys/devices/" + name;
    // sysfs values end in a newline, as libusb expects and as lsusb shows the texts.
    for (const auto &attr : {std::make_pair("bConfigurationValue", std::string("1")),
                             std::make_pair("busnum", std::to_string(bus)),
                             std::make_pair("devnum", std::to_string(address)),
                             std::make_pair("speed", std::string("12")),
                             std::make_pair("idVendor", hex4(vid)),
                             std::make_pair("idProduct", hex4(pid)),
                             std::make_pair("manufacturer", std::string("Quildo")),
                             std::make_pair("product", std::string("Card Reader Simulator"))})
        umockdev_testbed_set_attribute(d->testbed, dev->info.sysPath.c_str(), attr.first,
                                       (attr.second + "\n").c_str());
    dev->testbed = d->testbed;

    // A foreign device exists in sysfs and /dev only; its sim and handler stay null, which
    // simulator() and the destructor test for.
    if (reader) {
        dev->sim.reset(new readersim::ReaderSimulator);
        dev->sim->setOutputListener([d] { d->kick(); });
        auto *h = static_cast<SimUsbHandler *>(g_object_new(sim_usb_handler_get_type(), nullptr));
        // Device and worker are set before the attach, because the callbacks use both without a
        // check.
        h->device = dev.get();
        dev->worker = d->worker;
        dev->handler = UMOCKDEV_IOCTL_BASE(h);
        if (!umockdev_testbed_attach_ioctl(d->testbed, dev->info.devNode.c_str(), dev->handler, &error)) {
            std::string why = error ? error->message : "unknown error";
            if (error)
                g_error_free(error);
            throw std::runtime_error("UsbTestbed: cannot attach the ioctl handler: " + why);
        }
    }
    const int handle = d->nextHandle++;
    d->devices[handle] = std::move(dev);
    return handle;
}

int UsbTestbed::addReader(uint16_t vendorId, uint16_t productId, uint8_t bus, uint8_t address)
{
    return d->add(vendorId, productId, bus, address, true);
}

int UsbTestbed::addForeignDevice(uint16_t vendorId, uint16_t productId, uint8_t bus, uint8_t address)
{
    return d->add(vendorId, productId, bus, address, false);
}

// A second call does nothing. Clearing present first stops further reports; in-flight URBs then
// end with -ENODEV, and completeParked hands them to waiting reaps or answers ENODEV.
void UsbTestbed::unplug(int device)
{
    Device *dev = d->device(device);
    std::string sysPath;
    {
        std::lock_guard<std::mutex> l(dev->mutex);
        if (!dev->info.present)
            return;
        dev->info.present = false;
        for (auto &u : dev->urbs)
            if (!u->done)
                dev->finish(*u, -ENODEV, 0);
        completeParked(*dev);
        sysPath = dev->info.sysPath;
    }
    // The event goes out while the device is still in sysfs, and after its lock is released.
    umockdev_testbed_uevent(d->testbed, sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(d->testbed, sysPath.c_str());
}

readersim::ReaderSimulator &UsbTestbed::simulator(int device)
{
    Device *dev = d->device(device);
    if (!dev->sim)
        throw std::invalid_argument("UsbTestbed: a foreign device has no simulator");
    return *dev->sim;
}

DeviceInfo UsbTestbed::info(int device) const
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    return dev->info;
}

std::vector<int> UsbTestbed::devices() const
{
    std::lock_guard<std::mutex> l(d->mutex);
    std::vector<int> out;
    for (auto &e : d->devices)
        out.push_back(e.first);
    return out;
}

// Replaces an earlier script for op instead of adding to it; a count of 0 or less cancels it.
void UsbTestbed::failNext(int device, UsbOp op, int err, int count)
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    if (count > 0)
        dev->failures[op] = {err, count};
    else
        dev->failures.erase(op);
}

void UsbTestbed::setKernelDriverBound(int device, bool bound)
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    // The kernel driver and a claim exclude each other throughout, so binding has no effect while
    // a client holds the interface.
    dev->driverBound = bound && !dev->claimed;
}

bool UsbTestbed::kernelDriverBound(int device) const
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    return dev->driverBound;
}

bool UsbTestbed::interfaceClaimed(int device) const
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    dev->purgeVanished();
    return dev->claimed;
}

int UsbTestbed::resets(int device) const
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    return dev->resets;
}

// Sets the value without the claim and range checks of the SETCONFIGURATION ioctl.
void UsbTestbed::setActiveConfiguration(int device, int value)
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    dev->configuration = value;
    dev->publishConfiguration();
}

// Applies to present devices and to those added later. Each device's lock is taken inside the
// testbed's, the order the pump's comment gives; reaps already parked keep their deadline.
void UsbTestbed::setIdleReapWait(std::chrono::microseconds wait)
{
    std::lock_guard<std::mutex> l(d->mutex);
    d->idleReapWait = wait;
    for (auto &e : d->devices) {
        std::lock_guard<std::mutex> g(e.second->mutex);
        e.second->idleReapWait = wait;
    }
}

void UsbTestbed::setOutLimit(int device, int bytes)
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    dev->outLimit = std::max(0, bytes);
}

std::vector<UrbRecord> UsbTestbed::urbs(int device) const
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    return {dev->log.begin(), dev->log.end()};
}

int UsbTestbed::urbsInFlight(int device) const
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    return int(std::count_if(dev->urbs.begin(), dev->urbs.end(), [](const auto &u) { return !u->done; }));
}

bool UsbTestbed::isOpen(int device) const
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    dev->purgeVanished();
    return !dev->clients.empty();
}

// Serials are not reset: after five entries are cleared logBase is 5, so a URB with serial 3 that
// finishes later finds no entry and cannot mark a newer one.
void UsbTestbed::clearUrbLog(int device)
{
    Device *dev = d->device(device);
    std::lock_guard<std::mutex> l(dev->mutex);
    dev->logBase += dev->log.size();
    dev->log.clear();
}

}  // namespace usbsim
