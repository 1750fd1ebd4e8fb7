// The test encoder on its own: QM coder against the T.81 known answer, the forward transform
// against the inverse, label splitting and contour filling on hand-worked cases, plane cuts and
// the record layout.

#include "planecoder.h"
#include "qmcoder.h"
#include "shape.h"
#include "transform.h"
#include "wltencoder.h"

#include <QtTest>

#include <cmath>
#include <random>

using namespace wltenc;

namespace {

// T.81 Annex K.4.1: 256 decisions in one context and their code.
const uint8_t kK41Decisions[32] = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                                   0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                                   0x9E, 0xF6, 0x74, 0xEA, 0xAB, 0xF7, 0x69, 0x7E, 0xE7, 0x4C};
// The listed code ends with the marker FF D9 that terminates it in a JPEG stream.
const uint8_t kK41Code[31] = {0x65, 0x5B, 0x51, 0x44, 0xF7, 0x96, 0x9D, 0x51, 0x78, 0x55, 0xBF,
                              0xFF, 0x00, 0xFC, 0x51, 0x84, 0xC7, 0xCE, 0xF9, 0x39, 0x00, 0x28,
                              0x7D, 0x46, 0x70, 0x8E, 0xCB, 0xC0, 0xF6, 0xFF, 0xD9};

int k41Bit(int i)
{
    return (kK41Decisions[i / 8] >> (7 - i % 8)) & 1;
}

std::vector<int> fullLabels(const PlaneGeometry &g)
{
    std::vector<int> labels(g.size(), 0);
    for (int i = 0; i < g.height; ++i)
        for (int j = 0; j < g.width; ++j)
            labels[i * g.paddedWidth + j] = 1;
    return labels;
}

std::vector<uint8_t> smoothPicture()
{
    std::vector<uint8_t> rgb(size_t(kPixels) * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double v = 100 + 40 * std::sin(x / 20.0) * std::cos(y / 30.0);
            uint8_t *p = &rgb[size_t(y * kWidth + x) * 3];
            p[0] = uint8_t(std::lround(v + 20));
            p[1] = uint8_t(std::lround(v));
            p[2] = uint8_t(std::lround(v - 20));
        }
    }
    return rgb;
}

} // namespace

class TestWltEncoder : public QObject
{
    Q_OBJECT

private slots:
    void qmKnownAnswer();
    void qmRoundTrip_data();
    void qmRoundTrip();
    void modelTree();
    void splitLabelsByHand_data();
    void splitLabelsByHand();
    void transformPairs_data();
    void transformPairs();
    void liftingShortSegments();
    void contourFill();
    void planeCuts_data();
    void planeCuts();
    void recordLayout();
    void refusals();
};

void TestWltEncoder::qmKnownAnswer()
{
    QmEncoder encoder;
    QmContext cx;
    for (int i = 0; i < 256; ++i)
        encoder.encode(cx, k41Bit(i));
    const std::vector<uint8_t> code = encoder.finish();
    QCOMPARE(code, std::vector<uint8_t>(kK41Code, kK41Code + 29));

    // The decoder side reads the listed bytes, marker included, behind the segment marker 0x6F.
    std::vector<uint8_t> segment{0x6F};
    segment.insert(segment.end(), kK41Code, kK41Code + 31);
    segment.push_back(0);
    QmDecoder decoder(segment.data(), int(segment.size()), int(segment.size()));
    QVERIFY(decoder.valid());
    QmContext dx;
    for (int i = 0; i < 256; ++i)
        QCOMPARE(decoder.decode(dx), k41Bit(i));
}

void TestWltEncoder::qmRoundTrip_data()
{
    QTest::addColumn<int>("seed");
    QTest::addColumn<int>("lpsPerMille");
    QTest::addColumn<int>("contexts");
    QTest::newRow("skewed, one context") << 1 << 3 << 1;
    QTest::newRow("even, one context") << 2 << 500 << 1;
    QTest::newRow("mixed, many contexts") << 3 << 150 << 7;
    QTest::newRow("rare ones") << 4 << 1 << 3;
    QTest::newRow("mostly ones") << 5 << 990 << 2;
}

void TestWltEncoder::qmRoundTrip()
{
    // Long random runs pass through carries, stacked 0xFF bytes and stuffing.
    QFETCH(int, seed);
    QFETCH(int, lpsPerMille);
    QFETCH(int, contexts);
    std::mt19937 rng(seed);
    for (int round = 0; round < 200; ++round) {
        const int n = int(rng() % 4000) + 1;
        std::vector<int> bits(n), cxs(n);
        for (int i = 0; i < n; ++i) {
            cxs[i] = int(rng() % contexts);
            bits[i] = int(rng() % 1000) < lpsPerMille;
        }
        std::vector<QmContext> enc(contexts), dec(contexts);
        QmEncoder encoder;
        for (int i = 0; i < n; ++i)
            encoder.encode(enc[cxs[i]], bits[i]);
        const std::vector<uint8_t> code = encoder.finish();
        if (!code.empty())
            QVERIFY(code.back() != 0);
        std::vector<uint8_t> segment{0x6F};
        segment.insert(segment.end(), code.begin(), code.end());
        for (size_t i = 0; i + 1 < code.size(); ++i)
            if (code[i] == 0xFF)
                QCOMPARE(code[i + 1], uint8_t(0)); // no marker inside the code
        QmDecoder decoder(segment.data(), int(segment.size()), int(segment.size()) + 1);
        for (int i = 0; i < n; ++i)
            QCOMPARE(decoder.decode(dec[cxs[i]]), bits[i]);
    }
}

void TestWltEncoder::modelTree()
{
    // The decisions (context, bit) of each symbol, worked out from the tree by hand: 3 symbols:
    // node 0 separates {0, 1} from 2, node 1 separates 0 from 1; 4 symbols: node 0 {0, 1} from
    // {2, 3}, node 1 0 from 1, node 2 2 from 3; 8 symbols: the symbol's bits through nodes 0;
    // 1 and 4; 2, 3, 5 and 6.
    const std::vector<std::vector<std::pair<int, int>>> three = {{{0, 0}, {1, 0}}, {{0, 0}, {1, 1}}, {{0, 1}}};
    const std::vector<std::vector<std::pair<int, int>>> four = {
        {{0, 0}, {1, 0}}, {{0, 0}, {1, 1}}, {{0, 1}, {2, 0}}, {{0, 1}, {2, 1}}};
    std::vector<std::vector<std::pair<int, int>>> eightTable;
    for (int s = 0; s < 8; ++s) {
        const int second = (s & 4) ? 4 : 1;
        const int third = (s & 4) ? ((s & 2) ? 6 : 5) : ((s & 2) ? 3 : 2);
        eightTable.push_back({{0, (s >> 2) & 1}, {second, (s >> 1) & 1}, {third, s & 1}});
    }
    const std::vector<std::vector<std::pair<int, int>>> &eight = eightTable;
    for (const std::vector<std::vector<std::pair<int, int>>> *table : {&three, &four, &eight}) {
        const int symbols = int(table->size());
        // A sequence of symbols through the model codes like the same decisions by hand, and the
        // model decodes it back.
        std::vector<int> sequence;
        for (int k = 0; k < 60; ++k)
            sequence.push_back((k * 5 + k / 7) % symbols);
        QmEncoder viaModel, byHand;
        QmModel model(symbols);
        std::vector<QmContext> cx(symbols - 1);
        for (int s : sequence) {
            model.encode(viaModel, s);
            for (const auto &[node, bit] : (*table)[s])
                byHand.encode(cx[node], bit);
        }
        const std::vector<uint8_t> code = viaModel.finish();
        QCOMPARE(code, byHand.finish());
        std::vector<uint8_t> segment{0x6F};
        segment.insert(segment.end(), code.begin(), code.end());
        QmDecoder decoder(segment.data(), int(segment.size()), int(segment.size()) + 1);
        QmModel back(symbols);
        for (int s : sequence)
            QCOMPARE(back.decode(decoder), s);
    }
}

void TestWltEncoder::splitLabelsByHand_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QVector<int>>("labels");
    QTest::addColumn<QVector<int>>("expected");
    // Lone sample at an odd column moves into the low half; its place is marked 128.
    QTest::newRow("row move") << 4 << 2 << QVector<int>{0, 1, 0, 0, 0, 0, 0, 0}
                              << QVector<int>{1, 0, 128, 0, 0, 0, 0, 0};
    // Lone sample at an odd row moves up; its place is marked 129.
    QTest::newRow("column move") << 2 << 4 << QVector<int>{0, 0, 1, 0, 0, 0, 0, 0}
                                 << QVector<int>{1, 0, 0, 0, 129, 0, 0, 0};
    // A row marker above a lone sample becomes 130.
    QTest::newRow("column move over a row marker") << 2 << 2 << QVector<int>{0, 1, 1, 1}
                                                   << QVector<int>{1, 1, 1, 130};
    // Region 2 is never moved; a lone 1 beside a 2 is not moved either.
    QTest::newRow("region 2 stays") << 4 << 2 << QVector<int>{0, 2, 2, 1, 0, 0, 0, 0}
                                    << QVector<int>{0, 2, 2, 1, 0, 0, 0, 0};
    QTest::newRow("lone at even column stays") << 4 << 2 << QVector<int>{0, 0, 1, 0, 0, 0, 0, 0}
                                               << QVector<int>{0, 1, 0, 0, 0, 0, 0, 0};
}

void TestWltEncoder::splitLabelsByHand()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QVector<int>, labels);
    QFETCH(QVector<int>, expected);
    const PlaneGeometry g = PlaneGeometry::make(width, height, 1);
    QCOMPARE(g.size(), labels.size());
    std::vector<int> plane(labels.begin(), labels.end());
    splitLabels(plane, g, 1);
    QCOMPARE(QVector<int>(plane.begin(), plane.end()), expected);
}

void TestWltEncoder::transformPairs_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<QString>("shape");
    for (int l : {0, 1, 3, 4, 6}) {
        for (const char *shape : {"full", "sparse", "ellipse", "two regions"})
            QTest::newRow(qPrintable(QStringLiteral("L=%1 %2").arg(l).arg(shape))) << l << QString(shape);
    }
}

void TestWltEncoder::transformPairs()
{
    // The forward transform inverts the decoder's inverse: exactly without levels and for a
    // constant plane without shape; otherwise only high-pass values that the 1.4142 scaling cannot
    // reach cost a little (two-sample segments are not scaled, so even a constant plane gives
    // high-pass values at the next level where they meet scaled ones).
    QFETCH(int, levels);
    QFETCH(QString, shape);
    const PlaneGeometry g = PlaneGeometry::make(kWidth, kHeight, levels);
    std::mt19937 rng(uint32_t(levels * 31 + shape.size()));
    std::vector<int> labels = fullLabels(g);
    if (shape == "sparse") {
        for (int &v : labels)
            v = v && (rng() % 3 != 0);
    } else if (shape == "ellipse" || shape == "two regions") {
        const std::vector<uint8_t> mask = shapeMask({ellipseContour(50, 60, 40, 55)},
                                                    shape == "two regions", 40);
        QVERIFY(!mask.empty());
        for (int i = 0; i < kHeight; ++i)
            for (int j = 0; j < kWidth; ++j)
                labels[i * g.paddedWidth + j] = mask[i * kWidth + j];
    }
    std::vector<int> constant(g.size(), 0), noise(g.size(), 0);
    for (int i = 0; i < g.size(); ++i) {
        constant[i] = 173;
        noise[i] = int(rng() % 256);
    }
    const std::vector<int> c1 = inverseTransform(forwardTransform(constant, labels, g), labels, g);
    const std::vector<int> c2 = inverseTransform(forwardTransform(noise, labels, g), labels, g);
    int worst = 0;
    double total = 0;
    int inside = 0;
    for (int i = 0; i < g.size(); ++i) {
        if (labels[i] == 0) {
            QCOMPARE(c1[i], 0);
            continue;
        }
        if (shape == "full")
            QCOMPARE(c1[i], 173);
        const int e = std::abs(c2[i] - noise[i]);
        worst = std::max(worst, std::abs(c1[i] - 173));
        if (levels == 0)
            QCOMPARE(e, 0);
        worst = std::max(worst, e);
        total += e;
        ++inside;
    }
    QVERIFY2(worst <= 6, qPrintable(QString::number(worst)));
    QVERIFY(total / inside < 1.0);
}

void TestWltEncoder::liftingShortSegments()
{
    // A segment of two samples is not scaled; one of one sample is only scaled by 0.7071.
    int out[2];
    int lo[1] = {10}, hi[1] = {4};
    inverseLifting53(out, lo, hi, 0, 2);
    QCOMPARE(out[0], 10 - ((4 + 1) >> 1));
    QCOMPARE(out[1], 4 + out[0]);
    int one[1];
    int lo1[1] = {141};
    inverseLifting53(one, lo1, hi, 1, 1);
    QCOMPARE(one[0], 100); // R(141 x 0.7071) = R(99.70)
    QCOMPARE(roundHalfAway(-2.5), -3);
    QCOMPARE(roundHalfAway(2.5), 3);
}

void TestWltEncoder::contourFill()
{
    // A rectangle fills exactly its box, outline included.
    const Contour rect = rectangleContour(10, 20, 60, 100);
    const std::vector<uint8_t> mask = shapeMask({rect}, false, 0);
    QCOMPARE(int(mask.size()), kPixels);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            QCOMPARE(int(mask[y * kWidth + x]), (x >= 10 && x <= 60 && y >= 20 && y <= 100) ? 1 : 0);

    // One step to the right toggles nothing and marks its two points.
    Contour step;
    step.startX = 5;
    step.startY = 7;
    step.directions = {0};
    const FilledContour f = fillChainCodeRegion(step);
    QCOMPARE(f.width, 2);
    QCOMPARE(f.height, 1);
    QCOMPARE(f.bitmap, std::vector<uint8_t>({255, 255}));

    // Two regions: the inside's first K picture rows become region 2; K = 0 leaves none.
    const std::vector<uint8_t> two = shapeMask({rect}, true, 50);
    QCOMPARE(int(two[30 * kWidth + 30]), 2);
    QCOMPARE(int(two[49 * kWidth + 30]), 2);
    QCOMPARE(int(two[50 * kWidth + 30]), 1);
    QCOMPARE(int(two[10 * kWidth + 30]), 0);
    const std::vector<uint8_t> none = shapeMask({rect}, true, 0);
    QCOMPARE(none, mask);

    // The ellipse outline closes and fills a symmetric blob around its centre.
    const Contour e = ellipseContour(50, 60, 30, 40);
    int x = e.startX, y = e.startY;
    static const int dx[8] = {1, 1, 0, -1, -1, -1, 0, 1}, dy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    for (int d : e.directions) {
        x += dx[d];
        y += dy[d];
    }
    QCOMPARE(x, e.startX);
    QCOMPARE(y, e.startY);
    const std::vector<uint8_t> blob = shapeMask({e}, false, 0);
    QCOMPARE(int(blob[60 * kWidth + 50]), 1);
    QCOMPARE(int(blob[60 * kWidth + 21]), 1);
    QCOMPARE(int(blob[60 * kWidth + 79]), 1);
    QCOMPARE(int(blob[60 * kWidth + 18]), 0);
    QCOMPARE(int(blob[15 * kWidth + 50]), 0);
    QCOMPARE(int(blob[25 * kWidth + 50]), 1);

    // Outlines that leave the picture are refused.
    QVERIFY(shapeMask({rectangleContour(90, 10, 110, 20)}, false, 0).empty());
}

void TestWltEncoder::planeCuts_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("passLength");
    for (int m : {40, 77, 150, 311, 600})
        QTest::newRow(qPrintable(QStringLiteral("L=4 M=%1").arg(m))) << 4 << m;
    QTest::newRow("L=0 M=200") << 0 << 200;
    QTest::newRow("L=1 M=480") << 1 << 480;
}

void TestWltEncoder::planeCuts()
{
    // Planes too big for their budget are cut where the stop rule ends them exactly (the encoder
    // checks every cut with its own decoder).
    QFETCH(int, levels);
    QFETCH(int, passLength);
    Options o;
    o.levels = levels;
    o.passLength = {{passLength, 0}};
    const std::vector<uint8_t> picture = smoothPicture();
    const Result r = encodeRgb(picture, o);
    QVERIFY2(r.ok, r.error.c_str());
    QVERIFY(r.cut[0][0]);
    QCOMPARE(r.passLength[0], passLength);
    QCOMPARE(int(r.record.size()), kRecordSize);
}

void TestWltEncoder::recordLayout()
{
    Options o;
    o.levels = 3;
    o.allowTruncation = true;
    o.recordMask = 0x5A;
    o.leadingBytes = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    const Result plain = encodeRgb(smoothPicture(), o);
    QVERIFY2(plain.ok, plain.error.c_str());
    const std::vector<uint8_t> &rec = plain.record;
    QCOMPARE(int(rec.size()), kRecordSize);
    QCOMPARE(rec[0], uint8_t(1));
    QCOMPARE(rec[9], uint8_t(10));
    QCOMPARE(rec[10] ^ 0x5A, 0xC3); // L = 3, S = 0, P = 3
    const int m = (rec[11] ^ 0x5A) | (rec[12] ^ 0x5A) << 8 | (rec[13] ^ 0x5A) << 16 | (rec[14] ^ 0x5A) << 24;
    QCOMPARE(m, plain.passLength[0]);
    QCOMPARE(rec[16] ^ 0x5A, 0x6F); // after K of plane 0
    // Plane budgets: B0 = n x 85 / 100 + 10, B1 = n x 8 / 100 + 10 with n = M - 4.
    const int n = m - 4;
    QCOMPARE(rec[15 + n * 85 / 100 + 10 + 1] ^ 0x5A, 0x6F);
    QCOMPARE(rec[15 + n * 85 / 100 + 10 + n * 8 / 100 + 10 + 1] ^ 0x5A, 0x6F);

    o.shapeFlag = 1;
    o.contours = {rectangleContour(10, 10, 90, 110)};
    const Result shaped = encodeRgb(smoothPicture(), o);
    QVERIFY2(shaped.ok, shaped.error.c_str());
    QCOMPARE(shaped.record[10] ^ 0x5A, 0xD3); // S = 1
    QCOMPARE(shaped.record[13], uint8_t(0x5A)); // high bytes of the segment length
    QCOMPARE(shaped.record[14], uint8_t(0x5A));
    QCOMPARE(shaped.record[15] ^ 0x5A, 0x6F);
}

void TestWltEncoder::refusals()
{
    std::vector<uint8_t> noisy(size_t(kPixels) * 3);
    std::mt19937 rng(7);
    for (uint8_t &b : noisy)
        b = uint8_t(rng());
    Options o;
    o.levels = 0;
    const Result big = encodeRgb(noisy, o);
    QVERIFY(!big.ok);
    QVERIFY(big.record.empty());
    QVERIFY(QString::fromStdString(big.error).contains("stream bytes"));
    o.planes = 2;
    QVERIFY(!encodeRgb(noisy, o).ok);
    o.planes = 3;
    o.contours = {rectangleContour(1, 1, 5, 5)};
    QVERIFY(!encodeRgb(noisy, o).ok); // contours without a shape flag
    QVERIFY(!encodeRgb(std::vector<uint8_t>(10), Options()).ok);
}

QTEST_APPLESS_MAIN(TestWltEncoder)
#include "tst_wltencoder.moc"
