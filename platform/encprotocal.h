#pragma once

#include "platform/zvprotocal.h"

// The encrypting reader's frame: 0xBB, a command byte, a big-endian 16-bit length (data + 1),
// the data, and an XOR checksum over everything after 0xBB.
class EncProtocal : public ZVProtocal {
public:
    static constexpr int kHeaderSize = 4;
    static constexpr int kMaxData = 0xFFFF - 1;

    qint32 commandByte = 0;
    quint16 length = 0;
    QByteArray data;
    quint8 checksum = 0;

    int check(const QByteArray &bytes) override;
    bool decode(const QByteArray &bytes) override;
    QByteArray encode() override;
    int headerSize() override { return kHeaderSize; }
    int command() override { return commandByte; }

    int frameSize(const QByteArray &bytes) const override;
    bool mayStartFrame(const QByteArray &bytes) const override;
    // The one-byte preamble is too common to be looked for: garbage goes a packet at a time.
    int garbageLength(const QByteArray &bytes, int reportSize) const override;
    bool isReaderPush(const QByteArray &) const override { return false; }
    // Every answer carries its request's command byte.
    bool answerIsUnnamed(const QByteArray &) const override { return false; }

protected:
    // The answer is the frame that carries the request's command byte.
    Match answerOf(const QByteArray &request, const QByteArray &received) const override;
};
