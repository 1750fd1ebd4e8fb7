/*
 * Checks and splits the numbers and bytes that messages and readers deliver. Text passes
 * strictFromHex first, then parseFrame cuts the leading frame from the bytes; prereadFrame chains
 * both and adds its own rules. Bad input comes back as false, 0 or an empty array.
 */
#include "service/samshare/samframes.h"

#include "platform/samprotocal.h"

#include <cmath>

namespace samshare {

bool strictFromHex(const QString &text, QByteArray *out)
{
    if (text.size() % 2 != 0)
        return false;
    // QByteArray::fromHex silently skips characters that are not hexadecimal, which would shift
    // the bytes, so each one is checked first. Empty text passes and gives no bytes.
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex)
            return false;
    }
    *out = QByteArray::fromHex(text.toLatin1());
    return true;
}

quint32 samvIdOf(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double v = value.toDouble();
        // Tested before the cast, since converting a double outside the range of quint32 is
        // undefined.
        if (std::isfinite(v) && v >= 0 && v <= 4294967295.0 && std::floor(v) == v)
            return quint32(v);
        return 0;
    }
    if (value.isString()) {
        const QString s = value.toString();
        // Ten digits are the length of 4294967295; even 9999999999 fits the 64-bit value that is
        // compared below.
        if (s.isEmpty() || s.size() > 10)
            return 0;
        for (const QChar c : s) {
            if (c.unicode() < '0' || c.unicode() > '9')
                return 0;
        }
        const qulonglong v = s.toULongLong();
        return v <= 0xFFFFFFFFull ? quint32(v) : 0;
    }
    return 0;
}

bool parseFrame(const QByteArray &bytes, SamFrame *frame)
{
    SAMProtocal codec;
    const int size = codec.frameSize(bytes);
    if (size <= 0 || size > bytes.size())
        return false;
    const QByteArray whole = bytes.left(size);
    if (!codec.decode(whole))
        return false;
    // Filled only after decoding succeeded, so a failed call leaves the caller's frame as it was.
    frame->kind = codec.kind;
    frame->data = codec.data;
    frame->bytes = whole;
    return true;
}

bool isCardDialogue(const SamFrame &frame)
{
    if (frame.isCardChannel())
        return true;
    return frame.isModule() && (frame.commandByte() == 0x30 || frame.commandByte() == 0x20);
}

QByteArray prereadFrame(const QString &hex)
{
    QByteArray bytes;
    SamFrame frame;
    if (!strictFromHex(hex, &bytes) || !parseFrame(bytes, &frame) || !frame.isCardChannel())
        return QByteArray();
    // Cloud clients send the reader's frame as the reader delivered it, zero-filled to its report
    // size; anything else after the frame makes the value more than one frame.
    for (int i = frame.bytes.size(); i < bytes.size(); ++i)
        if (bytes.at(i) != '\0')
            return QByteArray();
    return frame.bytes;
}

}  // namespace samshare
