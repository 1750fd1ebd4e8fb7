// Round trips through the portrait decoder: records written by the test encoder (an independent
// reading of the record format) are decoded by unpack. Where the result can be worked out by hand
// (no wavelet levels, plain colours, the colour conversion and its rounding) the test does that;
// elsewhere unpack must give exactly the picture the encoder predicts, and that picture must stay
// close to the encoded one.

#include "photodec/wlt.h"
#include "wltencoder.h"

#include <QtTest>

#include <cmath>
#include <functional>
#include <random>

using namespace wltenc;

namespace {

using Rgb = std::array<int, 3>;

// Decodes a record with flag 604; returns the picture top-down, 3 bytes a pixel.
struct Decoded {
    int result = 0;
    std::vector<uint8_t> raw;  // unpack's output as it stands (bottom row first)
    std::vector<uint8_t> rgb;  // rows top-down
    Rgb at(int x, int y) const
    {
        const uint8_t *p = &rgb[size_t(y * kWidth + x) * 3];
        return {{p[0], p[1], p[2]}};
    }
};

Decoded decode(const std::vector<uint8_t> &record)
{
    Decoded d;
    std::vector<char> dst(size_t(wlt::kOutputSize), char(0x11));
    d.result = unpack(reinterpret_cast<const char *>(record.data()), dst.data(), wlt::kFlagNoFile);
    d.raw.assign(dst.begin(), dst.end());
    d.rgb.resize(dst.size());
    for (int r = 0; r < kHeight; ++r)
        std::copy(dst.begin() + r * wlt::kOutputRowSize, dst.begin() + (r + 1) * wlt::kOutputRowSize,
                  d.rgb.begin() + (kHeight - 1 - r) * wlt::kOutputRowSize);
    return d;
}

// The decoder's colour conversion, written out from its definition: truncation toward zero after
// a left-to-right evaluation in double precision, then a clamp.
Rgb convert(int y, int cb, int cr)
{
    auto clamp = [](double v) { return std::clamp(int(v), 0, 255); };
    return {{clamp(y + 1.402 * (cr - 128)), clamp(y - 0.34414 * (cb - 128) - 0.71414 * (cr - 128)),
             clamp(y + 1.772 * (cb - 128))}};
}

QString pixelText(const Rgb &c)
{
    return QStringLiteral("(%1, %2, %3)").arg(c[0]).arg(c[1]).arg(c[2]);
}

// The first pixel where the decoded picture differs from `want`, or an empty string.
QString firstDifference(const Decoded &d, const std::function<Rgb(int, int)> &want,
                        const std::function<bool(int, int)> &checked = {})
{
    int count = 0;
    QString first;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (checked && !checked(x, y))
                continue;
            const Rgb w = want(x, y);
            if (d.at(x, y) == w)
                continue;
            if (count++ == 0)
                first = QStringLiteral("x %1 y %2: got %3, expected %4")
                            .arg(x).arg(y).arg(pixelText(d.at(x, y)), pixelText(w));
        }
    }
    return count ? QStringLiteral("%1 pixels differ; first at %2").arg(count).arg(first) : QString();
}

Rgb predicted(const Result &r, int x, int y)
{
    const uint8_t *p = &r.predictedRgb[size_t(y * kWidth + x) * 3];
    return {{p[0], p[1], p[2]}};
}

// unpack must give the picture the encoder predicts, pixel for pixel.
void verifyPrediction(const Result &r, const Decoded &d)
{
    QCOMPARE(d.result, wlt::kResultOk);
    QVERIFY(!r.predictedRgb.empty());
    const QString diff = firstDifference(d, [&](int x, int y) { return predicted(r, x, y); });
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

// Largest channel difference between the decoded and the encoded picture over the checked pixels.
int largestError(const Decoded &d, const std::vector<uint8_t> &picture,
                 const std::function<bool(int, int)> &checked)
{
    int worst = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (checked(x, y))
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(d.at(x, y)[c] - picture[size_t(y * kWidth + x) * 3 + c]));
    return worst;
}

bool inside(const Result &r, int x, int y)
{
    return r.regionLabels[size_t(y * kWidth + x)] != 0;
}

// Pixels whose 3 x 3 neighbourhood is all outside: the background is not smoothed there.
bool plainBackground(const Result &r, int x, int y)
{
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if (xx >= 0 && yy >= 0 && xx < kWidth && yy < kHeight && inside(r, xx, yy))
                return false;
        }
    return true;
}

Planes constantPlanes(int y, int cb, int cr)
{
    Planes p;
    p.y.assign(kPixels, uint8_t(y));
    p.cb.assign(kPixels, uint8_t(cb));
    p.cr.assign(kPixels, uint8_t(cr));
    return p;
}

// Smooth test pictures, rows top-down, red, green, blue.
std::vector<uint8_t> picture(const QString &name)
{
    std::vector<uint8_t> rgb(size_t(kPixels) * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            double r, g, b;
            if (name == "waves") {
                r = 120 + 60 * std::sin(x / 30.0 + 1) + 20 * std::cos(y / 25.0);
                g = 100 + 50 * std::cos((x + y) / 40.0);
                b = 140 + 40 * std::sin(y / 35.0 - 1);
            } else if (name == "ramps") {
                r = 90 + x;
                g = 60 + y;
                b = 200 - x / 2.0;
            } else if (name == "radial") {
                const double dist = std::hypot(x - 51, y - 63);
                r = 200 - dist;
                g = 150 - dist / 2;
                b = 100 + dist / 3;
            } else if (name == "soft") {
                const double v = 110 + 50 * std::sin(x / 25.0) * std::cos(y / 33.0);
                r = v + 25 + 6 * std::sin(y / 40.0);
                g = v;
                b = v - 15 + 5 * std::cos(x / 30.0);
            } else { // "sine": a grey-ish picture with a constant tint
                const double v = 100 + 40 * std::sin(x / 20.0) * std::cos(y / 30.0);
                r = v + 20;
                g = v;
                b = v - 20;
            }
            uint8_t *p = &rgb[size_t(y * kWidth + x) * 3];
            p[0] = uint8_t(std::lround(r));
            p[1] = uint8_t(std::lround(g));
            p[2] = uint8_t(std::lround(b));
        }
    }
    return rgb;
}

Options codingOptions(int levels)
{
    Options o;
    o.levels = levels;
    o.allowTruncation = true;
    o.recordMask = wlt::kRecordMask;
    return o;
}

} // namespace

class TestWltRoundTrip : public QObject
{
    Q_OBJECT

private slots:
    void handDerived_data();
    void handDerived();
    void orientation();
    void smoothPictures_data();
    void smoothPictures();
    void shapes_data();
    void shapes();
    void gradients_data();
    void gradients();
    void grey_data();
    void grey();
    void stopRule_data();
    void stopRule();
    void cardLikeRecord();
};

void TestWltRoundTrip::handDerived_data()
{
    // Plain pictures without wavelet levels: the samples come back as coded, so every pixel is
    // the colour conversion of (Y, Cb, Cr), worked out here by hand.
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("cb");
    QTest::addColumn<int>("cr");
    QTest::addColumn<int>("r");
    QTest::addColumn<int>("g");
    QTest::addColumn<int>("b");
    QTest::newRow("neutral grey") << 100 << 128 << 128 << 100 << 100 << 100;
    // R = 200 + 1.402 x 127 = 378.05 -> 255; G = 200 - 0.71414 x 127 = 109.30 -> 109.
    QTest::newRow("red clamped") << 200 << 128 << 255 << 255 << 109 << 200;
    // R = 10 - 179.456 -> 0; G = 10 + 44.050 + 91.410 = 145.46 -> 145; B = 10 - 226.816 -> 0.
    QTest::newRow("negatives clamped") << 10 << 0 << 0 << 0 << 145 << 0;
    // R = 98.598, G = 101.058, B = 98.228: truncated, not rounded.
    QTest::newRow("truncation below 128") << 100 << 127 << 127 << 98 << 101 << 98;
    // G = 100 - 0.34414 - 0.71414 = 98.94 -> 98.
    QTest::newRow("truncation above 128") << 100 << 129 << 129 << 101 << 98 << 101;
    // R = 100 - 89.728 = 10.27, G = 100 - 22.025 + 45.705 = 123.68, B = 100 + 113.408 = 213.41.
    QTest::newRow("both differences") << 100 << 192 << 64 << 10 << 123 << 213;
    QTest::newRow("white") << 255 << 128 << 128 << 255 << 255 << 255;
    QTest::newRow("black") << 0 << 128 << 128 << 0 << 0 << 0;
}

void TestWltRoundTrip::handDerived()
{
    QFETCH(int, y);
    QFETCH(int, cb);
    QFETCH(int, cr);
    QFETCH(int, r);
    QFETCH(int, g);
    QFETCH(int, b);
    QCOMPARE(convert(y, cb, cr), (Rgb{{r, g, b}}));

    Options o = codingOptions(0);
    o.allowTruncation = false;
    const Result coded = encodePlanes(constantPlanes(y, cb, cr), o);
    QVERIFY2(coded.ok, coded.error.c_str());
    const Decoded d = decode(coded.record);
    QCOMPARE(d.result, wlt::kResultOk);
    const QString diff = firstDifference(d, [&](int, int) { return Rgb{{r, g, b}}; });
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TestWltRoundTrip::orientation()
{
    // Top half one colour, bottom half another: unpack's first row is the picture's bottom row,
    // its first pixel the bottom-left one, bytes red, green, blue.
    Planes bands = constantPlanes(200, 128, 255);
    for (int i = kPixels / 2; i < kPixels; ++i) {
        bands.y[i] = 10;
        bands.cb[i] = 0;
        bands.cr[i] = 0;
    }
    Options o = codingOptions(0);
    o.allowTruncation = false;
    const Result coded = encodePlanes(bands, o);
    QVERIFY2(coded.ok, coded.error.c_str());
    const Decoded d = decode(coded.record);
    QCOMPARE(d.result, wlt::kResultOk);
    QCOMPARE(int(d.raw[0]), 0);
    QCOMPARE(int(d.raw[1]), 145);
    QCOMPARE(int(d.raw[2]), 0);
    QCOMPARE(int(d.raw[size_t(wlt::kOutputSize) - 3]), 255);
    QCOMPARE(int(d.raw[size_t(wlt::kOutputSize) - 2]), 109);
    QCOMPARE(int(d.raw[size_t(wlt::kOutputSize) - 1]), 200);
    QString diff = firstDifference(d, [](int, int y) {
        return y < kHeight / 2 ? Rgb{{255, 109, 200}} : Rgb{{0, 145, 0}};
    });
    QVERIFY2(diff.isEmpty(), qPrintable(diff));

    // A grey staircase, one step every 8 rows, left to right the same.
    Planes stairs = constantPlanes(0, 128, 128);
    for (int y = 0; y < kHeight; ++y)
        std::fill(stairs.y.begin() + y * kWidth, stairs.y.begin() + (y + 1) * kWidth, uint8_t(16 + 8 * (y / 8)));
    const Result steps = encodePlanes(stairs, o);
    QVERIFY2(steps.ok, steps.error.c_str());
    const Decoded s = decode(steps.record);
    QCOMPARE(s.result, wlt::kResultOk);
    diff = firstDifference(s, [](int, int y) {
        const int v = 16 + 8 * (y / 8);
        return Rgb{{v, v, v}};
    });
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TestWltRoundTrip::smoothPictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("tolerance");
    QTest::newRow("sine L3") << "sine" << 3 << 3;
    QTest::newRow("soft L3") << "soft" << 3 << 7;
    QTest::newRow("sine L4") << "sine" << 4 << 3;
    QTest::newRow("soft L4") << "soft" << 4 << 6;
    QTest::newRow("radial L4") << "radial" << 4 << 8;
    QTest::newRow("ramps L4") << "ramps" << 4 << 8;
    QTest::newRow("waves L4") << "waves" << 4 << 9;
}

void TestWltRoundTrip::smoothPictures()
{
    QFETCH(QString, name);
    QFETCH(int, levels);
    QFETCH(int, tolerance);
    const std::vector<uint8_t> rgb = picture(name);
    const Result coded = encodeRgb(rgb, codingOptions(levels));
    QVERIFY2(coded.ok, coded.error.c_str());
    const Decoded d = decode(coded.record);
    verifyPrediction(coded, d);
    const int worst = largestError(d, rgb, [](int, int) { return true; });
    QVERIFY2(worst <= tolerance, qPrintable(QString::number(worst)));
}

void TestWltRoundTrip::shapes_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("shapeFlag");
    QTest::addColumn<QString>("outline");
    QTest::addColumn<int>("region2Rows"); // -1: one region
    QTest::addColumn<int>("tolerance");   // inside the shape; -1: not checked
    // At L = 0 a plain colour inside (the coded samples come back exactly).
    QTest::newRow("rectangle L0") << 0 << 1 << "rectangle" << -1 << 0;
    QTest::newRow("ellipse L0") << 0 << 1 << "ellipse" << -1 << 0;
    QTest::newRow("rectangle L3") << 3 << 1 << "rectangle" << -1 << 3;
    QTest::newRow("ellipse L3") << 3 << 1 << "ellipse" << -1 << 3;
    QTest::newRow("ellipse L4") << 4 << 1 << "ellipse" << -1 << 3;
    QTest::newRow("two contours L4") << 4 << 1 << "two rectangles" << -1 << 3;
    // Inside reaching the left and bottom edges: the picture's border is never smoothed.
    QTest::newRow("touching the border L4") << 4 << 1 << "border rectangle" << -1 << 3;
    QTest::newRow("two regions rectangle L4") << 4 << 1 << "rectangle" << 40 << 3;
    QTest::newRow("two regions ellipse L3") << 3 << 1 << "ellipse" << 40 << 4;
    QTest::newRow("two regions L0") << 0 << 1 << "rectangle" << 40 << 0;
    // K = 0: no pixel is in region 2, yet the second pass is written and read.
    QTest::newRow("two regions K 0") << 4 << 1 << "ellipse" << 0 << 3;
    QTest::newRow("shape flag 2") << 4 << 2 << "ellipse" << -1 << 3;
    QTest::newRow("shape flag 3") << 4 << 3 << "ellipse" << -1 << 3;
    // A shape segment without contours: the whole picture is inside, no background.
    QTest::newRow("no contour") << 4 << 1 << "none" << -1 << 3;
    // A lone region-2 sample at the top of this ellipse (odd column) is lost by the format: the
    // split region labels keep region-2 samples where they are, while the inverse transform moves
    // lone samples; unpack must still give exactly the predicted picture.
    QTest::newRow("two regions, lone region-2 sample") << 3 << 1 << "odd ellipse" << 40 << -1;
}

void TestWltRoundTrip::shapes()
{
    QFETCH(int, levels);
    QFETCH(int, shapeFlag);
    QFETCH(QString, outline);
    QFETCH(int, region2Rows);
    QFETCH(int, tolerance);
    Options o = codingOptions(levels);
    o.shapeFlag = shapeFlag;
    o.background = {{30, 60, 200}};
    if (outline == "rectangle")
        o.contours = {rectangleContour(10, 10, 90, 115)};
    else if (outline == "ellipse")
        o.contours = {ellipseContour(50, 64, 40, 55)};
    else if (outline == "odd ellipse")
        o.contours = {ellipseContour(51, 63, 40, 55)};
    else if (outline == "border rectangle")
        o.contours = {rectangleContour(0, 30, 60, 125)};
    else if (outline == "two rectangles")
        o.contours = {rectangleContour(10, 10, 50, 60), rectangleContour(40, 50, 90, 120)};
    o.twoRegions = region2Rows >= 0;
    o.region2Rows = std::max(region2Rows, 0);

    std::vector<uint8_t> rgb;
    Result coded;
    if (levels == 0) {
        // Y = 100, Cb = 127, Cr = 127 everywhere: (98, 101, 98) inside.
        coded = encodePlanes(constantPlanes(100, 127, 127), o);
        rgb.resize(size_t(kPixels) * 3);
        for (int i = 0; i < kPixels; ++i) {
            rgb[size_t(i) * 3] = 98;
            rgb[size_t(i) * 3 + 1] = 101;
            rgb[size_t(i) * 3 + 2] = 98;
        }
    } else {
        rgb = picture("sine");
        coded = encodeRgb(rgb, o);
    }
    QVERIFY2(coded.ok, coded.error.c_str());
    const Decoded d = decode(coded.record);
    verifyPrediction(coded, d);

    if (outline == "none") {
        QVERIFY(std::all_of(coded.regionLabels.begin(), coded.regionLabels.end(), [](uint8_t v) { return v == 1; }));
    } else {
        // The background colour stands wherever the smoothing along the outline does not reach.
        const QString diff = firstDifference(d, [](int, int) { return Rgb{{30, 60, 200}}; },
                                             [&](int x, int y) { return plainBackground(coded, x, y); });
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QVERIFY(!inside(coded, 5, 5));
    }
    if (tolerance >= 0) {
        const int worst = largestError(d, rgb, [&](int x, int y) { return inside(coded, x, y); });
        QVERIFY2(worst <= tolerance, qPrintable(QString::number(worst)));
    }
}

void TestWltRoundTrip::gradients_data()
{
    // Control points at the picture's left and right edges, top and bottom rows; a gradient runs
    // along the edges and across each row.
    QTest::addColumn<bool>("vertical");
    QTest::newRow("top to bottom") << true;
    QTest::newRow("left to right") << false;
}

void TestWltRoundTrip::gradients()
{
    QFETCH(bool, vertical);
    const Rgb a{{200, 30, 40}};
    const Rgb b{{20, 90, 220}};
    Options o = codingOptions(4);
    o.shapeFlag = 1;
    o.gradient = true;
    o.contours = {ellipseContour(50, 64, 30, 40)};
    auto point = [](int x, int y, const Rgb &c) {
        ControlPoint p;
        p.x = x;
        p.y = y;
        p.colour = {{uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])}};
        return p;
    };
    if (vertical)
        o.points = {{point(1, 0, a), point(101, 0, a), point(101, 125, b), point(1, 125, b)}};
    else
        o.points = {{point(1, 0, a), point(100, 0, b), point(100, 125, b), point(1, 125, a)}};
    const std::vector<uint8_t> rgb = picture("sine");
    const Result coded = encodeRgb(rgb, o);
    QVERIFY2(coded.ok, coded.error.c_str());
    const Decoded d = decode(coded.record);
    QCOMPARE(d.result, wlt::kResultOk);

    // Inside: the predicted samples through the colour conversion.
    QString diff = firstDifference(d, [&](int x, int y) {
        const int i = y * kWidth + x;
        return convert(coded.predictedPlanes.y[i], coded.predictedPlanes.cb[i], coded.predictedPlanes.cr[i]);
    }, [&](int x, int y) { return inside(coded, x, y); });
    QVERIFY2(diff.isEmpty(), qPrintable(diff));

    // Background: linear between the colours, rows 0 and 125 copies of their neighbours; within 2
    // for the single-precision steps.
    auto expected = [&](int x, int y) {
        const double t = vertical ? std::clamp(y, 1, 124) / 125.0 : (x - 1) / 99.0;
        Rgb c;
        for (int k = 0; k < 3; ++k)
            c[k] = std::clamp(int(std::lround(a[k] + (b[k] - a[k]) * t)), 0, 255);
        return c;
    };
    int worst = 0;
    QString where;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (!plainBackground(coded, x, y))
                continue;
            for (int k = 0; k < 3; ++k) {
                const int e = std::abs(d.at(x, y)[k] - expected(x, y)[k]);
                if (e > worst) {
                    worst = e;
                    where = QStringLiteral("x %1 y %2: got %3, expected about %4")
                                .arg(x).arg(y).arg(pixelText(d.at(x, y)), pixelText(expected(x, y)));
                }
            }
        }
    }
    QVERIFY2(worst <= 2, qPrintable(where));
}

void TestWltRoundTrip::grey_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<bool>("shaped");
    QTest::newRow("L0 staircase") << 0 << false;
    QTest::newRow("L4 picture") << 4 << false;
    QTest::newRow("L3 picture") << 3 << false;
    QTest::newRow("L4 ellipse") << 4 << true;
}

void TestWltRoundTrip::grey()
{
    // One plane: every pixel red = green = blue = the sample; no background is drawn, so outside
    // a shape the pixels stay 0.
    QFETCH(int, levels);
    QFETCH(bool, shaped);
    Options o = codingOptions(levels);
    o.planes = 1;
    if (shaped) {
        o.shapeFlag = 1;
        o.contours = {ellipseContour(50, 64, 40, 55)};
        o.background = {{30, 60, 200}};
    }
    Planes planes;
    if (levels == 0) {
        planes.y.resize(kPixels);
        for (int y = 0; y < kHeight; ++y)
            std::fill(planes.y.begin() + y * kWidth, planes.y.begin() + (y + 1) * kWidth, uint8_t(16 + 8 * (y / 8)));
        o.allowTruncation = false;
    } else {
        const std::vector<uint8_t> rgb = picture("sine");
        planes.y.resize(kPixels);
        for (int i = 0; i < kPixels; ++i)
            planes.y[i] = rgb[size_t(i) * 3 + 1];
    }
    const Result coded = encodePlanes(planes, o);
    QVERIFY2(coded.ok, coded.error.c_str());
    const Decoded d = decode(coded.record);
    verifyPrediction(coded, d);
    int worst = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Rgb c = d.at(x, y);
            QVERIFY(c[0] == c[1] && c[1] == c[2]);
            if (!inside(coded, x, y))
                QCOMPARE(c[0], 0);
            else
                worst = std::max(worst, std::abs(c[0] - planes.y[size_t(y * kWidth + x)]));
        }
    }
    QVERIFY2(worst <= (levels == 0 ? 0 : 3), qPrintable(QString::number(worst)));
}

void TestWltRoundTrip::stopRule_data()
{
    // Pass lengths too short for the planes: the encoder cuts each plane where the decoder's stop
    // rule ends it, so the decoded picture is known exactly. The symbol at which the rule fires
    // is dropped; the encoder writes it, where it can, as one that would change the picture if it
    // were applied. The rows cover the places where the rule fires after a symbol (low band,
    // detail band above level 1, level 1, refinement pass) and at the start of a band. M = 4 gives
    // budgets of 10 bytes.
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("firstPass");
    QTest::addColumn<int>("secondPass"); // 0: one region
    QTest::addColumn<int>("cutPoint");   // where plane 0 of the first pass ends
    QTest::newRow("low band, M 4") << 2 << 4 << 0 << int(CutPoint::LowBand);
    QTest::newRow("detail band, M 4") << 4 << 4 << 0 << int(CutPoint::Detail);
    QTest::newRow("level 1, M 526") << 4 << 526 << 0 << int(CutPoint::Finest);
    QTest::newRow("refinement, M 33") << 4 << 33 << 0 << int(CutPoint::Refinement);
    QTest::newRow("band start, M 91") << 4 << 91 << 0 << int(CutPoint::PassOrBand);
    QTest::newRow("L3 M 150") << 3 << 150 << 0 << -1;
    QTest::newRow("L0 M 300") << 0 << 300 << 0 << -1;
    QTest::newRow("L4 two regions, both cut") << 4 << 250 << 90 << -1;
}

void TestWltRoundTrip::stopRule()
{
    QFETCH(int, levels);
    QFETCH(int, firstPass);
    QFETCH(int, secondPass);
    QFETCH(int, cutPoint);
    Options o = codingOptions(levels);
    o.passLength = {{firstPass, secondPass}};
    if (secondPass > 0) {
        o.shapeFlag = 1;
        o.contours = {ellipseContour(50, 64, 40, 55)};
        o.twoRegions = true;
        o.region2Rows = 50;
    }
    const Result coded = encodeRgb(picture("waves"), o);
    QVERIFY2(coded.ok, coded.error.c_str());
    QVERIFY(coded.cut[0][0]);
    if (cutPoint >= 0)
        QCOMPARE(int(coded.cutPoint[0][0]), cutPoint);
    if (secondPass > 0)
        QVERIFY(coded.cut[1][0]);
    verifyPrediction(coded, decode(coded.record));
}

void TestWltRoundTrip::cardLikeRecord()
{
    // As in card records, the last pass's length reaches to the end of the stream, so its last
    // plane's budget reaches 26 bytes past it; and bytes 0 to 9 are never read.
    Options o = codingOptions(4);
    o.fillLikeCards = true;
    o.shapeFlag = 1;
    o.contours = {ellipseContour(50, 64, 40, 55)};
    o.background = {{240, 240, 235}};
    const Result coded = encodeRgb(picture("sine"), o);
    QVERIFY2(coded.ok, coded.error.c_str());
    QVERIFY(coded.streamBytes > kStreamSize);
    const Decoded d = decode(coded.record);
    verifyPrediction(coded, d);

    std::vector<uint8_t> other = coded.record;
    std::mt19937 rng(3);
    for (int i = 0; i < 10; ++i)
        other[size_t(i)] = uint8_t(rng());
    const Decoded again = decode(other);
    QCOMPARE(again.result, wlt::kResultOk);
    QVERIFY(again.raw == d.raw);
}

QTEST_APPLESS_MAIN(TestWltRoundTrip)
#include "tst_wltroundtrip.moc"
