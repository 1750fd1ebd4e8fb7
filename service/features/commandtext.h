#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The camera and signature WebSockets' messages: a JSON object with a string "cmd".
namespace commandtext {

// The request and its command; false (after the log line for a parse error or a document that
// is not an object) when there is no command to run.
bool read(const QString &msg, QJsonObject *request, QString *cmd);
// A reply as the clients receive it: indented JSON, keys in lexical order.
QString indented(const QJsonObject &reply);

// The commands of a dispatch table whose rows name theirs in `cmd`, in the table's order: what
// tests walk, so that a new row is walked without editing them.
template <typename Table>
QStringList names(const Table &table)
{
    QStringList out;
    for (const auto &row : table)
        out << QString::fromLatin1(row.cmd);
    return out;
}

} // namespace commandtext
