#pragma once

// HID report descriptors as Windows sees them: every top-level collection is a device of its own
// with a usage page, a usage and three report lengths. A length is the largest report of that
// kind in the collection plus one byte for the report id (that byte is 0 on devices that number
// no reports), or 0 when the collection has no report of that kind. The parser reads any byte
// string: a truncated or nonsensical descriptor ends the walk and what was complete is kept.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace oshid {

struct HidCollectionCaps {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    uint16_t inputLength = 0;
    uint16_t outputLength = 0;
    uint16_t featureLength = 0;
    std::bitset<256> inputIds;  // report ids of the collection's input reports
};

struct HidDescriptor {
    bool usesReportIds = false;
    bool complete = true;  // false when bad or truncated bytes ended the walk
    std::vector<HidCollectionCaps> collections;

    // The collection an input report with this id belongs to, or -1. Without report ids every
    // input belongs to the first collection.
    int collectionOfInput(uint8_t reportId) const;
};

// Walks the descriptor's items; never reads past `size`.
HidDescriptor parseReportDescriptor(const uint8_t *data, size_t size);

}  // namespace oshid
