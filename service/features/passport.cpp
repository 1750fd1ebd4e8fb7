#include "service/features/passport.h"

#include "carddata/cardcodes.h"
#include "platform/appconfig.h"
#include "platform/httpdownload.h"
#include "platform/logsetup.h"
#include "platform/samprotocal.h"
#include "platform/zvdevice.h"
#include "service/features/pushedframes.h"
#include "readers/cardreader.h"

#include <openjpeg.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDate>
#include <QDebug>
#include <QImage>
#include <QJsonDocument>
#include <QSettings>

#include <cstring>
#include <memory>

namespace {

QByteArray bytes(const char *data, int size) { return QByteArray(data, size); }

// The TLV reading steps of the data group decoders, on a position of their own: a byte past the
// end reads as 0, a value past the end reads short.
struct TlvCursor {
    const QByteArray &data;
    int pos = 0;

    int byteAt(int i) const { return i >= 0 && i < data.size() ? quint8(data[i]) : 0; }
    bool atEnd() const { return pos >= data.size(); }

    int readTag()
    {
        const int b = byteAt(pos);
        if ((b & 0x0F) == 0x0F) {
            const int tag = b * 256 + byteAt(pos + 1);
            pos += 2;
            return tag;
        }
        pos += 1;
        return b;
    }
    int readLength()
    {
        const int first = byteAt(pos);
        if (first == 0x81) {
            const int l = byteAt(pos + 1);
            pos += 2;
            return l;
        }
        if (first == 0x82) {
            const int l = byteAt(pos + 1) * 256 + byteAt(pos + 2);
            pos += 3;
            return l;
        }
        pos += 1;
        return first;
    }
    QByteArray readValue()
    {
        const int length = readLength();
        const QByteArray value = pos < data.size() ? data.mid(pos, length) : QByteArray();
        pos += length;
        return value;
    }
};

QByteArray fieldText(const QByteArray &mrz, int position, int length)
{
    QByteArray field = mrz.mid(position, length);
    field.replace('<', ' ');
    return field.trimmed();
}

QByteArray rawField(const QByteArray &mrz, int position, int length) { return mrz.mid(position, length); }

QByteArray normalised(const QByteArray &text, int n)
{
    static const QByteArray allowed("<0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    QByteArray out = text.toUpper().trimmed();
    for (char &c : out) {
        if (!allowed.contains(c))
            c = '<';
    }
    while (out.size() < n)
        out.append('<');
    return out;
}

QByteArray genderField(const QByteArray &code)
{
    if (code == "1" || code == "M")
        return QStringLiteral("男").toUtf8();
    if (code == "2" || code == "F")
        return QStringLiteral("女").toUtf8();
    if (code == "9")
        return QStringLiteral("未说明").toUtf8();
    return QStringLiteral("未知").toUtf8();
}

struct Field {
    const char *key;
    int position;
    int length;
    bool raw;
};

void putFields(PassportFields &map, const QByteArray &mrz, std::initializer_list<Field> fields)
{
    for (const Field &f : fields)
        map.insert(QString::fromLatin1(f.key), f.raw ? rawField(mrz, f.position, f.length) : fieldText(mrz, f.position, f.length));
}

void putGender(PassportFields &map, const QByteArray &mrz, int position)
{
    const QByteArray code = fieldText(mrz, position, 1);
    map.insert(QStringLiteral("genderCode"), code);
    map.insert(QStringLiteral("gender"), genderField(code));
}

// OpenJPEG reads the picture from memory through this stream.
struct MemoryStream {
    const QByteArray *data;
    OPJ_SIZE_T pos = 0;
};

OPJ_SIZE_T streamRead(void *buffer, OPJ_SIZE_T size, void *user)
{
    auto *s = static_cast<MemoryStream *>(user);
    const OPJ_SIZE_T left = OPJ_SIZE_T(s->data->size()) - s->pos;
    if (left == 0)
        return OPJ_SIZE_T(-1);
    const OPJ_SIZE_T n = qMin(size, left);
    std::memcpy(buffer, s->data->constData() + s->pos, n);
    s->pos += n;
    return n;
}

OPJ_OFF_T streamSkip(OPJ_OFF_T count, void *user)
{
    auto *s = static_cast<MemoryStream *>(user);
    const OPJ_OFF_T left = OPJ_OFF_T(s->data->size()) - OPJ_OFF_T(s->pos);
    const OPJ_OFF_T n = qBound<OPJ_OFF_T>(-OPJ_OFF_T(s->pos), count, left);
    s->pos = OPJ_SIZE_T(OPJ_OFF_T(s->pos) + n);
    return n;
}

OPJ_BOOL streamSeek(OPJ_OFF_T to, void *user)
{
    auto *s = static_cast<MemoryStream *>(user);
    if (to < 0 || to > OPJ_OFF_T(s->data->size()))
        return OPJ_FALSE;
    s->pos = OPJ_SIZE_T(to);
    return OPJ_TRUE;
}

void quietHandler(const char *, void *) {}

QImage decodeJpeg2000(const QByteArray &data)
{
    static const QByteArray jp2Signature("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);
    OPJ_CODEC_FORMAT format;
    if (data.startsWith(jp2Signature))
        format = OPJ_CODEC_JP2;
    else if (data.startsWith(bytes("\xFF\x4F\xFF\x51", 4)))
        format = OPJ_CODEC_J2K;
    else
        return QImage();

    std::unique_ptr<opj_codec_t, void (*)(opj_codec_t *)> codec(opj_create_decompress(format), opj_destroy_codec);
    if (!codec)
        return QImage();
    opj_set_info_handler(codec.get(), quietHandler, nullptr);
    opj_set_warning_handler(codec.get(), quietHandler, nullptr);
    opj_set_error_handler(codec.get(), quietHandler, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters))
        return QImage();

    MemoryStream source{&data, 0};
    std::unique_ptr<opj_stream_t, void (*)(opj_stream_t *)> stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE),
                                                                   opj_stream_destroy);
    if (!stream)
        return QImage();
    opj_stream_set_user_data(stream.get(), &source, nullptr);
    opj_stream_set_user_data_length(stream.get(), OPJ_UINT64(data.size()));
    opj_stream_set_read_function(stream.get(), streamRead);
    opj_stream_set_skip_function(stream.get(), streamSkip);
    opj_stream_set_seek_function(stream.get(), streamSeek);

    opj_image_t *raw = nullptr;
    if (!opj_read_header(stream.get(), codec.get(), &raw) || !raw)
        return QImage();
    std::unique_ptr<opj_image_t, void (*)(opj_image_t *)> image(raw, opj_image_destroy);
    // The header names the size: a forged one must not make the decoder allocate without bound.
    const qint64 width = qint64(image->x1) - qint64(image->x0);
    const qint64 height = qint64(image->y1) - qint64(image->y0);
    if (width <= 0 || height <= 0 || width * height > kMaxPortraitPixels || image->numcomps == 0 || image->numcomps > 4)
        return QImage();
    if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
        return QImage();

    const bool colour = image->numcomps >= 3;
    const int channels = colour ? 3 : 1;
    for (int c = 0; c < channels; ++c) {
        const opj_image_comp_t &comp = image->comps[c];
        if (!comp.data || comp.w != OPJ_UINT32(width) || comp.h != OPJ_UINT32(height) || comp.prec == 0 || comp.prec > 16)
            return QImage();
    }
    QImage out(int(width), int(height), QImage::Format_RGB888);
    if (out.isNull())
        return QImage();
    auto sample = [&](int c, qint64 i) {
        const opj_image_comp_t &comp = image->comps[c];
        int v = comp.data[i];
        if (comp.sgnd)
            v += 1 << (comp.prec - 1);
        if (comp.prec > 8)
            v >>= comp.prec - 8;
        else if (comp.prec < 8)
            v <<= 8 - comp.prec;
        return quint8(qBound(0, v, 255));
    };
    for (int y = 0; y < out.height(); ++y) {
        uchar *line = out.scanLine(y);
        for (int x = 0; x < out.width(); ++x) {
            const qint64 i = qint64(y) * width + x;
            if (colour) {
                line[3 * x] = sample(0, i);
                line[3 * x + 1] = sample(1, i);
                line[3 * x + 2] = sample(2, i);
            } else {
                line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = sample(0, i);
            }
        }
    }
    return out;
}

QByteArray replyBytes(const QJsonObject &reply) { return QJsonDocument(reply).toJson(QJsonDocument::Compact); }

QByteArray resultReply(QJsonObject reply, int code)
{
    reply.insert(QStringLiteral("result"), code);
    reply.insert(QStringLiteral("message"), CardReader::errorText(code));
    return replyBytes(reply);
}

bool useCacheSetting()
{
    QSettings settings(foundConfigFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("reader"));
    const bool useCache = settings.value(QStringLiteral("useCache"), false).toBool();
    if (settings.value(QStringLiteral("useCache")).toString().isEmpty())
        writeBackSetting(settings, QStringLiteral("useCache"), false);
    return useCache;
}

bool validDate(const QByteArray &text)
{
    return text.size() == 8 && QDate::fromString(QString::fromLatin1(text), QStringLiteral("yyyyMMdd")).isValid();
}

QByteArray postIndented(const PassportCloudPost &cloud, const QString &path, const QJsonObject &body)
{
    return cloud(path, QJsonDocument(body).toJson(QJsonDocument::Indented));
}

} // namespace

QByteArray passportKeySeed(const QByteArray &idNum, const QByteArray &birthday, const QByteArray &expireDate)
{
    const QByteArray birth = birthday.size() > 6 ? birthday.right(6) : birthday;
    const QByteArray expiry = expireDate.size() > 6 ? expireDate.right(6) : expireDate;
    QByteArray mrzInfo = idNum;
    mrzInfo.append(mrzCheckDigit(idNum));
    mrzInfo.append(birth).append(mrzCheckDigit(birth));
    mrzInfo.append(expiry).append(mrzCheckDigit(expiry));
    return QCryptographicHash::hash(mrzInfo, QCryptographicHash::Sha1).left(16);
}

int dgHeaderLength(const QByteArray &file)
{
    if (file.size() < 2)
        return -1;
    const int l = quint8(file[1]);
    if (l < 0x80)
        return 2;
    if (l >= 0x81 && l <= 0x83)
        return 2 + (l - 0x80);
    return -1;
}

int dgTotalLength(const QByteArray &head)
{
    if (head.size() < 2)
        return 0;
    const int header = dgHeaderLength(head);
    if (header < 0)
        return -1;
    if (head.size() < header)
        return 0;
    qint64 content = 0;
    if (header == 2)
        content = quint8(head[1]);
    for (int i = 2; i < header; ++i)
        content = content * 256 + quint8(head[i]);
    const qint64 total = content + header;
    return total > kMaxDgFileSize ? -1 : int(total);
}

QByteArray readDgFile(const QString &name, ZVDevice *device, const QByteArray &apdu, const QByteArray &expected)
{
    // The reader pushes the further pieces on its own, right behind the answer to the select.
    PushedFrames pieces(device, bytes("\x06\x0C", 2), kDgMaxQueuedPieces);
    SAMProtocal p;
    p.data = bytes("\x06\x0C", 2) + apdu;
    if (!device->sendAndRecvProtocal(&p, 2000) || !p.data.startsWith(expected)) {
        qInfo().noquote() << "readDgFile," << name << ",select failed";
        return QByteArray();
    }
    QByteArray file = p.data.mid(3);
    const int total = dgTotalLength(file);
    if (total <= 0) {
        // A first piece too short to tell the length, or a length form that is refused.
        qInfo().noquote() << "readDgFile," << name << ",length refused";
        return QByteArray();
    }
    int index = 0;
    int errors = 0;
    while (file.size() < total) {
        SAMProtocal next;
        ++index;
        if (pieces.next(next, 2000) && next.data.startsWith(bytes("\x06\x0C\x90", 3))) {
            file.append(next.data.mid(3));
            errors = 0;
        } else if (++errors >= kDgMaxPieceFailures) {
            qInfo().noquote() << "readDgFile," << name << ",index=" << index << ",recv=" << file.size()
                              << ",total=" << total << ",error=" << errors;
            return QByteArray();
        }
        qDebug().noquote() << "readDgFile," << name << ",index=" << index << ",recv=" << file.size()
                           << ",total=" << total << ",error=" << errors;
    }
    qDebug().noquote() << name << personalHex(file, 4);
    return file;
}

void readNameIdentifiers(PassportFields &map, const QByteArray &nameField)
{
    qDebug().noquote() << "readNameIdentifiers=" << personal(nameField);
    const int separator = nameField.indexOf("<<");
    const QByteArray primary = separator < 0 ? nameField : nameField.left(separator);
    const QByteArray secondary = separator < 0 ? QByteArray() : nameField.mid(separator + 2);
    map.insert(QStringLiteral("primaryIdentifier"), fieldText(primary, 0, primary.size()));
    map.insert(QStringLiteral("secondaryIdentifier"), fieldText(secondary, 0, secondary.size()));
}

void parsePassportMrz(PassportFields &map, const QByteArray &mrz)
{
    const QByteArray code = mrz.left(2);
    int type = 0;
    if (code.startsWith("CF") || code.startsWith("CS") || code.startsWith("C<") || code.startsWith("CR"))
        type = 2;
    else if (code.startsWith('A') || code.startsWith('C') || code.startsWith('I') || code.startsWith('V'))
        type = 1;
    else if (code.startsWith('P'))
        type = 3;
    qInfo().noquote() << "idCardType=" + QString::fromLatin1(code.toHex()) + ",cardCode=" + QString::number(type);

    if (type == 1) {
        putFields(map, mrz,
                  {{"issueOrg", 2, 3, false},
                   {"idNum", 5, 9, false},
                   {"idNumCheckDigit", 14, 1, false},
                   {"optionalData1", 15, 15, false},
                   {"birthday", 15, 6, false},
                   {"birthdayCheckDigit", 21, 1, true},
                   {"expireDate", 23, 6, false},
                   {"expireDateCheckDigit", 29, 1, true},
                   {"optionalData2", 30, 11, false},
                   {"compositeCheckDigit", 41, 1, false}});
        putGender(map, mrz, 22);
        readNameIdentifiers(map, mrz.mid(42, 30));
    } else if (type == 2 && code == "CS") {
        putFields(map, mrz,
                  {{"idNum", 2, 9, false},
                   {"idNumCheckDigit", 11, 1, true},
                   {"expireDate", 12, 6, false},
                   {"expireDateCheckDigit", 19, 1, true},
                   {"birthday", 20, 6, false},
                   {"birthdayCheckDigit", 27, 1, true}});
        readNameIdentifiers(map, mrz.mid(42, 18));
    } else if (type == 2 && code == "CF") {
        putFields(map, mrz,
                  {{"partyName", 30, 16, false},
                   {"idNum", 2, 9, false},
                   {"idNumCheckDigit", 11, 1, true},
                   {"numberOfTimes", 12, 2, false},
                   {"numberOfTimesDigit", 14, 1, true},
                   {"expireDate", 15, 6, false},
                   {"expireDateCheckDigit", 21, 1, true},
                   {"birthday", 23, 6, false},
                   {"birthdayCheckDigit", 29, 1, true},
                   {"hmCertNumber", 49, 9, false}});
        putGender(map, mrz, 22);
        readNameIdentifiers(map, mrz.mid(60, 30));
    } else if (type == 2 && code == "C<") {
        putFields(map, mrz,
                  {{"issueOrg", 2, 3, false},
                   {"partyName", 5, 16, false},
                   {"idNum", 41, 9, false},
                   {"numberOfTimes", 50, 2, false},
                   {"expireDate", 34, 6, false},
                   {"expireDateCheckDigit", 40, 1, true},
                   {"birthday", 26, 6, false},
                   {"birthdayCheckDigit", 32, 1, true}});
        putGender(map, mrz, 33);
        readNameIdentifiers(map, mrz.mid(56, 30));
    } else if (type == 3) {
        putFields(map, mrz,
                  {{"issueOrg", 2, 3, false},
                   {"idNum", 44, 9, false},
                   {"idNumCheckDigit", 53, 1, true},
                   {"nationCode", 54, 3, false},
                   {"birthday", 57, 6, false},
                   {"birthdayCheckDigit", 63, 1, true},
                   {"expireDate", 65, 6, false},
                   {"expireDateCheckDigit", 71, 1, true},
                   {"compositeCheckDigit", 87, 1, false}});
        readNameIdentifiers(map, mrz.mid(5, 39));
        map.insert(QStringLiteral("nation"), codeToName(QString::fromUtf8(map.value(QStringLiteral("nationCode")))).toUtf8());
        putGender(map, mrz, 64);
        map.insert(QStringLiteral("optionalData1"), normalised(fieldText(mrz, 72, 14), 14));
    }

    const QByteArray primary = map.value(QStringLiteral("primaryIdentifier"));
    const QByteArray secondary = map.value(QStringLiteral("secondaryIdentifier"));
    const QByteArray nationCode = map.value(QStringLiteral("nationCode"));
    map.insert(QStringLiteral("fullName"), nationCode == "CHN" ? primary + secondary : secondary + primary);
}

QByteArray parseDg2Photo(const QByteArray &dg2Content)
{
    TlvCursor tlv{dg2Content};
    tlv.readTag();
    tlv.readLength();   // biometric information group template
    tlv.readTag();
    tlv.readValue();    // number of instances
    tlv.readTag();
    tlv.readLength();   // biometric information template
    tlv.readTag();
    tlv.readValue();    // biometric header template
    tlv.readTag();
    const QByteArray block = tlv.readValue();
    if (block.size() < 20 || !block.startsWith(bytes("FAC\0", 4)))
        return QByteArray();
    const int featurePoints = quint8(block[18]) * 256 + quint8(block[19]);
    const int offset = 46 + 8 * featurePoints;
    if (offset >= block.size())
        return QByteArray();
    return block.mid(offset);
}

void parseDg11(PassportFields &map, const QByteArray &dg11Content)
{
    static const QMap<int, const char *> keys{
        {0x5F0E, "partyName"},  {0x5F10, "optionalData1"},   {0x5F11, "nationCode"},
        {0x5F12, "telephone"},  {0x5F13, "profession"},      {0x5F14, "title"},
        {0x5F15, "personalSummary"}, {0x5F16, "proofOfCitizenship"}, {0x5F17, "tdNumbers"},
        {0x5F18, "custodyInfo"}, {0x5F2B, "dateOfBirth"},    {0x5F42, "address"},
    };
    TlvCursor tlv{dg11Content};
    tlv.readTag();
    tlv.readValue();   // the tag list
    while (!tlv.atEnd()) {
        const int tag = tlv.readTag();
        const QByteArray value = tlv.readValue();
        const auto key = keys.constFind(tag);
        if (key == keys.constEnd())
            continue;
        map.insert(QString::fromLatin1(*key), value);
        if (tag == 0x5F11) {
            const QByteArray code = value.left(value.indexOf('\0') < 0 ? value.size() : value.indexOf('\0'));
            map.insert(QStringLiteral("nation"), codeToName(QString::fromUtf8(code)).toUtf8());
        }
    }
}

QByteArray portraitToJpeg(const QByteArray &image)
{
    if (image.startsWith(bytes("\xFF\xD8\xFF", 3)))
        return image;
    const QImage picture = decodeJpeg2000(image);
    if (picture.isNull())
        return QByteArray();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "JPEG", 80))
        return QByteArray();
    return jpeg;
}

QByteArray readPassportText(const QJsonObject &request, ZVDevice *device, const PassportCloudPost &cloudPost)
{
    const QByteArray idNum = request.value(QStringLiteral("idNum")).toString().toUtf8();
    const QByteArray birthday = request.value(QStringLiteral("birthday")).toString().toUtf8();
    const QByteArray expireDate = request.value(QStringLiteral("expireDate")).toString().toUtf8();

    QJsonObject reply;
    if (idNum.size() != 9 || !validDate(birthday) || !validDate(expireDate))
        return resultReply(reply, 8);
    reply.insert(QStringLiteral("cmd"), QStringLiteral("readPassport"));
    if (!device)
        return resultReply(reply, 163);

    device->reopenDevice();
    device->checkVersion();

    const QByteArray seed = passportKeySeed(idNum, birthday, expireDate);
    const QString phyId = QString::fromLatin1(seed.toHex());
    qDebug().noquote() << "readPassport,seed=" << maskSecret(phyId);
    SAMProtocal access;
    access.data = bytes("\x06\x0A", 2) + seed;
    if (!device->sendAndRecvProtocal(&access, 2000))
        return resultReply(reply, 3);
    if (!access.data.startsWith(bytes("\x06\x0A\x90", 3)) || access.data.size() <= 3) {
        // A refusal names its reason in the third byte; an answer too short to carry one, or
        // one that names 0, must not read as success.
        const int code = access.data.size() >= 3 ? int(qint8(access.data[2])) : 3;
        return resultReply(reply, code == 0 ? 3 : code);
    }

    const PassportCloudPost cloud = cloudPost ? cloudPost : [](const QString &path, const QByteArray &body) {
        // A bounded wait: a cache that stops answering counts as a miss.
        return downloadFileFromURL(configuredCloudHttpAddress(path), body, kDefaultDownloadTimeoutSec);
    };
    const bool useCache = useCacheSetting();
    QByteArray dg1, dg2, dg11;
    bool cached = false;
    if (useCache) {
        QJsonObject query;
        query.insert(QStringLiteral("phy_id"), phyId);
        const QJsonObject answer = QJsonDocument::fromJson(postIndented(cloud, QStringLiteral("queryPassport"), query)).object();
        if (answer.value(QStringLiteral("success")).toBool()) {
            dg1 = QByteArray::fromBase64(answer.value(QStringLiteral("data1")).toString().toLatin1());
            dg2 = QByteArray::fromBase64(answer.value(QStringLiteral("data2")).toString().toLatin1());
            dg11 = QByteArray::fromBase64(answer.value(QStringLiteral("data11")).toString().toLatin1());
            cached = true;
            const QString version = device->version();
            if (version.startsWith(QLatin1String("ZV8003")) || version.startsWith(QLatin1String("DO8010"))
                || version.startsWith(QLatin1String("YR"))) {
                SAMProtocal signal;
                signal.data = bytes("\x09\x0E\x01", 3);
                device->sendCommand(signal.encode());
            }
        }
    }
    if (!cached) {
        dg1 = readDgFile(QStringLiteral("dg1File"), device, bytes("\x00\xA4\x02\x0C\x02\x01\x01", 7), bytes("\x06\x0C\x90\x61", 4));
        if (!dg1.isEmpty())
            dg2 = readDgFile(QStringLiteral("dg2File"), device, bytes("\x00\xA4\x02\x0C\x02\x01\x02", 7), bytes("\x06\x0C\x90\x75", 4));
        if (!dg2.isEmpty())
            dg11 = readDgFile(QStringLiteral("dg11File"), device, bytes("\x00\xA4\x02\x0C\x02\x01\x0B", 7), bytes("\x06\x0C\x90\x6B", 4));
        if (dg11.isEmpty())
            return resultReply(reply, 117);
        if (device->productId() == 0x5752)
            device->reopenDevice();
        else
            device->closeDevice();
        if (useCache) {
            QJsonObject upload;
            upload.insert(QStringLiteral("phy_id"), phyId);
            upload.insert(QStringLiteral("data1"), QString::fromLatin1(dg1.toBase64()));
            upload.insert(QStringLiteral("data2"), QString::fromLatin1(dg2.toBase64()));
            upload.insert(QStringLiteral("data11"), QString::fromLatin1(dg11.toBase64()));
            const QByteArray answer = postIndented(cloud, QStringLiteral("uploadPassport"), upload);
            qInfo().noquote() << "uploadPassport,res=" << clientMessage(answer.left(256));
        }
    }

    // Each file's content starts behind its own tag and length, whatever length form it uses.
    auto content = [](const QByteArray &file, int fallback) {
        const int header = dgHeaderLength(file);
        return file.mid(header < 0 ? fallback : header);
    };
    PassportFields fields;
    const QByteArray dg1Content = content(dg1, 2);
    // DG1 holds the MRZ under its own tag 5F1F and a one-byte length.
    parsePassportMrz(fields, dg1Content.mid(3));
    qDebug().noquote() << "readPassport,mrz=" << personal(dg1Content.mid(3));
    fields.insert(QStringLiteral("birthday"), birthday);
    fields.insert(QStringLiteral("expireDate"), expireDate);
    fields.insert(QStringLiteral("photo"), portraitToJpeg(parseDg2Photo(content(dg2, 4))).toBase64());
    parseDg11(fields, content(dg11, 2));

    QJsonObject document;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        if (it.value().isEmpty())
            document.insert(it.key(), QJsonValue::Null);
        else
            document.insert(it.key(), QString::fromUtf8(it.value()));
    }
    reply.insert(QStringLiteral("read_result"), QString::fromUtf8(replyBytes(document)));
    return resultReply(reply, 0);
}
