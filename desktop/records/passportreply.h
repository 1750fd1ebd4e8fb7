#pragma once

// The document record that the main window keeps after a passport or pass read, made from the
// service's read_result text. Pure: it touches no file, so the client saves the photo itself.

#include <QByteArray>
#include <QString>
#include <QStringList>

struct DocumentReply {
    bool isObject = false;  // read_result held a JSON object
    QStringList items;      // the record's member items (8 for a passport, 9 for a pass), photo item not yet added
    QByteArray photo;       // the Base64-decoded photo; empty when the reply has none
    QString photoFileName;  // "passPortPic_" + the letters and digits of idNum + ".jpg"
};

// docType 0 is a passport, 1 a Hong Kong-Macau pass; any other yields no items.
DocumentReply documentFromReply(int docType, const QByteArray &readResult);
