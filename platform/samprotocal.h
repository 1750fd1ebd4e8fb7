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

    int frameSize(const QByteArray &bytes) const override;
    bool mayStartFrame(const QByteArray &bytes) const override;
    int garbageLength(const QByteArray &bytes, int reportSize) const override;
    // Card-channel frames, and the reader's own notices 09 13 90 (a code was scanned),
    // 09 3C 41 (code scanning timed out) and 20 11 90 (a card was placed).
    bool isReaderPush(const QByteArray &frame) const override;
    // The card commands (find, select, read, read with fingerprint, physical id) in a
    // security-module frame: their answers carry the status bytes 00 00 in place of the command.
    bool answerIsUnnamed(const QByteArray &request) const override;

protected:
    // The answer echoes the request's command code in bytes 7 and 8; answers to the card
    // commands carry the status bytes 00 00 there instead.
    Match answerOf(const QByteArray &request, const QByteArray &received) const override;
};

Q_DECLARE_METATYPE(SAMProtocal)
