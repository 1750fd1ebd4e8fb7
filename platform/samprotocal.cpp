#include "platform/samprotocal.h"

#include "platform/profile.h"

#include <QtDebug>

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
    return quint16((quint8(bytes[5]) << 8) | quint8(bytes[6]));
}

quint8 xorOf(const char *p, int n)
{
    quint8 x = 0;
    for (int i = 0; i < n; ++i)
        x ^= quint8(p[i]);
    return x;
}

} // namespace

QByteArray frameHex(const QByteArray &bytes)
{
    return bytes.toHex(' ').toUpper();
}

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

bool SAMProtocal::decode(const QByteArray &bytes)
{
    const int size = bytes.size();
    const int k = size >= 5 ? preambleKind(bytes) : int(None);
    if (k == None) {
        kind = None;
        qWarning() << "preamble error" << frameHex(bytes);
        return false;
    }
    kind = k;
    if (size < kHeaderSize) {
        qCritical() << "data length error " << frameHex(bytes);
        return false;
    }
    length = lengthField(bytes);
    if (length == 0 || length > size - kHeaderSize) {
        qCritical() << "data length error " << frameHex(bytes);
        return false;
    }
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
    length = quint16(data.size() + 1);
    QByteArray frame;
    frame.reserve(kHeaderSize + data.size() + 1);
    frame.append(preamble, 5);
    frame.append(char(length >> 8));
    frame.append(char(length & 0xFF));
    frame.append(data);
    if (profile() == Profile::Service)
        qDebug() << "SAMProtocal::encode data=" << frameHex(data);
    checksum = xorOf(frame.constData() + 5, frame.size() - 5);
    frame.append(char(checksum));
    return frame;
}

int SAMProtocal::command()
{
    const int hi = data.size() > 0 ? quint8(data[0]) : 0;
    const int lo = data.size() > 1 ? quint8(data[1]) : 0;
    return (hi << 8) + lo;
}
