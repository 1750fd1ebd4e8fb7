#pragma once

#include <QtGlobal>

#include <array>
#include <atomic>

// Set by the service's device controller while it handles a discovery announcement; discovery
// skips its poll while it is 1.
extern std::atomic<int> usbCheckBusy;

// Milliseconds since 1970-01-01 UTC when the last reader frame arrived (0 at start).
extern std::atomic<qint64> lastSamFrameTime;

struct ReaderUsbId {
    quint16 vendorId;
    quint16 productId;
};

// The supported readers in order of preference.
inline constexpr std::array<ReaderUsbId, 8> kReaderUsbIds{{
    {0x0483, 0x5752},
    {0x2015, 0x0008},
    {0x0400, 0xC35A},
    {0x5000, 0x0500},
    {0x0483, 0x5751},
    {0x0483, 0x5753},
    {0x0483, 0x5750},
    {0x2021, 0x0005},
}};

// Whether the pair is one of the supported readers.
bool readerUsbIdTable(quint16 vendorId, quint16 productId);
