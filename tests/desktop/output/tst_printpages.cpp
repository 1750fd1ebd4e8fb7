// The page painters on a recording paint device at D = 96 and 144: positions, fonts, photos,
// address lines, validity, names, places, time, templates and watermarks; then each slot once to
// a PDF printer, turned into PNG pages for a person to look at.

#include "../shell/recordingdevice.h"

#include "desktop/output/printpages.h"

#include <QLocale>
#include <QTest>

#include <cmath>

namespace {

// Holds what one run painted, each list in painting order, so tests can address images by index.
// find() gives the first text equal to the argument, or nullptr; the pointer refers into texts, so
// the Recorded must outlive it and texts must stay unchanged.
struct Recorded {
    QVector<PaintedText> texts;
    QVector<PaintedImage> images;
    const PaintedText *find(const QString &text) const
    {
        for (const PaintedText &t : texts)
            if (t.text == text)
                return &t;
        return nullptr;
    }
};

// Runs a paint function on a fresh device and copies the recordings out, so that the result
// outlives the device. The default size is in device units and is large enough for the card and
// document tests at both resolutions.
template <typename F>
Recorded record(F paint, QSize size = QSize(1200, 1400))
{
    RecordingDevice device(size);
    {
        // The inner block ends the painter before the recordings are read and before the device is
        // destroyed; a QPainter must not outlive its device.
        QPainter p(&device);
        paint(p);
    }
    return {device.engine.texts, device.engine.images};
}

QImage templateOf(int w, int h)
{
    // QImage leaves new pixels uninitialised, hence the fill. The tests depend on the size of this
    // image, not on its content.
    QImage i(w, h, QImage::Format_RGB32);
    i.fill(Qt::white);
    return i;
}

// The values are chosen to exercise the text cuts: a two-character name is drawn as "张 三", the
// birth date has a month and a day with leading zeros, the period ends in a word instead of a
// date, and the address of 32 characters needs more than one line.
CardPrint sampleCard()
{
    CardPrint c;
    c.name = QStringLiteral("张三");
    c.sex = QStringLiteral("男");
    c.nation = QStringLiteral("汉");
    c.born = QStringLiteral("19900105");
    c.address = QStringLiteral("北京市东城区某某街道某某胡同一百二十三号院四号楼五单元六百零七室");
    c.authority = QStringLiteral("北京市公安局东城分局");
    c.setPeriod(QStringLiteral("20200101-长期"));
    c.number = QStringLiteral("110101199001051234");
    c.photo = QImage(102, 126, QImage::Format_ARGB32);
    c.photo.fill(Qt::red);
    return c;
}

// The expected positions in the data tables are rounded to three decimals, for example 389.667 for
// 1019 / 3 + 50, so an exact comparison would fail. The tolerance of 0.06 absorbs that and still
// catches a shift of a tenth of a unit.
bool near(const QPointF &a, const QPointF &b)
{
    return std::abs(a.x() - b.x()) < 0.06 && std::abs(a.y() - b.y()) < 0.06;
}

// Comparing both corners checks the size as well as the position.
bool near(const QRectF &a, const QRectF &b)
{
    return near(a.topLeft(), b.topLeft()) && near(a.bottomRight(), b.bottomRight());
}

} // namespace

// QTest needs the metatype for the CardPrint column in textsInsideTheirCard_data(). The macro
// specialises a Qt template, so it has to stand at global scope, after the unnamed namespace is
// closed.
Q_DECLARE_METATYPE(CardPrint)

class PrintPagesTest : public QObject {
    Q_OBJECT
private slots:
    // The printed time contains a weekday name such as 周四, which depends on the default locale.
    // Fixing it here keeps the expected strings independent of the machine's settings.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China)); }

    void cardPage_data()
    {
        QTest::addColumn<double>("dpi");
        QTest::addColumn<QRectF>("templateRect");
        // The corner is the template size divided by R plus the margin of 50: at 96 dpi R is 3, so
        // 1019 / 3 + 50 = 389.667 and 1294 / 3 + 50 = 481.333. At 144 dpi R is 2, which gives
        // 559.5 and 697. The margin itself does not grow with the resolution.
        QTest::newRow("96") << 96.0 << QRectF(QPointF(50, 50), QPointF(389.667, 481.333));
        QTest::newRow("144") << 144.0 << QRectF(QPointF(50, 50), QPointF(559.5, 697));
    }

    // The one-card page: template, photo, every field at its point in its font.
    void cardPage()
    {
        QFETCH(double, dpi);
        QFETCH(QRectF, templateRect);
        // R is the number of template pixels per device unit, 3 at 96 dpi and 2 at 144.
        // Coordinates read off the template are divided by it and then moved by the margin.
        const double R = 288 / dpi;
        // K scales sizes given for 96 dpi: it is 1 there and 1.5 at 144, where the photo becomes
        // 153 by 189.
        const double K = dpi / 96;
        const CardPrint card = sampleCard();
        const Recorded r = record([&](QPainter &p) {
            paintCardPage(p, dpi, card, templateOf(1019, 1294), QString());
        });
        // A failed QCOMPARE returns from the test, so the indexing below is reached only with two
        // images. The template comes first because the photo has to be painted over it.
        QCOMPARE(r.images.size(), 2);
        QVERIFY(near(r.images[0].rect, templateRect));
        QVERIFY(near(r.images[1].rect, QRectF(635 / R + 50, 740 / R + 50, 102 * K, 126 * K)));

        struct Field {
            QString text;
            double x, y;
            const char *family;
            int size;
        };
        // Positions are in template pixels. "男" at (200, 870), for example, must land at (200 / 3
        // + 50, 870 / 3 + 50) = (116.667, 340) at 96 dpi. Month and day are expected without their
        // leading zeros, and the two-character name with a space in it.
        const QVector<Field> fields = {
            {"男", 200, 870, "方正黑体简体", 9},
            {"汉", 415, 870, "方正黑体简体", 9},
            {"1990", 200, 930, "方正黑体简体", 9},
            {"1", 380, 930, "方正黑体简体", 9},
            {"5", 490, 930, "方正黑体简体", 9},
            {"北京市公安局东城分局", 420, 495, "方正细黑一简体", 9},
            {"2020.01.01-长期", 420, 560, "方正细黑一简体", 9},
            {"张 三", 200, 800, "方正黑体简体", 11},
            {"110101199001051234", 360, 1210, "OCR-B 10 BT", 11},
        };
        for (const Field &f : fields) {
            const PaintedText *t = r.find(f.text);
            // find() returns nullptr for a text that was not drawn, so this check must come before
            // t is used; the message names the missing field.
            QVERIFY2(t, qPrintable(f.text));
            QVERIFY2(near(t->at, QPointF(f.x / R + 50, f.y / R + 50)), qPrintable(f.text));
            QCOMPARE(t->font.family(), QString::fromUtf8(f.family));
            QCOMPARE(t->font.pointSize(), f.size);
            QCOMPARE(t->colour, QColor(Qt::black));
        }
        QCOMPARE(r.find("110101199001051234")->font.weight(), 63);
        QCOMPARE(r.find("2020.01.01-长期")->font.weight(), 57);
        QVERIFY(r.find("男")->font.styleStrategy() & QFont::PreferAntialias);

        // Address: lines 20 units apart, each at least 10 characters but the last, every longer
        // one narrower than 400 template pixels, together the whole address.
        QString joined;
        // Address lines are recognised by position, since where they break depends on the font.
        // Name, sex and year share the same x but lie above template y 1000, and the number starts
        // at x 360, so none of them is picked up.
        double y = 1000 / R + 50;
        const QFontMetrics metrics(r.find("男")->font);
        for (const PaintedText &t : r.texts)
            if (std::abs(t.at.x() - (200 / R + 50)) < 0.06 && t.at.y() >= 1000 / R + 49) {
                QVERIFY(std::abs(t.at.y() - y) < 0.06);
                // A line of exactly ten characters is exempt from the width limit, because ten is
                // the minimum even if the font makes them wider. The limit is 133.3 units at 96
                // dpi and 200 at 144.
                if (t.text.size() > 10)
                    QVERIFY(metrics.horizontalAdvance(t.text) < 400 / R);
                joined += t.text;
                // The line distance is 20 device units at both resolutions; it does not follow R.
                y += 20;
                // The current line is already in joined, so a shorter joined means that this line
                // is not the last and must have its ten characters.
                if (joined.size() < card.address.size())
                    QVERIFY(t.text.size() >= 10);
            }
        QCOMPARE(joined, card.address);
        // y has moved by 20 for each line found, so this holds only if the address took at least
        // two lines.
        QVERIFY(y > 1000 / R + 50 + 20);
    }

    // Cuts that must hold on odd texts: short names, empty dates, a period without "-".
    void cardTextCuts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("born");
        QTest::addColumn<QString>("period");
        QTest::addColumn<QStringList>("expected");
        // A single character still gets the space that separates two-character names. An empty
        // birth date is expected to give month and day 0, and an empty period leaves just its
        // separators.
        QTest::newRow("one-character name, empty birth date")
            << "王" << "" << "" << QStringList{"王 ", "0", "..-"};
        QTest::newRow("three characters unchanged, month 01 day 05")
            << "欧阳娜" << "20010105" << "20200101-20300101" << QStringList{"欧阳娜", "2001", "1", "5", "2020.01.01-2030.01.01"};
        QTest::newRow("period without dash") << "" << "NULL" << "20200101" << QStringList{"NULL", "2020.01.01-"};
        // The start date is expected to be cut by character position, not at the dash: the first
        // four places of "2-" give "2-", month and day are empty, and the closing dash follows,
        // hence "2-..-".
        QTest::newRow("short period") << "" << "19" << "2-" << QStringList{"19", "2-..-"};
    }

    void cardTextCuts()
    {
        QFETCH(QString, name);
        QFETCH(QString, born);
        QFETCH(QString, period);
        QFETCH(QStringList, expected);
        CardPrint c;
        c.name = name;
        c.born = born;
        c.setPeriod(period);
        const Recorded r = record([&](QPainter &p) { paintCardPage(p, 96, c, templateOf(1019, 1294), QString()); });
        QStringList drawn;
        for (const PaintedText &t : r.texts)
            drawn << t.text;
        // Only the listed texts must appear, as whole drawn strings; other texts and all positions
        // are left to cardPage().
        for (const QString &e : expected)
            QVERIFY2(drawn.contains(e), qPrintable(e + " not in " + drawn.join('|')));
        QCOMPARE(r.images.size(), 1); // no photo
    }

    // Each painter gets a null template together with a watermark text, so a page holding nothing
    // but the watermark, or nothing but the printing time, would fail too.
    void missingTemplatePaintsNothing()
    {
        const Recorded one = record([&](QPainter &p) { paintCardPage(p, 96, sampleCard(), QImage(), "水印"); });
        QVERIFY(one.texts.isEmpty() && one.images.isEmpty());
        const Recorded doc = record([&](QPainter &p) { paintDocumentPage(p, 96, DocumentPrint(), QImage(), "水印"); });
        QVERIFY(doc.texts.isEmpty() && doc.images.isEmpty());
        const Recorded many = record([&](QPainter &p) {
            paintCardsPage(p, 96, false, {sampleCard()}, QImage(), QDateTime::currentDateTime(), "水印");
        });
        QVERIFY(many.texts.isEmpty() && many.images.isEmpty());
    }

    // Three cards (checked rows 3, 7 and 8 of a table) fill places 0 to 2; the time of printing
    // and the card sizes per page.
    void cardsPages_data()
    {
        QTest::addColumn<double>("dpi");
        QTest::addColumn<bool>("nine");
        QTest::addColumn<QVector<QPointF>>("places");
        QTest::addColumn<QSizeF>("cardSize");
        QTest::addColumn<QPointF>("timeAt");
        // The places are the same at both resolutions; only the card size changes. The time
        // position fits (350 + 360 / R, 666 + 1210 / R): at 96 dpi 350 + 120 = 470 and 666 +
        // 403.333 = 1069.333.
        QTest::newRow("four, 96") << 96.0 << false << QVector<QPointF>{{50, 50}, {400, 50}, {50, 550}}
                                  << QSizeF(339.667, 431.333) << QPointF(470, 1069.333);
        QTest::newRow("four, 144") << 144.0 << false << QVector<QPointF>{{50, 50}, {400, 50}, {50, 550}}
                                   << QSizeF(509.5, 647) << QPointF(530, 1271);
        // With nine cards R is multiplied by 1.45, so at 96 dpi it is 4.35 and a card is 1019 /
        // 4.35 = 234.253 wide. The time position fits (460 + 360 / R, 800 + 1210 / R), here 460 +
        // 82.759 = 542.759.
        QTest::newRow("nine, 96") << 96.0 << true << QVector<QPointF>{{50, 50}, {280, 50}, {510, 50}}
                                  << QSizeF(234.253, 297.471) << QPointF(542.759, 1078.161);
        QTest::newRow("nine, 144") << 144.0 << true << QVector<QPointF>{{50, 50}, {280, 50}, {510, 50}}
                                   << QSizeF(351.379, 446.207) << QPointF(584.138, 1217.241);
    }

    void cardsPages()
    {
        QFETCH(double, dpi);
        QFETCH(bool, nine);
        QFETCH(QVector<QPointF>, places);
        QFETCH(QSizeF, cardSize);
        QFETCH(QPointF, timeAt);
        // The cards get different names so that find() can tell them apart; equal names would all
        // lead to the text of the first card.
        QVector<CardPrint> cards(3, sampleCard());
        cards[1].name = QStringLiteral("李四");
        cards[2].name = QStringLiteral("王五");
        const QDateTime at(QDate(2026, 12, 17), QTime(9, 5, 3));
        const Recorded r = record([&](QPainter &p) {
            paintCardsPage(p, dpi, nine, cards, templateOf(1019, 1294), at, QString());
        });
        // Each card adds its template and then its photo, so card k has its template at index 2 *
        // k and its photo right after it.
        QCOMPARE(r.images.size(), 6);
        const double R = 288 / dpi * (nine ? 1.45 : 1.0);
        const QStringList names = {"张 三", "李 四", "王 五"};
        for (int k = 0; k < 3; ++k) {
            QVERIFY(near(r.images[2 * k].rect, QRectF(places[k], cardSize)));
            const PaintedText *t = r.find(names[k]);
            QVERIFY(t);
            QVERIFY(near(t->at, QPointF(200 / R + places[k].x(), 800 / R + places[k].y())));
            QCOMPARE(t->font.pointSize(), nine ? 9 : 11);
        }
        const double K = dpi / 96;
        // On the nine-card page the photo does not simply follow R: it moves 10 units to the right
        // and shrinks by 1.6 instead of 1.45. At 96 dpi it is 63.75 by 78.75 at (205.977,
        // 220.115).
        const QRectF photo = r.images[1].rect;
        QVERIFY(near(photo, QRectF(635 / R + 50 + (nine ? 10 : 0), 740 / R + 50, 102 * K / (nine ? 1.6 : 1),
                                   126 * K / (nine ? 1.6 : 1))));
        const PaintedText *time = r.find(QStringLiteral("2026.12.17 09:05:03 周四"));
        QVERIFY(time);
        QVERIFY(near(time->at, timeAt));
        QCOMPARE(time->font.family(), QStringLiteral("OCR-B 10 BT"));
    }

    // Every text of every card lies on its card, where the next card does not cover it: the
    // longest texts a history record can hold, in the fonts installed.
    void textsInsideTheirCard_data()
    {
        QTest::addColumn<bool>("nine");
        QTest::addColumn<CardPrint>("card");
        CardPrint resident;
        // A full-width ideograph repeated to the field's greatest length makes the line as wide as
        // such a text can get; the W in the passport name does the same for Latin letters.
        resident.name = QString(15, QChar(0x9F98));
        resident.sex = QStringLiteral("未知");
        resident.nation = QStringLiteral("南乔治亚岛和南桑德韦奇岛");
        resident.born = QStringLiteral("19800101");
        resident.address = QString(35, QChar(0x9F98));
        resident.authority = QString(15, QChar(0x9F98));
        resident.setPeriod(QStringLiteral("20200101-20400101"));
        resident.number = QStringLiteral("11010119800101001X");
        // a passport's record: the full name in the name, the document number
        CardPrint passport = resident;
        passport.name = QString(39, QLatin1Char('W'));
        passport.sex = QStringLiteral("未说明");
        passport.address.clear();
        passport.number = QStringLiteral("E12345678");
        QTest::newRow("resident card, four") << false << resident;
        QTest::newRow("resident card, nine") << true << resident;
        QTest::newRow("passport, four") << false << passport;
        QTest::newRow("passport, nine") << true << passport;
    }

    // Rebuilds the page geometry on its own, assigns each recorded text to a card by its starting
    // point, and then requires the whole text rectangle to lie in the uncovered part of that card.
    void textsInsideTheirCard()
    {
        QFETCH(bool, nine);
        QFETCH(CardPrint, card);
        const int count = nine ? 9 : 4;
        const double R = 3 * (nine ? 1.45 : 1.0);
        QVector<QRectF> places;
        for (int k = 0; k < count; ++k) {
            // Places run row by row. On the nine-card page k = 4 gives (50 + 230, 50 + 350) =
            // (280, 400); on the four-card page k = 3 gives (400, 550).
            const QPointF xy = nine ? QPointF(50 + 230 * (k % 3), 50 + 350 * (k / 3))
                                    : QPointF(k % 2 ? 400 : 50, k < 2 ? 50 : 550);
            places << QRectF(xy, QSizeF(1019 / R, 1294 / R));
        }
        // The part of each card that a later card does not cover.
        QVector<QRectF> visible = places;
        // Nine cards overlap sideways: each is 234.253 wide but the next starts after 230, so the
        // last 4.253 units are covered and the right edge is pulled in. The condition on left()
        // limits this to neighbours on the right. Four cards, 339.667 wide and 350 apart, keep
        // their full width.
        for (int k = 0; k < count; ++k)
            for (int later = k + 1; later < count; ++later)
                if (places[later].intersects(places[k]) && places[later].left() > places[k].left())
                    visible[k].setRight(qMin(visible[k].right(), places[later].left()));
        RecordingDevice device(QSize(1200, 1400));
        const QDateTime at(QDate(2026, 12, 17), QTime(9, 5, 3));
        {
            QPainter p(&device);
            paintCardsPage(p, 96, nine, QVector<CardPrint>(count, card), templateOf(1019, 1294), at, QString());
        }
        const QString time = QLocale().toString(at, QStringLiteral("yyyy.MM.dd hh:mm:ss ddd"));
        int checked = 0;
        for (const PaintedText &t : device.engine.texts) {
            // The printing time belongs to the page and to no card, so it is left out of the
            // containment check.
            if (t.text == time)
                continue;
            // The search runs from the last card down because a later card is painted over an
            // earlier one, so a point in the overlap counts for the later card. A point inside no
            // card ends at k = 0 and is measured against the first card.
            int k = count - 1;
            while (k > 0 && !places[k].contains(t.at))
                --k;
            const QRectF r = textRect(t, &device);
            QVERIFY2(visible[k].contains(r), qPrintable(QStringLiteral("card %1: %2 at %3,%4 ends at %5,%6, card %7,%8")
                                                           .arg(k).arg(t.text).arg(t.at.x()).arg(t.at.y())
                                                           .arg(r.right()).arg(r.bottom())
                                                           .arg(visible[k].right()).arg(visible[k].bottom())));
            ++checked;
        }
        // Keeps the test from passing on an empty page. Nine is the number of texts on a card
        // without its address, which the passport rows leave empty.
        QVERIFY(checked >= 9 * count);
    }

    void morePlacesThanCardsAndOverflow()
    {
        // A fifth card on the four-card page and a tenth on the nine-card page go to the last place.
        const QVector<CardPrint> five(5, sampleCard());
        const Recorded four = record([&](QPainter &p) {
            paintCardsPage(p, 96, false, five, templateOf(1019, 1294), QDateTime::currentDateTime(), QString());
        });
        // With two images per card, index 8 is the template of the fifth card.
        QCOMPARE(four.images[8].rect.topLeft(), QPointF(400, 550));
        const QVector<CardPrint> ten(10, sampleCard());
        const Recorded nine = record([&](QPainter &p) {
            paintCardsPage(p, 96, true, ten, templateOf(1019, 1294), QDateTime::currentDateTime(), QString());
        });
        // Index 16 is the template of the ninth card and 18 that of the tenth; both must lie at
        // (50 + 2 * 230, 50 + 2 * 350) = (510, 750).
        QCOMPARE(nine.images[16].rect.topLeft(), QPointF(510, 750));
        QCOMPARE(nine.images[18].rect.topLeft(), QPointF(510, 750));
    }

    void documentPage_data()
    {
        QTest::addColumn<double>("dpi");
        QTest::addColumn<bool>("passport");
        QTest::addColumn<QRectF>("templateRect");
        // The passport template of 1134 by 652 is divided by 1.5 and moved by 30, so the corner is
        // 756 + 30 = 786 and 434.667 + 30 = 464.667. The pass template of 756 by 502 uses 1.1 and
        // 50. At 144 dpi the divisors shrink by a third, to 1 and 0.7333.
        QTest::newRow("passport, 96") << 96.0 << true << QRectF(QPointF(30, 30), QPointF(786, 464.667));
        QTest::newRow("pass, 96") << 96.0 << false << QRectF(QPointF(50, 50), QPointF(737.273, 506.364));
        QTest::newRow("passport, 144") << 144.0 << true << QRectF(QPointF(30, 30), QPointF(1164, 682));
        QTest::newRow("pass, 144") << 144.0 << false << QRectF(QPointF(50, 50), QPointF(1080.909, 734.545));
    }

    void documentPage()
    {
        QFETCH(double, dpi);
        QFETCH(bool, passport);
        QFETCH(QRectF, templateRect);
        // Nine entries make a passport record. The pass record has one more, inserted before the
        // last entry, and documentFromMessageList() accepts it only with type 1.
        QStringList items = {"ZHANG SAN", "19900105", "20300101", "男", "E12345678", "中国", "CHN", "NULL", "/no/photo"};
        if (!passport)
            items.insert(8, QStringLiteral("张三"));
        DocumentPrint d;
        QVERIFY(documentFromMessageList(items, passport ? 0 : 1, &d));
        // The photo is set after the record is parsed, so the test does not depend on an image
        // file. Its 340 by 420 pixels have the same proportions as the 170 by 210 rectangle
        // expected below.
        d.photo = QImage(340, 420, QImage::Format_RGB32);
        d.photo.fill(Qt::blue);
        const QImage tmpl = passport ? templateOf(1134, 652) : templateOf(756, 502);
        const Recorded r = record([&](QPainter &p) { paintDocumentPage(p, dpi, d, tmpl, QString()); });
        QCOMPARE(r.images.size(), 3);
        QVERIFY(near(r.images[0].rect, templateRect));
        const double Rd = (passport ? 1.5 : 1.1) * 96 / dpi;
        const double O = passport ? 30 : 50;
        // Photo size and the width of the third image stay the same at both resolutions, while
        // their template positions go through Rd. The passport photo at 96 dpi starts at (55 / 1.5
        // + 30, 150 / 1.5 + 30) = (66.667, 130).
        QCOMPARE(r.images[1].rect.size(), QSizeF(170, 210));
        QVERIFY(near(r.images[1].rect.topLeft(), QPointF((passport ? 55 : 40) / Rd + O, 150 / Rd + O)));
        QCOMPARE(r.images[2].rect.width(), passport ? 80.0 : 50.0);
        const PaintedText *birth = r.find(QStringLiteral("1990.01.05"));
        QVERIFY(birth);
        QVERIFY(near(birth->at, passport ? QPointF(720 / Rd + O, 285 / Rd + O) : QPointF(260 / Rd + O, 250 / Rd + O)));
        QCOMPARE(birth->font.pointSize(), passport ? 10 : 13);
        QCOMPARE(birth->font.weight(), 75);
        if (passport) {
            QVERIFY(r.find(QStringLiteral("CHN")));
            QVERIFY(r.find(QStringLiteral("中国")));
        } else {
            QVERIFY(r.find(QStringLiteral("张三")));
            // On the pass the expiry date is drawn as a text of its own with a leading dash.
            QVERIFY(r.find(QStringLiteral("-2030.01.01")));
        }
    }

    void documentNeedsAWholeRecord_data()
    {
        QTest::addColumn<int>("items");
        QTest::addColumn<int>("docType");
        QTest::addColumn<bool>("whole");
        QTest::newRow("form entries only") << 3 << 0 << false;
        QTest::newRow("passport") << 9 << 0 << true;
        QTest::newRow("pass") << 10 << 1 << true;
        // Entry count and type must agree: nine entries only with type 0, ten only with type 1. A
        // type of -1 is refused even with a full passport list.
        QTest::newRow("passport items, pass type") << 9 << 1 << false;
        QTest::newRow("pass items, passport type") << 10 << 0 << false;
        QTest::newRow("no type yet") << 9 << -1 << false;
    }

    void documentNeedsAWholeRecord()
    {
        QFETCH(int, items);
        QFETCH(int, docType);
        QFETCH(bool, whole);
        DocumentPrint d;
        QStringList list;
        // Every entry is "NULL", so the result can depend only on the count and the type, and
        // placeholder values have to be accepted.
        for (int i = 0; i < items; ++i)
            list << QStringLiteral("NULL");
        QCOMPARE(documentFromMessageList(list, docType, &d), whole);
    }

    // 4 characters: 7 columns 411 apart along x of 7 copies 411 apart along y; 8 characters: 4
    // columns 752 apart of 8 copies 376 apart.
    void watermarkGrid_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("copies");
        QTest::addColumn<int>("step1");
        QTest::addColumn<int>("step2");
        QTest::newRow("4 characters") << "仅供复印" << 7 << 7 << 411 << 411;
        QTest::newRow("8 characters") << "仅供办理业务使用" << 4 << 8 << 752 << 376;
    }

    void watermarkGrid()
    {
        QFETCH(QString, text);
        QFETCH(int, columns);
        QFETCH(int, copies);
        QFETCH(int, step1);
        QFETCH(int, step2);
        // The device is far larger than a page so that no copy is dropped for lying outside it and
        // the full grid can be counted.
        const Recorded r = record([&](QPainter &p) { paintPageWatermark(p, 1019, 1294, text); }, QSize(20000, 20000));
        QCOMPARE(r.texts.size(), columns * copies);
        for (int c = 0; c < columns; ++c)
            for (int j = 0; j < copies; ++j) {
                // Copies are recorded column by column. For four characters, column 1 and copy 2
                // are at index 1 * 7 + 2 = 9, at the point (411, 822) in the painter's own
                // coordinates, before the transform.
                const PaintedText &t = r.texts[c * copies + j];
                QCOMPARE(t.at, QPointF(c * step1, j * step2));
                QCOMPARE(t.text, text);
            }
        const PaintedText &t = r.texts.first();
        QCOMPARE(t.font.family(), QStringLiteral("微软雅黑"));
        QCOMPARE(t.font.pointSize(), 50);
        QCOMPARE(t.opacity, 0.4);
        QCOMPARE(t.colour, QColor(150, 150, 150));
        // The grid origin lies half the template width to the right and the same distance above
        // the page, with 1019 / 2 cut to the whole number 509.
        QCOMPARE(t.transform.map(QPointF(0, 0)), QPointF(509, -509));
    }

    // On a page, copies that start below it are left out and a huge text is cut where it can no
    // longer show: bounded work, and the copies that can show are all there.
    void watermarkBoundedOnThePage()
    {
        const QString text(5000, QChar(0x6c34));
        // The device is the size of an A4 page at 96 dpi, so unlike in watermarkGrid() the page
        // edges matter here.
        const Recorded r = record([&](QPainter &p) { paintPageWatermark(p, 1019, 1294, text); }, QSize(794, 1123));
        QVERIFY(!r.texts.isEmpty());
        QVERIFY(r.texts.size() < 300);
        for (const PaintedText &t : r.texts) {
            QVERIFY(t.text.size() < 1000);
            // The point is mapped to device coordinates first, because the grid is transformed.
            // The 200 units leave room for copies that start just below the edge.
            QVERIFY(t.transform.map(t.at).y() < 1123 + 200);
        }
        const Recorded none = record([&](QPainter &p) { paintPageWatermark(p, 1019, 1294, QString()); });
        QVERIFY(none.texts.isEmpty());
    }
};

// The Q_OBJECT class is defined in this source file, so its moc output has to be included here,
// after the class.
QTEST_MAIN(PrintPagesTest)
#include "tst_printpages.moc"
