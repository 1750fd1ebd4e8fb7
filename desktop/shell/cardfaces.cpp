/*
 * Paints identity cards, passes and passports field by field over a template already on the
 * painter's device, and lays a watermark over a picture. Card records come in through
 * CardTexts::from(), which decodes them once; the pass and passport faces take a list of texts by
 * position instead. The face functions cut and format these texts with the small string helpers
 * and hand single-line fields to drawFitted(), which shrinks them to the room left, while address
 * lines are drawn as cut. Faces leave their last pen and font on the painter; drawFitted() and
 * paintWatermark() put back what they change.
 */
#include "cardfaces.h"

#include "carddata/cardcodes.h"
#include "carddata/idcardinfo.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextCodec>

#include <cmath>

namespace {

// Values on the 0 to 99 weight scale of Qt 5, which cardFont() passes to QFont as a plain int; the
// print layout also passes 0, the lightest.
enum Weight { Normal = 50, Medium = 57, DemiBold = 63 };

// A card font; every card font asks for antialiasing unless told otherwise.
QFont cardFont(const char *family, int size, int weight, bool antialias = true)
{
    QFont f(QString::fromUtf8(family), size, weight);
    if (antialias)
        f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// Family names are UTF-8 and are decoded when a font is built. Qt substitutes another font where a
// family is not installed, so the width of a text differs between machines.
const char kHuawenXihei[] = "华文细黑";
const char kFangzhengHeiti[] = "方正黑体简体";
const char kFangzhengXihei[] = "方正细黑一简体";
const char kFangzhengSong[] = "方正宋体-人口信息";
const char kOcrB[] = "OCR-B 10 BT";
const char kYahei[] = "微软雅黑";

// How far inside the card's edge a face's field ends.
constexpr int kFaceMargin = 6;

// A single-line field of a face, fitted to the card.
void text(QPainter &p, int x, int y, const QString &s)
{
    // The room runs from the field's start to the margin: at x = 580 on a device 640 wide it is
    // 640 - 6 - 580 = 54 pixels.
    drawFitted(p, QPointF(x, y), s, p.device()->width() - kFaceMargin - x);
}

// An address line: its cut is the layout's.
void line(QPainter &p, int x, int y, const QString &s)
{
    // Neither measured nor shrunk, so the caller has to slice the address into pieces short enough
    // for the layout.
    p.drawText(QPoint(x, y), s);
}

// A field of the saved card, fitted to the card's faces on the print template.
void printText(QPainter &p, int x, int y, const QString &s)
{
    // The limit is the face's right edge, not the template's: the card number starting at x = 360
    // has 994 - 360 = 634 pixels.
    drawFitted(p, QPointF(x, y), s, kCardPrintFaceRight - x);
}

void caption(QPainter &p, int x, int y, const char *s)
{
    p.drawText(QPoint(x, y), QString::fromUtf8(s));
}

void photoAt(QPainter &p, int x, int y, const QImage &photo)
{
    // Without a photo the template stays visible at this place.
    if (!photo.isNull())
        p.drawImage(QPoint(x, y), photo);
}

} // namespace

CardTexts CardTexts::from(IDCardInfo &info)
{
    QTextCodec *codec = cardTextCodec();
    auto t = [codec](const std::string &s) {
        // The length is passed along, so a zero byte inside a field does not end the conversion
        // early.
        return codec->toUnicode(s.data(), int(s.size()));
    };
    CardTexts c;
    c.cardType = t(info.getCardType());
    c.name = t(info.getName());
    c.englishName = t(info.getEnglishName());
    c.sex = t(info.getSex());
    c.sexWithEnglish = t(info.getSexWithEnglish());
    c.nation = t(info.getNation());
    c.nationName = t(info.getNationName());
    c.cardNum = t(info.getCardNum());
    c.birthday = t(info.getBirthday());
    c.effectDate = t(info.getEffectDate());
    c.expireDate = t(info.getExpireDate());
    c.validPeriod = t(info.getValidPeriod());
    c.authority = t(info.getAuthority());
    c.address = t(info.getAddress());
    c.passNum = t(info.getPassNum());
    c.issueCount = t(info.getIssueCount());
    c.oldCardNum = t(info.getOldCardNum());
    return c;
}

QString dottedDate(const QString &date)
{
    // mid() past the end yields an empty string, so no length check is needed: "19900307" becomes
    // "1990.03.07" and an empty date becomes "..".
    return date.mid(0, 4) + "." + date.mid(4, 2) + "." + date.mid(6, 2);
}

QString validityText(const QString &effect, const QString &expire, const QString &separator)
{
    // An end of at most 4 characters is printed as it stands, without trailing dots, which lets a
    // word take the place of a date. "20200101" and "20300101" with "-" give
    // "2020.01.01-2030.01.01".
    QString s = dottedDate(effect) + separator + expire.mid(0, 4);
    if (expire.size() > 4)
        s += "." + expire.mid(4, 2) + "." + expire.mid(6, 2);
    return s;
}

QString spacedName(const QString &name)
{
    // The empty name has to leave here too, or it would come out as a lone space.
    if (name.size() > 2 || name.isEmpty())
        return name;
    return name.left(1) + " " + name.mid(1);
}

QString datePart(const QString &date, int position)
{
    // Going through a number drops the leading zero: "19900307" at position 4 gives "03", then 3.
    // toInt() yields 0 for a part that is missing or not numeric.
    return QString::number(date.mid(position, 2).toInt());
}

QString nationality(const CardTexts &card)
{
    return card.nationName + "/" + card.nation;
}

void drawFitted(QPainter &p, const QPointF &at, const QString &text, qreal room)
{
    // The original font is kept both for the first measurement and for putting it back at the end.
    // Measuring against the painter's device matters because a point size covers a different
    // number of pixels at another resolution.
    const QFont font = p.font();
    const qreal width = QFontMetricsF(font, p.device()).horizontalAdvance(text);
    // With no room there is no size to scale to, and a font set in pixels reports a point size of
    // -1; both are drawn unchanged.
    if (width <= room || room <= 0 || font.pointSizeF() <= 0) {
        p.drawText(at, text);
        return;
    }
    // The advance is nearly proportional to the size; hinting can leave it a little over, so the
    // size steps down from there until it fits (within a bound; 1 pt at the least).
    QFont smaller = font;
    // A 20 pt text 500 wide in a room of 400 starts at 20 * 400 / 500 = 16 pt; if that is still
    // too wide, the next try is 15.52 pt.
    qreal size = font.pointSizeF() * room / width;
    for (int i = 0; i < 20; ++i) {
        smaller.setPointSizeF(qMax<qreal>(size, 1));
        if (size <= 1 || QFontMetricsF(smaller, p.device()).horizontalAdvance(text) <= room)
            break;
        size *= 0.97;
    }
    p.setFont(smaller);
    p.drawText(at, text);
    p.setFont(font);
}

QImage clearBackground(const QImage &photo)
{
    if (photo.isNull())
        return photo;
    // The conversion gives 32-bit pixels that can be compared and written as QRgb, and the
    // caller's image stays untouched.
    QImage out = photo.convertToFormat(QImage::Format_ARGB32);
    // Read before the loop, which clears this very pixel first. Only exact matches are cleared: a
    // slightly different shade stays, and an equal colour inside the portrait goes too.
    const QRgb key = out.pixel(0, 0);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            if (line[x] == key)
                line[x] = qRgba(0, 0, 0, 0);
    }
    return out;
}

void paintResidentFace(QPainter &p, const CardTexts &c, const QImage &photo)
{
    photoAt(p, 440, 60, photo);
    p.setPen(Qt::black);
    p.setFont(cardFont(kHuawenXihei, 15, Normal));
    text(p, 136, 115, c.sex);
    text(p, 280, 115, c.nationName);
    text(p, 240, 370, c.authority);
    p.setFont(cardFont(kFangzhengSong, 17, DemiBold, false));
    // Two lines of 11 characters, then all the rest on the third: 30 characters split into 11, 11
    // and 8. A short address leaves the later lines empty.
    line(p, 136, 220, c.address.mid(0, 11));
    line(p, 136, 250, c.address.mid(11, 11));
    line(p, 136, 280, c.address.mid(22));
    p.setFont(cardFont(kFangzhengHeiti, 16, Normal));
    text(p, 136, 170, c.birthday.mid(0, 4));
    text(p, 238, 170, datePart(c.birthday, 4));
    text(p, 300, 170, datePart(c.birthday, 6));
    text(p, 240, 414, validityText(c.effectDate, c.expireDate, "-"));
    p.setFont(cardFont(kHuawenXihei, 17, Medium));
    text(p, 136, 62, spacedName(c.name));
    p.setFont(cardFont(kOcrB, 20, Normal));
    text(p, 240, 315, c.cardNum);
}

void paintForeignerFace(QPainter &p, const CardTexts &c, const QImage &photo)
{
    photoAt(p, 460, 130, photo);
    p.setPen(Qt::black);
    p.setFont(cardFont(kFangzhengHeiti, 15, Normal));
    text(p, 55, 170, c.sexWithEnglish);
    text(p, 55, 225, nationality(c));
    // The authority can be the code "1500", which is spelled out here; another value is printed as
    // it came.
    text(p, 55, 340, c.authority == "1500" ? QStringLiteral("公安部/Ministry of Public Security")
                                           : c.authority);
    text(p, 205, 170, dottedDate(c.birthday));
    text(p, 55, 280, validityText(c.effectDate, c.expireDate, " - "));
    text(p, 580, 402, c.cardType);
    p.setFont(cardFont(kFangzhengHeiti, 17, Normal));
    text(p, 55, 120, c.name);
    text(p, 55, 90, c.englishName);
    p.setFont(cardFont(kOcrB, 18, Normal));
    text(p, 55, 395, c.cardNum);
    p.setFont(cardFont(kHuawenXihei, 12, Normal));
    // The pen turns blue only after the black values are drawn; a value added below this line
    // would come out blue.
    p.setPen(Qt::blue);
    caption(p, 450, 400, "证件类型标识");
}

void paintResidencePermitFace(QPainter &p, const CardTexts &c, const QImage &photo)
{
    photoAt(p, 550, 10, photo);
    p.setFont(cardFont(kHuawenXihei, 12, Normal));
    // The captions come first in blue and the values follow in black, so a new field needs its
    // caption above the pen change and its value below it.
    p.setPen(Qt::blue);
    caption(p, 50, 40, "姓名");
    caption(p, 50, 80, "性别");
    caption(p, 50, 120, "出生");
    caption(p, 190, 120, "年");
    caption(p, 250, 120, "月");
    caption(p, 310, 120, "日");
    caption(p, 50, 160, "住址");
    caption(p, 50, 240, "公民身份号码");
    caption(p, 50, 280, "签发机关");
    caption(p, 50, 320, "有效期");
    caption(p, 50, 360, "通行证号码");
    caption(p, 50, 400, "签发次数");
    caption(p, 450, 400, "证件类型标识");
    p.setPen(Qt::black);
    p.setFont(cardFont(kHuawenXihei, 14, Normal));
    text(p, 120, 80, c.sex);
    line(p, 120, 160, c.address.mid(0, 16));
    // The second line takes everything after the first 16 characters, however long.
    line(p, 120, 200, c.address.mid(16));
    text(p, 200, 280, c.authority);
    text(p, 200, 360, c.passNum);
    text(p, 200, 400, c.issueCount);
    text(p, 580, 402, c.cardType);
    p.setFont(cardFont(kFangzhengHeiti, 15, Normal));
    text(p, 120, 120, c.birthday.mid(0, 4));
    text(p, 220, 120, datePart(c.birthday, 4));
    text(p, 275, 120, datePart(c.birthday, 6));
    text(p, 200, 320, validityText(c.effectDate, c.expireDate, "-"));
    p.setFont(cardFont(kHuawenXihei, 16, Normal));
    text(p, 120, 40, spacedName(c.name));
    p.setFont(cardFont(kOcrB, 18, Normal));
    text(p, 200, 240, c.cardNum);
}

void paintNewForeignerFace(QPainter &p, const CardTexts &c, const QImage &photo)
{
    photoAt(p, 460, 130, photo);
    p.setPen(Qt::black);
    p.setFont(cardFont(kFangzhengHeiti, 15, Normal));
    text(p, 55, 230, c.sexWithEnglish);
    text(p, 55, 295, nationality(c));
    text(p, 580, 350, c.cardType);
    text(p, 205, 230, dottedDate(c.birthday));
    text(p, 55, 360, validityText(c.effectDate, c.expireDate, " - "));
    p.setFont(cardFont(kFangzhengHeiti, 17, Normal));
    // A long English name needs two lines, so it starts higher and the other name moves down from
    // 140 to 160 to make way: 30 characters split into 25 and 5.
    if (c.englishName.size() > 25) {
        text(p, 55, 160, c.name);
        text(p, 55, 90, c.englishName.mid(0, 25));
        text(p, 55, 120, c.englishName.mid(25));
    } else {
        text(p, 55, 140, c.name);
        text(p, 55, 100, c.englishName);
    }
    p.setFont(cardFont(kOcrB, 18, Normal));
    text(p, 245, 395, c.cardNum);
    // The caption for this number at the end of the function depends on the same condition; change
    // both together, or one appears without the other.
    if (!c.oldCardNum.isEmpty())
        text(p, 245, 425, c.oldCardNum);
    p.setFont(cardFont(kHuawenXihei, 10, Normal));
    p.setPen(Qt::blue);
    caption(p, 55, 395, "证件号码/ID No.");
    caption(p, 55, 50, "姓名/Name");
    caption(p, 55, 195, "性别/Sex");
    caption(p, 205, 195, "出生日期/Date of Birth");
    caption(p, 55, 260, "国籍/Nationality");
    caption(p, 55, 325, "有效期限/Period of valid");
    caption(p, 450, 350, "证件类型标识");
    if (!c.oldCardNum.isEmpty())
        caption(p, 55, 425, "既往版本证件号码");
}

void paintPassFace(QPainter &p, const QStringList &items, const QImage &photo, const QImage &grey)
{
    photoAt(p, 520, 215, grey);
    photoAt(p, 30, 120, photo);
    p.setPen(Qt::black);
    p.setFont(cardFont(kOcrB, 18, Normal));
    // value() returns an empty string for a position beyond the list, so a short list leaves
    // fields blank instead of failing.
    const QString birth = dottedDate(items.value(1));
    text(p, 230, 225, birth);
    text(p, 230, 280, birth + "-" + dottedDate(items.value(2)));
    text(p, 420, 225, items.value(3));
    text(p, 420, 80, items.value(4));
    text(p, 230, 170, items.value(8));
    text(p, 230, 130, spacedName(items.value(0)));
}

void paintPassportFace(QPainter &p, const QStringList &items, const QImage &photo, const QImage &grey)
{
    photoAt(p, 550, 115, grey);
    photoAt(p, 30, 100, photo);
    p.setPen(Qt::black);
    p.setFont(cardFont(kOcrB, 14, Normal));
    // Items 1 and 2 are cut as dates of eight characters; the other items are drawn without such a
    // cut.
    text(p, 430, 173, dottedDate(items.value(1)));
    text(p, 430, 255, dottedDate(items.value(2)));
    text(p, 215, 173, items.value(3));
    text(p, 450, 73, items.value(4));
    text(p, 210, 115, spacedName(items.value(0)));
    text(p, 290, 173, items.value(5));
    text(p, 350, 73, items.value(6));
}

void paintCardPrint(QPainter &p, const CardTexts &c, const QImage &photo)
{
    // The target rectangle enlarges the photo three times for the print template: 102 x 126 pixels
    // cover 306 x 378.
    if (!photo.isNull())
        p.drawImage(QRect(635, 740, photo.width() * 3, photo.height() * 3), photo);
    p.setPen(Qt::black);
    p.setFont(cardFont(kFangzhengHeiti, 21, 0));
    printText(p, 200, 870, c.sex);
    printText(p, 415, 870, c.nationName);
    printText(p, 200, 930, c.birthday.mid(0, 4));
    printText(p, 380, 930, datePart(c.birthday, 4));
    printText(p, 490, 930, datePart(c.birthday, 6));
    p.setFont(cardFont(kFangzhengXihei, 19, Medium, false));
    printText(p, 420, 495, c.authority);
    printText(p, 420, 560, validityText(c.effectDate, c.expireDate, "-"));
    p.setFont(cardFont(kFangzhengHeiti, 28, 0));
    // As many lines as the address needs, 45 pixels apart: 25 characters give three lines at 1000,
    // 1045 and 1090, exactly 22 give two, and an empty address gives none.
    for (int k = 0; k * 11 < c.address.size(); ++k)
        line(p, 200, 1000 + 45 * k, c.address.mid(k * 11, 11));
    printText(p, 200, 800, spacedName(c.name));
    p.setFont(cardFont(kOcrB, 28, DemiBold));
    printText(p, 360, 1210, c.cardNum);
}

// For 8 characters on 1019 x 1294, d = int(2313 * 0.8509) = 1968, rows = 1968 / 585 + 1 = 4, step1
// = 260 + 492 = 752, k = 2 and step2 = 376. The added 1 keeps rows from being zero, and qMax()
// does the same for k, since both are divisors.
WatermarkGrid watermarkGrid(int w, int h, int n)
{
    // The sine of 45 taken in radians: the layout the saved pictures have always had.
    const int d = int((w + h) * std::sin(45.0));
    WatermarkGrid g;
    g.rows = d / ((n + 1) * 65) + 1;
    g.step1 = (n * 65) / 2 + d / g.rows;
    g.k = qMax(1, n / 4);
    g.step2 = g.step1 / g.k;
    return g;
}

void beginWatermark(QPainter &p, int w)
{
    QFont font(QString::fromUtf8(kYahei), 50, 0);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 15);
    p.setFont(font);
    p.setOpacity(0.4);
    p.setPen(QColor(150, 150, 150, 255));
    // Moving before turning makes the new origin the pivot. From there the x axis runs down
    // through the top right corner and the y axis down through the top left one, so the whole
    // picture has non-negative coordinates and the copies can start at 0.
    p.translate(w / 2, -(w / 2));
    p.rotate(45);
}

void paintWatermark(QPainter &p, int w, int h, const QString &watermark)
{
    const int n = watermark.size();
    if (n == 0)
        return;
    // beginWatermark() changes font, pen, opacity and transform without undoing them, so the
    // painter's state is saved around it.
    p.save();
    beginWatermark(p, w);
    // Computed from the full length, not from the cut text, so that cutting does not shift the
    // copies.
    const WatermarkGrid g = watermarkGrid(w, h, n);
    const int rows = g.rows;
    const int yStep = g.step1;
    const int cols = g.k;
    const int xStep = g.step2;
    // No point of the picture lies farther than w + h from the rotated origin, and every
    // character advances at least the letter spacing: draws that start beyond twice that, and
    // characters past it, cannot show (a generous bound, so ordinary texts are drawn whole).
    const int limit = 2 * (w + h);
    // On 1019 x 1294 the limit is 4626, so at most 4626 / 15 + 2 = 310 characters are drawn per
    // copy.
    const QString shown = watermark.left(limit / 15 + 2);
    for (int r = 0; r < rows; ++r) {
        const int y = r * yStep;
        if (y > limit)
            break;
        // With 8 characters on that template a row holds 2 * 4 = 8 copies, from x = 0 to 7 * 376 =
        // 2632.
        for (int k = 0; k < cols * rows; ++k) {
            const int x = k * xStep;
            if (x > limit)
                break;
            p.drawText(QPoint(x, y), shown);
        }
    }
    p.restore();
}
