#pragma once

// What the logs of a run may not hold: every value of the fixtures that tests hand to the
// programs, as text, as the base64 and hexadecimal forms that frames and replies carry them in,
// and the secrets. Personal values may appear at level 6; secrets never.

#include "samplecards.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace logprivacy {

// The password and the PIN the tests send; they never reach a log line.
inline const QString kPassword = QStringLiteral("Hunter2Secret");
inline const QString kPin = QStringLiteral("73920461");

inline QStringList secrets()
{
    return {kPassword, kPin, QString::fromLatin1(kPin.toLatin1().toHex()), QStringLiteral("secret-7")};
}

// Hexadecimal as frames are shown: plain lower case, and upper case with blanks.
inline QStringList hexForms(const QByteArray &bytes)
{
    return {QString::fromLatin1(bytes.toHex()), QString::fromLatin1(bytes.toHex(' ').toUpper())};
}

// The values of one sample card: its fields (codes of up to four letters or digits, such as the
// sex, the nation or the card's version, are no one's data), a 16-character slice of its photo
// in base64, and slices of its text and photo blocks in hexadecimal.
inline QStringList cardValues(const samplecards::SampleCard &card)
{
    QStringList out;
    static const QRegularExpression code(QStringLiteral("^[A-Z0-9]{1,4}$"));
    for (const samplecards::Field &f : card.fields) {
        const QString text = f.text.trimmed();
        if (text.size() >= 2 && !code.match(text).hasMatch() && !out.contains(text))
            out << text;
    }
    const QByteArray photo(reinterpret_cast<const char *>(card.photo.record.data()), int(card.photo.record.size()));
    out << QString::fromLatin1(photo.toBase64().mid(200, 16));
    out << hexForms(card.text.left(6)) << hexForms(photo.mid(300, 8));
    return out;
}

inline QStringList cardValues(const QString &folder)
{
    return cardValues(samplecards::card(folder));
}

// Every personal value of the fixtures the local API tests use: the four sample cards, the
// specimen passport with its holder's birthday and profession, an IMSI.
inline QStringList personalValues()
{
    QStringList out;
    for (const samplecards::SampleCard &card : samplecards::cards())
        out << cardValues(card);
    out << QStringLiteral("L898902C3") << QStringLiteral("ERIKSSON") << QStringLiteral("UTOERIKSSON<<ANNA")
        << QStringLiteral("ENGINEER") << QStringLiteral("19740812") << QStringLiteral("460001234567890");
    return out;
}

// The first of `values` found in `text`, or an empty text.
inline QString firstFound(const QString &text, const QStringList &values)
{
    for (const QString &v : values)
        if (text.contains(v))
            return v;
    return QString();
}

// The text of every log file in a folder (rolled-over ones included).
inline QString logFolderText(const QString &dir, const QString &pattern = QStringLiteral("*.log"))
{
    QString out;
    for (const QString &name : QDir(dir).entryList({pattern}, QDir::Files)) {
        QFile f(dir + QLatin1Char('/') + name);
        if (f.open(QIODevice::ReadOnly))
            out += QString::fromUtf8(f.readAll());
    }
    return out;
}

} // namespace logprivacy
