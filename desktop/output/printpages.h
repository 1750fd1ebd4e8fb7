#pragma once

// The printed pages as pure painting over a QPainter: the one-card page, the four- and nine-card
// pages, and the passport and pass page. The slots of the history dialog and the main window
// gather the texts, photos, templates and watermark text and hand them here with D, the primary
// screen's logical dots per inch; nothing here reads settings, files or the screen.
//
// Page units: the printer works at screen resolution, so a template pixel (x, y) lands on
// (x / R + X, y / R + Y) with R = 288 / D for a card at its true size. Text is drawn at the left
// end of its baseline, unclipped; a card's single-line field in a smaller font when it would run
// past the card's faces (drawFitted), its address in wrapped lines. Every cut of a text (dates,
// validity, names, address lines) is safe on empty, short and "NULL" texts.

#include <QDateTime>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QVector>

class QPainter;

// One card's values as printed. `effect` and `expire` make the validity line.
struct CardPrint {
    QString name, sex, nation, born, address, authority, effect, expire, number;
    QImage photo;

    // The history's stored validity: start = the first 8 characters, end = the text after the
    // "-" (empty when there is none).
    void setPeriod(const QString &period);
};

// The one-card page. A null template ends the page before anything is drawn.
void paintCardPage(QPainter &p, double dpi, const CardPrint &card, const QImage &cardTemplate,
                   const QString &watermark);

// The four-card (`nine` false) or nine-card page of the cards in order, then the time of printing
// (`printedAt` in the default locale's language) and the watermark. A null template ends the
// page at the first card, without time and watermark.
void paintCardsPage(QPainter &p, double dpi, bool nine, const QVector<CardPrint> &cards,
                    const QImage &cardTemplate, const QDateTime &printedAt, const QString &watermark);

// The passport or pass data page.
struct DocumentPrint {
    bool passport = true;
    int fontSize = 10;
    // Passport: name, sex, nationality, birth, expiry, number, countryCode.
    // Pass: name, secondName, birth, expiry, number.
    QString name, secondName, sex, nationality, birth, expiry, number, countryCode;
    QImage photo; // as loaded from its file; null for none
};

// The document page; `watermark` empty draws none. A null template paints nothing.
void paintDocumentPage(QPainter &p, double dpi, const DocumentPrint &doc, const QImage &docTemplate,
                       const QString &watermark);

// The main window's document record as a page: nothing (false) unless `items` is a whole
// passport record (9 items, docType 0) or pass record (10 items, any other docType).
bool documentFromMessageList(const QStringList &items, int docType, DocumentPrint *doc);

// The watermark over a page whose template is w x h pixels: columns step along x by step1,
// copies along y by step2 (the saved card picture's arithmetic, its own loop). Copies that start
// beyond the painter's device are not drawn.
void paintPageWatermark(QPainter &p, int w, int h, const QString &text);

// Template sizes in pixels.
constexpr int kCardTemplateWidth = 1019, kCardTemplateHeight = 1294;
