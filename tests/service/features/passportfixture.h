#pragma once

// Data group files of a test passport: the ICAO 9303 TD3 specimen in DG1, an ISO/IEC 19794-5
// facial record around a portrait in DG2, a few personal details in DG11.

#include <QByteArray>
#include <QList>
#include <QPair>

namespace passportfixture {

inline const QByteArray kSpecimenMrz = QByteArray("P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<")
                                       + "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

// Tag bytes, then the shortest length form, then the content.
inline QByteArray tlv(const QByteArray &tag, const QByteArray &content)
{
    QByteArray out = tag;
    const int n = content.size();
    if (n < 0x80) {
        out.append(char(n));
    } else if (n < 0x100) {
        out.append('\x81').append(char(n));
    } else if (n < 0x10000) {
        out.append('\x82').append(char(n >> 8)).append(char(n & 0xFF));
    } else {
        out.append('\x83').append(char(n >> 16)).append(char((n >> 8) & 0xFF)).append(char(n & 0xFF));
    }
    return out + content;
}

inline QByteArray dg1(const QByteArray &mrz = kSpecimenMrz) { return tlv("\x61", tlv("\x5F\x1F", mrz)); }

// The facial record: header, facial information with `featurePoints` points, image information,
// then the image.
inline QByteArray facialRecord(const QByteArray &image, int featurePoints = 0)
{
    QByteArray info(20, '\0');
    info[4] = char(featurePoints >> 8);
    info[5] = char(featurePoints & 0xFF);
    QByteArray record("FAC\0" "010\0", 8);
    record.append(QByteArray(6, '\0'));   // record length and number of images
    record.append(info);
    record.append(QByteArray(8 * featurePoints, '\x11'));
    record.append(QByteArray(12, '\0'));  // image information
    return record + image;
}

inline QByteArray dg2(const QByteArray &image, int featurePoints = 0)
{
    const QByteArray header = tlv("\xA1", QByteArray("\x80\x02\x01\x01", 4));
    const QByteArray bit = tlv("\x7F\x60", header + tlv("\x5F\x2E", facialRecord(image, featurePoints)));
    QByteArray group = tlv("\x7F\x61", tlv("\x02", "\x01") + bit);
    // The portrait file always uses the two-byte length form.
    QByteArray out("\x75\x82", 2);
    out.append(char(group.size() >> 8)).append(char(group.size() & 0xFF));
    return out + group;
}

inline QByteArray dg11(const QList<QPair<QByteArray, QByteArray>> &fields)
{
    QByteArray tags;
    QByteArray values;
    for (const auto &f : fields) {
        tags += f.first;
        values += tlv(f.first, f.second);
    }
    return tlv("\x6B", tlv("\x5C", tags) + values);
}

} // namespace passportfixture
