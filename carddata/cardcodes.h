#pragma once

#include <QByteArray>
#include <QString>

#include <string>

class QTextCodec;

// The sex named by its code: "1" 男, "2" 女, anything else 未知.
QString genderText(const QString &code);

// The ICAO 9303 check digit of a machine-readable-zone field (weights 7, 3, 1; "<" counts 0).
char mrzCheckDigit(const QByteArray &field);

// The names of the nation (ethnic group) codes and the nationality codes on the cards: one
// process-wide map of the 62 two-digit nation codes of GB 3304 (with the further codes 57, 59, 60,
// 97, 98 and 99) and the 239 three-letter country codes of GB/T 2659-2000, built once by the first
// lookup of any thread. A code is looked up exactly as given (no trimming, case kept); an empty or
// unknown code gives an empty text.
QString codeToName(const QString &code);

// The same lookup on byte strings in the program's local 8-bit encoding of card texts (see
// cardTextCodec): the code is read up to its first zero byte, the name comes back encoded.
std::string codeToName(const std::string &code);

// The local 8-bit encoding in which the card record hands its texts out: GBK in idstation, whose
// counters and neighbouring programs work in that code page, UTF-8 in the other programs.
QTextCodec *cardTextCodec();
