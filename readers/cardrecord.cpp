/*
 * Turns the outcome of a read into the card record and its envelope. parseData settles the result
 * code first and stops there unless it is 0; then it cuts the text block at fixed positions, adds
 * values of the cloud result and finds a portrait. The cached-card functions copy named values
 * through cachedRecord instead. Both paths meet in addPhoto, which overwrites one shared picture
 * file under a lock, and in compactRecord, whose text finish nests in the envelope.
 */
#include "readers/cardrecord.h"

#include "carddata/cardcodes.h"
#include "os/module.h"
#include "os/privatefiles.h"
#include "platform/logsetup.h"
#include "readers/cardreader.h"
#include "readers/wltphoto.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QStandardPaths>
#include <QtDebug>

namespace cardrecord {

namespace {

// Covers creating the folder and writing the file, so records built at the same time cannot mix
// their bytes. It does not tie the file to a record: the last writer's picture stays.
QMutex g_photoFileLock;

struct Reply {
    bool valid = false;
    QJsonObject object;
    QString wzInfo;
    int result = 0;
    QString errorMsg;
};

// Does not fail: malformed text gives valid == false and empty members. A result that is missing
// or not a number reads as 0, the success value, so callers have to look at valid and at the
// object's keys before relying on it.
Reply readReply(const QString &text)
{
    Reply r;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    r.valid = error.error == QJsonParseError::NoError && doc.isObject();
    r.object = doc.object();
    r.wzInfo = r.object.value(QStringLiteral("wzInfo")).toString();
    r.result = r.object.value(QStringLiteral("result")).toInt(0);
    r.errorMsg = r.object.value(QStringLiteral("errorMsg")).toString();
    return r;
}

// The message given here lasts only in a failure reply; finish replaces it.
QJsonObject envelope(int result, const QString &message)
{
    QJsonObject e;
    e.insert(QStringLiteral("cmd"), QStringLiteral("read_card_info"));
    e.insert(QStringLiteral("result"), result);
    e.insert(QStringLiteral("message"), message);
    return e;
}

QString indented(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}

// The cut of `text` at `start`, `length` characters (fewer where the text ends), untrimmed.
QString cut(const QString &text, int start, int length)
{
    return text.mid(start, length);
}

// Drops the blanks that pad a fixed-width field. A position beyond the end of the text gives an
// empty string, so a short block leads to empty fields, not to an error.
QString field(const QString &text, int start, int length)
{
    return cut(text, start, length).trimmed();
}

void setText(QJsonObject &record, const char *key, const QString &value)
{
    record.insert(QLatin1String(key), value);
}

// The resident card's layout; the Hong Kong, Macau and Taiwan residence permit ("J") keeps it,
// without a nation, and adds its pass number and issue count.
void residentFields(QJsonObject &r, const QString &wz, bool permit)
{
    // The fields follow one another without gaps: name 0 to 14, gender code 15, nation code 16 to
    // 17, birthday 18 to 25, address 26 to 60, number 61 to 78, issuer 79 to 93, then two dates of
    // 8 characters that end at 109.
    setText(r, "name", field(wz, 0, 15));
    setText(r, "gender", genderText(cut(wz, 15, 1)).trimmed());
    if (!permit)
        setText(r, "nation", codeToName(cut(wz, 16, 2)).trimmed());
    setText(r, "birthday", field(wz, 18, 8));
    setText(r, "address", field(wz, 26, 35));
    setText(r, "idNum", field(wz, 61, 18));
    setText(r, "issueOrg", field(wz, 79, 15));
    setText(r, "effectDate", field(wz, 94, 8));
    setText(r, "expireDate", field(wz, 102, 8));
    // These two take positions 110 to 120 and so stay clear of the type letter at 124.
    if (permit) {
        setText(r, "passNum", field(wz, 110, 9));
        setText(r, "passNo", field(wz, 119, 2));
    }
}

void newForeignerFields(QJsonObject &r, const QString &wz)
{
    setText(r, "name", field(wz, 0, 15));
    setText(r, "gender", genderText(cut(wz, 15, 1)).trimmed());
    setText(r, "numberOfTimes", field(wz, 16, 2));
    setText(r, "birthday", field(wz, 18, 8));
    // Stored in two places, 26 to 60 and 110 to 120. The joining space is added even when the
    // second part is empty.
    setText(r, "englishName", field(wz, 26, 35) + QLatin1Char(' ') + field(wz, 110, 11));
    const QString idNum = field(wz, 61, 18);
    setText(r, "idNum", idNum);
    setText(r, "issueOrg", field(wz, 79, 15));
    setText(r, "effectDate", field(wz, 94, 8));
    setText(r, "expireDate", field(wz, 102, 8));
    setText(r, "nation", codeToName(cut(wz, 121, 3)).trimmed());
    const QString related = field(wz, 125, 3);
    setText(r, "relatedContent", related);

    // The number of the old-form card the new one replaces.
    QByteArray old;
    // Needs all three characters of the related content. With nation ABC, number
    // 912345678901234567 and related content XYZ the parts are ABC, 12, XY, 890123 and Z, joined
    // to ABC12XY890123Z; the result of mrzCheckDigit over these 14 characters is then appended.
    if (related.size() >= 3) {
        const QString joined = cut(wz, 121, 3) + idNum.mid(1, 2) + related.left(2) + idNum.mid(8, 6)
            + related.mid(2, 1);
        old = joined.toLocal8Bit();
        old.append(mrzCheckDigit(old));
    }
    // The key is present either way; null says that no old number could be formed.
    r.insert(QStringLiteral("oldCardNum"), old.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLocal8Bit(old)));
}

void oldForeignerFields(QJsonObject &r, const QString &wz)
{
    // This layout has its own positions: the name takes 0 to 59, which moves the gender code to
    // 60, and the number is 15 characters long. Only the two dates stand where the other layouts
    // have them.
    setText(r, "englishName", field(wz, 0, 60));
    setText(r, "gender", genderText(cut(wz, 60, 1)).trimmed());
    setText(r, "idNum", field(wz, 61, 15));
    setText(r, "nation", codeToName(cut(wz, 76, 3)).trimmed());
    setText(r, "name", field(wz, 79, 15));
    setText(r, "effectDate", field(wz, 94, 8));
    setText(r, "expireDate", field(wz, 102, 8));
    setText(r, "birthday", field(wz, 110, 8));
    setText(r, "idCardVersion", field(wz, 118, 2));
    setText(r, "issueOrg", field(wz, 120, 4));
}

// Sets photo, photoLen and, for a record with a photo, writes the file and sets picPath.
void addPhoto(QJsonObject &record, const QByteArray &photo)
{
    // The photo arrives as Base64 text and goes into the record unchanged; it is decoded only for
    // the file.
    record.insert(QStringLiteral("photo"), photo.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(photo)));
    // A constant, not the size of this photo.
    record.insert(QStringLiteral("photoLen"), 1024);
    // Without a photo there is no picPath, and the file keeps the picture of an earlier record.
    if (photo.isEmpty())
        return;
    const QString path = cardPhotoPath();
    {
        QMutexLocker lock(&g_photoFileLock);
        // The last holder's face: the owner's alone, like its folder.
        QString error;
        if (!os::makePrivateDirectory(QFileInfo(path).absolutePath()))
            error = QStringLiteral("cannot create its folder");
        else
            os::writePrivateFile(path, QByteArray::fromBase64(photo), &error);
        if (!error.isEmpty())
            qWarning().noquote() << "cannot write the card photo" << path << error;
    }
    // Set even when the write failed, which is only logged; the record still carries the portrait
    // itself in photo.
    record.insert(QStringLiteral("picPath"), path);
}

// The record of a card the cloud card cache returned (its photo written as for any record).
QJsonObject cachedRecord(const QJsonObject &cached);

QString compactRecord(const QJsonObject &record)
{
    const QString content = QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
    qDebug().noquote() << "wltUnpack,resultContent=" << personalJson(content);
    return content;
}

// read_result holds the record as a string of JSON text, not as a nested object, so a client has
// to parse twice. The envelope's result is left as it was.
QString finish(QJsonObject env, const QJsonObject &record)
{
    env.insert(QStringLiteral("read_result"), compactRecord(record));
    env.insert(QStringLiteral("message"), QStringLiteral("成功"));
    return indented(env);
}

} // namespace

QString cardPhotoPath()
{
    // Beside the program, as the service has always kept it; an installed program keeps it in its
    // state directory.
    const QString programDir = os::programDataDirectory(QCoreApplication::applicationName());
    QString base = programDir + QStringLiteral("/idcard");
    const QFileInfo dir(base);
    // An existing idcard folder must itself be writable; if there is none, its parent must be, so
    // that addPhoto can create it. This is checked anew on each call, so the path can change with
    // the permissions.
    const bool usable = os::installedProgram()
        || (dir.exists() ? dir.isDir() && dir.isWritable() : QFileInfo(programDir).isWritable());
    if (!usable)
        base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/idcard");
    return base + QStringLiteral("/pic.jpg");
}

QString parseData(const QString &replyText, const QString &dn, const std::optional<QJsonObject> &cloudResult)
{
    const Reply reply = readReply(replyText);
    int result = reply.result;
    QString message = reply.errorMsg;
    // Has to come before the test of result: for unreadable text readReply gives 0, which would
    // pass as a successful read of an empty card. A reply that has wzInfo but no result keeps its
    // 0 and goes on.
    if (!reply.valid) {
        // Not the reply of any reader: nothing in it is a card.
        result = CardReader::ERROR;
        message = CardReader::errorText(result);
    } else if (!reply.object.contains(QStringLiteral("result")) && !reply.object.contains(QStringLiteral("wzInfo"))) {
        // The vendor reader's older reply has no result; without card data its read failed.
        result = CardReader::ReadCardFailed;
        message = CardReader::errorText(result);
    }
    QJsonObject env = envelope(result, message);
    qDebug().noquote() << "ReaderServer::parseData,errorMsg=" << message;
    // A failed read answers without the read_result key.
    if (result != 0)
        return indented(env);

    const QString &wz = reply.wzInfo;
    // The letter selects the layout. A block too short to reach position 124 gives an empty letter
    // and, like any letter other than I, J or Y, the resident layout.
    const QString letter = cut(wz, 124, 1);
    QJsonObject record;
    record.insert(QStringLiteral("idType"), letter);
    if (letter == QLatin1String("I"))
        oldForeignerFields(record, wz);
    else if (letter == QLatin1String("J"))
        residentFields(record, wz, true);
    else if (letter == QLatin1String("Y"))
        newForeignerFields(record, wz);
    else
        residentFields(record, wz, false);

    QByteArray photo;
    if (cloudResult) {
        const QJsonObject &parsed = *cloudResult;
        qDebug().noquote() << "parsedObj=" << personalJson(QString::fromUtf8(QJsonDocument(parsed).toJson(QJsonDocument::Indented)));
        const QStringList names = QStringLiteral("photoSign,contentSign,contentSignFields,photoSignFields,procId,timestamp,genderCode,nationCode")
                                      .split(QLatin1Char(','));
        for (const QString &name : names) {
            // The record's genderCode is called sexCode in the cloud result; the other names are
            // the same on both sides. Names the cloud did not send stay out of the record.
            const QString source = name == QLatin1String("genderCode") ? QStringLiteral("sexCode") : name;
            if (parsed.contains(source))
                record.insert(name, parsed.value(source));
        }
        if (parsed.contains(QStringLiteral("imageBase64")))
            photo = parsed.value(QStringLiteral("imageBase64")).toString().toLatin1();
    }
    if (!dn.isEmpty())
        record.insert(QStringLiteral("dn"), dn);
    record.insert(QStringLiteral("status"), QStringLiteral("0"));
    record.insert(QStringLiteral("verderId"), QStringLiteral("1000"));
    // The cloud's picture takes precedence; the reply's own zpWlt is decoded only when there is
    // none or it is empty.
    if (photo.isEmpty()) {
        int code = 0;
        photo = decodeWltPhoto(reply.object.value(QStringLiteral("zpWlt")).toString().toLatin1(), "jpg", 90, &code);
    }
    addPhoto(record, photo);
    return finish(env, record);
}

QString parseDataHasPhycard(const QString &replyText, const QJsonObject &cached)
{
    qInfo() << "into parseDataHasPhycard";
    const Reply reply = readReply(replyText);
    // A failed photo decoding does not matter here, because the portrait comes from the cached
    // object, so code 6 becomes 0. Other codes stay in the envelope, and the record is added all
    // the same.
    const QJsonObject env = envelope(reply.result == CardReader::WltUnpackError ? 0 : reply.result, reply.errorMsg);
    return finish(env, cachedRecord(cached));
}

// Building the record also writes the portrait file, although only text is returned.
QString cachedCardRecord(const QJsonObject &cached)
{
    return compactRecord(cachedRecord(cached));
}

namespace {

QJsonObject cachedRecord(const QJsonObject &cached)
{
    qInfo() << "into g_parsedObj";
    // A missing or non-string value becomes an empty string, so the keys of the chosen card type
    // are present whatever the cache sent.
    const auto text = [&cached](const char *key) { return cached.value(QLatin1String(key)).toString(); };
    const QString type = text("cardType");
    const QByteArray photo = text("imageBase64").toLatin1();
    QJsonObject r;
    if (type == QLatin1String("I")) {
        setText(r, "name", text("name"));
        setText(r, "gender", text("sex"));
        setText(r, "cardNum", text("cardNum"));
        setText(r, "nation", text("nation"));
        setText(r, "effectDate", text("effectDate"));
        setText(r, "expireDate", text("expireDate"));
        setText(r, "birthday", text("birthday"));
        // The cached object is not asked for this value; the key is kept with an empty text, as
        // for passNum, numberOfTimes and similar ones below.
        setText(r, "idCardVersion", QString());
        setText(r, "issueOrg", text("authority"));
    } else if (type == QLatin1String("J")) {
        setText(r, "name", text("name"));
        setText(r, "gender", text("sex"));
        setText(r, "birthday", text("birthday"));
        setText(r, "address", text("address"));
        setText(r, "idNum", text("cardNum"));
        setText(r, "issueOrg", text("authority"));
        setText(r, "effectDate", text("effectDate"));
        setText(r, "expireDate", text("expireDate"));
        setText(r, "passNum", QString());
        setText(r, "passNo", QString());
    } else if (type == QLatin1String("Y")) {
        setText(r, "name", text("name"));
        setText(r, "gender", text("sex"));
        setText(r, "numberOfTimes", QString());
        setText(r, "birthday", text("birthday"));
        setText(r, "englishName", text("name"));
        setText(r, "idNum", text("cardNum"));
        setText(r, "issueOrg", text("authority"));
        setText(r, "effectDate", text("effectDate"));
        setText(r, "expireDate", text("expireDate"));
        setText(r, "nationCode", text("nationCode"));
        setText(r, "nation", text("nation"));
        setText(r, "relatedContent", QString());
        // An empty string here, whereas parseData writes null when it has no old number.
        setText(r, "oldCardNum", QString());
    } else {
        setText(r, "name", text("name"));
        setText(r, "gender", text("sex"));
        setText(r, "nation", text("nation"));
        setText(r, "birthday", text("birthday"));
        setText(r, "address", text("address"));
        setText(r, "idNum", text("cardNum"));
        setText(r, "issueOrg", text("authority"));
        setText(r, "effectDate", text("effectDate"));
        setText(r, "expireDate", text("expireDate"));
    }
    qInfo() << "into parseDataHasPhycard,g_parsedObj";
    r.insert(QStringLiteral("status"), QStringLiteral("0"));
    r.insert(QStringLiteral("verderId"), QStringLiteral("1000"));
    addPhoto(r, photo);
    return r;
}

} // namespace

} // namespace cardrecord
