/*
 * Builds four complete cards in memory from field tables, so that each caller gets the same text
 * and photo bytes. cards() runs make() once per card on first use; make() lays the fields out with
 * textBlock() and has a portrait painted and encoded from the card's seed. card() picks one entry
 * of that shared list by folder. A failed encoding is not reported here: it stays in photo.ok and
 * photo.error for the caller to check.
 */
#include "samplecards.h"

#include <vector>

namespace samplecards {

namespace {

// A portrait in the card's own colours, with a top and a bottom that differ so that a picture
// turned upside down shows.
wltenc::Result portrait(int seed)
{
    std::vector<uint8_t> rgb(size_t(wltenc::kPixels) * 3);
    for (int y = 0; y < wltenc::kHeight; ++y) {
        for (int x = 0; x < wltenc::kWidth; ++x) {
            uint8_t *p = &rgb[size_t(y * wltenc::kWidth + x) * 3];
            // The face is a disc of radius 30 around (51, 60), so it covers rows 31 to 89. The
            // green behind it rises with x, which makes a left-right flip visible too.
            const bool face = (x - 51) * (x - 51) + (y - 60) * (y - 60) < 30 * 30;
            // Each formula has to stay within 0..255 for the seeds in use, since the cast would
            // wrap. Seed 3 gives a red of 150 on the face and 130 behind it.
            p[0] = uint8_t(face ? 210 - seed * 20 : 40 + seed * 30);
            p[1] = uint8_t(face ? 170 : 60 + x + seed * 10);
            // Blue depends on the row alone, so the band above row 40 also crosses the top of the
            // face. The step shrinks with the seed: 220 against 90 for seed 0, 145 against 135 for
            // seed 3.
            p[2] = uint8_t(y < 40 ? 220 - seed * 25 : 90 + seed * 15);
        }
    }
    wltenc::Options o;
    o.levels = 3;
    o.allowTruncation = true;
    o.recordMask = 0x5A; // the mask of the project's own records (photodec's kRecordMask)
    return wltenc::encodeRgb(rgb, o);
}

SampleCard make(const QString &folder, const QVector<Field> &fields, int seed)
{
    SampleCard c;
    c.folder = folder;
    c.fields = fields;
    c.text = textBlock(fields);
    c.photo = portrait(seed);
    return c;
}

} // namespace

QByteArray textBlock(const QVector<Field> &fields)
{
    QString text(128, QLatin1Char(' '));
    // Padding or cutting to exactly f.length keeps the text at 128 characters, provided start +
    // length does not pass 128. The last field of card Y, 125 + 3, just fits.
    for (const Field &f : fields)
        text.replace(f.start, f.length, f.text.leftJustified(f.length, QLatin1Char(' '), true));
    QByteArray block;
    for (const QChar c : text) {
        // Low byte first: U+5F20 is stored as 20 5F, the digit 1 as 31 00.
        block.append(char(c.unicode() & 0xFF));
        block.append(char(c.unicode() >> 8));
    }
    return block;
}

const QVector<SampleCard> &cards()
{
    // Built on the first call and kept until the program ends, so references into it stay valid.
    static const QVector<SampleCard> all{
        make(QStringLiteral("resident"),
             {{0, 15, QStringLiteral("张小明")},
              {15, 1, QStringLiteral("1")},
              {16, 2, QStringLiteral("01")},
              {18, 8, QStringLiteral("19800101")},
              {26, 35, QStringLiteral("北京市东城区景山前街4号")},
              {61, 18, QStringLiteral("110101198001010017")},
              {79, 15, QStringLiteral("北京市公安局东城分局")},
              {94, 8, QStringLiteral("20150101")},
              {102, 8, QStringLiteral("20350101")}},
             0),
        make(QStringLiteral("J"),
             {{0, 15, QStringLiteral("陈美玲")},
              {15, 1, QStringLiteral("2")},
              {18, 8, QStringLiteral("19900215")},
              {26, 35, QStringLiteral("广东省深圳市福田区福华路88号")},
              {61, 18, QStringLiteral("810000199002150028")},
              {79, 15, QStringLiteral("深圳市公安局")},
              {94, 8, QStringLiteral("20200601")},
              {102, 8, QStringLiteral("20250601")},
              {110, 9, QStringLiteral("H12345678")},
              {119, 2, QStringLiteral("01")},
              {124, 1, QStringLiteral("J")}},
             1),
        make(QStringLiteral("I"),
             {{0, 60, QStringLiteral("SMITH, JOHN WILLIAM")},
              {60, 1, QStringLiteral("1")},
              {61, 15, QStringLiteral("USA110075070215")},
              {76, 3, QStringLiteral("USA")},
              {79, 15, QStringLiteral("史密斯")},
              {94, 8, QStringLiteral("20100315")},
              {102, 8, QStringLiteral("20200315")},
              {110, 8, QStringLiteral("19750702")},
              {118, 2, QStringLiteral("01")},
              {120, 4, QStringLiteral("1500")},
              {124, 1, QStringLiteral("I")}},
             2),
        make(QStringLiteral("Y"),
             {{0, 15, QStringLiteral("约翰")},
              {15, 1, QStringLiteral("1")},
              {16, 2, QStringLiteral("00")},
              {18, 8, QStringLiteral("19800101")},
              {26, 35, QStringLiteral("SMITH, JOHN")},
              {61, 18, QStringLiteral("931000198001011234")},
              {79, 15, QStringLiteral("国家移民管理局")},
              {94, 8, QStringLiteral("20230901")},
              {102, 8, QStringLiteral("20330901")},
              {110, 11, QStringLiteral("WILLIAM")},
              {121, 3, QStringLiteral("USA")},
              {124, 1, QStringLiteral("Y")},
              {125, 3, QStringLiteral("567")}},
             3),
    };
    return all;
}

const SampleCard &card(const QString &folder)
{
    for (const SampleCard &c : cards())
        if (c.folder == folder)
            return c;
    // An unknown folder yields the resident card rather than an error.
    return cards().front();
}

} // namespace samplecards
