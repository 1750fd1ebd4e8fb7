#pragma once

// The card faces and the saved card picture as pure painting over a QPainter: fixed texts at fixed
// baselines in fixed fonts (a field's smaller where it would not fit its card), and the photo at a
// fixed corner, over a template the caller loaded. The window (and the tests, through a recording
// paint device) supply the painter.
//
// Every cut of a field (dates, validity, names, address lines) is safe on empty and short texts:
// a missing part is simply empty.

#include <QImage>
#include <QPointF>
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

// A single-line field of fixed width (a number, a name, a date): drawn from its baseline's start
// in the painter's font, or, when the text is wider than `room`, in that font made just small
// enough to fit. The stand-in fonts of a machine can be wider than those the layouts were drawn
// for, and a field never runs past its card. The painter's font is left as it was.
void drawFitted(QPainter &p, const QPointF &at, const QString &text, qreal room);

// The faces: every single-line field fits into the card, to its edge less a small margin (the
// card is the painter's device: the template, or a document page as scaled for the display);
// address lines keep their cuts.
void paintResidentFace(QPainter &p, const CardTexts &card, const QImage &photo);
void paintForeignerFace(QPainter &p, const CardTexts &card, const QImage &photo);
void paintResidencePermitFace(QPainter &p, const CardTexts &card, const QImage &photo);
void paintNewForeignerFace(QPainter &p, const CardTexts &card, const QImage &photo);
void paintPassFace(QPainter &p, const QStringList &items, const QImage &photo, const QImage &grey);
void paintPassportFace(QPainter &p, const QStringList &items, const QImage &photo, const QImage &grey);

// Where the card's faces end on the 1019 x 1294 print template (85.6 mm at the template's 288
// pixels an inch, centred): the single-line fields of the saved card and of the printed pages
// fit up to here.
constexpr int kCardPrintFaceRight = 994;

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
