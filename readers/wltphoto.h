#pragma once

#include <QByteArray>
#include <QString>

// The service's photo decoding: a card's 1024-byte photo record, given in Base64, decoded by
// photodec (libwlt.so from the program's directory or the package's library directory, see
// os::libraryDirectories; bound on first use; a failed binding is tried again by
// the next call) into the upright 102 x 126 portrait, and encoded as JPEG, PNG or BMP.
//
// decodeWltPhoto answers the Base64 text of the image, or an empty byte array on any failure;
// `errorCode` (may be null) gets 0, 8 (the record is not 1024 bytes), 169 (unpack not bound),
// 6 (unpack refused the record) or 166 (the image could not be encoded). `format` is compared
// without regard to case: "png" PNG, "bmp" BMP, anything else JPEG with `quality` (outside 0 to
// 100 the encoder's default). Thread-safe.
QByteArray decodeWltPhoto(const QByteArray &wltBase64, const char *format, int quality, int *errorCode);

// The photo-decoding reply: indented JSON with `result` (the code) and, on success, `image`.
QByteArray wltUnpackJson(const QByteArray &wlt, const QString &format, int quality);
