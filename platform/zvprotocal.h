#pragma once

#include <QByteArray>

// A frame codec: the reader devices send a request and wait for its answer through it without
// knowing the framing.
class ZVProtocal {
public:
    // Bytes the frame at the start of `bytes` still needs: > 0 more, 0 complete, -1 invalid.
    virtual int check(const QByteArray &bytes) = 0;
    // Splits the frame at the start of `bytes` into the codec's fields.
    virtual bool decode(const QByteArray &bytes) = 0;
    // The frame built from the codec's fields; empty when they cannot be framed.
    virtual QByteArray encode() = 0;
    virtual int headerSize() = 0;
    virtual int command() = 0;

protected:
    ~ZVProtocal() = default;
};

// What check answers once a frame's header (headerSize bytes, `length` = data + checksum) is
// in a buffer of `size` bytes: the bytes still missing, 0 when the frame is whole. The length
// counts the checksum, so 0 cannot start a frame (-1).
inline int frameBytesStillNeeded(int size, int headerSize, int length)
{
    if (length == 0)
        return -1;
    return length >= size - headerSize ? length - size + headerSize : 0;
}

// Upper-case hexadecimal with a blank between bytes, as frames are shown in log lines.
QByteArray frameHex(const QByteArray &bytes);
