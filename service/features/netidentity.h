#pragma once

// Network identity checks with the operator's service, carried by the maker's reader. A request
// body (JSON) is encrypted with AES-ECB, signed (MD5 over body, signing secret and timestamp, put
// through a raw RSA PKCS#1 v1.5 private-key operation) and handed to the reader as a head frame
// (09 40) and body chunks of at most 1024 bytes (09 T n i ...); the reader forwards it and
// pushes the service's answer as one frame 09 T 90 <answer>, the answer plain JSON or the base64
// of its AES-ECB encryption.
//
// Frames sent:                        answers awaited:
//   09 3C 02  read the identity card    09 3C 90 ...   (then, pushed: 09 3F 90 <10-byte id> <data>)
//   09 40 <14 digits> <signature>       09 40 90 ...
//   09 T n i <body bytes>               09 T 90 ...    (up to three attempts)
//   (none)                              09 T 90 <answer>  within 15 s

#include "platform/appconfig.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

class ZVDevice;

// The key material of the group `netid` of the service's configuration; nothing is built in.
struct IdentityKeys {
    QByteArray aesKey;      // 16, 24 or 32 bytes
    QByteArray signSecret;
    QByteArray privateKeyPem;
    QString error;          // empty when all three are usable; else names the setting at fault
};

// Reads the keys from `settingsFile` (INI) once per process; a failed load is tried again by the
// next request. Tests pass their own file.
IdentityKeys loadIdentityKeys(const QString &settingsFile = foundConfigFile());
// Forgets the loaded keys (tests).
void resetIdentityKeys();

bool aesEcbCrypt(const QByteArray &input, QByteArray &output, const QByteArray &key, bool encrypt);
// Base64 of the raw PKCS#1 v1.5 (block type 1) private-key operation over `data`, in blocks of
// k - 11 bytes; empty when the key cannot be read.
QString rsaPrivateSign(const QByteArray &data, const QByteArray &pemKey);

using IdentityHead = QMap<QString, QString>;

// The fixed device identifier sent as "deviceId".
extern const char *const kIdentityDeviceId;
// The most chunks a body can travel in: count and index are single bytes.
constexpr int kMaxIdentityChunks = 255;
constexpr int kIdentityChunkSize = 1024;
// Frames the reader pushes that are kept until they are waited for; one is expected.
constexpr int kIdentityMaxPushed = 8;

// Build the "V053" and "nx05" requests: false (with the reason in *error) when the keys are
// missing or unusable.
bool buildScanQrCodeRequest(const QByteArray &code, const QByteArray &picture, const QByteArray &deviceId,
                            IdentityHead &head, QByteArray &body, QString *error = nullptr);
bool buildNetIdCardRequest(const QByteArray &seid, const QByteArray &picture, const QByteArray &identityData,
                           const QByteArray &deviceId, IdentityHead &head, QByteArray &body, QString *error = nullptr);

// Carries a built request through the device and makes the reply text (indented JSON).
QString relayIdentityRequest(ZVDevice *device, quint8 type, QJsonObject reply, const IdentityHead &head,
                             const QByteArray &body);

// The commands "VerifySIMID" and "verifyNetIdCard" on the server's current device (not null;
// the caller answers the no-device case).
QString scanCodeCommand(ZVDevice *device, QJsonObject reply, const QByteArray &code, const QByteArray &picture);
QString verifyNetIdCard(ZVDevice *device, QJsonObject reply, const QByteArray &picture);
