#include "samnumber.h"

#include <QStringList>
#include <QtEndian>

namespace {

void appendLe16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void appendLe32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

} // namespace

SamNumber samNumberToBytes(const QString &text)
{
    SamNumber result;
    const QStringList parts = text.split(QLatin1Char('-'), Qt::KeepEmptyParts);
    if (parts.size() != 5) {
        result.error = SamNumber::Format;
        return result;
    }
    // A failed conversion gives 0, as an empty group does.
    const quint16 group1 = parts[0].toUShort(nullptr, 10);
    const quint16 group2 = parts[1].toUShort(nullptr, 10);
    const quint32 group3 = parts[2].toUInt(nullptr, 10);
    const quint32 group4 = parts[3].toUInt(nullptr, 10);
    const quint32 group5 = parts[4].toUInt(nullptr, 10);
    if (group4 == 0 || group5 == 0) {
        result.error = SamNumber::Data;
        return result;
    }
    appendLe16(result.bytes, group1);
    appendLe16(result.bytes, group2);
    appendLe32(result.bytes, group3);
    appendLe32(result.bytes, group4);
    appendLe32(result.bytes, group5);
    return result;
}

QByteArray samNumberSetCommand(const QByteArray &sixteenBytes)
{
    return QByteArray::fromHex("0912") + sixteenBytes;
}
