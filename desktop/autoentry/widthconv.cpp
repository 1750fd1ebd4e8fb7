/*
 * Converts GBK bytes between ASCII and full-width forms in one pass, stepping over two-byte
 * characters as pairs.
 */
#include "desktop/autoentry/widthconv.h"

QByteArray toFullWidth(const QByteArray &gbk)
{
    QByteArray out;
    out.reserve(gbk.size() * 2);
    const int n = gbk.size();
    for (int i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(gbk[i]);
        if (b >= 0x21 && b <= 0x7E) {
            out.append(char(0xA3));
            // 'A' (0x41) becomes 0xA3 0xC1.
            out.append(char(b + 0x80));
        } else if (b == 0x20) {
            out.append(char(0xA1));
            out.append(char(0xA1));
        } else if (b < 0x80) {
            out.append(char(b));
        } else {
            out.append(char(b));
            // The second byte of a GBK pair can lie in the ASCII range; copying it here keeps the
            // loop from widening it as a letter.
            if (i + 1 < n)
                out.append(gbk[++i]);
        }
    }
    return out;
}

QByteArray toHalfWidth(const QByteArray &gbk)
{
    QByteArray out;
    out.reserve(gbk.size());
    const int n = gbk.size();
    for (int i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(gbk[i]);
        if (b < 0x80) {
            out.append(char(b));
            continue;
        }
        if (i + 1 >= n) { // a lead byte without its second byte
            out.append(char(b));
            continue;
        }
        const auto b2 = static_cast<unsigned char>(gbk[i + 1]);
        // 0xA3 0xC1 becomes 0x41, 'A'.
        if (b == 0xA3)
            out.append(char((b2 - 0x80) & 0xFF));
        else if (!(b == 0xA1 && b2 == 0xA1)) {
            out.append(char(b));
            out.append(char(b2));
        }
        // Skips the second byte, also when the pair was dropped.
        ++i;
    }
    return out;
}
