#pragma once

// The SAM module number as typed ("1-2-3-4-5": five groups of decimal digits, at most 2, 2, 8,
// 10 and 10 of them) and as the set command carries it: 16 bytes, all little-endian.
//
// | offset | size | group                      |
// | 0      | 2    | 1, unsigned 16-bit         |
// | 2      | 2    | 2, unsigned 16-bit         |
// | 4      | 4    | 3, unsigned 32-bit         |
// | 8      | 4    | 4, unsigned 32-bit, not 0  |
// | 12     | 4    | 5, unsigned 32-bit, not 0  |
//
// A group that is empty, no decimal number or too large for its width counts as 0; groups 1 to
// 3 may be 0.

#include <QByteArray>
#include <QString>

struct SamNumber {
    enum Error {
        None,
        Format, // not five groups
        Data,   // group 4 or 5 is 0 (or could not be read as a number of its width)
    };
    Error error = None;
    QByteArray bytes; // the 16 bytes when error is None
};

SamNumber samNumberToBytes(const QString &text);

// The data of the set command: 09 12 and the 16 bytes.
QByteArray samNumberSetCommand(const QByteArray &sixteenBytes);
