#include "printpages.h"

#include "desktop/shell/cardfaces.h"

#include <QDebug>
#include <QFontMetrics>
#include <QLocale>
#include <QPaintDevice>
#include <QPainter>
#include <QRegularExpression>

#include <cmath>

namespace {

QFont pageFont(const char *family, int size, int weight, bool antialias)
{
    QFont f(QString::fromUtf8(family), size, weight);
    if (antialias)
        f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

const char kHeiti[] = "方正黑体简体";
const char kXihei[] = "方正细黑一简体";
const char kOcrB[] = "OCR-B 10 BT";

// One card's place and scale on a page.
struct CardLayout {
    double K = 1; // D / 96
    double R = 3;
    double X = 50, Y = 50;
    QFont f1, f2, f3, f4;
    double photoDivisor = 1; // 1.6 on the nine-card page
    double photoShift = 0;   // 10 on the nine-card page
    int addressStart = 10;   // characters a line starts with
};

CardLayout cardLayout(double dpi, bool nine)
{
    CardLayout l;
    l.K = dpi / 96.0;
    l.R = 3 / l.K * (nine ? 1.45 : 1.0);
    const int small = nine ? 2 : 0;
    l.f1 = pageFont(kHeiti, 9 - small, 0, true);
    l.f2 = pageFont(kXihei, 9 - small, 57, false);
    l.f3 = pageFont(kHeiti, 11 - small, 0, true);
    l.f4 = pageFont(kOcrB, 11 - small, 63, true);
    if (nine) {
        l.photoDivisor = 1.6;
        l.photoShift = 10;
        l.addressStart = 11;
    }
    return l;
}

QPointF at(const CardLayout &l, double x, double y)
{
    return QPointF(x / l.R + l.X, y / l.R + l.Y);
}

// A single-line field at template pixel (x, y), fitted to the card's faces: on the nine-card page
// the next card covers the template's last few units, and the stand-in fonts can be wider than
// the originals.
void field(QPainter &p, const CardLayout &l, double x, double y, const QString &text)
{
    drawFitted(p, at(l, x, y), text, (kCardPrintFaceRight - x) / l.R);
}

// Lines of at least `start` characters (the last possibly fewer) that grow while one more
// character still measures less than the limit.
void drawAddress(QPainter &p, const CardLayout &l, const QString &address)
{
    const QFontMetrics metrics(l.f1);
    qDebug() << "addr len " << metrics.horizontalAdvance(address) << metrics.horizontalAdvance(address.left(11));
    const int length = address.size();
    const double limit = 400 / l.R;
    int start = 0;
    int line = 0;
    while (start < length) {
        int n = l.addressStart;
        while (start + n < length && metrics.horizontalAdvance(address.mid(start, n + 1)) < limit)
            ++n;
        p.drawText(QPointF(200 / l.R + l.X, 1000 / l.R + l.Y + 20 * line), address.mid(start, n));
        start += n;
        ++line;
    }
}

void drawCard(QPainter &p, const CardLayout &l, const CardPrint &c, const QImage &cardTemplate)
{
    p.drawImage(QRectF(l.X, l.Y, kCardTemplateWidth / l.R, kCardTemplateHeight / l.R), cardTemplate);
    qDebug() << "scaled template" << kCardTemplateWidth / l.R << kCardTemplateHeight / l.R;
    if (!c.photo.isNull()) {
        p.drawImage(QRectF(635 / l.R + l.X + l.photoShift, 740 / l.R + l.Y,
                           c.photo.width() * l.K / l.photoDivisor, c.photo.height() * l.K / l.photoDivisor),
                    c.photo);
    }
    p.setPen(Qt::black);
    p.setFont(l.f1);
    field(p, l, 200, 870, c.sex);
    field(p, l, 415, 870, c.nation);
    drawAddress(p, l, c.address);
    field(p, l, 200, 930, c.born.left(4));
    field(p, l, 380, 930, datePart(c.born, 4));
    field(p, l, 490, 930, datePart(c.born, 6));
    p.setFont(l.f2);
    field(p, l, 420, 495, c.authority);
    field(p, l, 420, 560, validityText(c.effect, c.expire, QStringLiteral("-")));
    p.setFont(l.f3);
    field(p, l, 200, 800, spacedName(c.name));
    p.setFont(l.f4);
    field(p, l, 360, 1210, c.number);
}

QPointF place(bool nine, int slot)
{
    if (!nine) {
        static const QPointF four[] = {{50, 50}, {400, 50}, {50, 550}, {400, 550}};
        return four[qBound(0, slot, 3)];
    }
    if (slot >= 8)
        return QPointF(510, 750);
    static const double xs[] = {50, 280, 510};
    static const double ys[] = {50, 400, 750};
    return QPointF(xs[slot % 3], ys[slot / 3]);
}

void logScreen(double dpi)
{
    qDebug() << "screen dpi" << dpi / 96.0;
}

} // namespace

void CardPrint::setPeriod(const QString &period)
{
    effect = period.left(8);
    const int dash = period.indexOf(QLatin1Char('-'));
    expire = dash < 0 ? QString() : period.mid(dash + 1);
}

void paintCardPage(QPainter &p, double dpi, const CardPrint &card, const QImage &cardTemplate,
                   const QString &watermark)
{
    logScreen(dpi);
    if (cardTemplate.isNull()) {
        qWarning() << "load card back image error ";
        return;
    }
    const CardLayout l = cardLayout(dpi, false);
    drawCard(p, l, card, cardTemplate);
    paintPageWatermark(p, kCardTemplateWidth, kCardTemplateHeight, watermark);
}

void paintCardsPage(QPainter &p, double dpi, bool nine, const QVector<CardPrint> &cards,
                    const QImage &cardTemplate, const QDateTime &printedAt, const QString &watermark)
{
    logScreen(dpi);
    CardLayout l = cardLayout(dpi, nine);
    for (int slot = 0; slot < cards.size(); ++slot) {
        if (cardTemplate.isNull()) {
            qWarning() << "load card back image error ";
            return;
        }
        const QPointF xy = place(nine, slot);
        l.X = xy.x();
        l.Y = xy.y();
        drawCard(p, l, cards.at(slot), cardTemplate);
    }
    p.setFont(l.f4);
    p.setPen(Qt::black);
    const QPointF timeAt = nine ? QPointF(360 / l.R + 460, 1210 / l.R + 800) : QPointF(360 / l.R + 350, 1210 / l.R + 666);
    p.drawText(timeAt, QLocale().toString(printedAt, QStringLiteral("yyyy.MM.dd hh:mm:ss ddd")));
    paintPageWatermark(p, kCardTemplateWidth, kCardTemplateHeight, watermark);
}

void paintDocumentPage(QPainter &p, double dpi, const DocumentPrint &d, const QImage &docTemplate,
                       const QString &watermark)
{
    logScreen(dpi);
    if (docTemplate.isNull()) {
        qWarning() << "load card back image error ";
        return;
    }
    const double K = dpi / 96.0;
    const double R = (d.passport ? 1.5 : 1.1) / K;
    const double O = d.passport ? 30 : 50;
    auto pt = [R, O](double x, double y) { return QPointF(x / R + O, y / R + O); };
    p.drawImage(QRectF(O, O, docTemplate.width() / R, docTemplate.height() / R), docTemplate);
    qDebug() << "scaled template" << docTemplate.width() / R << docTemplate.height() / R;

    QImage colour, grey;
    if (!d.photo.isNull()) {
        colour = d.photo.scaledToWidth(170, Qt::FastTransformation);
        grey = colour.convertToFormat(QImage::Format_Grayscale8)
                   .scaledToWidth(d.passport ? 80 : 50, Qt::FastTransformation);
    }
    p.setFont(pageFont(kHeiti, d.fontSize, 75, true));
    p.setPen(Qt::black);
    if (d.passport) {
        p.drawText(pt(370, 200), d.name);
        p.drawText(pt(370, 280), d.sex);
        p.drawText(pt(470, 280), d.nationality);
        p.drawText(pt(720, 285), dottedDate(d.birth));
        p.drawText(pt(720, 435), dottedDate(d.expiry));
        p.drawText(pt(770, 120), d.number);
        p.drawText(pt(530, 120), d.countryCode);
    } else {
        p.drawText(pt(260, 150), d.name);
        p.drawText(pt(260, 200), d.secondName);
        // A pass read carries no start of validity: the line shows only "-" and the expiry.
        p.drawText(pt(260, 320), QStringLiteral("-") + dottedDate(d.expiry));
        p.drawText(pt(260, 250), dottedDate(d.birth));
        p.drawText(pt(550, 100), d.number);
    }
    // Photos at their pixel size, one page unit a pixel, whatever D is.
    if (!colour.isNull()) {
        const QPointF photoAt = d.passport ? pt(55, 150) : pt(40, 150);
        const QPointF greyAt = d.passport ? pt(900, 150) : pt(550, 250);
        p.drawImage(QRectF(photoAt, QSizeF(colour.size())), colour);
        p.drawImage(QRectF(greyAt, QSizeF(grey.size())), grey);
    }
    paintPageWatermark(p, docTemplate.width(), docTemplate.height(), watermark);
}

bool documentFromMessageList(const QStringList &items, int docType, DocumentPrint *doc)
{
    const bool passport = docType == 0;
    if (items.size() != (passport ? 9 : 10))
        return false;
    DocumentPrint d;
    d.passport = passport;
    d.fontSize = passport ? 10 : 13;
    d.name = items.at(0);
    d.birth = items.at(1);
    d.expiry = items.at(2);
    d.sex = items.at(3);
    d.number = items.at(4);
    d.nationality = items.at(5);
    d.countryCode = items.at(6);
    if (!passport)
        d.secondName = items.at(8);
    *doc = d;
    return true;
}

void paintPageWatermark(QPainter &p, int w, int h, const QString &text)
{
    const int n = text.size();
    if (n == 0)
        return;
    beginWatermark(p, w);
    const WatermarkGrid g = watermarkGrid(w, h, n);
    // The rotation sends both x and y down the page. A copy that starts below the device (by more
    // than a line's height, which its glyphs may reach back up) cannot show, nor can any later
    // one of its column, which starts lower still; nor can a column whose first copy does. Characters past
    // the farthest reach of the device cannot show either: each advances at least the spacing.
    const QPaintDevice *device = p.device();
    const double margin = QFontMetricsF(p.font()).height();
    const double right = device->width() + margin;
    const double bottom = device->height() + margin;
    const QTransform t = p.transform();
    auto beyond = [&](double x, double y) { return t.map(QPointF(x, y)).y() > bottom; };
    const double reach = std::abs(t.dx()) + std::abs(t.dy()) + 2.0 * (right + bottom);
    const QString shown = text.left(int(reach / 15) + 2);
    for (int c = 0; c < g.rows; ++c) {
        if (beyond(c * g.step1, 0))
            break;
        for (int j = 0; j < g.k * g.rows; ++j) {
            if (beyond(c * g.step1, j * g.step2))
                break;
            p.drawText(QPoint(c * g.step1, j * g.step2), shown);
        }
    }
}
