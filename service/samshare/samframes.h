#pragma once

// What the SAM-sharing classes share about the bytes they take from peers and readers: strict
// hexadecimal, SAM numbers in messages, whole SAM frames, and the forms in which tokens and URLs
// may appear in log lines.

#include "platform/logsetup.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QUrl>

namespace samshare {

// Hexadecimal text of even length and nothing else (either case); false for anything else, so
// that no byte of a damaged text reaches a reader.
bool strictFromHex(const QString &text, QByteArray *out);

// A SAM number from a message: an integer 0..2^32-1 or a text of decimal digits in that range;
// anything else (missing, negative, fractional, too large, other text) reads as 0.
quint32 samvIdOf(const QJsonValue &value);

// One SAM frame split by the codec. `bytes` is the whole frame without anything behind it (a
// reader's transport may pad it; a peer may send more).
struct SamFrame {
    int kind = 0;  // 1: AA AA AA 96 69, 2: AA AA AA 5A A5
    QByteArray data;
    QByteArray bytes;

    bool isModule() const { return kind == 1; }
    bool isCardChannel() const { return kind == 2; }
    int commandByte() const { return data.isEmpty() ? -1 : quint8(data.at(0)); }
};

// False for bytes that start no whole frame.
bool parseFrame(const QByteArray &bytes, SamFrame *frame);

// Whether a frame from a borrower may reach the SAM: card-channel frames, and module frames of
// the card dialogue (the read 0x30 and the card commands 0x20). Anything else a peer sends
// (writing the SAM number, switching reader modes) is for the reader's owner alone.
bool isCardDialogue(const SamFrame &frame);

// A preread value: hexadecimal of exactly one card-channel frame, optionally zero-filled to the
// reader report it came in; empty when it is anything else.
QByteArray prereadFrame(const QString &hex);

// A URL as the log shows it: the one helper every log line with a URL uses.
using ::logUrl;

// Frames in log lines: lower-case hexadecimal.
inline QString hexOf(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); }

}  // namespace samshare
