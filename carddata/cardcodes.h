#pragma once

#include <QByteArray>
#include <QString>

// The sex named by its code: "1" 男, "2" 女, anything else 未知.
QString genderText(const QString &code);

// The ICAO 9303 check digit of a machine-readable-zone field (weights 7, 3, 1; "<" counts 0).
char mrzCheckDigit(const QByteArray &field);
