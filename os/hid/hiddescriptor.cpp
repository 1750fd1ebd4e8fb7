/*
 * Walks the items of a HID report descriptor once and turns them into one capability record per
 * top-level collection. Global items change a running state that can be pushed and popped, local
 * usages gather until the next main item uses them up, and input, output and feature items add
 * their bits to a sum per collection, kind and report id. The sums become byte lengths only after
 * the walk, since one report may be spread over many items. collectionOfInput then uses the
 * recorded input ids to route a report.
 */
#include "hiddescriptor.h"

#include <algorithm>
#include <map>

namespace oshid {

namespace {

// Bounds that no real pad comes near; they keep a hostile descriptor from growing the result.
constexpr size_t kMaxCollections = 64;
constexpr size_t kMaxStackDepth = 16;
// Caps a report at 4096 bytes, so the length with its id byte, at most 4097, fits the uint16_t
// fields.
constexpr uint64_t kMaxReportBits = 8u * 4096u;

// Global item state: it stays in force across main items until changed, and push and pop save and
// restore it as a whole.
struct Globals {
    uint32_t usagePage = 0;
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint8_t reportId = 0;
};

enum Kind { Input = 0, Output = 1, Feature = 2 };

}  // namespace

int HidDescriptor::collectionOfInput(uint8_t reportId) const
{
    if (!usesReportIds)
        return collections.empty() ? -1 : 0;
    // If several collections declare the same id, the first one gets the report.
    for (size_t i = 0; i < collections.size(); ++i)
        if (collections[i].inputIds.test(reportId))
            return int(i);
    return -1;
}

HidDescriptor parseReportDescriptor(const uint8_t *data, size_t size)
{
    HidDescriptor out;
    Globals g;
    std::vector<Globals> stack;
    std::vector<uint32_t> usages;  // local usages of the next main item
    uint32_t usageMin = 0;
    bool haveUsageMin = false;
    int depth = 0;
    int current = -1;  // index of the open top-level collection
    // bits per (collection, kind, report id)
    std::map<int, std::map<int, std::map<int, uint64_t>>> bits;

    size_t pos = 0;
    while (pos < size) {
        const uint8_t prefix = data[pos];
        if (prefix == 0xFE) {  // long item: size, tag, data; carries nothing we use
            if (pos + 2 >= size) {
                out.complete = false;
                break;
            }
            const size_t len = data[pos + 1];
            if (size - pos - 3 < len) {
                out.complete = false;
                break;
            }
            pos += 3 + len;
            continue;
        }
        // Size code 3 means four data bytes; for example, prefix 0x81 splits into one data byte,
        // type 0 and tag 8, an input item.
        const size_t len = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (size - pos - 1 < len) {
            out.complete = false;
            break;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < len; ++i)
            value |= uint32_t(data[pos + 1 + i]) << (8 * i);
        const int type = (prefix >> 2) & 3, tag = prefix >> 4;
        pos += 1 + len;

        if (type == 0) {  // main
            if (tag == 0xA) {  // collection
                // Only the outermost collection makes a record; nested ones just raise the depth,
                // and their items count towards the open record.
                if (depth == 0) {
                    if (out.collections.size() >= kMaxCollections) {
                        out.complete = false;
                        break;
                    }
                    HidCollectionCaps c;
                    uint32_t usage = !usages.empty() ? usages.front() : (haveUsageMin ? usageMin : 0);
                    // A four-byte usage carries its own page in the high half.
                    c.usagePage = uint16_t(usage > 0xFFFF ? usage >> 16 : g.usagePage);
                    c.usage = uint16_t(usage);
                    out.collections.push_back(c);
                    current = int(out.collections.size()) - 1;
                }
                if (++depth > 64) {
                    out.complete = false;
                    break;
                }
            } else if (tag == 0xC) {  // end collection
                if (depth == 0) {
                    out.complete = false;
                    break;
                }
                if (--depth == 0)
                    current = -1;
            } else if (tag == 0x8 || tag == 0x9 || tag == 0xB) {
                const int kind = tag == 0x8 ? Input : tag == 0x9 ? Output : Feature;
                // Items outside a top-level collection have no record to count for and are
                // ignored.
                if (current >= 0) {
                    uint64_t &b = bits[current][kind][g.reportId];
                    // The 64-bit product of two 32-bit values cannot wrap, and the cap after each
                    // item keeps the sum small.
                    b = std::min<uint64_t>(kMaxReportBits, b + uint64_t(g.reportSize) * g.reportCount);
                    if (kind == Input)
                        out.collections[size_t(current)].inputIds.set(g.reportId);
                }
            }
            // A main item uses up the local usages, so none carry over to the next one.
            usages.clear();
            haveUsageMin = false;
        } else if (type == 1) {  // global
            switch (tag) {
            case 0x0: g.usagePage = value; break;
            case 0x7: g.reportSize = value; break;
            case 0x9: g.reportCount = value; break;
            case 0x8:
                if (value == 0 || value > 0xFF) {  // ids are 1..255
                    out.complete = false;
                    // The break leaves only the switch here; moving pos to the end stops the walk.
                    pos = size;
                    break;
                }
                g.reportId = uint8_t(value);
                out.usesReportIds = true;
                break;
            case 0xA:
                if (stack.size() >= kMaxStackDepth) {
                    out.complete = false;
                    pos = size;
                    break;
                }
                stack.push_back(g);
                break;
            case 0xB:
                if (stack.empty()) {
                    out.complete = false;
                    pos = size;
                    break;
                }
                g = stack.back();
                stack.pop_back();
                break;
            default: break;
            }
        } else if (type == 2) {  // local
            if (tag == 0x0 && usages.size() < 256)
                usages.push_back(len == 4 ? value : (value & 0xFFFF));
            else if (tag == 0x1) {
                usageMin = len == 4 ? value : (value & 0xFFFF);
                haveUsageMin = true;
            }
        }
    }

    // This also runs after an early stop, so the collections read so far get their lengths.
    for (auto &c : bits) {
        HidCollectionCaps &caps = out.collections[size_t(c.first)];
        for (auto &k : c.second) {
            uint64_t most = 0;
            for (auto &r : k.second)
                most = std::max(most, r.second);
            // Rounds up to whole bytes and adds the id byte: 12 bits give 2 + 1 = 3.
            const uint16_t length = most == 0 ? 0 : uint16_t((most + 7) / 8 + 1);
            (k.first == Input ? caps.inputLength : k.first == Output ? caps.outputLength
                                                                   : caps.featureLength) = length;
        }
    }
    return out;
}

}  // namespace oshid
