#pragma once

#include "platform/zvprotocal.h"

#include <QMetaType>

// The SAM frame: preamble AA AA AA 96 69 (security-module frame) or AA AA AA 5A A5
// (card-channel frame), a big-endian 16-bit length (data + 1), the data, and an XOR checksum
// over the length bytes and the data.
class SAMProtocal : public ZVProtocal {
public:
    enum Kind { None = 0, Module = 1, CardChannel = 2 };
    static constexpr int kHeaderSize = 7;
    // The length field counts the checksum too, so this is the most data one frame carries.
    static constexpr int kMaxData = 0xFFFF - 1;

    int kind = Module;
    quint16 length = 0;
    QByteArray data;
    quint8 checksum = 0;

    SAMProtocal() = default;
    SAMProtocal(const SAMProtocal &) = default;
    SAMProtocal &operator=(const SAMProtocal &) = default;
    virtual ~SAMProtocal() = default;

    int check(const QByteArray &bytes) override;
    bool decode(const QByteArray &bytes) override;
    QByteArray encode() override;
    int headerSize() override { return kHeaderSize; }
    int command() override;
};

Q_DECLARE_METATYPE(SAMProtocal)
