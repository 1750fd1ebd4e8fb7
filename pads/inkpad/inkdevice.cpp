/*
 * Finds the signature pad among the HID collections by matching them against a model table read
 * once, remembers the match and its path, and asks the pad for its limits over feature reports.
 * GetDeviceStatus does the matching; readHandle and GetDeviceInfo run it themselves when they need
 * it. Commands go through exchange to ReadFromUSB4, which opens a handle for that one round trip,
 * apart from the shared read handle. The state behind st() has one non-recursive mutex, and
 * ReadFromUSB4 takes it, so no command may be called with it held.
 */
#include "inkdevice.h"

#include "inklog.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace inkpad {

namespace {

// Bytes of a feature exchange buffer: the feature report, never less than R1..R4 need.
constexpr size_t kMaxFeature = 256;

// rows is filled once and not resized afterwards, so the index in selected stays valid; -1 means
// that no pad has matched yet. limitsQueried is atomic because it is read and set without the
// mutex.
struct DeviceState {
    std::mutex mutex;
    bool rowsLoaded = false;
    std::vector<PadRow> rows;
    int selected = -1;
    std::string path;
    int inputLength = 0;
    std::atomic<bool> limitsQueried{false};
    std::shared_ptr<oshid::HidHandle> readHandle;
    int featureLength = 0;  // of the command handle during one exchange
};

DeviceState &st()
{
    // Built on first use. The reader's constructor calls selection() so that this state is
    // destroyed after the reader, whose thread uses it.
    static DeviceState s;
    return s;
}

bool pointUsagePage(uint16_t page)
{
    return page == 0x0D || page == 0xFF00 || page == 0xFF2C || page == 0xFFCC;
}

// Base 0 lets strtoll read 0x0B57 as hex (2903) and a leading zero as octal, so 010 gives 8. The
// whole text must be used up. A number too big for long long is clamped by strtoll and then fails
// the range test.
bool parseNumber(const std::string &text, long long &v)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    v = std::strtoll(text.c_str(), &end, 0);
    return end && !*end && v >= -0x7FFFFFFFLL && v <= 0xFFFFFFFFLL;
}

std::string trim(const std::string &s)
{
    const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// size must be at least 1. The field is zeroed and at most size - 1 bytes are copied, so the text
// ends in a NUL: a 40-byte model name keeps 31 bytes in its 32-byte field.
void copyText(char *to, size_t size, const std::string &from)
{
    std::memset(to, 0, size);
    std::memcpy(to, from.data(), std::min(size - 1, from.size()));
}

void loadRows(DeviceState &s)
{
    if (s.rowsLoaded)
        return;
    // Set before the file is opened, so a missing table is reported once and not looked for again.
    // The caller holds the mutex.
    s.rowsLoaded = true;
    const std::string file = libraryDir() + "/inkpad-models.txt";
    std::ifstream in(file);
    if (!in) {
        WriteLog(" !!! model table %s missing", file.c_str());
        return;
    }
    // The table is small; a file of more than 64 KiB is cut there.
    std::string text(65536, '\0');
    in.read(&text[0], std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    std::vector<int> bad;
    s.rows = parseModelRows(text, &bad);
    for (int line : bad)
        WriteLog(" !!! model table line %d ignored", line);
}

// IsFeatureDevice over the HID collections in order: the first pad collection that answers
// feature reports, opened for the exchange.
std::unique_ptr<oshid::HidHandle> openFeatureDevice(int &featureLength)
{
    for (const oshid::HidDeviceEntry &e : oshid::enumerateHid()) {
        const bool vid = e.vendorId == 0x0543 || e.vendorId == 0x06A8 || e.vendorId == 0x2F29 || e.vendorId == 0x1D22;
        if (!vid || e.usage != 1 || !pointUsagePage(e.usagePage))
            continue;
        auto h = oshid::HidHandle::open(e.path, true);
        if (!h)
            continue;
        featureLength = e.featureLength;
        return h;
    }
    return nullptr;
}

uint32_t le(const uint8_t *r, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= uint32_t(r[i]) << (8 * i);
    return v;
}

// The leading 2 is the report number in both directions. The reply is cleared in full, so bytes
// beyond the pad's report length read as zero; it must hold kMaxFeature bytes.
bool exchange(uint8_t cmd, uint8_t arg, uint8_t *reply)
{
    uint8_t request[kMaxFeature] = {2, cmd, arg};
    std::memset(reply, 0, kMaxFeature);
    reply[0] = 2;
    return ReadFromUSB4(request, reply);
}

}  // namespace

std::string libraryDir()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&libraryDir), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos)
            return path.substr(0, slash ? slash : 1);
    }
    return ".";
}

std::vector<PadRow> parseModelRows(const std::string &text, std::vector<int> *bad)
{
    std::vector<PadRow> rows;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line) && int(rows.size()) < kMaxRows) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        // Reading stops at 13 fields, one more than a row has, which is enough for the size test
        // to refuse a longer line.
        while (f.size() < 13 && std::getline(fields, field, ','))
            f.push_back(trim(field));
        // getline yields no field after a final comma, so the empty one is added here; 12 fields
        // with a comma behind them count as 13 and are refused.
        if (!line.empty() && line.back() == ',')
            f.push_back(std::string());
        long long n[9], enc = 0;
        bool ok = f.size() == 12 && parseNumber(f[11], enc);
        for (int i = 0; ok && i < 9; ++i)
            ok = parseNumber(f[size_t(i)], n[i]);
        if (!ok) {
            if (bad)
                bad->push_back(number);
            continue;
        }
        // The row must have parsed in full to get here: a line of just 0 is listed as bad and does
        // not end the table.
        if (n[0] == 0)
            break;
        PadRow r;
        r.vid = uint32_t(n[0]), r.pid = uint32_t(n[1]);
        r.screenWidth = uint32_t(n[2]), r.screenHeight = uint32_t(n[3]);
        r.minX = int32_t(n[4]), r.maxX = int32_t(n[5]), r.minY = int32_t(n[6]), r.maxY = int32_t(n[7]);
        r.maxPressure = int32_t(n[8]);
        copyText(r.vendor, sizeof r.vendor, f[9]);
        copyText(r.model, sizeof r.model, f[10]);
        r.encrypted = enc ? 1 : 0;
        rows.push_back(r);
    }
    return rows;
}

bool ReadFromUSB4(const uint8_t *request, uint8_t *reply)
{
    int length = 0;
    std::unique_ptr<oshid::HidHandle> h = openFeatureDevice(length);
    if (!h) {
        WriteLog(" !!! [ReadFromUSB4] Open USB failed");
        return false;
    }
    if (length <= 0 || length > int(kMaxFeature)) {
        WriteLog(" !!! [ReadFromUSB4] HidD_SetFeature failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> l(st().mutex);
        st().featureLength = length;
    }
    if (!h->setFeature(request, size_t(length))) {
        WriteLog(" !!! [ReadFromUSB4] HidD_SetFeature failed");
        return false;
    }
    if (!h->getFeature(reply, size_t(length))) {
        WriteLog(" !!! [ReadFromUSB4] HidD_GetFeature failed");
        return false;
    }
    return true;
}

bool SetEncryptionType(int type)
{
    uint8_t r[kMaxFeature];
    if (!exchange(0x83, uint8_t(type), r))
        return false;
    if (r[1] != 'S' || r[2] != 'V') {
        WriteLog(" !!! [SetEncryptionType] response incorrect");
        return false;
    }
    return true;
}

bool GetEncryptionType(uint8_t *type)
{
    uint8_t r[kMaxFeature];
    if (!exchange(0x86, 0, r))
        return false;
    if (r[2] != 'V') {
        WriteLog(" !!! [GetEncryptionType] response incorrect");
        return false;
    }
    if (type)
        *type = r[1];
    return true;
}

bool GetMaxXY(int *maxX, int *maxY)
{
    uint8_t rx[kMaxFeature], ry[kMaxFeature];
    if (!exchange(0x01, 0, rx) || !exchange(0x01, 1, ry))
        return false;
    int length;
    {
        std::lock_guard<std::mutex> l(st().mutex);
        length = st().featureLength;
    }
    // A 5-byte report is the number byte and a 4-byte value; with other lengths 2 bytes are read,
    // lowest first, so 0x10 0x27 gives 10000.
    const int n = length == 5 ? 4 : 2;
    if (maxX)
        *maxX = int(le(rx + 1, n));
    if (maxY)
        *maxY = int(le(ry + 1, n));
    return true;
}

bool GetMaxPressure(int *value)
{
    uint8_t r[kMaxFeature];
    if (!exchange(0x08, 0, r))
        return false;
    if (value)
        *value = int(le(r + 1, 2));
    return true;
}

bool SetMouseMode(int mode)
{
    uint8_t r[kMaxFeature];
    return exchange(0x10, mode == 1 ? 1 : 0, r);
}

bool GetFirmwareVersion(char *text, size_t size)
{
    uint8_t r[kMaxFeature];
    if (!exchange(0x80, 0, r))
        return false;
    // With r[2] = 1 and r[1] = 0x0A the text is "1.0A": decimal before the point, two hex digits
    // after it.
    if (text && size)
        std::snprintf(text, size, "%d.%02X", r[2], r[1]);
    return true;
}

// Returns 0 when a pad matches and 2 when none does; a failure leaves the earlier selection in
// place. Matching runs under the mutex, the limit queries after its release, since each of them
// locks it in turn.
int GetDeviceStatus()
{
    DeviceState &s = st();
    WriteLog("  GetDeviceStatus+");
    int selected = -1;
    std::string path;
    int inputLength = 0;
    PadRow row;
    {
        std::lock_guard<std::mutex> l(s.mutex);
        loadRows(s);
        for (const oshid::HidDeviceEntry &e : oshid::enumerateHid()) {
            if (e.usage != 1 || !pointUsagePage(e.usagePage) || e.featureLength == 0)
                continue;
            for (size_t i = 0; i < s.rows.size(); ++i) {
                if (s.rows[i].vid != e.vendorId || s.rows[i].pid != e.productId)
                    continue;
                // A report longer than the reading thread's buffer rules out this collection, and
                // the outer loop goes on with the next.
                if (e.inputLength > kMaxReport) {
                    WriteLog(" !!! input report of %d bytes not supported", int(e.inputLength));
                    break;
                }
                selected = int(i);
                break;
            }
            if (selected >= 0) {
                path = e.path;
                inputLength = e.inputLength;
                break;
            }
        }
        if (selected < 0) {
            WriteLog("  GetDeviceStatus-, FAIL!!! DEVICE NOT FOUND");
            return 2;
        }
        s.selected = selected;
        s.path = path;
        s.inputLength = inputLength;
        row = s.rows[size_t(selected)];
    }
    if (!s.limitsQueried.load()) {
        WriteLog("VID: 0x%04X, PID: 0x%04X", row.vid, row.pid);
        // For this vendor the table's limits stand, and the flag is set so that later calls skip
        // the whole block.
        if (row.vid == 0x0B57) {
            s.limitsQueried = true;
        } else {
            bool mark = true;
            int maxX = 0, maxY = 0, pressure = 0;
            uint8_t type = 0;
            const bool xy = GetMaxXY(&maxX, &maxY);
            if (xy)
                WriteLog("[ OPEN DEVICE ] MAX_X=%d, MAX_Y=%d", maxX, maxY);
            else
                mark = false;
            const bool p = GetMaxPressure(&pressure);
            if (p) {
                // Rounds an odd maximum up to even: 2047 becomes 2048, and 2048 stays.
                pressure = (pressure + 1) & ~1;
                WriteLog("[ OPEN DEVICE ] MAX_PRESSURE=%d", pressure);
            } else {
                mark = false;
            }
            const bool enc = GetEncryptionType(&type);
            {
                std::lock_guard<std::mutex> l(s.mutex);
                PadRow &r = s.rows[size_t(selected)];
                if (xy)
                    r.maxX = maxX, r.maxY = maxY;
                if (p)
                    r.maxPressure = pressure;
                r.encrypted = enc ? 1 : 0;
            }
            // A failed limit query leaves the flag false, so the next call asks the pad again.
            s.limitsQueried = mark;
        }
    }
    WriteLog("  GetDeviceStatus-, success");
    return 0;
}

// Returns -2 for a null info and 2 when no pad matches, leaving info untouched. The row is copied
// after GetDeviceStatus, which may have just replaced its table limits with those the pad
// reported.
int GetDeviceInfo(DeviceInfo *info)
{
    if (!info)
        return -2;
    const int status = GetDeviceStatus();
    if (status != 0)
        return status;
    PadRow row;
    {
        std::lock_guard<std::mutex> l(st().mutex);
        row = st().rows[size_t(st().selected)];
    }
    std::memset(info, 0, sizeof *info);
    copyText(info->vendor, sizeof info->vendor, row.vendor);
    copyText(info->model, sizeof info->model, row.model);
    copyText(info->version, sizeof info->version, "1.0.2.1");
    info->minX = row.minX;
    info->maxX = row.maxX;
    info->minY = row.minY;
    info->maxY = row.maxY;
    info->maxPressure = row.maxPressure;
    info->reserved = 0;
    info->VID = uint16_t(row.vid);
    info->PID = uint16_t(row.pid);
    copyText(info->serial, sizeof info->serial, "00000000");
    return 0;
}

// The first look returns the open handle, or null if opening was not asked for. GetDeviceStatus
// takes the mutex, so it runs between the two locked parts; the second test keeps a handle that
// another thread opened meanwhile.
std::shared_ptr<oshid::HidHandle> readHandle(bool openIfNone)
{
    DeviceState &s = st();
    {
        std::lock_guard<std::mutex> l(s.mutex);
        if (s.readHandle || !openIfNone)
            return s.readHandle;
    }
    GetDeviceStatus();
    std::lock_guard<std::mutex> l(s.mutex);
    if (!s.readHandle && !s.path.empty())
        s.readHandle = oshid::HidHandle::open(s.path, false);
    return s.readHandle;
}

std::shared_ptr<oshid::HidHandle> takeReadHandle()
{
    std::lock_guard<std::mutex> l(st().mutex);
    // Moving leaves the member null. A reading thread that holds its own shared_ptr keeps the
    // handle alive after this.
    return std::move(st().readHandle);
}

int OpenDevice()
{
    WriteLog("[ OPEN DEVICE ][+]");
    if (!readHandle(true)) {
        WriteLog("[ OPEN DEVICE ][-] FAIL!!!");
        return 1;
    }
    WriteLog("[ OPEN DEVICE ][-] SUCCESS");
    return 0;
}

int CloseDevice()
{
    WriteLog("[ CLOSE DEVICE ][+]");
    if (!takeReadHandle())
        WriteLog("[ CLOSE DEVICE ][-] NONE");
    else
        WriteLog("[ CLOSE DEVICE ][-] OK");
    return 0;
}

PadSelection selection()
{
    std::lock_guard<std::mutex> l(st().mutex);
    PadSelection sel;
    if (st().selected < 0 || size_t(st().selected) >= st().rows.size())
        return sel;
    sel.valid = true;
    sel.row = st().rows[size_t(st().selected)];
    sel.path = st().path;
    sel.inputLength = st().inputLength;
    return sel;
}

void clearLimitsQueried()
{
    st().limitsQueried = false;
}

}  // namespace inkpad
