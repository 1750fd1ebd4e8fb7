/*
 * Builds, parses and recognises SAM frames, and tells which received frame answers a request.
 * encode, check, decode and command work on the object's own kind, length, data and checksum, so
 * one object can carry a request out and its answer back. The const methods judge raw bytes and
 * leave those fields alone: frameSize lets a receiver cut a stream into frames, garbageLength
 * tells how much to skip where none starts, and answerOf picks the answer. Both groups share the
 * preamble test and the length reader.
 */
#include "platform/samprotocal.h"

#include "platform/logsetup.h"
#include "platform/profile.h"

#include <QtDebug>

#include <cstring>

namespace {

const char kModulePreamble[] = "\xAA\xAA\xAA\x96\x69";
const char kCardPreamble[] = "\xAA\xAA\xAA\x5A\xA5";

int preambleKind(const QByteArray &bytes)
{
    if (bytes.startsWith(QByteArray::fromRawData(kModulePreamble, 5)))
        return SAMProtocal::Module;
    if (bytes.startsWith(QByteArray::fromRawData(kCardPreamble, 5)))
        return SAMProtocal::CardChannel;
    return SAMProtocal::None;
}

quint16 lengthField(const QByteArray &bytes)
{
    // The casts keep bytes from 0x80 up from being sign-extended where char is signed: 01 96 gives
    // 0x0196, which is 406. Callers make sure that seven bytes are present.
    return quint16((quint8(bytes[5]) << 8) | quint8(bytes[6]));
}

quint8 xorOf(const char *p, int n)
{
    quint8 x = 0;
    for (int i = 0; i < n; ++i)
        x ^= quint8(p[i]);
    return x;
}

// The card commands (find, select, read, read with fingerprint, physical id): their answers
// carry the status bytes 00 00 where other answers echo the command code.
bool isCardCommand(const QByteArray &code)
{
    static const QByteArray codes[] = {QByteArray("\x20\x01", 2), QByteArray("\x20\x02", 2),
                                       QByteArray("\x30\x01", 2), QByteArray("\x30\x10", 2),
                                       QByteArray("\x06\x01", 2)};
    for (const QByteArray &c : codes) {
        if (code == c)
            return true;
    }
    return false;
}

} // namespace

// While the header is incomplete the result is the bytes it lacks, 4 for three received. An
// unknown preamble gives -1. kind and length are overwritten, data is not.
int SAMProtocal::check(const QByteArray &bytes)
{
    const int size = bytes.size();
    if (size < kHeaderSize)
        return kHeaderSize - size;
    kind = preambleKind(bytes);
    if (kind == None)
        return -1;
    length = lengthField(bytes);
    return frameBytesStillNeeded(size, kHeaderSize, length);
}

// A refused frame leaves data and checksum as they were, though kind and length may already have
// changed. Bytes behind the frame are ignored.
bool SAMProtocal::decode(const QByteArray &bytes)
{
    const int size = bytes.size();
    const int k = size >= 5 ? preambleKind(bytes) : int(None);
    if (k == None) {
        kind = None;
        logRefused(QtWarningMsg, "preamble error", bytes);
        return false;
    }
    kind = k;
    if (size < kHeaderSize) {
        logRefused(QtCriticalMsg, "data length error ", bytes);
        return false;
    }
    length = lengthField(bytes);
    if (length == 0 || length > size - kHeaderSize) {
        logRefused(QtCriticalMsg, "data length error ", bytes);
        return false;
    }
    // With a length of 3 the data is bytes 7 and 8, the checksum is byte 9, and the XOR runs over
    // four bytes from offset 5.
    data = bytes.mid(kHeaderSize, length - 1);
    checksum = quint8(bytes[6 + length]);
    const quint8 computed = xorOf(bytes.constData() + 5, length + 1);
    if (computed != checksum)
        qWarning("SAMVProtocal::decode check sum error!! get %u  calculate %u", unsigned(checksum),
                 unsigned(computed));
    return true;
}

QByteArray SAMProtocal::encode()
{
    const char *preamble = kind == Module ? kModulePreamble
                           : kind == CardChannel ? kCardPreamble
                                                 : nullptr;
    if (!preamble || data.size() > kMaxData)
        return QByteArray();
    // Data 09 01 gives length 3 and checksum 00 ^ 03 ^ 09 ^ 01 = 0B, ten bytes in all. The
    // kMaxData limit keeps this sum within 16 bits.
    length = quint16(data.size() + 1);
    QByteArray frame;
    frame.reserve(kHeaderSize + data.size() + 1);
    frame.append(preamble, 5);
    frame.append(char(length >> 8));
    frame.append(char(length & 0xFF));
    frame.append(data);
    if (profile() == Profile::Service)
        qDebug() << "SAMProtocal::encode data=" << personalHex(data, 2);
    checksum = xorOf(frame.constData() + 5, frame.size() - 5);
    frame.append(char(checksum));
    return frame;
}

int SAMProtocal::command()
{
    // Absent bytes count as zero, so data of 09 alone gives 0x0900.
    const int hi = data.size() > 0 ? quint8(data[0]) : 0;
    const int lo = data.size() > 1 ? quint8(data[1]) : 0;
    return (hi << 8) + lo;
}

// Gives the size the header announces, which may exceed what has arrived; 0 while a possible frame
// lacks its header, and -1 where no frame starts.
int SAMProtocal::frameSize(const QByteArray &bytes) const
{
    if (bytes.size() < kHeaderSize)
        return mayStartFrame(bytes) ? 0 : -1;
    if (preambleKind(bytes) == None)
        return -1;
    const int length = lengthField(bytes);
    // The length counts the checksum: 0 starts no frame.
    return length == 0 ? -1 : kHeaderSize + length;
}

bool SAMProtocal::mayStartFrame(const QByteArray &bytes) const
{
    // Only the bytes at hand are compared, so AA AA passes for either preamble.
    const int n = qMin(bytes.size(), 5);
    return n > 0
           && (memcmp(bytes.constData(), kModulePreamble, size_t(n)) == 0
               || memcmp(bytes.constData(), kCardPreamble, size_t(n)) == 0);
}

// The result is at least 1, so a caller that drops this many bytes always advances: 00 13 AA AA
// gives 2, which keeps a half-arrived preamble.
int SAMProtocal::garbageLength(const QByteArray &bytes, int) const
{
    // The preamble is distinctive enough to be looked for behind the garbage: a reader that
    // sends short packets may have put the next frame right behind it.
    for (int i = 1; i < bytes.size(); ++i) {
        if (quint8(bytes[i]) == 0xAA && mayStartFrame(bytes.mid(i)))
            return i;
    }
    return qMax(1, bytes.size());
}

bool SAMProtocal::isReaderPush(const QByteArray &frame) const
{
    const int size = frameSize(frame);
    if (size <= 0 || size > frame.size())
        return false;
    if (preambleKind(frame) == CardChannel)
        return true;
    const QByteArray head = frame.mid(kHeaderSize, 3);
    return head == QByteArray("\x09\x13\x90", 3) || head == QByteArray("\x09\x3C\x41", 3)
           || head == QByteArray("\x20\x11\x90", 3);
}

bool SAMProtocal::answerIsUnnamed(const QByteArray &request) const
{
    const int size = frameSize(request);
    return size > 0 && size <= request.size() && preambleKind(request) == Module
           && isCardCommand(request.mid(kHeaderSize, 2));
}

ZVProtocal::Match SAMProtocal::answerOf(const QByteArray &request, const QByteArray &received) const
{
    const int size = frameSize(received);
    // Eight bytes that announce a ten-byte frame need more; eight that are a whole frame (length
    // 1) carry no command code and answer nothing.
    if (received.size() < 9)
        return size <= received.size() ? Match::Other : Match::NeedMore;
    const QByteArray code = received.mid(7, 2);
    const QByteArray requested = request.mid(7, 2);
    if (code == requested)
        return Match::Answer;
    // Status bytes name no command: they answer a card command only on the channel it was asked
    // on. The card's own channel carries a cloud read's dialogue, whose frames may begin with
    // zeros too.
    if (isCardCommand(requested) && code == QByteArray(2, '\0') && preambleKind(received) == preambleKind(request))
        return Match::Answer;
    return Match::Other;
}
