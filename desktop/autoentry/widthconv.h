#pragma once

// Width conversions of auto-entry, on GBK byte strings: ASCII to the full-width forms of GB 2312
// row 3 (and the blank to the ideographic space), and back.

#include <QByteArray>

// Printable ASCII becomes 0xA3 + (byte + 0x80), the blank becomes 0xA1 0xA1, other bytes below
// 0x80 are copied, and a byte of 0x80 or above is copied together with the byte behind it.
QByteArray toFullWidth(const QByteArray &gbk);

// 0xA3 b becomes b - 0x80; the ideographic space 0xA1 0xA1 is dropped; other two-byte characters
// and bytes below 0x80 are copied. A lead byte at the very end is copied alone: nothing is read
// behind the end of the text.
QByteArray toHalfWidth(const QByteArray &gbk);
