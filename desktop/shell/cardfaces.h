#pragma once

// The card faces and the saved card picture as pure painting over a QPainter: fixed texts at fixed
// baselines in fixed fonts, and the photo at a fixed corner, over a template the caller loaded.
// The window (and the tests, through a recording paint device) supply the painter.
//
// Every cut of a field (dates, validity, names, address lines) is safe on empty and short texts:
// a missing part is simply empty.

#include <QImage>
#include <QString>
#include <QStringList>

class IDCardInfo;
class QPainter;

// The card record's texts, converted from the record's 8-bit encoding.
struct CardTexts {
    QString cardType, name, englishName, sex, sexWithEnglish, nation, nationName, cardNum,
        birthday, effectDate, expireDate, validPeriod, authority, address, passNum, issueCount,
        oldCardNum;
    static CardTexts from(IDCardInfo &info);
};

// "YYYY.MM.DD" of an eight-character date ("NULL" gives "NULL..").
QString dottedDate(const QString &date);
// Start date dotted, separator, end date's year and, when it is longer than 4, ".MM.DD".
QString validityText(const QString &effect, const QString &expire, const QString &separator);
// A name of at most 2 characters with one space after its first character.
QString spacedName(const QString &name);
// Month (position 4) or day (position 6) of a date as a number without leading zero; 0 for none.
QString datePart(const QString &date, int position);
// "name/code" of a nationality.
QString nationality(const CardTexts &card);
// Every pixel of the top-left pixel's colour made fully transparent.
QImage clearBackground(const QImage &photo);

void paintResidentFace(QPainter &p, const CardTexts &card, const QImage &photo);
void paintForeignerFace(QPainter &p, const CardTexts &card, const QImage &photo);
void paintResidencePermitFace(QPainter &p, const CardTexts &card, const QImage &photo);
void paintNewForeignerFace(QPainter &p, const CardTexts &card, const QImage &photo);
void paintPassFace(QPainter &p, const QStringList &items, const QImage &photo, const QImage &grey);
void paintPassportFace(QPainter &p, const QStringList &items, const QImage &photo, const QImage &grey);

// The saved card: both sides of a resident card on the 1019 x 1294 print template.
void paintCardPrint(QPainter &p, const CardTexts &card, const QImage &photo);
// The watermark's arithmetic, shared by the saved card picture and the printed pages, for a text
// of n characters over a template of w x h pixels: Dg = (w + h) x sin(45 taken as radians),
// rows = Dg / (65 (n + 1)) + 1, step1 = Dg / rows + 65 n / 2, k = max(n / 4, 1), step2 = step1 / k
// (integer divisions). The saved picture steps its copies along x by step2 and its rows along y
// by step1; the printed pages step columns along x by step1 and copies along y by step2.
struct WatermarkGrid {
    int rows, step1, k, step2;
};
WatermarkGrid watermarkGrid(int w, int h, int n);
// Font, opacity and pen of the watermark; the origin moved to (w / 2, -(w / 2)) and turned by 45
// degrees.
void beginWatermark(QPainter &p, int w);

// The diagonal watermark over a template of width w and height h. Draws that would start beyond
// the picture are left out, and the text is cut where it leaves the picture, so a text of any
// length looks the same as it would uncut and costs bounded time.
void paintWatermark(QPainter &p, int w, int h, const QString &text);
