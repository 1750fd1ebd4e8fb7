/*
 * Gives Linux hidraw nodes the shape of Windows HID devices: each top-level collection of a node
 * becomes an entry of its own, and a handle on it delivers only that collection's input reports.
 * Enumeration and opening both read the descriptor and ids through describeFd, look up the USB
 * parent in sysfs and build the entry with makeEntry, so either path form of an entry can be
 * passed to HidHandle::open, which splits it back into node and collection. Nodes are opened
 * non-blocking; the loops in HidHandle do the waiting, and a CancelToken can end a read early but
 * not a write.
 */
#include "hidraw.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace oshid {

namespace {

// Under umockdev the device nodes report no poll events, so read and connected must not rely on
// poll there.
bool inTestbed()
{
    const char *dir = std::getenv("UMOCKDEV_DIR");
    return dir && *dir;
}

int openNode(const std::string &node, bool write)
{
    int fd = ::open(node.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    // A node that refuses a read-only open for lack of permission gets a second try with read and
    // write access.
    if (fd < 0 && !write && errno == EACCES)
        fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    return fd;
}

bool describeFd(int fd, HidDescriptor &descriptor, uint16_t &vid, uint16_t &pid)
{
    hidraw_devinfo info{};
    if (ioctl(fd, HIDIOCGRAWINFO, &info) < 0)
        return false;
    int size = 0;
    // The size is checked before it goes into rd, whose value array holds HID_MAX_DESCRIPTOR_SIZE
    // bytes.
    if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size < 0 || size > HID_MAX_DESCRIPTOR_SIZE)
        return false;
    hidraw_report_descriptor rd{};
    rd.size = uint32_t(size);
    if (ioctl(fd, HIDIOCGRDESC, &rd) < 0)
        return false;
    descriptor = parseReportDescriptor(rd.value, std::min<size_t>(rd.size, HID_MAX_DESCRIPTOR_SIZE));
    // The kernel struct holds the ids as signed 16-bit values; without the cast, ids from 0x8000
    // up would turn negative.
    vid = uint16_t(info.vendor);
    pid = uint16_t(info.product);
    return true;
}

// Device interface class of HID devices on Windows. The comparison in splitPath is case-sensitive,
// so a path must carry it in lower case.
const char kInterfaceClass[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

// "/dev/hidrawN#C", or the Windows form "\\?\hid#vid_..&pid_..[&mi_NN][&colNN]#hidrawN#{class}".
bool splitPath(const std::string &path, std::string &node, int &collection)
{
    if (path.rfind("\\\\?\\hid#", 0) == 0) {
        const size_t a = path.find('#'), b = path.find('#', a + 1), c = path.find('#', b + 1);
        if (b == std::string::npos || c == std::string::npos || path.compare(c + 1, std::string::npos, kInterfaceClass) != 0)
            return false;
        const std::string name = path.substr(b + 1, c - b - 1);
        // Accepts "hidraw" followed by one to six digits and nothing else, so the name cannot lead
        // out of /dev.
        if (name.size() < 7 || name.size() > 12 || name.compare(0, 6, "hidraw") != 0
            || name.find_first_not_of("0123456789", 6) != std::string::npos)
            return false;
        node = "/dev/" + name;
        collection = 0;
        const size_t col = path.find("&col", a);
        if (col != std::string::npos && col < b) {
            unsigned n = 0;
            // The number is hexadecimal and counts from 1, as makeEntry writes it: "&col0a" is
            // collection index 9. Without "&col" the path means the first collection.
            if (std::sscanf(path.c_str() + col + 4, "%2x", &n) != 1 || n == 0)
                return false;
            collection = int(n) - 1;
        }
        return true;
    }
    const size_t hash = path.rfind('#');
    // Allows one to three digits after the last '#', so the sum below cannot overflow:
    // "/dev/hidraw3#1" gives node "/dev/hidraw3" and collection 1. Whether that collection exists
    // is checked in HidHandle::open.
    if (hash == std::string::npos || hash + 1 >= path.size() || path.size() - hash > 4)
        return false;
    int c = 0;
    for (size_t i = hash + 1; i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9')
            return false;
        c = c * 10 + (path[i] - '0');
    }
    node = path.substr(0, hash);
    collection = c;
    return node.rfind("/dev/hidraw", 0) == 0;
}

// The USB device and interface above a hidraw node, from sysfs.
struct UsbParent {
    // Empty, with interfaceNumber at -1, when no USB parent was found.
    std::string usbNode;
    int interfaceNumber = -1;
    int interfaces = 0;
};

// Gives the first line, or an empty string when the file cannot be read, which the sscanf checks
// in usbParentOf then turn down.
std::string readAttribute(const std::string &file)
{
    std::ifstream in(file);
    std::string v;
    std::getline(in, v);
    return v;
}

// Returns an empty string at the top and for an empty input, so chained calls need only one check
// at the end.
std::string parentDir(const std::string &p)
{
    const size_t slash = p.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : p.substr(0, slash);
}

// Follows /sys/class/hidraw/NAME (a relative link into /sys/devices) by hand: the link text is
// what both the kernel and umockdev's sysfs give.
std::string devicesPathOf(const std::string &name)
{
    const std::string link = "/sys/class/hidraw/" + name;
    char target[1024];
    // readlink writes no terminator, so one byte is kept free for it.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    target[n] = 0;
    std::vector<std::string> parts;
    // A relative target starts from the link's own directory: "../../devices/x" becomes
    // "/sys/class/hidraw/../../devices/x" and, once the ".." parts are taken out,
    // "/sys/devices/x".
    std::string full = target[0] == '/' ? std::string(target) : "/sys/class/hidraw/" + std::string(target);
    size_t at = 0;
    while (at <= full.size()) {
        const size_t next = std::min(full.find('/', at), full.size());
        const std::string part = full.substr(at, next - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = next + 1;
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    return out;
}

UsbParent usbParentOf(const std::string &node)
{
    UsbParent u;
    const std::string name = node.substr(node.rfind('/') + 1);
    const std::string self = devicesPathOf(name);            // .../0003:V:P.N/hidraw/hidrawN
    const std::string iface = parentDir(parentDir(parentDir(self)));  // the USB interface
    const std::string device = parentDir(iface);
    if (iface.empty() || device.empty())
        return u;
    const std::string number = readAttribute(iface + "/bInterfaceNumber");
    const std::string bus = readAttribute(device + "/busnum"), dev = readAttribute(device + "/devnum");
    unsigned ifno = 0;
    int busnum = 0, devnum = 0, count = 0;
    // All three values must parse before any field is set, so a node without a USB parent keeps
    // the defaults. The interface number is hexadecimal in sysfs, the bus and device numbers
    // decimal.
    if (std::sscanf(number.c_str(), "%2x", &ifno) != 1 || std::sscanf(bus.c_str(), "%d", &busnum) != 1
        || std::sscanf(dev.c_str(), "%d", &devnum) != 1 || busnum <= 0 || busnum > 999 || devnum <= 0 || devnum > 999)
        return u;
    // If this cannot be read, count stays 0 and makeEntry leaves out the "&mi_" part.
    std::sscanf(readAttribute(device + "/bNumInterfaces").c_str(), "%d", &count);
    char path[32];
    // Bus 1, device 7 gives "/dev/bus/usb/001/007"; the limit of 999 above keeps both numbers at
    // three digits.
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", busnum, devnum);
    u.usbNode = path;
    u.interfaceNumber = int(ifno);
    u.interfaces = count;
    return u;
}

// Builds both path forms that splitPath reads back, so the two must change together. The index
// must be a valid one in d.collections.
HidDeviceEntry makeEntry(const std::string &node, int index, const HidDescriptor &d, uint16_t vid,
                         uint16_t pid, const UsbParent &usb)
{
    const HidCollectionCaps &c = d.collections[size_t(index)];
    HidDeviceEntry e;
    e.node = node;
    e.collection = index;
    e.path = node + "#" + std::to_string(index);
    e.vendorId = vid;
    e.productId = pid;
    e.usagePage = c.usagePage;
    e.usage = c.usage;
    e.inputLength = c.inputLength;
    e.outputLength = c.outputLength;
    e.featureLength = c.featureLength;
    e.usbNode = usb.usbNode;
    e.interfaceNumber = usb.interfaceNumber;
    char head[64];
    std::snprintf(head, sizeof head, "\\\\?\\hid#vid_%04x&pid_%04x", vid, pid);
    e.devicePath = head;
    // The interface and collection parts appear only when there is more than one to tell apart.
    // The second collection of hidraw3 on a single-interface device 1234:5678 becomes
    // "\\?\hid#vid_1234&pid_5678&col02#hidraw3#" plus the class.
    if (usb.interfaces > 1) {
        std::snprintf(head, sizeof head, "&mi_%02x", usb.interfaceNumber & 0xFF);
        e.devicePath += head;
    }
    if (d.collections.size() > 1) {
        std::snprintf(head, sizeof head, "&col%02x", (index + 1) & 0xFF);
        e.devicePath += head;
    }
    e.devicePath += "#" + node.substr(node.rfind('/') + 1) + "#" + kInterfaceClass;
    return e;
}

}  // namespace

bool describeNode(const std::string &node, HidDescriptor &descriptor, uint16_t &vid, uint16_t &pid)
{
    const int fd = openNode(node, false);
    if (fd < 0)
        return false;
    const bool ok = describeFd(fd, descriptor, vid, pid);
    ::close(fd);
    return ok;
}

std::vector<HidDeviceEntry> enumerateHid()
{
    std::vector<std::pair<long, std::string>> nodes;
    if (DIR *dir = opendir("/sys/class/hidraw")) {
        while (dirent *e = readdir(dir)) {
            const char *name = e->d_name;
            if (std::strncmp(name, "hidraw", 6) != 0 || !name[6])
                continue;
            char *end = nullptr;
            const long n = std::strtol(name + 6, &end, 10);
            // Names with anything after the digits are skipped.
            if (!end || *end || n < 0)
                continue;
            nodes.push_back({n, std::string("/dev/") + name});
        }
        closedir(dir);
    }
    // readdir gives no fixed order; sorting by the number puts hidraw2 before hidraw10, which
    // sorting by name would not.
    std::sort(nodes.begin(), nodes.end());
    std::vector<HidDeviceEntry> out;
    for (const auto &n : nodes) {
        HidDescriptor d;
        uint16_t vid = 0, pid = 0;
        // A node that cannot be opened or described, for instance for lack of permission, is left
        // out without ending the enumeration.
        if (!describeNode(n.second, d, vid, pid))
            continue;
        const UsbParent usb = usbParentOf(n.second);
        for (size_t i = 0; i < d.collections.size(); ++i)
            out.push_back(makeEntry(n.second, int(i), d, vid, pid, usb));
    }
    return out;
}

// If eventfd fails, fd_ is negative: fire and reset then do nothing, and fired returns false.
CancelToken::CancelToken() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// The token stays fired until reset, so a read that starts after this call is cancelled as well.
void CancelToken::fire()
{
    const uint64_t one = 1;
    if (fd_ >= 0)
        (void)!::write(fd_, &one, sizeof one);
}

// One read sets the eventfd counter back to zero, however often fire was called; the non-blocking
// flag keeps it from hanging when nothing was fired.
void CancelToken::reset()
{
    uint64_t v;
    if (fd_ >= 0)
        (void)!::read(fd_, &v, sizeof v);
}

bool CancelToken::fired() const
{
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// On failure errno tells the caller why: ENOENT for a path of neither form, the value from open,
// or ENODEV when the descriptor cannot be read or has no such collection.
std::unique_ptr<HidHandle> HidHandle::open(const std::string &path, bool write)
{
    std::string node;
    int collection = 0;
    if (!splitPath(path, node, collection)) {
        errno = ENOENT;
        return nullptr;
    }
    std::unique_ptr<HidHandle> h(new HidHandle);
    h->fd_ = openNode(node, write);
    if (h->fd_ < 0)
        return nullptr;
    uint16_t vid = 0, pid = 0;
    if (!describeFd(h->fd_, h->descriptor_, vid, pid) || size_t(collection) >= h->descriptor_.collections.size()) {
        errno = ENODEV;
        return nullptr;
    }
    h->entry_ = makeEntry(node, collection, h->descriptor_, vid, pid, usbParentOf(node));
    h->testbed_ = inTestbed();
    return h;
}

HidHandle::~HidHandle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// A negative timeout waits without limit, and 0 makes one attempt. The result is the number of
// bytes placed in buf, or Timeout, Cancelled or Error.
int HidHandle::read(uint8_t *buf, size_t len, int timeoutMs, const CancelToken *cancel)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    uint8_t raw[kMaxRawReport];
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = int(std::max<long long>(0, left));
        }
        pollfd fds[2];
        int n = 0;
        if (cancel && cancel->fd() >= 0)
            fds[n++] = {cancel->fd(), POLLIN, 0};
        // In the testbed the node is left out of poll and the wait is cut to 1 ms, so the loop
        // keeps trying the read itself.
        if (!testbed_)
            fds[n++] = {fd_, POLLIN, 0};
        else
            wait = wait < 0 ? 1 : std::min(wait, 1);
        const int r = n ? poll(fds, nfds_t(n), wait) : (wait > 0 ? usleep(unsigned(wait) * 1000u), 0 : 0);
        if (r < 0 && errno != EINTR)
            return Error;
        // Checked before the read, so a cancel wins over a report that is already waiting, which
        // stays queued.
        if (cancel && cancel->fired())
            return Cancelled;
        const ssize_t got = ::read(fd_, raw, sizeof raw);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return Error;
        } else if (got == 0) {
            // End of file counts as a removed device, and errno is set because read itself left
            // none.
            errno = ENODEV;
            return Error;
        } else {
            // On a device with numbered reports hidraw gives the id first; without ids the
            // report is the data alone and Windows puts a 0 in front.
            const bool ids = descriptor_.usesReportIds;
            const uint8_t id = ids ? raw[0] : 0;
            // hidraw delivers the reports of all the node's collections; those of another one are
            // dropped and the loop goes on.
            if (descriptor_.collectionOfInput(id) == entry_.collection) {
                // Windows hands out whole reports of the collection's input length.
                const size_t body = ids ? size_t(got) : size_t(got) + 1;
                const size_t reportLength = entry_.inputLength ? entry_.inputLength : body;
                // With an input length of 9 and no ids, an 8-byte report fills bytes 1 to 8 after
                // the leading 0 and the result is 9. Shorter reports are padded with zeros, and a
                // smaller buffer cuts the report off.
                const size_t n2 = std::min(len, reportLength);
                std::memset(buf, 0, n2);
                if (ids)
                    std::memcpy(buf, raw, std::min(n2, size_t(got)));
                else if (n2 > 1)
                    std::memcpy(buf + 1, raw, std::min(n2 - 1, size_t(got)));
                if (n2 > 0)
                    return int(n2);
            }
        }
        // Tested after the read, so a zero timeout still gets its attempt, and after dropped
        // reports too, so a stream of them cannot stretch the wait.
        if (timeoutMs >= 0 && Clock::now() >= deadline)
            return Timeout;
    }
}

bool HidHandle::write(const uint8_t *buf, size_t len, int timeoutMs)
{
    if (len == 0)
        return false;
    // A device that takes no output for this long is treated as gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (;;) {
        const ssize_t r = ::write(fd_, buf, len);
        // A partly taken report counts as a failure; the rest is not sent, as a second write would
        // be a report of its own.
        if (r >= 0)
            return size_t(r) == len;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLOUT, 0};
            // Waits in slices of at most 100 ms before trying again, so the call may end that much
            // after the deadline.
            poll(&p, 1, std::max(1, std::min(timeoutMs, 100)));
            continue;
        }
        return false;
    }
}

bool HidHandle::setFeature(const uint8_t *buf, size_t len)
{
    if (len == 0 || len > kMaxRawReport)
        return false;
    // The ioctl takes a writable buffer, while the caller's is const.
    std::vector<uint8_t> copy(buf, buf + len);
    return ioctl(fd_, HIDIOCSFEATURE(len), copy.data()) >= 0;
}

bool HidHandle::getFeature(uint8_t *buf, size_t len)
{
    if (len == 0 || len > kMaxRawReport)
        return false;
    std::vector<uint8_t> copy(len, 0);
    // The first byte tells the kernel which report id to fetch, so the caller must set buf[0], to
    // 0 without ids. On failure buf is left as it was.
    copy[0] = buf[0];
    const int r = ioctl(fd_, HIDIOCGFEATURE(len), copy.data());
    if (r < 0)
        return false;
    // Bytes the device did not send read 0, as in the caller's zeroed Windows buffer.
    std::memset(buf, 0, len);
    std::memcpy(buf, copy.data(), std::min(len, size_t(r)));
    return true;
}

bool HidHandle::connected() const
{
    hidraw_devinfo info{};
    // Only ENODEV and EIO mean the device is gone; another error says nothing about that and
    // counts as connected.
    if (ioctl(fd_, HIDIOCGRAWINFO, &info) < 0)
        return !(errno == ENODEV || errno == EIO);
    if (testbed_)
        return true;  // umockdev's nodes report no poll events
    // No events are requested, since poll reports hang-up and error conditions regardless; waiting
    // reports are neither consumed nor mistaken for a disconnect.
    pollfd p{fd_, 0, 0};
    return !(poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)));
}

bool HidHandle::indexedString(int index, std::u16string &text) const
{
    text.clear();
    if (entry_.usbNode.empty() || index < 0 || index > 255)
        return false;
    // usbfs accepts control transfers only on a descriptor opened for writing, even when data is
    // just read.
    const int fd = ::open(entry_.usbNode.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t desc[255] = {};
    usbdevfs_ctrltransfer ct{};
    ct.bRequestType = 0x80;  // device to host, standard, device
    ct.bRequest = 6;         // GET_DESCRIPTOR
    // The high byte is the descriptor type, 3 for strings, and the low byte the index: string 2 is
    // 0x0302. wIndex asks for US English.
    ct.wValue = uint16_t(0x0300 | index);
    ct.wIndex = 0x0409;
    ct.wLength = sizeof desc;
    ct.timeout = 1000;
    ct.data = desc;
    const int got = ioctl(fd, USBDEVFS_CONTROL, &ct);
    ::close(fd);
    // A string descriptor: its length, type 3, then UTF-16LE units; a short or odd answer is
    // taken as far as it is whole.
    if (got < 2 || desc[1] != 0x03)
        return false;
    // The smaller of the received and the declared length counts, and a lone last byte is dropped:
    // 7 bytes received of 8 declared give two characters.
    const size_t end = std::min<size_t>(size_t(got), desc[0]);
    for (size_t i = 2; i + 1 < end; i += 2)
        text.push_back(char16_t(desc[i] | desc[i + 1] << 8));
    return true;
}

}  // namespace oshid
