/*
 * Presents HidDevice objects as hidraw nodes in a umockdev testbed, each beneath a mock USB device
 * with a usbfs node of its own. addDevice() writes the sysfs records and attaches two handlers,
 * one per node, which share a Node through shared pointers. The handler callbacks turn ioctl, read
 * and write calls into calls on the device and fail with ENODEV once it is gone. Input is pulled:
 * a read collects the device's due reports and copies them to each open file's queue. Node::mutex
 * guards that state and is taken before the lock inside ScriptedHidDevice, while the testbed's own
 * mutex guards only the table of nodes.
 */
#include "hidtestbed.h"

#include "usbcontrol.h"
#include "usbtestbed.h"

#include <umockdev.h>

#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>

namespace hidsim {

// Builds a report descriptor with one application collection per spec. Fields are described as
// arrays of unsigned bytes, so input, output and feature sizes count data bytes without the report
// id.
Bytes buildDescriptor(const std::vector<CollectionSpec> &collections)
{
    Bytes d;
    // The low two bits of a HID short item give its data length, so tag 0x04 becomes 0x05 or 0x06.
    // Usage page 0x01 gives 05 01, and 0xFF00 gives 06 00 FF, low byte first. Values must fit in
    // 16 bits.
    auto item16 = [&](uint8_t shortTag, uint32_t v) {  // tag with one or two data bytes
        if (v <= 0xFF) {
            d.push_back(uint8_t(shortTag | 1));
            d.push_back(uint8_t(v));
        } else {
            d.push_back(uint8_t(shortTag | 2));
            d.push_back(uint8_t(v));
            d.push_back(uint8_t(v >> 8));
        }
    };
    for (const CollectionSpec &c : collections) {
        item16(0x04, c.usagePage);
        item16(0x08, c.usage);
        d.insert(d.end(), {0xA1, 0x01});
        for (const ReportSpec &r : c.reports) {
            // Id 0 means an unnumbered report. HID reserves that id, so no report id item may be
            // written for it.
            if (r.id)
                item16(0x84, r.id);
            // Eight-bit fields with logical range 0 to 255. The maximum takes the two-byte form
            // because item data is signed: a single FF byte would read as -1.
            d.insert(d.end(), {0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00});
            const std::pair<int, uint8_t> mains[] = {{r.input, 0x81}, {r.output, 0x91}, {r.feature, 0xB1}};
            for (const auto &m : mains) {
                if (m.first <= 0)
                    continue;
                // The count comes before the main item because a main item uses the global values
                // in force at that point. A 64-byte input gives 95 40 09 01 81 02.
                item16(0x94, uint32_t(m.first));
                d.insert(d.end(), {0x09, 0x01, m.second, 0x02});
            }
        }
        d.push_back(0xC0);
    }
    return d;
}

// Reports wait here in order until a read on an open file pulls them through nextInput(). The
// mutex lets a test push while umockdev's thread is serving calls.
void ScriptedHidDevice::push(Bytes report)
{
    std::lock_guard<std::mutex> l(mutex_);
    inputs_.push_back(std::move(report));
}

void ScriptedHidDevice::setFeatureReply(Bytes reply)
{
    std::lock_guard<std::mutex> l(mutex_);
    featureReply_ = std::move(reply);
}

// Call this before HidTestbed::addDevice(), which reads both numbers once and writes them into the
// sysfs record. Later changes show only after a replug.
void ScriptedHidDevice::setUsbInterface(int number, int count)
{
    std::lock_guard<std::mutex> l(mutex_);
    usbInterface_ = number;
    usbInterfaces_ = count;
}

// Strings are looked up at every control request, so they may change while the device is attached.
// Index 0 is never looked up, since the language list is served there.
void ScriptedHidDevice::setUsbString(int index, std::u16string text)
{
    std::lock_guard<std::mutex> l(mutex_);
    usbStrings_[index] = std::move(text);
}

int ScriptedHidDevice::usbInterfaceNumber() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return usbInterface_;
}

int ScriptedHidDevice::usbInterfaces() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return usbInterfaces_;
}

// False leaves the text untouched, and handleUsbIoctl() then answers the request with EPIPE, as
// for a stalled transfer.
bool ScriptedHidDevice::usbString(int index, std::u16string &text) const
{
    std::lock_guard<std::mutex> l(mutex_);
    auto it = usbStrings_.find(index);
    if (it == usbStrings_.end())
        return false;
    text = it->second;
    return true;
}

std::vector<Bytes> ScriptedHidDevice::outputs() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return outputs_;
}

std::vector<Bytes> ScriptedHidDevice::features() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return features_;
}

// Hands over the oldest report and removes it, so each report leaves the device once;
// Node::fanOut() makes the copies for the open files. False ends that loop.
bool ScriptedHidDevice::nextInput(Bytes &report)
{
    std::lock_guard<std::mutex> l(mutex_);
    if (inputs_.empty())
        return false;
    report = std::move(inputs_.front());
    inputs_.pop_front();
    return true;
}

void ScriptedHidDevice::output(const uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> l(mutex_);
    outputs_.emplace_back(data, data + size);
}

bool ScriptedHidDevice::setFeature(const uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> l(mutex_);
    features_.emplace_back(data, data + size);
    return true;
}

// Copies as much of the reply as fits and returns that length. The reply stays set, so repeated
// requests get the same bytes; before any setFeatureReply() the result is 0.
int ScriptedHidDevice::getFeature(uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> l(mutex_);
    const size_t n = std::min(size, featureReply_.size());
    std::memcpy(data, featureReply_.data(), n);
    return int(n);
}

// The state of one attached device, shared by its hidraw and usbfs handlers. The members that
// change after addDevice() are used with the mutex held. Each handler owns a share of the Node
// while the Node holds a counted raw pointer to each handler, a cycle that ~HidTestbed() breaks by
// releasing the handlers.
struct Node {
    std::mutex mutex;
    std::shared_ptr<HidDevice> device;
    uint16_t vendorId = 0, productId = 0;
    std::string devNode, sysPath;
    std::string usbNode;                  // the usbfs node of the USB device above
    std::vector<std::string> sysPaths;    // hidraw, hid, interface, USB device: removed in this order
    bool present = true;
    bool closed = false;  // the testbed is going: late connections are not taken in
    std::set<UMockdevIoctlClient *> clients;
    std::map<UMockdevIoctlClient *, std::deque<Bytes>> queues;  // per open file, as hidraw keeps them
    UMockdevIoctlBase *handler = nullptr;
    UMockdevIoctlBase *usbHandler = nullptr;
    std::shared_ptr<usbsim::WorkerThread> worker;  // the testbed's

    // True after unplug() or when the device itself reports being unplugged. Needs the mutex held,
    // because unplug() changes the flag from another thread.
    bool gone() const { return !present || device->unplugged(); }

    // Hands the device's due reports to every open file.
    void fanOut()
    {
        Bytes r;
        // Call with the mutex held. A report taken while no file has a queue is lost, since it has
        // already left the device.
        while (device->nextInput(r)) {
            for (auto &q : queues) {
                q.second.push_back(r);
                // Bounds the queue of a file that is open but not read: the 257th waiting report
                // pushes out the first, so the newest 256 remain.
                if (q.second.size() > 256)
                    q.second.pop_front();
            }
        }
    }
};

}  // namespace hidsim

extern "C" {

// GObject allocates this as plain memory and runs no C++ constructors, so the shared pointer is
// held through a pointer made with new in addDevice() and deleted in finalize.
typedef struct {
    // Must stay the first member: the callbacks receive a UMockdevIoctlBase pointer and cast it
    // straight to this struct.
    UMockdevIoctlBase parent_instance;
    // umockdev's thread may still dispatch to a handler while the testbed is torn down, so the
    // handler shares the node's ownership and the node lives as long as either needs it.
    std::shared_ptr<hidsim::Node> *node;
    gboolean usb;  // the handler of the usbfs node above the hidraw node
} SimHidHandler;

typedef struct {
    UMockdevIoctlBaseClass parent_class;
} SimHidHandlerClass;

// Declared ahead because the class setup needs their addresses, while their bodies need the hidsim
// helpers defined further down.
static gboolean sim_hid_ioctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client);
static gboolean sim_hid_read(UMockdevIoctlBase *base, UMockdevIoctlClient *client);
static gboolean sim_hid_write(UMockdevIoctlBase *base, UMockdevIoctlClient *client);
static void sim_hid_connected(UMockdevIoctlBase *base, UMockdevIoctlClient *client);
static void sim_hid_vanished(UMockdevIoctlBase *base, UMockdevIoctlClient *client);

G_DEFINE_TYPE(SimHidHandler, sim_hid_handler, UMOCKDEV_TYPE_IOCTL_BASE)

static void sim_hid_handler_finalize(GObject *object)
{
    auto *self = reinterpret_cast<SimHidHandler *>(object);
    // Drops this handler's share and may destroy the Node with it. Deleting null is harmless for a
    // handler that never got a node.
    delete self->node;
    self->node = nullptr;
    G_OBJECT_CLASS(sim_hid_handler_parent_class)->finalize(object);
}

static void sim_hid_handler_class_init(SimHidHandlerClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = sim_hid_handler_finalize;
    UMockdevIoctlBaseClass *base = UMOCKDEV_IOCTL_BASE_CLASS(klass);
    base->handle_ioctl = sim_hid_ioctl;
    base->handle_read = sim_hid_read;
    base->handle_write = sim_hid_write;
    base->client_connected = sim_hid_connected;
    base->client_vanished = sim_hid_vanished;
}

// The callbacks dereference the node without a check, so addDevice() has to set it before
// attaching the handler.
static void sim_hid_handler_init(SimHidHandler *self)
{
    self->node = nullptr;
    self->usb = FALSE;
}

}  // extern "C"

namespace hidsim {
namespace {

// Fetches the caller's memory behind the ioctl argument as a local copy; changes to it travel back
// when the ioctl is completed. Returns null if the memory cannot be reached, otherwise a reference
// the caller must release on every path.
UMockdevIoctlData *resolve(UMockdevIoctlData *data, size_t len)
{
    GError *error = nullptr;
    UMockdevIoctlData *r = umockdev_ioctl_data_resolve(data, 0, len, &error);
    if (error)
        g_error_free(error);
    return r;
}

// Serves the hidraw ioctls with the node's mutex held. The return value is what the caller's
// ioctl() yields; with -1, err carries the errno.
long handleIoctl(Node &n, unsigned long request, UMockdevIoctlData *arg, int &err)
{
    if (n.gone()) {
        err = ENODEV;
        return -1;
    }
    const unsigned size = _IOC_SIZE(request);
    if (request == HIDIOCGRAWINFO) {
        UMockdevIoctlData *d = resolve(arg, sizeof(hidraw_devinfo));
        if (!d) {
            err = EFAULT;
            return -1;
        }
        auto *info = reinterpret_cast<hidraw_devinfo *>(d->data);
        info->bustype = 3;  // BUS_USB
        // The kernel struct has signed 16-bit ids, so 0xC216 is stored as -15850 and a reader must
        // cast back to uint16_t to compare it.
        info->vendor = int16_t(n.vendorId);
        info->product = int16_t(n.productId);
        g_object_unref(d);
        return 0;
    }
    if (request == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData *d = resolve(arg, sizeof(int));
        if (!d) {
            err = EFAULT;
            return -1;
        }
        *reinterpret_cast<int *>(d->data) = int(n.device->descriptor().size());
        g_object_unref(d);
        return 0;
    }
    if (request == HIDIOCGRDESC) {
        UMockdevIoctlData *d = resolve(arg, sizeof(hidraw_report_descriptor));
        if (!d) {
            err = EFAULT;
            return -1;
        }
        auto *rd = reinterpret_cast<hidraw_report_descriptor *>(d->data);
        const Bytes desc = n.device->descriptor();
        // The caller states its size in advance, normally the one from HIDIOCGRDESCSIZE. For a
        // 30-byte descriptor 29 fails and 30 works. The check also keeps the copy below inside the
        // fixed value array.
        if (rd->size > HID_MAX_DESCRIPTOR_SIZE || rd->size < desc.size()) {
            g_object_unref(d);
            err = EINVAL;
            return -1;
        }
        std::memcpy(rd->value, desc.data(), desc.size());
        g_object_unref(d);
        return 0;
    }
    const unsigned nr = _IOC_NR(request);
    // The set (0x06) and get (0x07) feature requests carry the buffer length inside the request
    // number, so a 9-byte and a 65-byte call differ. Type and number are therefore compared
    // separately instead of the whole value.
    if (_IOC_TYPE(request) == 'H' && (nr == 0x06 || nr == 0x07) && size > 0) {
        UMockdevIoctlData *d = resolve(arg, size);
        if (!d) {
            err = EFAULT;
            return -1;
        }
        long r;
        if (nr == 0x06) {
            r = n.device->setFeature(d->data, size) ? long(size) : -1;
        } else {
            r = n.device->getFeature(d->data, size);
        }
        g_object_unref(d);
        if (r < 0)
            err = EPIPE;
        return r;
    }
    err = ENOTTY;
    return -1;
}

// The usbfs node above: control requests only (strings; other descriptors stall).
long handleUsbIoctl(Node &n, unsigned long request, UMockdevIoctlData *arg, int &err)
{
    if (n.gone()) {
        err = ENODEV;
        return -1;
    }
    if (request != USBDEVFS_CONTROL) {
        err = ENOTTY;
        return -1;
    }
    // The callback returns the number of bytes it placed in data, or a negative errno for a
    // request it refuses.
    return usbsim::serveControlIoctl(arg, [&n](const usb_ctrlrequest &setup, uint8_t *data, int room) {
        const bool in = setup.bRequestType & USB_DIR_IN;
        if ((setup.bRequestType & USB_TYPE_MASK) != USB_TYPE_STANDARD || !in || setup.bRequest != USB_REQ_GET_DESCRIPTOR
            || (setup.wValue >> 8) != USB_DT_STRING)
            return -EPIPE;
        // The low byte of wValue is the string index and the high byte the descriptor type. Index
        // 0 asks for the supported languages, answered with the single id 0x0409, low byte first.
        const int index = setup.wValue & 0xFF;
        Bytes d;
        std::u16string text;
        if (index == 0)
            d = {4, 0x03, 0x09, 0x04};
        else if (n.device->usbString(index, text))
            d = usbsim::stringDescriptor(text);
        else
            return -EPIPE;
        // Hosts often ask for the two-byte header first and then for the rest. For the 4-byte
        // language list a wLength of 2 returns 2 bytes and a wLength of 255 returns 4.
        const int count = std::min({int(d.size()), int(setup.wLength), room});
        if (count > 0)
            std::memcpy(data, d.data(), size_t(count));
        return count;
    }, err);
}

}  // namespace

struct HidTestbed::Private {
    UMockdevTestbed *testbed = nullptr;
    mutable std::mutex mutex;
    std::map<int, std::shared_ptr<Node>> nodes;
    int next = 0;
    std::shared_ptr<usbsim::WorkerThread> worker = std::make_shared<usbsim::WorkerThread>();

    // The raw pointer stays valid after the lock is released because entries leave the table only
    // in ~HidTestbed(); an unplugged device keeps its entry. An unknown handle throws.
    Node *node(int h) const
    {
        std::lock_guard<std::mutex> l(mutex);
        auto it = nodes.find(h);
        if (it == nodes.end())
            throw std::out_of_range("HidTestbed: no device " + std::to_string(h));
        return it->second.get();
    }
};

}  // namespace hidsim

extern "C" {

static gboolean sim_hid_ioctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client)
{
    // Copying the shared pointer keeps the Node alive for the whole call, even if the testbed lets
    // go of it meanwhile.
    const std::shared_ptr<hidsim::Node> node = *reinterpret_cast<SimHidHandler *>(base)->node;
    node->worker->note();
    hidsim::Node &n = *node;
    int err = 0;
    long r;
    {
        std::lock_guard<std::mutex> l(n.mutex);
        if (reinterpret_cast<SimHidHandler *>(base)->usb)
            r = hidsim::handleUsbIoctl(n, umockdev_ioctl_client_get_request(client),
                                       umockdev_ioctl_client_get_arg(client), err);
        else
            r = hidsim::handleIoctl(n, umockdev_ioctl_client_get_request(client),
                                    umockdev_ioctl_client_get_arg(client), err);
    }
    // Completed after the node's lock is released, so no reply is sent with the lock held. TRUE
    // tells umockdev that the call was dealt with here.
    umockdev_ioctl_client_complete(client, r, err);
    return TRUE;
}

// Answers at once in every case: ENODEV when the device is gone, EAGAIN when nothing is due,
// otherwise one report. It never waits for input, so a caller has to poll or retry.
static gboolean sim_hid_read(UMockdevIoctlBase *base, UMockdevIoctlClient *client)
{
    const std::shared_ptr<hidsim::Node> node = *reinterpret_cast<SimHidHandler *>(base)->node;
    node->worker->note();
    hidsim::Node &n = *node;
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    hidsim::Bytes report;
    bool have = false, present;
    {
        std::lock_guard<std::mutex> l(n.mutex);
        present = !n.gone();
        if (present) {
            n.queues[client];  // a file that never read before starts receiving now
            // Runs after this file's queue exists, so the reports pulled now reach this file as
            // well as the others.
            n.fanOut();
            auto &q = n.queues[client];
            if (!q.empty()) {
                report = std::move(q.front());
                q.pop_front();
                have = true;
            }
        }
    }
    if (!present) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    } else if (!have) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
    } else {
        // One read consumes one whole report. Reading a 64-byte report into 8 bytes returns 8, and
        // the other 56 are dropped because the report has already left the queue.
        const size_t count = std::min(report.size(), size_t(arg->data_len));
        if (count > 0)
            umockdev_ioctl_data_update(arg, 0, report.data(), int(count));
        umockdev_ioctl_client_complete(client, long(count), 0);
    }
    return TRUE;
}

static gboolean sim_hid_write(UMockdevIoctlBase *base, UMockdevIoctlClient *client)
{
    const std::shared_ptr<hidsim::Node> node = *reinterpret_cast<SimHidHandler *>(base)->node;
    node->worker->note();
    hidsim::Node &n = *node;
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    long r;
    int err = 0;
    {
        std::lock_guard<std::mutex> l(n.mutex);
        if (n.gone()) {
            r = -1;
            err = ENODEV;
        } else {
            // The device gets the buffer exactly as written, including any leading report id, and
            // the write always counts as complete.
            n.device->output(arg->data, size_t(arg->data_len));
            r = arg->data_len;
        }
    }
    umockdev_ioctl_client_complete(client, r, err);
    return TRUE;
}

static void sim_hid_connected(UMockdevIoctlBase *base, UMockdevIoctlClient *client)
{
    const std::shared_ptr<hidsim::Node> node = *reinterpret_cast<SimHidHandler *>(base)->node;
    node->worker->note();
    hidsim::Node &n = *node;
    std::lock_guard<std::mutex> l(n.mutex);
    if (n.closed)
        return;
    // The set holds one reference per client, taken only on first insertion so that it matches the
    // single release in sim_hid_vanished() or the destructor.
    if (n.clients.insert(client).second)
        g_object_ref(client);
    // The queue starts at open, so this file also receives reports that another file's read pulls
    // in before its own first read.
    n.queues[client];
}

static void sim_hid_vanished(UMockdevIoctlBase *base, UMockdevIoctlClient *client)
{
    const std::shared_ptr<hidsim::Node> node = *reinterpret_cast<SimHidHandler *>(base)->node;
    hidsim::Node &n = *node;
    std::lock_guard<std::mutex> l(n.mutex);
    n.queues.erase(client);
    // Releases only a client still in the set. After the destructor has emptied it, a late call
    // finds nothing and does not release twice.
    if (n.clients.erase(client))
        g_object_unref(client);
}

}  // extern "C"

namespace hidsim {

HidTestbed::HidTestbed() : d(new Private)
{
    d->testbed = umockdev_testbed_new();
}

// Detaches the handlers first, then closes each node and drops its clients, and only then releases
// the handlers. Setting closed under the node's lock stops a late connection from adding a
// reference that nobody would release.
HidTestbed::~HidTestbed()
{
    std::map<int, std::shared_ptr<Node>> nodes;
    {
        std::lock_guard<std::mutex> l(d->mutex);
        nodes.swap(d->nodes);
    }
    for (auto &e : nodes) {
        Node &n = *e.second;
        GError *error = nullptr;
        if (n.present) {
            umockdev_testbed_detach_ioctl(d->testbed, n.devNode.c_str(), &error);
            if (error)
                g_error_free(error);
            // GLib expects a null error on entry, so the freed pointer must be cleared before the
            // second detach.
            error = nullptr;
            umockdev_testbed_detach_ioctl(d->testbed, n.usbNode.c_str(), &error);
        }
        if (error)
            g_error_free(error);
        std::lock_guard<std::mutex> l(n.mutex);
        n.closed = true;
        n.queues.clear();
        for (UMockdevIoctlClient *c : n.clients)
            g_object_unref(c);
        n.clients.clear();
    }
    // Releasing a handler may finalize it and drop its share of the Node. This loop therefore runs
    // after the node locks are released, while the local map still keeps the Nodes alive.
    for (auto &e : nodes) {
        if (e.second->handler)
            g_object_unref(e.second->handler);
        if (e.second->usbHandler)
            g_object_unref(e.second->usbHandler);
    }
    nodes.clear();
    g_object_unref(d->testbed);
    d->worker->waitUntilEnded();
}

bool HidTestbed::inMockEnvironment()
{
    return usbsim::UsbTestbed::inMockEnvironment();
}

void HidTestbed::reexecUnderWrapper(int argc, char **argv)
{
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);
}

// Returns a handle that also numbers the node's names and addresses. The first device gets
// /dev/hidraw0, USB address 2 and /dev/bus/usb/003/002. Handles are never reused, not even after a
// failed add or an unplug.
int HidTestbed::addDevice(uint16_t vendorId, uint16_t productId, std::shared_ptr<HidDevice> device)
{
    std::lock_guard<std::mutex> l(d->mutex);
    const int index = d->next++;
    std::shared_ptr<Node> n = std::make_shared<Node>();
    n->device = std::move(device);
    n->vendorId = vendorId;
    n->productId = productId;
    const std::string name = "hidraw" + std::to_string(index);
    n->worker = d->worker;
    n->devNode = "/dev/" + name;
    char hid[64], num[8], hex[8];
    // The fixed four-digit ids matter: HID_ID in the record below cuts them out by position,
    // vendor at offset 5 and product at offset 10.
    std::snprintf(hid, sizeof hid, "0003:%04X:%04X.%04X", vendorId, productId, index + 1);
    // The USB device: bus 3, one address per node (2, 3, ...), so that no two nodes share one.
    const int address = index + 2;
    std::snprintf(num, sizeof num, "%03d", address);
    n->usbNode = std::string("/dev/bus/usb/003/") + num;
    const int ifno = n->device->usbInterfaceNumber();
    const std::string usbName = "3-" + std::to_string(index + 1);
    const std::string usb = "/devices/pad" + std::to_string(index) + "/" + usbName;
    // The interface number is written in two ways, as sysfs does: interface 10 is "0a" in
    // bInterfaceNumber but ":1.10" in the directory name.
    std::snprintf(hex, sizeof hex, "%02x", ifno & 0xFF);
    const std::string iface = usb + "/" + usbName + ":1." + std::to_string(ifno);
    const std::string parent = iface + "/" + hid;
    // Linux numbers usbfs minors as (bus - 1) * 128 + address - 1. Bus 3 contributes the 256, so
    // address 2 gets minor 257.
    const std::string usbMinor = std::to_string(256 + address - 1);
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04x", vendorId);
    const std::string vid = ids;
    std::snprintf(ids, sizeof ids, "%04x", productId);
    const std::string pid = ids;
    // The four blocks describe USB device, interface, HID device and hidraw node. Their paths are
    // nested, so a udev walk upwards from the hidraw node finds the ids and the interface number.
    const std::string record = "P: " + usb + "\n"
        + "N: bus/usb/003/" + num + "\n"
        + "E: DEVNAME=" + n->usbNode + "\n"
        + "E: DEVTYPE=usb_device\n"
        + "E: SUBSYSTEM=usb\n"
        + "E: BUSNUM=003\n"
        + "E: DEVNUM=" + num + "\n"
        + "E: MAJOR=189\n"
        + "E: MINOR=" + usbMinor + "\n"
        + "A: dev=189:" + usbMinor + "\n"
        + "A: busnum=3\n"
        + "A: devnum=" + std::to_string(address) + "\n"
        + "A: idVendor=" + vid + "\n"
        + "A: idProduct=" + pid + "\n"
        + "A: bNumInterfaces=" + std::to_string(n->device->usbInterfaces()) + "\n"
        + "\n"
        + "P: " + iface + "\n"
        + "E: DEVTYPE=usb_interface\n"
        + "E: SUBSYSTEM=usb\n"
        + "A: bInterfaceNumber=" + hex + "\n"
        + "A: bInterfaceClass=03\n"
        + "\n"
        + "P: " + parent + "\n"
        + "E: SUBSYSTEM=hid\n"
        + "E: HID_ID=0003:0000" + std::string(hid).substr(5, 4) + ":0000" + std::string(hid).substr(10, 4) + "\n"
        + "E: HID_NAME=Quildo Pad Simulator\n"
        + "\n"
        + "P: " + parent + "/hidraw/" + name + "\n"
        + "N: " + name + "\n"
        + "E: DEVNAME=" + n->devNode + "\n"
        + "E: SUBSYSTEM=hidraw\n"
        + "E: MAJOR=240\n"
        + "E: MINOR=" + std::to_string(index) + "\n"
        + "A: dev=240:" + std::to_string(index) + "\n";
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(d->testbed, record.c_str(), &error)) {
        const std::string why = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("HidTestbed: cannot add the sysfs device: " + why);
    }
    n->sysPath = "/sys" + parent + "/hidraw/" + name;
    n->sysPaths = {n->sysPath, "/sys" + parent, "/sys" + iface, "/sys" + usb};
    for (int usbSide = 0; usbSide < 2; ++usbSide) {
        auto *h = static_cast<SimHidHandler *>(g_object_new(sim_hid_handler_get_type(), nullptr));
        // Set before the attach below, since a client may reach the callbacks as soon as the
        // handler is attached.
        h->node = new std::shared_ptr<Node>(n);
        h->usb = usbSide ? TRUE : FALSE;
        (usbSide ? n->usbHandler : n->handler) = UMOCKDEV_IOCTL_BASE(h);
        const std::string &path = usbSide ? n->usbNode : n->devNode;
        if (!umockdev_testbed_attach_ioctl(d->testbed, path.c_str(), UMOCKDEV_IOCTL_BASE(h), &error)) {
            const std::string why = error ? error->message : "unknown error";
            if (error)
                g_error_free(error);
            throw std::runtime_error("HidTestbed: cannot attach the handler: " + why);
        }
    }
    // Stored last, so a device whose setup threw never becomes reachable through a handle.
    d->nodes[index] = std::move(n);
    return index;
}

// Unplugging twice is harmless: the second call returns early. Files still open keep their client
// but get ENODEV from then on.
void HidTestbed::unplug(int device)
{
    Node *n = d->node(device);
    {
        std::lock_guard<std::mutex> l(n->mutex);
        if (!n->present)
            return;
        // Cleared before the event goes out, so whoever reacts to "remove" already finds the old
        // node failing.
        n->present = false;
    }
    // The event is sent while the sysfs entry still exists; the paths are removed afterwards.
    umockdev_testbed_uevent(d->testbed, n->sysPath.c_str(), "remove");
    for (const std::string &p : n->sysPaths)
        umockdev_testbed_remove_device(d->testbed, p.c_str());
}

// Returns a new handle with new node names, even if the device was already unplugged. Replugging
// the only device, handle 0, gives handle 1 and /dev/hidraw1, while handle 0 stays valid but gone.
// Both Nodes share the same device object.
int HidTestbed::replug(int device)
{
    unplug(device);
    Node *n = d->node(device);
    n->device->replugged();
    return addDevice(n->vendorId, n->productId, n->device);
}

std::string HidTestbed::node(int device) const
{
    return d->node(device)->devNode;
}

// Asks each client whether it is still connected, because an entry stays in the set until
// sim_hid_vanished() runs. Clients of the usbfs node are in the same set and count too.
bool HidTestbed::isOpen(int device) const
{
    Node *n = d->node(device);
    std::lock_guard<std::mutex> l(n->mutex);
    for (UMockdevIoctlClient *c : n->clients)
        if (umockdev_ioctl_client_get_connected(c))
            return true;
    return false;
}

}  // namespace hidsim
