/*
 * Parses a client's message into a JSON object and its string command, and renders replies as JSON
 * text.
 */
#include "service/features/commandtext.h"

#include <QDebug>
#include <QJsonDocument>

namespace commandtext {

bool read(const QString &msg, QJsonObject *request, QString *cmd)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(msg.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning() << "接收错误格式信息";
        return false;
    }
    if (!doc.isObject()) {
        qWarning() << "onreaderMsg 无法转为JSON格式";
        return false;
    }
    *request = doc.object();
    // A missing or non-string cmd fails without a log line; by then *request is filled but *cmd is
    // untouched.
    const QJsonValue cmdValue = request->value(QStringLiteral("cmd"));
    if (!cmdValue.isString())
        return false;
    *cmd = cmdValue.toString();
    return true;
}

QString indented(const QJsonObject &reply)
{
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Indented));
}

} // namespace commandtext
