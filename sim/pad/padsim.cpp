/*
 * Simulates signature pads of several models behind the HidDevice interface. Stroke lines and
 * queued points become timed items, which nextInput turns into input reports in the model's layout
 * once they are due. Enciphering pads first run a key exchange through output: the host sends a
 * certificate, fetches the key block in chunks and acknowledges it, and the points start after
 * that. Other models stream from the first poll. Answers to the host wait in their own queues and
 * go out before points. The test's thread and the device's calls share this state, so the public
 * methods that touch it take mutex_, while the helpers they call expect it to be held.
 */
#include "padsim.h"

#include "simcrypto.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace padsim {

namespace {

constexpr uint8_t kPointId = 0x01, kPlainPointId = 0x02, kFeatureId = 0x02;
constexpr uint8_t kAckId = 0x86, kCmdId = 0x84, kDataId = 0x99, kSpareId = 0x9A;
constexpr size_t kBlock = 256;

// Writes the low `n` bytes of `v`, least significant first, and stops at the end of `b` instead of
// growing it. Two bytes of 300 are 2C 01; higher bits are cut off without notice.
void putLe(Bytes &b, size_t at, uint32_t v, int n)
{
    for (int i = 0; i < n && at + size_t(i) < b.size(); ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Fails when the file cannot be opened; an empty file succeeds with no bytes, so callers check the
// size.
bool readFile(const std::string &file, Bytes &out)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

}  // namespace

// Starts from a default PadModel, so fields a branch leaves alone keep their defaults. An unknown
// name returns false with `m` already reset.
bool findModel(const std::string &name, PadModel &m)
{
    m = PadModel();
    m.name = name;
    if (name == "plain") {
        m.vendorId = 0x0B57, m.productId = 0x9016, m.kind = PadKind::Plain;
        m.inputLength = 8, m.featureLength = 3, m.maxX = 4095, m.maxY = 4095;
    } else if (name == "ink10") {
        m.vendorId = 0x0543, m.productId = 0xE010, m.inputLength = 10, m.featureLength = 8;
    } else if (name == "ink14") {
        m.vendorId = 0x0543, m.productId = 0xE014, m.inputLength = 14, m.featureLength = 5;
        m.maxX = 150000, m.maxY = 90000;
    } else if (name == "ink34") {
        m.vendorId = 0x0543, m.productId = 0xE034, m.inputLength = 34, m.featureLength = 8;
    } else if (name == "sm4" || name == "aes") {
        m.vendorId = 0x0543, m.productId = name == "sm4" ? 0xE101 : 0xE102;
        m.kind = PadKind::Enciphering, m.inputLength = 34, m.featureLength = 8;
        m.cipher = name == "sm4" ? 1 : 2;
        m.answersCipherQuery = true;
        m.maxPressure = 2047;
    } else if (name == "pen1" || name == "pen2" || name == "pen3" || name == "pen3a" || name == "pen4") {
        // The fourth character is the kind, so pen3a is kind 3 as well and gets its differences
        // further down. The cast needs Pen1 to Pen4 to be consecutive in PadKind.
        const int kind = name[3] - '0';
        m.kind = PadKind(int(PadKind::Pen1) + kind - 1);
        m.vendorId = 0xFF01, m.productId = uint16_t(kind);
        m.inputLength = kind <= 2 ? 16 : 8;
        m.featureLength = 0;
        // the pads' own limits, which differ from the driver's starting values
        m.maxX = 20000, m.maxY = 12000, m.maxPressure = kind == 2 ? 2047 : 1023;
        m.serial = "PEN1-SERIAL-000017";
        m.padString = "QNB50-0001-ABC";
        m.usbSerial = u"PEN" + std::u16string(1, char16_t('0' + kind)) + u"-0000042";
        // The limits travel as the UTF-16 units of a string descriptor, one number per character.
        // They differ from maxX and maxY above, so a test can tell which source the host used.
        m.usbLimits = {char16_t(30000), char16_t(20000), 0, char16_t(2047), u'x', u'y'};
        if (kind == 4)
            m.usbSerial += u"?ignored";  // what follows a '?' is not part of the serial
        if (name == "pen3a") {
            m.vendorId = 0x2F52, m.productId = 0xA62F;
            m.usbInterface = 0, m.usbInterfaces = 2;
            m.usbSerial = u"\u4E2D\u6587\u5E8F\u5217\u53F7\u4E2D\u6587\u5E8F\u5217\u53F7";  // 30 bytes in UTF-8
            m.usbLimits = {char16_t(30000), char16_t(20000), 7, 0};  // no pressure: the table's limits stay
        }
    } else {
        return false;
    }
    return true;
}

// Must list the names findModel accepts; a model added there does not show up here by itself.
std::vector<std::string> modelNames()
{
    return {"plain", "ink10", "ink14", "ink34", "sm4", "aes", "pen1", "pen2", "pen3", "pen3a", "pen4"};
}

// Accepts a file of exactly 875 bytes and cuts it up in file order. A wrong size leaves the object
// as it was.
bool PadKeys::load(const std::string &file, std::string *error)
{
    Bytes b;
    if (!readFile(file, b) || b.size() != 256 + 256 + 65 + 16 + 16 + 10 + 256) {
        if (error)
            *error = "cannot read the pad keys " + file;
        return false;
    }
    size_t at = 0;
    // Each call moves `at` on, so the order of the assignments below is the file format and has to
    // match what generateKeys appends.
    auto take = [&](size_t n) {
        Bytes r(b.begin() + long(at), b.begin() + long(at + n));
        at += n;
        return r;
    };
    modulus = take(256);
    exponent = take(256);
    sm2Public = take(65);
    userId = take(16);
    message = take(16);
    tag = take(10);
    keyBlock = take(256);
    return true;
}

PadSimulator::PadSimulator(PadModel model) : model_(std::move(model)) {}

// With keys the simulator enciphers points, sends the real key block and can accept a certificate.
// Without them points go out in clear, the key chunks are zeros and checkCertificate fails.
void PadSimulator::setKeys(const PadKeys &keys)
{
    std::lock_guard<std::mutex> l(mutex_);
    keys_ = keys;
    haveKeys_ = true;
}

// `stallAfter` matters for ChannelFault::Stall alone: with 2, the first two channel writes are
// handled and later ones get no answer.
void PadSimulator::setChannelFault(ChannelFault fault, int stallAfter)
{
    std::lock_guard<std::mutex> l(mutex_);
    fault_ = fault;
    stallAfter_ = stallAfter;
}

// The delay counts from the moment the previous item was due, not from this call.
void PadSimulator::queuePoint(Point p, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> l(mutex_);
    Item it;
    it.point = p;
    it.delay = delay;
    items_.push_back(it);
}

// The bytes go out unchanged as a report of their own, without encodeReport and without counting
// as a point sent.
void PadSimulator::queueRaw(Bytes report)
{
    std::lock_guard<std::mutex> l(mutex_);
    Item it;
    it.kind = Item::Raw;
    it.raw = std::move(report);
    items_.push_back(std::move(it));
}

// Turns one stroke line into a queued item; text after '#' and blank lines are skipped. A delay
// queues nothing but adds up for the next item: "delay 100", "delay 50", "10 20 5" makes the point
// due 150 ms after the item before it. Words after the expected ones are ignored.
bool PadSimulator::applyStrokeLine(const std::string &text, std::string *error)
{
    std::string line = text.substr(0, text.find('#'));
    std::istringstream in(line);
    std::string word;
    if (!(in >> word))
        return true;
    Item it;
    auto fail = [&] {
        if (error)
            *error = "bad stroke line: " + text;
        return false;
    };
    if (word == "delay") {
        long ms;
        if (!(in >> ms) || ms < 0 || ms > 60000)
            return fail();
        std::lock_guard<std::mutex> l(mutex_);
        pendingDelay_ += std::chrono::milliseconds(ms);
        return true;
    }
    if (word == "garble") it.kind = Item::Garble;
    else if (word == "drop") it.kind = Item::Drop;
    else if (word == "stall") it.kind = Item::Stall;
    else if (word == "unplug") it.kind = Item::Unplug;
    else if (word == "count" || word == "nibble") {
        it.kind = word == "count" ? Item::Count : Item::Nibble;
        // The value ends up in four bits of the report's second byte, hence the range 0 to 15.
        if (!(in >> it.value) || it.value < 0 || it.value > 15)
            return fail();
    } else {
        // Reads the line afresh, since the first number was already consumed as `word`.
        std::istringstream nums(line);
        if (!(nums >> it.point.x >> it.point.y >> it.point.pressure))
            return fail();
    }
    // Locked after parsing, so a bad line leaves the queue and the pending delay untouched.
    std::lock_guard<std::mutex> l(mutex_);
    it.delay = pendingDelay_;
    pendingDelay_ = std::chrono::milliseconds(0);
    items_.push_back(it);
    return true;
}

// Stops at the first bad line; the items of the lines before it stay queued. No lock is taken here
// because applyStrokeLine takes it for each line, and the mutex must not be locked twice by one
// thread.
bool PadSimulator::loadStroke(const std::string &file, std::string *error)
{
    std::ifstream in(file);
    if (!in) {
        if (error)
            *error = "cannot read the stroke " + file;
        return false;
    }
    std::string line;
    while (std::getline(in, line))
        if (!applyStrokeLine(line, error))
            return false;
    return true;
}

// Returns a copy made under the lock, so the test can look at it while the device goes on
// recording.
std::vector<Bytes> PadSimulator::featureRequests() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return featureRequests_;
}

std::vector<int> PadSimulator::hostAcks() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return hostAcks_;
}

bool PadSimulator::certified() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return certified_;
}

int PadSimulator::channelWrites() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return channelWrites_;
}

bool PadSimulator::streaming() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return streaming_;
}

int PadSimulator::pointsSent() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return pointsSent_;
}

Clock::time_point PadSimulator::lastPointSent() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return lastPointSent_;
}

bool PadSimulator::unplugged() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return unplugged_;
}

void PadSimulator::unplug()
{
    std::lock_guard<std::mutex> l(mutex_);
    unplugged_ = true;
}

// Clears the unplugged and stalled states and drops answers meant for the old connection. Items
// not yet sent, the schedule and the channel's progress are kept, so a stroke goes on where it
// stopped.
void PadSimulator::replugged()
{
    std::lock_guard<std::mutex> l(mutex_);
    unplugged_ = false;
    stalled_ = false;
    answers_.clear();
    penAnswers_.clear();
}

std::vector<Bytes> PadSimulator::outputReports() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return outputs_;
}

int PadSimulator::refusals() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return refusals_;
}

// Relies on PadKind listing the pen kinds after the other ones.
bool PadSimulator::isPen() const
{
    return model_.kind >= PadKind::Pen1;
}

// Kinds 3 and 4 alone have strings: index 3 is the serial, index 100 the limits. Other requests
// return false, which stalls them.
bool PadSimulator::usbString(int index, std::u16string &text) const
{
    std::lock_guard<std::mutex> l(mutex_);
    if (model_.kind != PadKind::Pen3 && model_.kind != PadKind::Pen4)
        return false;
    if (index == 3)
        text = model_.usbSerial;
    else if (index == 100)
        text = model_.usbLimits;
    else
        return false;
    return true;
}

Bytes PadSimulator::descriptor() const
{
    if (isPen()) {
        // Kind 1 uses report id 3 for points and requests alike; kind 2 sends points with id 2,
        // kinds 3 and 4 with id 7, and these take output on id 3.
        const int kind = int(model_.kind) - int(PadKind::Pen1) + 1;
        const uint8_t penId = kind == 1 ? 3 : kind == 2 ? 2 : 7;
        hidsim::CollectionSpec pen{0xFF00, 1, {}};
        if (penId == 3)
            pen.reports = {{3, 15, 15, 0}};
        else
            pen.reports = {{penId, model_.inputLength - 1, 0, 0}, {3, 0, 15, 0}};
        // Models with this vendor id also show a mouse collection ahead of the pen's, so the host
        // has to pick the right one; pen3a has the pen collection alone.
        if (model_.vendorId == 0xFF01)
            return hidsim::buildDescriptor({{0x01, 0x02, {{1, 7, 0, 0}}}, pen});
        return hidsim::buildDescriptor({pen});
    }
    const bool plain = model_.kind == PadKind::Plain;
    std::vector<hidsim::CollectionSpec> c;
    c.push_back({uint16_t(plain ? 0x0D : 0xFF00), 1,
                 {{plain ? kPlainPointId : kPointId, model_.inputLength - 1, 0, 0},
                  {kFeatureId, 0, 0, model_.featureLength - 1}}});
    if (plain) {
        // the point and feature reports share id 2 on plain pads
        c[0].reports = {{kPlainPointId, model_.inputLength - 1, 0, model_.featureLength - 1}};
    }
    // Each report of the key exchange sits in a collection of its own, told apart by usage 0 to 3.
    if (model_.kind == PadKind::Enciphering) {
        c.push_back({0, 0, {{kAckId, 1, 1, 0}}});
        c.push_back({0, 1, {{kCmdId, 0, 3, 0}}});
        c.push_back({0, 2, {{kDataId, model_.chunk, model_.chunk, 0}}});
        c.push_back({0, 3, {{kSpareId, 1, 0, 0}}});
    }
    return hidsim::buildDescriptor(c);
}

// Encodes points in the model's wire layout. Enciphering pads pack up to four points and use
// `count` and `nibble`; the other kinds encode the first point and ignore both. An empty list
// encodes as a lifted pen at 0,0. Takes no lock, as takeItems calls it with the lock held.
Bytes PadSimulator::encodeReport(const std::vector<Point> &points, int count, int nibble) const
{
    // Eight bytes per point with 20-bit coordinates: the low 16 bits come first and the top four
    // of x and y share the last byte. For x = 70000 (0x11170) and y = 300 the bytes are 70 11 2C
    // 01, state, pressure (two bytes), 10.
    auto layout34 = [](Bytes &b, size_t at, const Point &p) {
        putLe(b, at, uint32_t(p.x) & 0xFFFF, 2);
        putLe(b, at + 2, uint32_t(p.y) & 0xFFFF, 2);
        b[at + 4] = p.pressure > 0 ? 0x07 : 0x00;
        putLe(b, at + 5, uint32_t(p.pressure), 2);
        b[at + 7] = uint8_t(((p.x >> 16) & 0x0F) << 4 | ((p.y >> 16) & 0x0F));
    };
    const Point p = points.empty() ? Point() : points.front();
    const bool down = p.pressure > 0;
    switch (model_.kind) {
    case PadKind::Pen1: {  // the first of the two reports of a point
        Bytes b(16, 0);
        b[0] = 3, b[1] = 0x08, b[3] = down ? 0x11 : 0x10;
        putLe(b, 4, uint32_t(p.x), 2);
        putLe(b, 6, uint32_t(p.y), 2);
        putLe(b, 8, uint32_t(p.pressure), 2);
        return b;
    }
    case PadKind::Pen2: {
        Bytes b(16, 0);
        // The 11 pressure bits are spread over three bytes: bit 0 here, bits 3 to 10 in byte 6,
        // bits 1 and 2 at the top of byte 7. Pressure 1365 gives 01, AA and 80. Coordinates are
        // most significant byte first.
        b[0] = 2, b[1] = uint8_t(p.pressure & 1);
        b[2] = uint8_t(p.x >> 8), b[3] = uint8_t(p.x);
        b[4] = uint8_t(p.y >> 8), b[5] = uint8_t(p.y);
        b[6] = uint8_t(p.pressure >> 3), b[7] = uint8_t(((p.pressure >> 1) & 3) << 6);
        return b;
    }
    case PadKind::Pen3: {
        Bytes b(8, 0);
        // Bytes 2 to 4 carry pressure high, x low and y high shifted left by one bit, so each
        // byte's top bit spills into the one before. For x = 5000, y = 300, pressure 500 bytes 2
        // to 7 are 03 10 02 13 2C F4.
        const int xl = p.x & 0xFF, yh = (p.y >> 8) & 0xFF;
        b[0] = 7, b[1] = down ? 0xC1 : 0x80;
        b[2] = uint8_t(((p.pressure >> 8) & 0x7F) << 1 | (xl >> 7));
        b[3] = uint8_t((xl & 0x7F) << 1 | (yh >> 7));
        b[4] = uint8_t((yh & 0x7F) << 1);
        b[5] = uint8_t(p.x >> 8), b[6] = uint8_t(p.y), b[7] = uint8_t(p.pressure);
        return b;
    }
    case PadKind::Pen4: {
        Bytes b(8, 0);
        b[0] = 7, b[1] = down ? 0xC1 : 0x80;
        putLe(b, 2, uint32_t(p.x), 2);
        putLe(b, 4, uint32_t(p.y), 2);
        putLe(b, 6, uint32_t(p.pressure), 2);
        return b;
    }
    case PadKind::Plain: {
        Bytes b(size_t(model_.inputLength), 0);
        b[0] = kPlainPointId;
        b[2] = uint8_t(p.x >> 8), b[3] = uint8_t(p.x);
        b[4] = uint8_t(p.y >> 8), b[5] = uint8_t(p.y);
        // Pressure sits above five low bits: 100 becomes 3200, sent as 0C 80. A lifted pen is sent
        // as 0x20, not as zero.
        const int raw = p.pressure > 0 ? p.pressure << 5 : 0x20;
        b[6] = uint8_t(raw >> 8), b[7] = uint8_t(raw);
        return b;
    }
    case PadKind::Unenciphered: {
        Bytes b(size_t(model_.inputLength), 0);
        b[0] = kPointId;
        // The report length picks the layout; a length not handled here would leave just the id
        // set.
        if (model_.inputLength == 34) {
            layout34(b, 1, p);
        } else if (model_.inputLength == 10) {
            putLe(b, 1, uint32_t(p.x), 2);
            putLe(b, 3, uint32_t(p.y), 2);
            b[5] = p.pressure > 0 ? 0x07 : 0x00;
            putLe(b, 6, uint32_t(p.pressure), 2);
        } else if (model_.inputLength == 14) {
            // Coordinates take three bytes because this size reaches 150000: 0x249F0 is sent as F0
            // 49 02.
            putLe(b, 1, uint32_t(p.x) & 0xFFFF, 2);
            b[3] = uint8_t(p.x >> 16);
            putLe(b, 5, uint32_t(p.y) & 0xFFFF, 2);
            b[7] = uint8_t(p.y >> 16);
            b[9] = p.pressure > 0 ? 0x07 : 0x00;
            putLe(b, 10, uint32_t(p.pressure), 2);
        }
        return b;
    }
    case PadKind::Enciphering: {
        // Four slots of eight bytes; slots without a point stay zero.
        Bytes payload(32, 0);
        for (size_t i = 0; i < points.size() && i < 4; ++i)
            layout34(payload, 8 * i, points[i]);
        // A nibble given by the stroke replaces the model's cipher both in the header and in the
        // choice below. Values other than 1 and 2 therefore announce that nibble over an
        // unenciphered payload.
        const int cipher = nibble >= 0 ? nibble : model_.cipher;
        Bytes enc = payload;
        if (haveKeys_ && (cipher == 1 || cipher == 2)) {
            // The ciphers use separate parts of the key block: cipher 2 takes bytes 0 to 47 as 32
            // and 16, cipher 1 bytes 48 to 79 as 16 and 16.
            const Bytes &k = keys_.keyBlock;
            enc = cipher == 1 ? cbcEncrypt(1, Bytes(k.begin() + 48, k.begin() + 64), Bytes(k.begin() + 64, k.begin() + 80), payload)
                              : cbcEncrypt(2, Bytes(k.begin(), k.begin() + 32), Bytes(k.begin() + 32, k.begin() + 48), payload);
        }
        Bytes b(34, 0);
        b[0] = kPointId;
        // Cipher in the high half, number of points in the low half: four points under cipher 1
        // give 14.
        b[1] = uint8_t((cipher & 0x0F) << 4 | (count & 0x0F));
        std::copy(enc.begin(), enc.begin() + std::min<long>(32, long(enc.size())), b.begin() + 2);
        return b;
    }
    }
    return {};
}

// Builds the next point report from the items that are due. Called with the lock held.
bool PadSimulator::takeItems(Bytes &report)
{
    // One time for the whole call, so the due checks agree with each other. The modifiers below
    // are local to the call and reach the point that comes due with them: in "delay 100",
    // "garble", "5 5 9" the delay lands on garble and the point follows at once.
    const auto now = Clock::now();
    bool garble = false, drop = false;
    int count = -1, nibble = -1;
    std::vector<Point> points;
    auto finish = [&]() {
        if (points.empty())
            return false;
        // Forgets the points and the modifiers and returns false, so the loop goes on to the next
        // item as if this report had never been made.
        if (drop) {  // this report never leaves the pad
            points.clear();
            drop = garble = false;
            count = nibble = -1;
            return false;
        }
        report = encodeReport(points, count >= 0 ? count : int(points.size()), nibble);
        // Byte 0 is spared so that the report still arrives under its id.
        if (garble)
            for (size_t i = 1; i < report.size(); ++i)
                report[i] ^= 0x5A;
        // The copy goes through answers_, which nextInput empties first, so no other point can get
        // between the two reports.
        if (model_.kind == PadKind::Pen1) {  // the second report delivers the point
            Bytes second = report;
            second[10] = 1;
            answers_.push_back(std::move(second));
        }
        pointsSent_ += int(points.size());
        lastPointSent_ = now;
        return true;
    };
    while (!items_.empty() && !stalled_ && !unplugged_) {
        // Due times build on each other rather than on the time of the poll, so a late poll
        // catches up: with two items 10 ms apart and a poll after 25 ms, both are due.
        if (nextDue_ + items_.front().delay > now)
            break;
        nextDue_ += items_.front().delay;
        if (items_.front().kind == Item::Raw) {
            if (!points.empty())
                break;
            report = std::move(items_.front().raw);
            items_.pop_front();
            return true;
        }
        const Item it = std::move(items_.front());
        items_.pop_front();
        switch (it.kind) {
        case Item::Garble: garble = true; break;
        case Item::Drop: drop = true; break;
        case Item::Count: count = it.value; break;
        case Item::Nibble: nibble = it.value; break;
        // Stall and unplug end the loop through its condition and leave the remaining items
        // queued.
        case Item::Stall: stalled_ = true; break;
        case Item::Unplug: unplugged_ = true; break;
        case Item::Raw: break;
        case Item::PointItem: {
            points.push_back(it.point);
            // enciphering pads pack the points that are due together, four at most
            const bool more = model_.kind == PadKind::Enciphering && points.size() < 4 && !items_.empty()
                              && items_.front().kind == Item::PointItem && items_.front().delay.count() == 0;
            // finish returns false here when the report was dropped; the loop then carries on.
            if (!more && finish())
                return true;
            break;
        }
        }
    }
    return finish();
}

// Hands out at most one report per call, in fixed order: channel answers, pen answers whose delay
// has passed, then points. A stalled pad still gives its answers, since the stall is checked in
// takeItems.
bool PadSimulator::nextInput(Bytes &report)
{
    std::lock_guard<std::mutex> l(mutex_);
    if (unplugged_)
        return false;
    if (!answers_.empty()) {
        report = std::move(answers_.front());
        answers_.pop_front();
        return true;
    }
    if (!penAnswers_.empty() && penAnswers_.front().first <= Clock::now()) {
        report = std::move(penAnswers_.front().second);
        penAnswers_.pop_front();
        return true;
    }
    // Enciphering pads become ready when the host acknowledges the key with 0x9F; the others need
    // no exchange.
    if (model_.kind != PadKind::Enciphering)
        ready_ = true;
    if (!ready_)
        return false;
    // The stroke's clock starts at the first poll of a ready pad, so time spent before that does
    // not eat up the first delay.
    if (!streaming_) {
        streaming_ = true;
        nextDue_ = Clock::now();
    }
    return takeItems(report);
}

void PadSimulator::ack(uint8_t code)
{
    answers_.push_back({kAckId, code});
}

// Queues the next piece of the key block, raised to the pad's exponent so that the host's private
// exponent recovers it. The last piece is filled with zeros: with a chunk of 100 the third report
// carries 56 bytes and 44 zeros, and keySent_ ends at 300, past kBlock, which stops further
// chunks.
void PadSimulator::sendChunk()
{
    const size_t chunk = size_t(std::max(1, model_.chunk));
    const Bytes block = haveKeys_ ? modExpLe(keys_.keyBlock, keys_.exponent, keys_.modulus) : Bytes(kBlock, 0);
    Bytes r(chunk + 1, 0);
    r[0] = kDataId;
    for (size_t i = 0; i < chunk && keySent_ + i < kBlock; ++i)
        r[1 + i] = block[keySent_ + i];
    keySent_ += chunk;
    answers_.push_back(std::move(r));
}

// Opens the first 256 bytes with the second RSA key's public half and checks the layout: 64 bytes
// of signature, the 10-byte tag and 6 more bytes, the same 80 bytes again, then 96 zeros. The SM2
// signature over the stored message is checked last. Bytes past the first block are ignored.
bool PadSimulator::checkCertificate() const
{
    if (!haveKeys_ || cert_.size() < kBlock)
        return false;
    const Bytes in(cert_.begin(), cert_.begin() + kBlock);
    const Bytes plain = modExpLe(in, keys_.exponent, keys_.modulus);
    if (!std::equal(plain.begin(), plain.begin() + 80, plain.begin() + 80))
        return false;
    if (!std::all_of(plain.begin() + 160, plain.end(), [](uint8_t b) { return b == 0; }))
        return false;
    if (!std::equal(keys_.tag.begin(), keys_.tag.end(), plain.begin() + 64))
        return false;
    return sm2Verify(keys_.sm2Public, keys_.userId, keys_.message, Bytes(plain.begin(), plain.begin() + 64));
}

// Builds a 16-byte report from head and tail, zero-filled and cut at the end, and holds it back
// for the model's answerDelay.
void PadSimulator::penAnswer(std::initializer_list<uint8_t> head, const uint8_t *tail, size_t tailSize)
{
    Bytes r(16, 0);
    std::copy(head.begin(), head.end(), r.begin());
    for (size_t i = 0; i < tailSize && head.size() + i < r.size(); ++i)
        r[head.size() + i] = tail[i];
    penAnswers_.emplace_back(Clock::now() + model_.answerDelay, std::move(r));
}

// Kind 1's requests: 03 BF <request> ... 20.
void PadSimulator::penOutput(const uint8_t *data, size_t size)
{
    // Logs output for every pen kind before any check, keeping the newest 4096 reports.
    outputs_.emplace_back(data, data + size);
    if (outputs_.size() > 4096)
        outputs_.erase(outputs_.begin());
    // Six bytes of E1 after the id count as a refusal on each pen kind and get no answer.
    if (size >= 7 && std::all_of(data + 1, data + 7, [](uint8_t b) { return b == 0xE1; })) {
        ++refusals_;
        return;
    }
    if (model_.kind != PadKind::Pen1 || !model_.answers || size < 5 || data[0] != 3 || data[1] != 0xBF)
        return;
    const uint8_t request = data[2], index = data[3];
    const auto *serial = reinterpret_cast<const uint8_t *>(model_.serial.data());
    // Identity comes in three parts, each with up to ten body bytes after a six-byte head. Part 1
    // has the ids and the limits, low byte first: maxX 20000 is 20 4E.
    if (request == 0xA0 && index == 1) {
        const uint8_t body[] = {uint8_t(model_.identityVid), uint8_t(model_.identityVid >> 8), uint8_t(model_.identityPid),
                                uint8_t(model_.identityPid >> 8), 0x34, 0x12, uint8_t(model_.maxX), uint8_t(model_.maxX >> 8),
                                uint8_t(model_.maxY), uint8_t(model_.maxY >> 8)};
        penAnswer({3, 0xBF, 0xA0, 1, 0, 0}, body, sizeof body);
    } else if (request == 0xA0 && index == 2) {
        uint8_t body[10] = {uint8_t(model_.maxPressure), uint8_t(model_.maxPressure >> 8)};
        // The serial is split: eight characters follow the pressure limit here and up to ten more
        // go into part 3. "PEN1-SERIAL-000017" travels as "PEN1-SER" and "IAL-000017".
        std::memcpy(body + 2, serial, std::min<size_t>(8, model_.serial.size()));
        penAnswer({3, 0xBF, 0xA0, 2, 0, 0}, body, sizeof body);
    } else if (request == 0xA0 && index == 3) {
        const size_t n = model_.serial.size() > 8 ? std::min<size_t>(10, model_.serial.size() - 8) : 0;
        penAnswer({3, 0xBF, 0xA0, 3, 0, 0}, serial + 8, n);
    } else if (request == 0xA2 && size >= 5 && data[4] == 0xF1) {
        // Unless the model sets a length, one more than the string's own is announced: 15 for the
        // 14 characters of "QNB50-0001-ABC".
        const int announced = model_.announcedLength >= 0 ? model_.announcedLength : int(model_.padString.size()) + 1;
        const uint8_t body[] = {uint8_t(announced), uint8_t(announced >> 8)};
        penAnswer({3, 0xBF, 0xA2, index, 0xF1, 0}, index == 1 ? body : nullptr, index == 1 ? 2 : 0);
    } else if (request == 0xA2 && size >= 5 && data[4] == 0xF2 && index == model_.unansweredChunk && !chunkDropped_) {
        // Leaves the chosen chunk unanswered once; when the host asks again, the next branch
        // answers it.
        chunkDropped_ = true;
    } else if (request == 0xA2 && size >= 5 && data[4] == 0xF2) {
        // Chunks are eight characters, counted from 0. A 14-character string gives 8, then 6, and
        // any later index an answer with an empty body.
        const size_t at = size_t(index) * 8;
        const auto *text = reinterpret_cast<const uint8_t *>(model_.padString.data());
        const size_t n = at < model_.padString.size() ? std::min<size_t>(8, model_.padString.size() - at) : 0;
        penAnswer({3, 0xBF, 0xA2, index, 0xF2, 0}, text + at, n);
    } else {
        penAnswer({3, 0xBF, 0x90, 0xF0, 0x01});
    }
}

void PadSimulator::output(const uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> l(mutex_);
    if (isPen()) {
        penOutput(data, size);
        return;
    }
    if (size < 2 || model_.kind != PadKind::Enciphering)
        return;
    const uint8_t id = data[0];
    // Acknowledgements return before the write counter, so they neither use up stallAfter nor get
    // stalled. 0x91 asks for the next chunk while some of the block is left; 0x9F ends the
    // transfer and lets the points start.
    if (id == kAckId) {  // the host's acknowledgement of a key chunk
        hostAcks_.push_back(data[1]);
        if (sendingKey_ && data[1] == 0x91 && keySent_ < kBlock)
            sendChunk();
        else if (data[1] == 0x9F) {
            sendingKey_ = false;
            ready_ = true;
        }
        return;
    }
    ++channelWrites_;
    if (fault_ == ChannelFault::Stall && channelWrites_ > stallAfter_)
        return;
    if (id == kCmdId && size >= 4) {
        // The fourth byte must be the XOR of the first three and 0x80: 84 85 00 needs 81. A
        // mismatch is answered with 0xFE and the command is not run.
        if (uint8_t(data[0] ^ data[1] ^ data[2] ^ 0x80) != data[3]) {
            ack(0xFE);
            return;
        }
        switch (data[1]) {
        case 0x05: {
            Bytes r(size_t(model_.chunk) + 1, 0);
            r[0] = kDataId;
            answers_.push_back(std::move(r));
            break;
        }
        case 0x84:
            // A new start discards what an earlier attempt had collected.
            cert_.clear();
            receivingCert_ = true;
            ack(fault_ == ChannelFault::BadStartAck ? 0x02 : 0x01);
            break;
        case 0x85:
            ack(fault_ == ChannelFault::BadKeyStartAck ? 0x02 : 0x01);
            if (fault_ != ChannelFault::BadKeyStartAck) {
                keySent_ = 0;
                sendingKey_ = true;
                // The first chunk follows the acknowledgement unasked; answers_ keeps their order.
                sendChunk();
            }
            break;
        default:
            ack(0xFE);
        }
        return;
    }
    if (id == kDataId && receivingCert_) {
        // Certificate data may come in pieces of any size. Each is acknowledged with 0x01 until
        // 256 bytes are there; then the check decides between 0x8F and 0xFE. The faults before
        // that cut in at the first piece.
        cert_.insert(cert_.end(), data + 1, data + size);
        if (fault_ == ChannelFault::EarlyCertified) {
            certified_ = true;
            ack(0x8F);
        } else if (fault_ == ChannelFault::DataError) {
            ack(0xFE);
        } else if (cert_.size() >= kBlock && fault_ != ChannelFault::NeverCertified) {
            receivingCert_ = false;
            certified_ = checkCertificate();
            ack(certified_ ? 0x8F : 0xFE);
        } else {
            ack(0x01);
        }
    }
}

// Records the request and prepares the reply that getFeature hands out, so the host has to set
// first and get afterwards. A request with another id or under three bytes returns false and
// leaves a reply of zeros. Unknown commands succeed with zeros after the id.
bool PadSimulator::setFeature(const uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> l(mutex_);
    featureRequests_.emplace_back(data, data + size);
    if (featureRequests_.size() > 4096)
        featureRequests_.erase(featureRequests_.begin());
    featureReply_.assign(size, 0);
    if (size < 3 || data[0] != kFeatureId)
        return false;
    featureReply_[0] = kFeatureId;
    const uint8_t cmd = data[1], arg = data[2];
    // Five-byte features have room for four-byte limits, which a maxX of 150000 needs; other
    // lengths send two bytes.
    const bool wide = model_.featureLength == 5;
    switch (cmd) {
    case 0x83:
        if (size >= 3) {
            featureReply_[1] = 'S';
            if (size > 2)
                featureReply_[2] = 'V';
        }
        break;
    case 0x86:
        if (model_.answersCipherQuery && size > 2) {
            featureReply_[1] = uint8_t(model_.cipher);
            featureReply_[2] = 'V';
        }
        break;
    case 0x01:
        putLe(featureReply_, 1, uint32_t(arg == 0 ? model_.maxX : model_.maxY), wide ? 4 : 2);
        break;
    case 0x08:
        putLe(featureReply_, 1, uint32_t(model_.maxPressure), 2);
        break;
    case 0x10:
        featureReply_[1] = arg;
        break;
    default:
        break;
    }
    return true;
}

// Copies the latest reply whatever id was asked for, cut to the caller's size. The reply is not
// used up, so a second read gives it again; before the first setFeature the count is 0.
int PadSimulator::getFeature(uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> l(mutex_);
    const size_t n = std::min(size, featureReply_.size());
    std::memcpy(data, featureReply_.data(), n);
    return int(n);
}

}  // namespace padsim
