/*
 * Turns the read_result JSON into a list whose positions carry the meaning, decodes the photo and
 * derives its file name. Text that is no JSON object returns at once with isObject false and
 * nothing filled in.
 */
#include "passportreply.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

DocumentReply documentFromReply(int docType, const QByteArray &readResult)
{
    DocumentReply reply;
    const QJsonDocument doc = QJsonDocument::fromJson(readResult);
    if (!doc.isObject())
        return reply;
    reply.isObject = true;
    const QJsonObject o = doc.object();
    auto item = [&o](const char *key) {
        const QJsonValue v = o.value(QLatin1String(key));
        // A missing, non-string or empty member becomes the text "NULL" instead of being dropped,
        // so the items after it keep their index.
        return v.isString() && !v.toString().isEmpty() ? v.toString() : QStringLiteral("NULL");
    };
    static const char *const common[] = {"birthday", "expireDate", "gender", "idNum",
                                         "nation", "nationCode", "optionalData1"};
    if (docType == 0 || docType == 1) {
        // The first name sits at 0 and the common members at 1 to 7; a pass adds fullName at 8.
        reply.items << item(docType == 0 ? "fullName" : "partyName");
        for (const char *key : common)
            reply.items << item(key);
        if (docType == 1)
            reply.items << item("fullName");
    }
    const QString photo = o.value(QLatin1String("photo")).toString();
    if (!photo.isEmpty())
        reply.photo = QByteArray::fromBase64(photo.toLatin1());
    // Only letters and digits of the number reach the file name: a hostile idNum such as "../x"
    // cannot place the file outside the photo folder.
    QString safe;
    for (const QChar c : o.value(QLatin1String("idNum")).toString())
        if (c.unicode() < 128 && c.isLetterOrNumber())
            safe += c;
    reply.photoFileName = QStringLiteral("passPortPic_") + safe + QStringLiteral(".jpg");
    return reply;
}
