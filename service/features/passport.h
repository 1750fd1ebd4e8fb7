#pragma once

// Reading an electronic passport or travel document through the maker's reader. The reader does
// Basic Access Control itself: the service hands it the access key seed (06 0A + 16 bytes), then
// selects DG1, DG2 and DG11 with plain SELECT APDUs (06 0C + APDU); the reader answers each with
// the file's first piece and pushes the rest as further 06 0C 90 frames. The files are decoded
// here into one object of named fields, the portrait turned from JPEG 2000 into JPEG.
//
// Every decoder works on bytes from outside (the chip, or the cloud cache) and keeps its own
// parse position: lengths are checked before use and a value past the end reads short.

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>

class ZVDevice;

// Named document fields, each value the field's bytes (UTF-8 text).
using PassportFields = QMap<QString, QByteArray>;

// The largest data group file the reader may announce (long length forms up to 0x83 included);
// a passport's DG2 portrait stays far below it.
constexpr int kMaxDgFileSize = 1024 * 1024;
// The portrait's JPEG 2000 picture may be at most this many pixels (OpenJPEG decodes into
// 32-bit samples per component, so this bounds the memory of a forged header).
constexpr qint64 kMaxPortraitPixels = 4096LL * 4096LL;
// Consecutive silent waits for a file's next piece before the read fails.
constexpr int kDgMaxPieceFailures = 5;
// Pieces kept that the reader pushed before they were waited for.
constexpr int kDgMaxQueuedPieces = 4096;

// The ICAO 9303 Basic Access Control key seed: the first 16 bytes of SHA-1 over number, birth
// date (YYMMDD) and expiry date (YYMMDD), each followed by its check digit. Dates longer than 6
// bytes are cut to their last 6.
QByteArray passportKeySeed(const QByteArray &idNum, const QByteArray &birthday, const QByteArray &expireDate);

// The file's whole length (tag and length bytes included) from its first bytes: 0 while they do
// not tell yet, -1 for a length form that is refused (indefinite, more than three length bytes,
// or beyond kMaxDgFileSize).
int dgTotalLength(const QByteArray &head);
// How many bytes the tag and length of a file take (2, 3, 4 or 5), -1 for a refused form.
int dgHeaderLength(const QByteArray &file);

// Selects one data group and collects its pieces; empty bytes on any failure.
QByteArray readDgFile(const QString &name, ZVDevice *device, const QByteArray &apdu, const QByteArray &expected);

void readNameIdentifiers(PassportFields &map, const QByteArray &nameField);
void parsePassportMrz(PassportFields &map, const QByteArray &mrz);
// The encoded facial image of a DG2 content, empty when the record is not an ISO/IEC 19794-5
// facial record or its image lies outside it.
QByteArray parseDg2Photo(const QByteArray &dg2Content);
void parseDg11(PassportFields &map, const QByteArray &dg11Content);

// The portrait as JPEG (quality 80): JPEG 2000 (codestream or JP2 file) decoded by OpenJPEG from
// memory, its header read and its size checked first; a picture that already is JPEG is kept as
// it is. Empty when it cannot be decoded.
QByteArray portraitToJpeg(const QByteArray &image);

// The cloud cache: posts a JSON body to a path of the cloud's HTTP address and gives the response
// body, empty on any failure.
using PassportCloudPost = std::function<QByteArray(const QString &path, const QByteArray &body)>;

// The whole "readPassport" command on a chosen device (null: none fits). `cloud` unset posts to
// the configured cloud address with a bounded wait.
QByteArray readPassportText(const QJsonObject &request, ZVDevice *device, const PassportCloudPost &cloud = {});
