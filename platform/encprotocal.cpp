/*
 * Builds and parses frames made of a four-byte header, data and a checksum. check and frameSize
 * judge a buffer that may still be incomplete, decode verifies a frame and fills the fields, and
 * encode builds one from commandByte and data. The length field counts the data and the checksum,
 * so a whole frame is 4 + length bytes.
 */
#include "platform/encprotocal.h"

#include <QtDebug>

namespace {
quint16 lengthField(const QByteArray &bytes)
{
    // Needs at least four bytes. The casts prevent sign extension: 01 02 gives 258.
    return quint16((quint8(bytes[2]) << 8) | quint8(bytes[3]));
}
} // namespace

int EncProtocal::check(const QByteArray &bytes)
{
    const int size = bytes.size();
    if (size < kHeaderSize)
        return kHeaderSize - size;
    if (quint8(bytes[0]) != 0xBB)
        return -1;
    length = lengthField(bytes);
    return frameBytesStillNeeded(size, kHeaderSize, length);
}

bool EncProtocal::decode(const QByteArray &bytes)
{
    const int size = bytes.size();
    if (size < 1 || quint8(bytes[0]) != 0xBB) {
        logRefused(QtWarningMsg, "preamble error", bytes);
        return false;
    }
    if (size < kHeaderSize) {
        logRefused(QtCriticalMsg, "data length error ", bytes);
        return false;
    }
    const quint16 len = lengthField(bytes);
    // A length of 0 could not even cover the checksum, and would make the data size below
    // negative. Bytes after the frame are tolerated.
    if (len == 0 || len > size - kHeaderSize) {
        length = len;
        logRefused(QtCriticalMsg, "data length error ", bytes);
        return false;
    }
    length = len;
    // The command is stored signed: 0x90 becomes -112, and the mask in encode turns it back into
    // 0x90.
    commandByte = qint8(bytes[1]);
    data = bytes.mid(kHeaderSize, len - 1);
    // With a length of 3, the data is at 4 and 5 and the checksum at 6; the loop covers 1 to 5.
    checksum = quint8(bytes[3 + len]);
    quint8 computed = 0;
    for (int i = 1; i < len + 3; ++i)
        computed ^= quint8(bytes[i]);
    if (computed != checksum) {
        // Unlike the SAM frame, a damaged 0xBB frame is never used.
        qWarning("EncProtocal::decode check sum error!! get %u  calculate %u", unsigned(checksum),
                 unsigned(computed));
        return false;
    }
    return true;
}

QByteArray EncProtocal::encode()
{
    // One byte more would overflow the 16-bit length; an empty result signals the refusal.
    if (data.size() > kMaxData)
        return QByteArray();
    length = quint16(data.size() + 1);
    QByteArray frame;
    frame.reserve(kHeaderSize + data.size() + 1);
    frame.append(char(0xBB));
    frame.append(char(commandByte & 0xFF));
    frame.append(char(length >> 8));
    frame.append(char(length & 0xFF));
    frame.append(data);
    checksum = 0;
    // Command 1 without data has length 1, so the checksum is 01 ^ 00 ^ 01 = 00.
    for (int i = 1; i < frame.size(); ++i)
        checksum ^= quint8(frame[i]);
    frame.append(char(checksum));
    return frame;
}

int EncProtocal::frameSize(const QByteArray &bytes) const
{
    // -1 means no frame starts here, 0 that the header is incomplete; otherwise the whole size is
    // returned.
    if (!mayStartFrame(bytes))
        return -1;
    if (bytes.size() < kHeaderSize)
        return 0;
    const int length = lengthField(bytes);
    return length == 0 ? -1 : kHeaderSize + length;
}

bool EncProtocal::mayStartFrame(const QByteArray &bytes) const
{
    return !bytes.isEmpty() && quint8(bytes[0]) == 0xBB;
}

int EncProtocal::garbageLength(const QByteArray &bytes, int reportSize) const
{
    // At least 1, so that skipping makes progress, and no more than is there: with 64-byte
    // reports, 100 bytes give 64 and 10 give 10.
    return qBound(1, reportSize > 0 ? reportSize : bytes.size(), qMax(1, bytes.size()));
}

ZVProtocal::Match EncProtocal::answerOf(const QByteArray &request, const QByteArray &received) const
{
    if (received.size() < 2)
        return Match::NeedMore;
    return request.size() >= 2 && received[1] == request[1] ? Match::Answer : Match::Other;
}
