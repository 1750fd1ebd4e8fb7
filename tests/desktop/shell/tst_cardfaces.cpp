// The card faces, the saved card and its watermark, painted on a recording device and compared
// with the layouts' tables: text, baseline, font, colour, and where the pictures go.

#include "carddata/idcardinfo.h"
#include "desktop/shell/cardfaces.h"
#include "platform/profile.h"
#include "recordingdevice.h"
#include "samplecards.h"

#include <QtTest>

#include <cmath>

namespace {

// One text expected on a face, with baseline and font as compareRows checks them. The positions
// are whole numbers, so a baseline recorded at a fraction does not match. Weights use Qt 5's scale
// from 0 to 99, where 50 is normal. Black may be left out, so a blue caption stands out in the
// tables.
struct Row {
    QString text;
    int x, y;
    QString family;
    int size;
    int weight;
    QColor colour = Qt::black;
};

// Family names as the layouts ask for them. QFont::family() gives the requested name and not the
// font found for it, so the tables compare equal on a machine without these fonts. fzst also
// decides the antialiasing that compareRows expects.
const QString hwxh = QStringLiteral("华文细黑");
const QString fzht = QStringLiteral("方正黑体简体");
const QString fzst = QStringLiteral("方正宋体-人口信息");
const QString ocrb = QStringLiteral("OCR-B 10 BT");

// A blank picture of a given size. The recording engine keeps the target rectangle and the size
// and drops the pixels, so plain white is enough.
QImage portrait(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    return img;
}

// A resident's record that exercises the cuts: a name of two characters, a month and a day with
// leading zeros, an end of validity that is no date, and an address of 30 different characters, so
// that a wrong line break shows in the compared text.
CardTexts resident()
{
    CardTexts c;
    c.name = QStringLiteral("王五");
    c.sex = QStringLiteral("男");
    c.nationName = QStringLiteral("汉");
    c.nation = QStringLiteral("01");
    c.birthday = QStringLiteral("19800705");
    c.effectDate = QStringLiteral("20150601");
    c.expireDate = QStringLiteral("长期");
    c.authority = QStringLiteral("某市公安局");
    c.address = QStringLiteral("一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉");
    c.cardNum = QStringLiteral("110101198007050011");
    return c;
}

// A record of type Y. The English name and the previous number are parameters because the layout
// depends on them; an empty oldNumber stands for a card without one. foreignerFace() starts from
// the same record and changes the type.
CardTexts newForeigner(const QString &englishName, const QString &oldNumber)
{
    CardTexts c;
    c.cardType = QStringLiteral("Y");
    c.name = QStringLiteral("史密斯");
    c.englishName = englishName;
    c.sexWithEnglish = QStringLiteral("男/M");
    c.nation = QStringLiteral("USA");
    c.nationName = QStringLiteral("美国");
    c.birthday = QStringLiteral("19700215");
    c.effectDate = QStringLiteral("20230101");
    c.expireDate = QStringLiteral("20330101");
    c.cardNum = QStringLiteral("911840197002150012");
    c.oldCardNum = oldNumber;
    return c;
}

// What is left of a recording once its device is gone.
struct Recording {
    QVector<PaintedText> texts;
    QVector<PaintedImage> images;
};

// Runs `paint` with a painter on a fresh device, so nothing from an earlier recording gets in.
// Painting ends before the lists are read, and they are returned by value because the device dies
// with this function. The default size is that of the card faces; the documents, the print and the
// watermark pass their own.
template <typename Paint>
Recording record(Paint paint, QSize size = QSize(680, 432))
{
    RecordingDevice device(size);
    QPainter p(&device);
    paint(p);
    p.end();
    return {device.engine.texts, device.engine.images};
}

// Compares texts in the order they were painted, so a missing, extra or reordered draw fails as
// well as a changed one. Each row becomes one string, which lets QCOMPARE on the two lists name
// the first row that differs, with all its properties. A failure here returns from this helper
// alone; the calling test runs on to its next check.
void compareRows(const QVector<PaintedText> &painted, const QVector<Row> &expected)
{
    QStringList got, want;
    for (const PaintedText &t : painted)
        got << QStringLiteral("%1 @%2,%3 %4 %5 %6 %7 aa=%8")
                   .arg(t.text)
                   .arg(t.at.x())
                   .arg(t.at.y())
                   .arg(t.font.family())
                   .arg(t.font.pointSize())
                   .arg(t.font.weight())
                   .arg(t.colour.name())
                   .arg(t.font.styleStrategy() & QFont::PreferAntialias ? 1 : 0);
    // Row has no field for antialiasing: it follows from the family. Texts in fzst and in the
    // print's thin face are expected without PreferAntialias, all others with it. A new family
    // without antialiasing has to be added to this condition.
    for (const Row &r : expected)
        want << QStringLiteral("%1 @%2,%3 %4 %5 %6 %7 aa=%8")
                    .arg(r.text)
                    .arg(r.x)
                    .arg(r.y)
                    .arg(r.family)
                    .arg(r.size)
                    .arg(r.weight)
                    .arg(r.colour.name())
                    .arg(r.family == fzst || r.family == QStringLiteral("方正细黑一简体") ? 0 : 1);
    QCOMPARE(got, want);
}

} // namespace

// Needed for the QVector<Row> columns of newForeignerFace_data(), which travel through QVariant.
// The macro specialises a Qt template, so it stands outside the unnamed namespace although Row is
// inside.
Q_DECLARE_METATYPE(QVector<Row>)

class TestCardFaces : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once before the other slots, the _data functions among them, so the
    // profile is set before cuts_data() calls its first helper.
    void initTestCase() { initProgram(Profile::Desktop); }
    void cuts_data();
    void cuts();
    void residentFace();
    void foreignerFace();
    void residencePermitFace();
    void newForeignerFace_data();
    void newForeignerFace();
    void documentFaces();
    void textsInsideTheCard_data();
    void textsInsideTheCard();
    void cardPrint();
    void watermark();
    void longWatermark();
    void recordTexts();
    void transparentBackground();
};

// The helpers take different arguments, so they are called here while the table is built, and
// cuts() just compares two strings. Dates are cut by position without a check that they are
// digits: "NULL" fills the year and leaves month and day empty, which gives "NULL..".
void TestCardFaces::cuts_data()
{
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("expected");
    QTest::newRow("date") << dottedDate("20150601") << "2015.06.01";
    QTest::newRow("date NULL") << dottedDate("NULL") << "NULL..";
    QTest::newRow("date empty") << dottedDate("") << "..";
    QTest::newRow("validity long term") << validityText("20150601", QStringLiteral("长期"), "-")
                                        << QStringLiteral("2015.06.01-长期");
    QTest::newRow("validity full") << validityText("20100315", "20200315", " - ") << "2010.03.15 - 2020.03.15";
    // The two ends are treated differently. A short start still gets its dots, "2015" becoming
    // "2015..", while an end that is not a full date passes unchanged, so "20" stays "20" and the
    // long-term text survives.
    QTest::newRow("validity short end") << validityText("2015", "20", "-") << "2015..-20";
    QTest::newRow("validity empty") << validityText("", "", "-") << "..-";
    QTest::newRow("name of two") << spacedName(QStringLiteral("王五")) << QStringLiteral("王 五");
    // The space goes in after the first character when the name has fewer than three, so a single
    // character ends with a space. Three characters stay as they are, and an empty name stays
    // empty.
    QTest::newRow("name of one") << spacedName(QStringLiteral("王")) << QStringLiteral("王 ");
    QTest::newRow("name of three") << spacedName(QStringLiteral("张小明")) << QStringLiteral("张小明");
    QTest::newRow("name empty") << spacedName("") << "";
    // Two digits are taken from the given position and read as a number, which drops the leading
    // zero: "07" at position 4 gives "7". Where the digits are missing the result is "0", not an
    // empty text.
    QTest::newRow("month") << datePart("19800705", 4) << "7";
    QTest::newRow("day") << datePart("19800705", 6) << "5";
    QTest::newRow("month of short date") << datePart("1980", 4) << "0";
    QTest::newRow("day of NULL") << datePart("NULL", 6) << "0";
}

void TestCardFaces::cuts()
{
    QFETCH(QString, got);
    QFETCH(QString, expected);
    QCOMPARE(got, expected);
}

// The address breaks after 11 characters, so 30 make lines of 11, 11 and 8 on baselines 30 apart.
// Birth year, month and day are three separate texts, and this face has no captions among its
// texts.
void TestCardFaces::residentFace()
{
    const CardTexts c = resident();
    const auto e = record([&](QPainter &p) { paintResidentFace(p, c, portrait(153, 189)); });
    compareRows(e.texts, {
        {"男", 136, 115, hwxh, 15, 50}, {"汉", 280, 115, hwxh, 15, 50}, {"某市公安局", 240, 370, hwxh, 15, 50},
        {"一二三四五六七八九十甲", 136, 220, fzst, 17, 63}, {"乙丙丁戊己庚辛壬癸子丑", 136, 250, fzst, 17, 63},
        {"寅卯辰巳午未申酉", 136, 280, fzst, 17, 63},
        {"1980", 136, 170, fzht, 16, 50}, {"7", 238, 170, fzht, 16, 50}, {"5", 300, 170, fzht, 16, 50},
        {"2015.06.01-长期", 240, 414, fzht, 16, 50},
        {"王 五", 136, 62, hwxh, 17, 57}, {"110101198007050011", 240, 315, ocrb, 20, 50},
    });
    // The count is checked first, so that the index below is valid.
    QCOMPARE(e.images.size(), 1);
    QCOMPARE(e.images[0].rect, QRectF(440, 60, 153, 189));
}

// Unlike the resident's face, the birth date is one dotted text and the validity has spaces around
// its dash.
void TestCardFaces::foreignerFace()
{
    CardTexts c = newForeigner("SMITH, JOHN", QString());
    c.cardType = QStringLiteral("I");
    // The authority is a code here: "1500" is painted as the ministry's name in both languages,
    // not as the digits.
    c.authority = QStringLiteral("1500");
    const auto e = record([&](QPainter &p) { paintForeignerFace(p, c, portrait(153, 189)); });
    compareRows(e.texts, {
        {"男/M", 55, 170, fzht, 15, 50}, {"美国/USA", 55, 225, fzht, 15, 50},
        {"公安部/Ministry of Public Security", 55, 340, fzht, 15, 50}, {"1970.02.15", 205, 170, fzht, 15, 50},
        {"2023.01.01 - 2033.01.01", 55, 280, fzht, 15, 50}, {"I", 580, 402, fzht, 15, 50},
        {"史密斯", 55, 120, fzht, 17, 50}, {"SMITH, JOHN", 55, 90, fzht, 17, 50},
        {"911840197002150012", 55, 395, ocrb, 18, 50}, {"证件类型标识", 450, 400, hwxh, 12, 50, Qt::blue},
    });
    QCOMPARE(e.images[0].rect.topLeft(), QPointF(460, 130));
}

void TestCardFaces::residencePermitFace()
{
    CardTexts c = resident();
    c.cardType = QStringLiteral("J");
    // With one character repeated, the lines differ by length alone: 30 characters break into 16
    // and 14, at baselines 160 and 200.
    c.address = QString(30, QChar(0x4E00));
    c.passNum = QStringLiteral("H12345678");
    c.issueCount = QStringLiteral("01");
    const auto e = record([&](QPainter &p) { paintResidencePermitFace(p, c, portrait(102, 126)); });
    QVector<Row> rows;
    // This face paints its captions as well, all of them before the first value. The rows are
    // therefore built in that order: captions in blue, then the values grouped by font.
    const QVector<QPair<QString, QPoint>> captions = {
        {"姓名", {50, 40}}, {"性别", {50, 80}}, {"出生", {50, 120}}, {"年", {190, 120}}, {"月", {250, 120}},
        {"日", {310, 120}}, {"住址", {50, 160}}, {"公民身份号码", {50, 240}}, {"签发机关", {50, 280}},
        {"有效期", {50, 320}}, {"通行证号码", {50, 360}}, {"签发次数", {50, 400}}, {"证件类型标识", {450, 400}}};
    for (const auto &cap : captions)
        rows.append({cap.first, cap.second.x(), cap.second.y(), hwxh, 12, 50, Qt::blue});
    rows += QVector<Row>{
        {"男", 120, 80, hwxh, 14, 50}, {QString(16, QChar(0x4E00)), 120, 160, hwxh, 14, 50},
        {QString(14, QChar(0x4E00)), 120, 200, hwxh, 14, 50}, {"某市公安局", 200, 280, hwxh, 14, 50},
        {"H12345678", 200, 360, hwxh, 14, 50}, {"01", 200, 400, hwxh, 14, 50}, {"J", 580, 402, hwxh, 14, 50},
        {"1980", 120, 120, fzht, 15, 50}, {"7", 220, 120, fzht, 15, 50}, {"5", 275, 120, fzht, 15, 50},
        {"2015.06.01-长期", 200, 320, fzht, 15, 50}, {"王 五", 120, 40, hwxh, 16, 50},
        {"110101198007050011", 200, 240, ocrb, 18, 50}};
    compareRows(e.texts, rows);
    QCOMPARE(e.images[0].rect, QRectF(550, 10, 102, 126));
}

// Two things vary and each has its column: the name block, which moves with the length of the
// English name, and the tail, which depends on a previous number. newForeignerFace() supplies the
// rows common to both cases.
void TestCardFaces::newForeignerFace_data()
{
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("oldNumber");
    QTest::addColumn<QVector<Row>>("nameRows");
    QTest::addColumn<QVector<Row>>("tail");
    const QString thirty = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZABCD");
    const QVector<Row> noOld{
        {"证件号码/ID No.", 55, 395, hwxh, 10, 50, Qt::blue}, {"姓名/Name", 55, 50, hwxh, 10, 50, Qt::blue},
        {"性别/Sex", 55, 195, hwxh, 10, 50, Qt::blue}, {"出生日期/Date of Birth", 205, 195, hwxh, 10, 50, Qt::blue},
        {"国籍/Nationality", 55, 260, hwxh, 10, 50, Qt::blue},
        {"有效期限/Period of valid", 55, 325, hwxh, 10, 50, Qt::blue},
        {"证件类型标识", 450, 350, hwxh, 10, 50, Qt::blue}};
    // A previous number adds two rows in different places: the number itself comes before the
    // captions, its caption after them. Hence one prepend and one append on the same list.
    QVector<Row> withOld = noOld;
    withOld.prepend({"USA700215012", 245, 425, ocrb, 18, 50});
    withOld.append({"既往版本证件号码", 55, 425, hwxh, 10, 50, Qt::blue});
    // One line holds 25 characters, so 30 give "A" to "Y" on the first line and "ZABCD" on the
    // second, with the Chinese name below at 160.
    QTest::newRow("english of 30, no previous number")
        << thirty << QString()
        << QVector<Row>{{"史密斯", 55, 160, fzht, 17, 50}, {thirty.left(25), 55, 90, fzht, 17, 50},
                        {thirty.mid(25), 55, 120, fzht, 17, 50}}
        << noOld;
    // Exactly 25 characters still fit one line. The block then closes up: the English name moves
    // from 90 to 100 and the Chinese one from 160 to 140.
    QTest::newRow("english of 25, previous number")
        << thirty.left(25) << "USA700215012"
        << QVector<Row>{{"史密斯", 55, 140, fzht, 17, 50}, {thirty.left(25), 55, 100, fzht, 17, 50}} << withOld;
}

void TestCardFaces::newForeignerFace()
{
    QFETCH(QString, english);
    QFETCH(QString, oldNumber);
    QFETCH(QVector<Row>, nameRows);
    QFETCH(QVector<Row>, tail);
    const CardTexts c = newForeigner(english, oldNumber);
    const auto e = record([&](QPainter &p) { paintNewForeignerFace(p, c, portrait(153, 189)); });
    // Rows are joined in painting order: fixed values, name block, card number, tail. The order
    // counts, since compareRows does not sort.
    QVector<Row> rows{{"男/M", 55, 230, fzht, 15, 50}, {"美国/USA", 55, 295, fzht, 15, 50},
                      {"Y", 580, 350, fzht, 15, 50}, {"1970.02.15", 205, 230, fzht, 15, 50},
                      {"2023.01.01 - 2033.01.01", 55, 360, fzht, 15, 50}};
    rows += nameRows;
    rows.append({"911840197002150012", 245, 395, ocrb, 18, 50});
    rows += tail;
    compareRows(e.texts, rows);
    QCOMPARE(e.images[0].rect.topLeft(), QPointF(460, 130));
}

void TestCardFaces::documentFaces()
{
    // A passport without a photo ("NULL") and with unreadable dates: the texts all the same.
    const QStringList passport{"LI SI", "NULL", "20300101", "M", "E12345678", "CHN", "156", "", "NULL"};
    // Null images stand for pictures that could not be had; they must leave no picture in the
    // recording.
    auto e = record([&](QPainter &p) { paintPassportFace(p, passport, QImage(), QImage()); }, QSize(750, 431));
    compareRows(e.texts, {{"NULL..", 430, 173, ocrb, 14, 50}, {"2030.01.01", 430, 255, ocrb, 14, 50},
                          {"M", 215, 173, ocrb, 14, 50}, {"E12345678", 450, 73, ocrb, 14, 50},
                          {"LI SI", 210, 115, ocrb, 14, 50}, {"CHN", 290, 173, ocrb, 14, 50},
                          {"156", 350, 73, ocrb, 14, 50}});
    QVERIFY(e.images.isEmpty());

    // Items are found by their place in the list. A pass has the Chinese name first and the Latin
    // one at index 8, where the passport above has its Latin name first. The photo's path at the
    // end must not appear as text.
    const QStringList pass{QStringLiteral("李四"), "19900101", "20300101", "M", "C12345678", "CHN", "156", "",
                           "LI SI", "/tmp/photo.jpg"};
    e = record([&](QPainter &p) { paintPassFace(p, pass, portrait(170, 210), portrait(50, 62)); }, QSize(650, 431));
    compareRows(e.texts, {{"1990.01.01", 230, 225, ocrb, 18, 50}, {"1990.01.01-2030.01.01", 230, 280, ocrb, 18, 50},
                          {"M", 420, 225, ocrb, 18, 50}, {"C12345678", 420, 80, ocrb, 18, 50},
                          {"LI SI", 230, 170, ocrb, 18, 50}, {QStringLiteral("李 四"), 230, 130, ocrb, 18, 50}});
    QCOMPARE(e.images.size(), 2);
    // Pictures are listed as painted: the small portrait comes first, although it is the last
    // argument of the call.
    QCOMPARE(e.images[0].rect, QRectF(520, 215, 50, 62));
    QCOMPARE(e.images[1].rect, QRectF(30, 120, 170, 210));

    // A short list leaves the missing items empty.
    e = record([&](QPainter &p) { paintPassFace(p, {"NULL"}, QImage(), QImage()); });
    // A missing date still shows its two dots, on both sides of the dash too, while other missing
    // items give no row. The four letters of "NULL" are too long a name to get a space.
    compareRows(e.texts, {{"..", 230, 225, ocrb, 18, 50}, {"..-..", 230, 280, ocrb, 18, 50},
                          {"NULL", 230, 130, ocrb, 18, 50}});
}

void TestCardFaces::textsInsideTheCard_data()
{
    // Every kind of face with the longest texts its record can hold, in the fonts installed; the
    // size is that of the template as painted (the document pages scaled into the display).
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QSize>("size");
    // `kind` selects the paint function in textsInsideTheCard(), and for the three one-letter
    // kinds it is also the card type.
    QTest::newRow("resident") << "resident" << QSize(680, 432);
    QTest::newRow("foreigner I") << "I" << QSize(680, 432);
    QTest::newRow("residence permit J") << "J" << QSize(680, 432);
    QTest::newRow("new foreigner Y") << "Y" << QSize(680, 432);
    QTest::newRow("pass") << "pass" << QSize(649, 431);
    QTest::newRow("passport") << "passport" << QSize(681, 392);
}

// One record serves all the card faces, filled with wide characters: a full-width ideograph for
// Chinese fields and "W" for Latin ones. Positions are not compared with a table here; each text's
// rectangle just has to lie within the card.
void TestCardFaces::textsInsideTheCard()
{
    QFETCH(QString, kind);
    QFETCH(QSize, size);
    CardTexts c;
    c.cardType = kind.left(1);
    c.name = QString(15, QChar(0x9F98));
    c.sex = c.sexWithEnglish = QStringLiteral("未知");
    c.nation = QStringLiteral("SGS");
    c.nationName = QStringLiteral("南乔治亚岛和南桑德韦奇岛");
    c.birthday = QStringLiteral("19800101");
    c.effectDate = QStringLiteral("20200101");
    c.expireDate = QStringLiteral("20400101");
    c.authority = kind == "I" ? QStringLiteral("1500") : QString(15, QChar(0x9F98));
    c.address = QString(35, QChar(0x9F98));
    c.cardNum = kind == "I" ? QStringLiteral("USA800101000000") : QStringLiteral("11010119800101001X");
    c.englishName = QString(kind == "I" ? 60 : 46, QLatin1Char('W'));
    c.passNum = QStringLiteral("H12345678");
    c.issueCount = QStringLiteral("99");
    c.oldCardNum = QStringLiteral("USA800101000000");
    const QString fullName = QString(39, QLatin1Char('W'));
    const QString chineseName = QString(15, QChar(0x9F98));
    const QString nation = QStringLiteral("南乔治亚岛和南桑德韦奇岛");
    const QString optional = QString(14, QLatin1Char('W'));
    const QString sex = QStringLiteral("未说明");
    // The pass has ten items and the passport nine, because the pass carries a Chinese and a Latin
    // name.
    const QStringList pass{chineseName, "19800101", "20400101", sex, "C12345678", nation, "SGS", optional,
                           fullName, "NULL"};
    const QStringList passport{fullName, "19800101", "20400101", sex, "E12345678", nation, "SGS", optional, "NULL"};
    // record() is not used because textRect() needs the device itself: font metrics depend on its
    // resolution.
    RecordingDevice device(size);
    {
        // The painter lives in a block of its own, so painting has ended before the device's texts
        // are read.
        QPainter p(&device);
        if (kind == "resident")
            paintResidentFace(p, c, QImage());
        else if (kind == "I")
            paintForeignerFace(p, c, QImage());
        else if (kind == "J")
            paintResidencePermitFace(p, c, QImage());
        else if (kind == "Y")
            paintNewForeignerFace(p, c, QImage());
        else if (kind == "pass")
            paintPassFace(p, pass, QImage(), QImage());
        else
            paintPassportFace(p, passport, QImage(), QImage());
    }
    // Without this check a face that painted nothing would pass, as the loop below would have
    // nothing to look at.
    QVERIFY(!device.engine.texts.isEmpty());
    // QRectF::contains() counts the edges as inside, so a text may touch the border of the card.
    const QRectF card(QPointF(0, 0), QSizeF(size));
    for (const PaintedText &t : device.engine.texts) {
        const QRectF r = textRect(t, &device);
        QVERIFY2(card.contains(r), qPrintable(QStringLiteral("%1 at %2,%3: %4 x %5 from %6,%7")
                                                  .arg(t.text).arg(t.at.x()).arg(t.at.y()).arg(r.width())
                                                  .arg(r.height()).arg(r.left()).arg(r.top())));
    }
}

void TestCardFaces::cardPrint()
{
    CardTexts c = resident();
    // Cut to 25 characters, the address fills lines of 11, 11 and 3, with baselines 45 apart.
    c.address = c.address.left(25);
    const auto e = record([&](QPainter &p) { paintCardPrint(p, c, portrait(102, 126)); }, QSize(1019, 1294));
    const QString fzxh = QStringLiteral("方正细黑一简体");
    compareRows(e.texts, {
        {"男", 200, 870, fzht, 21, 0}, {"汉", 415, 870, fzht, 21, 0}, {"1980", 200, 930, fzht, 21, 0},
        {"7", 380, 930, fzht, 21, 0}, {"5", 490, 930, fzht, 21, 0},
        {"某市公安局", 420, 495, fzxh, 19, 57}, {"2015.06.01-长期", 420, 560, fzxh, 19, 57},
        {c.address.left(11), 200, 1000, fzht, 28, 0}, {c.address.mid(11, 11), 200, 1045, fzht, 28, 0},
        {c.address.mid(22), 200, 1090, fzht, 28, 0}, {"王 五", 200, 800, fzht, 28, 0},
        {"110101198007050011", 360, 1210, ocrb, 28, 63},
    });
    QCOMPARE(e.images.size(), 1);
    // The print enlarges the portrait three times: 102 x 126 becomes 306 x 378.
    QCOMPARE(e.images[0].rect, QRectF(635, 740, 306, 378));
}

// The text is repeated on a grid of 7 by 7, which the painter's transformation turns across the
// page.
void TestCardFaces::watermark()
{
    const QString text = QStringLiteral("内部资料");
    const auto e = record([&](QPainter &p) { paintWatermark(p, 1019, 1294, text); }, QSize(1019, 1294));
    QCOMPARE(e.texts.size(), 49);
    // QTransform applies the last call first: a point is rotated by 45 degrees and then moved. The
    // grid's origin lands at (509, -509), half the page's width to the right and as far above its
    // top edge, and the lines run down to the right.
    QTransform expected;
    expected.translate(509, -509);
    expected.rotate(45);
    for (int i = 0; i < 49; ++i) {
        const PaintedText &t = e.texts[i];
        QCOMPARE(t.text, text);
        // Draws go row by row: number 8 is column 1 of row 1, at (411, 411).
        QCOMPARE(t.at, QPointF((i % 7) * 411, (i / 7) * 411));
        QCOMPARE(t.transform, expected);
        QCOMPARE(t.opacity, 0.4);
        QCOMPARE(t.colour, QColor(150, 150, 150));
        QCOMPARE(t.font.family(), QStringLiteral("微软雅黑"));
        QCOMPARE(t.font.pointSize(), 50);
        QCOMPARE(t.font.letterSpacing(), 15.0);
    }
    // An empty text paints nothing.
    QVERIFY(record([&](QPainter &p) { paintWatermark(p, 1019, 1294, QString()); }).texts.isEmpty());
}

void TestCardFaces::longWatermark()
{
    // Thousands of characters: every draw that can reach the picture is still made, with as much
    // of the text as can show; nothing else.
    QString text;
    // 500 different characters in turn, so that the startsWith() check below can tell a text cut
    // at its end from one taken out of the middle.
    for (int i = 0; i < 6000; ++i)
        text += QChar(0x4E00 + i % 500);
    const auto e = record([&](QPainter &p) { paintWatermark(p, 1019, 1294, text); }, QSize(1019, 1294));
    // The distance from the rotated grid's origin, half a width above the page, to a bottom
    // corner: about 1874. Nothing drawn further along a line than this can show.
    const double reach = std::hypot(509.5, 1294 + 509.5);
    // Integer division: 196968 / 1500 gives a step of 131.
    const int xStep = (6000 * 65 / 2 + 1968) / 1500;
    // Counts the starting points within reach: 0, 131 and so on up to 1834, which makes 15. Fewer
    // draws would leave out some that can show; the limit of 200 keeps the work bounded.
    int visible = 0;
    for (int x = 0; x <= reach; x += xStep)
        ++visible;
    QVERIFY(e.texts.size() >= visible);
    QVERIFY2(e.texts.size() < 200, qPrintable(QString::number(e.texts.size())));
    for (int i = 0; i < e.texts.size(); ++i) {
        // All draws lie on the first line of the grid, one step apart and with none skipped.
        QCOMPARE(e.texts[i].at, QPointF(i * xStep, 0));
        QVERIFY(text.startsWith(e.texts[i].text));
        // Letter spacing alone moves each character on by 15, so a text of 250 characters or more
        // spans twice the reach however narrow its glyphs are. The limit below makes sure that the
        // 6000 were really cut.
        QVERIFY(e.texts[i].text.size() * 15 > 2 * reach);
        QVERIFY(e.texts[i].text.size() < 1000);
    }
}

// Takes the path of a real read: the sample's raw text is parsed into IDCardInfo, and
// CardTexts::from() turns that into the strings the faces paint. The parser must return 0 before
// the fields mean anything.
void TestCardFaces::recordTexts()
{
    // The record's 8-bit texts come back as the card's own.
    const samplecards::SampleCard &card = samplecards::card("resident");
    IDCardInfo info;
    QCOMPARE(info.parseTextInfo(card.text.toStdString()), 0);
    const CardTexts c = CardTexts::from(info);
    QCOMPARE(c.name, QStringLiteral("张小明"));
    QCOMPARE(c.sex, QStringLiteral("男"));
    QCOMPARE(c.address, QStringLiteral("北京市东城区景山前街4号"));
    QCOMPARE(c.cardNum, QStringLiteral("110101198001010017"));
    QCOMPARE(c.nationName, QStringLiteral("汉"));
    // An empty record gives empty texts.
    IDCardInfo empty;
    QVERIFY(CardTexts::from(empty).name.isEmpty());
}

// One dark pixel on white, in a format without alpha. White must come out fully transparent at two
// opposite corners, while the dark pixel keeps its colour and stays opaque, as qRgb() sets alpha
// to 255. A null image gives a null image.
void TestCardFaces::transparentBackground()
{
    QImage photo(4, 2, QImage::Format_RGB32);
    photo.fill(Qt::white);
    photo.setPixel(1, 1, qRgb(10, 20, 30));
    const QImage out = clearBackground(photo);
    QCOMPARE(qAlpha(out.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(out.pixel(3, 1)), 0);
    QCOMPARE(out.pixel(1, 1), qRgb(10, 20, 30));
    QVERIFY(clearBackground(QImage()).isNull());
}

// Fonts and text drawing need a GUI application object, which this main creates before the tests
// run.
QTEST_MAIN(TestCardFaces)
#include "tst_cardfaces.moc"
