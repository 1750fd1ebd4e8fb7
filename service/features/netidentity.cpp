#include "service/features/netidentity.h"

#include "platform/logsetup.h"
#include "platform/samprotocal.h"
#include "platform/zvdevice.h"
#include "service/features/pushedframes.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QMutex>
#include <QSettings>

#include <memory>

const char *const kIdentityDeviceId = "IY25836";

namespace {

QMutex keysMutex;
IdentityKeys loadedKeys;
bool keysLoaded = false;

QByteArray bytes(const char *data, int size) { return QByteArray(data, size); }

QByteArray pemFromBody(const QByteArray &body)
{
    // One line of base64 as stored; PEM readers expect lines of 64 characters.
    QByteArray pem("-----BEGIN RSA PRIVATE KEY-----\n");
    const QByteArray clean = body.simplified().replace(' ', "");
    for (int i = 0; i < clean.size(); i += 64)
        pem.append(clean.mid(i, 64)).append('\n');
    pem.append("-----END RSA PRIVATE KEY-----\n");
    return pem;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)>;

PkeyPtr readPrivateKey(const QByteArray &pem)
{
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(pem.constData(), pem.size()), BIO_free);
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return PkeyPtr(key, EVP_PKEY_free);
}

QByteArray indentedBody(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Indented); }

QJsonValue bytesValue(const QByteArray &value)
{
    return value.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromUtf8(value));
}

bool finishRequest(const QJsonObject &object, IdentityHead &head, QByteArray &body, QString *error)
{
    const IdentityKeys keys = loadIdentityKeys();
    if (!keys.error.isEmpty()) {
        qWarning().noquote() << "netid,keys," << keys.error;
        if (error)
            *error = keys.error;
        return false;
    }
    QByteArray encrypted;
    if (!aesEcbCrypt(indentedBody(object), encrypted, keys.aesKey, true)) {
        if (error)
            *error = QStringLiteral("netid/aesKey: encryption failed");
        return false;
    }
    body = encrypted.toBase64();
    const QString timestamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
    const QByteArray digest =
        QCryptographicHash::hash(body + keys.signSecret + timestamp.toLatin1(), QCryptographicHash::Md5).toHex();
    const QString signature = rsaPrivateSign(digest, keys.privateKeyPem);
    if (signature.isEmpty()) {
        if (error)
            *error = QStringLiteral("netid/privateKey: signing failed");
        return false;
    }
    head.insert(QStringLiteral("x-zelmo-sign"), signature);
    head.insert(QStringLiteral("tm-smp"), timestamp);
    return true;
}

QString finish(QJsonObject reply, bool success)
{
    reply.insert(QStringLiteral("errorMsg"), success ? QStringLiteral("成功") : QStringLiteral("失败"));
    reply.insert(QStringLiteral("statuCode"), success ? 0 : -3);
    return QString::fromUtf8(indentedBody(reply));
}

QString cardError(QJsonObject reply, const QString &message)
{
    reply.insert(QStringLiteral("errorMsg"), message);
    reply.insert(QStringLiteral("statuCode"), -1);
    return QString::fromUtf8(indentedBody(reply));
}

} // namespace

IdentityKeys loadIdentityKeys(const QString &settingsFile)
{
    QMutexLocker lock(&keysMutex);
    if (keysLoaded)
        return loadedKeys;
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("netid"));
    IdentityKeys keys;
    const QByteArray hexKey = settings.value(QStringLiteral("aesKey")).toString().toLatin1();
    keys.aesKey = QByteArray::fromHex(hexKey);
    keys.signSecret = settings.value(QStringLiteral("signSecret")).toString().toUtf8();
    const QByteArray keyBody = settings.value(QStringLiteral("privateKey")).toString().toLatin1();
    keys.privateKeyPem = keyBody.isEmpty() ? QByteArray() : pemFromBody(keyBody);
    const int n = keys.aesKey.size();
    if (hexKey.size() != 2 * n || (n != 16 && n != 24 && n != 32))
        keys.error = QStringLiteral("netid/aesKey is missing or not 32, 48 or 64 hexadecimal digits");
    else if (keys.signSecret.isEmpty())
        keys.error = QStringLiteral("netid/signSecret is missing");
    else if (keys.privateKeyPem.isEmpty() || !readPrivateKey(keys.privateKeyPem))
        keys.error = QStringLiteral("netid/privateKey is missing or not an RSA private key");
    if (keys.error.isEmpty()) {
        loadedKeys = keys;
        keysLoaded = true;
    }
    return keys;
}

void resetIdentityKeys()
{
    QMutexLocker lock(&keysMutex);
    keysLoaded = false;
    loadedKeys = IdentityKeys();
}

bool aesEcbCrypt(const QByteArray &input, QByteArray &output, const QByteArray &key, bool encrypt)
{
    const EVP_CIPHER *cipher = nullptr;
    switch (key.size()) {
    case 16: cipher = EVP_aes_128_ecb(); break;
    case 24: cipher = EVP_aes_192_ecb(); break;
    case 32: cipher = EVP_aes_256_ecb(); break;
    default: return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx
        || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char *>(key.constData()), nullptr,
                             encrypt ? 1 : 0) != 1)
        return false;
    QByteArray out(input.size() + 16, '\0');
    int produced = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &produced,
                         reinterpret_cast<const unsigned char *>(input.constData()), input.size()) != 1)
        return false;
    int last = 0;
    if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + produced, &last) != 1)
        return false;
    out.resize(produced + last);
    output = out;
    return true;
}

QString rsaPrivateSign(const QByteArray &data, const QByteArray &pemKey)
{
    PkeyPtr key = readPrivateKey(pemKey);
    if (!key)
        return QString();
    const int k = EVP_PKEY_get_size(key.get());
    const int blockSize = k - 11;
    if (blockSize <= 0)
        return QString();
    QByteArray signature;
    for (int from = 0; from == 0 || from < data.size(); from += blockSize) {
        const QByteArray block = data.mid(from, blockSize);
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        QByteArray out(k, '\0');
        size_t outLength = size_t(k);
        // No digest is set: the block itself is padded (type 1) and put through the key.
        if (ctx && EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1
            && EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &outLength,
                             reinterpret_cast<const unsigned char *>(block.constData()), size_t(block.size())) == 1)
            signature.append(out.left(int(outLength)));
        if (data.isEmpty())
            break;
    }
    return QString::fromLatin1(signature.toBase64());
}

bool buildScanQrCodeRequest(const QByteArray &code, const QByteArray &picture, const QByteArray &deviceId,
                            IdentityHead &head, QByteArray &body, QString *error)
{
    QJsonObject object;
    object.insert(QStringLiteral("authMode"), QStringLiteral("V053"));
    object.insert(QStringLiteral("deviceId"), bytesValue(deviceId));
    object.insert(QStringLiteral("eicSourceEnum"), QStringLiteral("digital-identity"));
    object.insert(QStringLiteral("photoData"), bytesValue(picture));
    object.insert(QStringLiteral("scanQrCode"), bytesValue(code));
    object.insert(QStringLiteral("usageScenario"), QStringLiteral("访客验证"));
    return finishRequest(object, head, body, error);
}

bool buildNetIdCardRequest(const QByteArray &seid, const QByteArray &picture, const QByteArray &identityData,
                           const QByteArray &deviceId, IdentityHead &head, QByteArray &body, QString *error)
{
    QJsonObject object;
    object.insert(QStringLiteral("authMode"), QStringLiteral("nx05"));
    object.insert(QStringLiteral("deviceId"), bytesValue(deviceId));
    object.insert(QStringLiteral("eicSourceEnum"), QStringLiteral("digital-identity"));
    object.insert(QStringLiteral("mobileNo"), QString());
    object.insert(QStringLiteral("photoData"), bytesValue(picture));
    object.insert(QStringLiteral("secretCtidInfo"), bytesValue(identityData));
    object.insert(QStringLiteral("seid"), bytesValue(seid));
    object.insert(QStringLiteral("usageScenario"), QStringLiteral("访客验证"));
    return finishRequest(object, head, body, error);
}

QString relayIdentityRequest(ZVDevice *device, quint8 type, QJsonObject reply, const IdentityHead &head,
                             const QByteArray &body)
{
    const int chunks = (body.size() + kIdentityChunkSize - 1) / kIdentityChunkSize;
    if (chunks > kMaxIdentityChunks) {
        // Count and index are single bytes: such a body cannot be carried whole.
        qWarning().noquote() << "netid,body too long,chunks=" << chunks;
        return finish(reply, false);
    }
    SAMProtocal headFrame;
    headFrame.data = bytes("\x09\x40", 2) + head.value(QStringLiteral("tm-smp")).toLatin1()
                     + head.value(QStringLiteral("x-zelmo-sign")).toLatin1();
    qDebug().noquote() << "netid,head,tm-smp=" << head.value(QStringLiteral("tm-smp"))
                       << ",sign=" << maskSecret(head.value(QStringLiteral("x-zelmo-sign")));
    if (!device->sendAndRecvProtocal(&headFrame, 2000) || !headFrame.data.startsWith(bytes("\x09\x40\x90", 3)))
        return finish(reply, false);

    const QByteArray accepted = QByteArray(1, '\x09') + char(type) + '\x90';
    // The service's answer carries the chunks' code and may come right behind the last chunk's
    // acceptance, even in the same read.
    std::unique_ptr<PushedFrames> answers;
    for (int i = 1; i <= chunks; ++i) {
        if (i == chunks)
            answers = std::make_unique<PushedFrames>(device, QByteArray(1, '\x09') + char(type), kIdentityMaxPushed);
        const QByteArray chunk = QByteArray(1, '\x09') + char(type) + char(chunks) + char(i)
                                 + body.mid((i - 1) * kIdentityChunkSize, kIdentityChunkSize);
        bool exchanged = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            SAMProtocal frame;
            frame.data = chunk;
            exchanged = device->sendAndRecvProtocal(&frame, 2000);
            if (exchanged && frame.data.startsWith(accepted))
                break;
        }
        if (!exchanged)
            return finish(reply, false);
    }

    SAMProtocal result;
    if (!answers || !answers->next(result, 15000))
        return finish(reply, false);
    QByteArray answer = result.data.mid(3);
    if (!answer.startsWith('{')) {
        QByteArray plain;
        const IdentityKeys keys = loadIdentityKeys();
        if (!aesEcbCrypt(QByteArray::fromBase64(answer), plain, keys.aesKey, false))
            plain.clear();
        answer = plain;
    }
    qDebug().noquote() << "VerifySIMID,res=" << clientMessage(answer);
    const QJsonObject service = QJsonDocument::fromJson(answer).object();
    if (!service.value(QStringLiteral("msgCd")).toString().endsWith(QLatin1String("00000")))
        return finish(reply, false);
    for (const char *key : {"storeData", "pId", "appendField"}) {
        const QString name = QString::fromLatin1(key);
        if (service.contains(name))
            reply.insert(name, service.value(name));
    }
    return finish(reply, true);
}

QString scanCodeCommand(ZVDevice *device, QJsonObject reply, const QByteArray &code, const QByteArray &picture)
{
    IdentityHead head;
    QByteArray body;
    if (!buildScanQrCodeRequest(code, picture, kIdentityDeviceId, head, body))
        return finish(reply, false);
    return relayIdentityRequest(device, 0x3D, reply, head, body);
}

QString verifyNetIdCard(ZVDevice *device, QJsonObject reply, const QByteArray &picture)
{
    // The card's data follows the acceptance of the read on its own, as soon as a card is there.
    PushedFrames cards(device, bytes("\x09\x3F", 2), kIdentityMaxPushed);
    SAMProtocal read;
    read.data = bytes("\x09\x3C\x02", 3);
    if (!device->sendAndRecvProtocal(&read, 2000) || !read.data.startsWith(bytes("\x09\x3C\x90", 3)))
        return cardError(reply, QStringLiteral("读证失败"));
    SAMProtocal card;
    // The card identifier takes 10 bytes: data shorter than that is no card data.
    if (!cards.next(card, 60000) || !card.data.startsWith(bytes("\x09\x3F\x90", 3)) || card.data.size() < 13)
        return cardError(reply, QStringLiteral("返回网证系信息失败"));
    const QByteArray seid = card.data.mid(3, 10).toHex();
    const QByteArray identity = card.data.mid(13).toHex();
    qDebug().noquote() << "netid,seid=" << personal(seid);
    IdentityHead head;
    QByteArray body;
    if (!buildNetIdCardRequest(seid, picture, identity, kIdentityDeviceId, head, body))
        return finish(reply, false);
    return relayIdentityRequest(device, 0x41, reply, head, body);
}
