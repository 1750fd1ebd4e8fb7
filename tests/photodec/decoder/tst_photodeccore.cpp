// The decoder's building blocks against known answers: the QM decoder against the standard's test
// sequence, and hand-derived tables for the models, budgets, lifting, label split, inverse
// transform, shape mask, gradient, smoothing and colour conversion.

#include "coefficients.h"
#include "colour.h"
#include "decoderstate.h"
#include "qmdecoder.h"
#include "shape.h"
#include "transform.h"
#include "wltdecoder.h"

#include <QtTest>

#include <cmath>
#include <random>
#include <vector>

using namespace photodec;

// The tables carry these vectors through QVariant, so addColumn and QFETCH need them as known meta
// types.
Q_DECLARE_METATYPE(std::vector<int64_t>)
Q_DECLARE_METATYPE(std::vector<uint8_t>)
Q_DECLARE_METATYPE(std::vector<int32_t>)

namespace {

// ITU-T T.81 Annex K.4.1: the coded bytes and the 256 decisions they carry in one context.
const uint8_t kTestSequenceCode[] = {0x65, 0x5B, 0x51, 0x44, 0xF7, 0x96, 0x9D, 0x51, 0x78, 0x55, 0xBF,
                                     0xFF, 0x00, 0xFC, 0x51, 0x84, 0xC7, 0xCE, 0xF9, 0x39, 0x00, 0x28,
                                     0x7D, 0x46, 0x70, 0x8E, 0xCB, 0xC0, 0xF6, 0xFF, 0xD9};
// Eight decisions a byte, the highest bit first: 32 bytes for 256 decisions.
const uint8_t kTestSequenceDecisions[] = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                                          0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                                          0x9E, 0xF6, 0x74, 0xEA, 0xAB, 0xF7, 0x69, 0x7E, 0xE7, 0x4C};

// Puts the marker in front of the 31 coded bytes, which gives the 32-byte segment the decoder
// expects.
std::vector<uint8_t> testSegment()
{
    // Sized first: GCC 12 warns, wrongly, of a copy out of bounds in an insert after one byte.
    std::vector<uint8_t> seg(1 + sizeof kTestSequenceCode);
    seg[0] = QmDecoder::kMarker;
    std::copy(std::begin(kTestSequenceCode), std::end(kTestSequenceCode), seg.begin() + 1);
    return seg;
}

// Keeps the low eight bits of each value, so characters and computed header fields can stand in
// one list.
std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> v;
    for (int x : values)
        v.push_back(uint8_t(x));
    return v;
}

// A state for a width x height image as the header reader leaves it.
DecoderState makeState(const std::vector<uint8_t> &stream, int width, int height, int levels, int planes)
{
    // Width and height go in with the low byte first. The last byte has the level count in its low
    // bits and the plane count in the top two: one level and three planes give 1 + 192 = 193.
    std::vector<uint8_t> header = bytes({'W', 'L', width & 255, width >> 8, height & 255, height >> 8,
                                         levels | (planes << 6)});
    // The real header reader runs on a state of its own, so the sizes, padding and plane buffers
    // are those of a decoded file. That state reads the local header bytes; the returned one is
    // built on the test's stream and takes over the results.
    DecoderState probe(PhotoStream(header.data(), int64_t(header.size())));
    int shapeFlag = 0;
    // The helper returns a value, so the QVERIFY macros, which return without one, cannot be used
    // here.
    if (readWltHeader(probe, shapeFlag) != DecodeStatus::Ok)
        qFatal("bad test header");
    // Built from the vector's data pointer, so the callers keep the vector alive and unchanged
    // while they decode.
    DecoderState s(PhotoStream(stream.data(), int64_t(stream.size())));
    s.width = probe.width;
    s.height = probe.height;
    s.levels = probe.levels;
    s.planeCount = probe.planeCount;
    s.paddedWidth = probe.paddedWidth;
    s.paddedHeight = probe.paddedHeight;
    for (int i = 0; i < 3; ++i)
        s.planes[i] = probe.planes[i];
    s.regionLabels = probe.regionLabels;
    // Starts as a copy of the region labels, not yet split into bands; tests of the coefficient
    // passes write their own labels over it.
    s.bandLabels = probe.regionLabels;
    s.regionFlags = probe.regionFlags;
    s.coefficientFlags = probe.coefficientFlags;
    // Room for one entry per coefficient, the most a list without duplicates can hold.
    s.significantList.reserve(size_t(s.planeSize()));
    s.listScratch.reserve(size_t(s.planeSize()));
    return s;
}


// The lifting and the line synthesis written out step by step as the format describes them, for
// comparison with the decoder's faster forms.
int64_t literalRound(int64_t v, double factor)
{
    // Rounds half away from zero. -10 * 0.7071 is -7.071, less 0.5 is -7.571, and truncation gives
    // -7, where floor would give -8.
    const double x = double(v) * factor;
    return int64_t(x >= 0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5));
}

// These four decimals are part of the result. With values near 2^40 a more exact root of one half
// would change the rounded integers, so neither constant may be refined.
constexpr double kLowScale = 0.7071;
constexpr double kHighScale = 1.4142;

// Rebuilds n neighbouring samples from their low and high halves. Parity 0 means that the run
// starts at an even position, where lo gives out[0]; with parity 1 hi gives it. The scaling is
// done in place, so lo and hi are changed afterwards.
void literalLifting53(int64_t *out, int64_t *lo, int64_t *hi, int parity, int n)
{
    if (n <= 0)
        return;
    // A lone sample is always taken from lo, whatever its parity, and is only scaled. The label
    // split has moved such a sample to the low half for this reason.
    if (n == 1) {
        out[0] = literalRound(lo[0], kLowScale);
        return;
    }
    // The number of full pairs before the end of the run. For n = 2 it is 0 and the block for n >
    // 2 is skipped too, so two-sample runs stay unscaled.
    const int m = (n - 1) >> 1;
    for (int k = 0; k < m; ++k) {
        hi[k] = literalRound(hi[k], kHighScale);
        lo[k] = literalRound(lo[k], kLowScale);
    }
    // Scales what the loop leaves over. For n = 4, m is 1 and pair 1 is missing. For n = 5, m is 2
    // and one side has a third value: lo[2] with parity 0, hi[2] with parity 1.
    if (n > 2) {
        if (n % 2 == 0) {
            hi[n / 2 - 1] = literalRound(hi[n / 2 - 1], kHighScale);
            lo[n / 2 - 1] = literalRound(lo[n / 2 - 1], kLowScale);
        } else if (parity) {
            hi[(n - 1) / 2] = literalRound(hi[(n - 1) / 2], kHighScale);
        } else {
            lo[(n - 1) / 2] = literalRound(lo[(n - 1) / 2], kLowScale);
        }
    }
    const int h = n / 2;
    // The samples that come from lo are finished first, because the others are predicted from
    // their final values. For n = 3 with lo {7, 14} and hi {6} after scaling: out[2] = 14 - 3 =
    // 11, out[0] = 7 - 3 = 4, out[1] = 6 + 7 = 13.
    if (parity == 0) {
        if (n > 2) {
            if (n % 2 == 0)
                out[n - 2] = lo[h - 1] - ((hi[h - 2] + hi[h - 1] + 2) >> 2);
            else
                out[n - 1] = lo[h] - ((hi[h - 1] + 1) >> 1);
        }
        for (int k = 1; k < m; ++k)
            out[2 * k] = lo[k] - ((hi[k - 1] + hi[k] + 2) >> 2);
        // The first sample has a high neighbour on one side only, which counts for both: (2 * hi +
        // 2) >> 2 equals (hi + 1) >> 1.
        out[0] = lo[0] - ((hi[0] + 1) >> 1);
        // With an even length the last sample has no right neighbour, so it takes the left one
        // whole. It needs out[n - 2], which for n = 2 is the out[0] set just before.
        if (n % 2 == 0)
            out[n - 1] = hi[h - 1] + out[n - 2];
        // Subtracting (1 - a - b) >> 1 adds the sum of both neighbours halved and rounded down:
        // sums of 14 and 15 both add 7.
        for (int k = 0; k < m; ++k)
            out[2 * k + 1] = hi[k] - ((1 - out[2 * k + 2] - out[2 * k]) >> 1);
    } else {
        // The mirrored case, where lo fills the odd places. For n = 3 with lo {7} and hi {6, 8}:
        // out[1] = 7 - 4 = 3, out[2] = 3 + 8 = 11 and out[0] = 3 + 6 = 9.
        if (n % 2 == 0)
            out[n - 1] = lo[h - 1] - ((hi[h - 1] + 1) >> 1);
        for (int k = 0; k < m; ++k)
            out[2 * k + 1] = lo[k] - ((hi[k] + hi[k + 1] + 2) >> 2);
        // For n = 2 the index n - 3 would lie before the run; there out[n - 1] and out[0] are
        // already the whole result.
        if (n > 2) {
            if (n % 2 == 0)
                out[n - 2] = hi[h - 1] - ((1 - out[n - 3] - out[n - 1]) >> 1);
            else
                out[n - 1] = out[n - 2] + hi[h];
        }
        for (int k = 1; k < m; ++k)
            out[2 * k] = hi[k] - ((1 - out[2 * k + 1] - out[2 * k - 1]) >> 1);
        out[0] = out[1] + hi[0];
    }
}

// The reference for inverseTransformPlane. It splits the labels down to the coarsest level and
// then undoes one level after another. The coefficients and the labels are brought back together,
// since the labels of each step tell where the runs lie.
void literalTransform(const std::vector<int32_t> &coefficients, const std::vector<uint8_t> &regionLabels,
                      int rows, int columns, int levels, std::vector<uint8_t> &samples)
{
    std::vector<uint8_t> m(regionLabels.size());
    // Regions 1 and 2 become one shape here, so a run may cross the border between them.
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = regionLabels[i] > 0 ? 1 : 0;
    splitLabels(m.data(), rows, columns, levels);
    std::vector<int64_t> x(m.size());
    // Coefficients outside the shape are set to zero so that their stored values cannot reach a
    // sample. The places of the markers 128 to 130 are kept as well, as they are above 0.
    for (size_t i = 0; i < m.size(); ++i)
        x[i] = m[i] > 0 ? coefficients[i] : 0;
    // Starts with the smallest top left block, since each level's output is the low band of the
    // next. With 16 rows and 2 levels, level 2 works on 8 rows and level 1 on 16.
    for (int l = levels; l >= 1; --l) {
        const int r = rows >> (l - 1);
        const int c = columns >> (l - 1);
        // Columns come before rows, the reverse of the label split. Each pass rounds, so
        // exchanging them would change the samples.
        for (int pass = 0; pass < 2; ++pass) {
            const bool column = pass == 0;
            const int lines = column ? c : r;
            const int length = column ? r : c;
            const int h = length / 2;
            for (int li = 0; li < lines; ++li) {
                // Maps place k of the current line into the full plane, whose row stride stays at
                // columns on each level.
                auto at = [&](int k) { return column ? size_t(k * columns + li) : size_t(li * columns + k); };
                const size_t len = static_cast<size_t>(length);
                std::vector<int64_t> line(len), out(len, 0);
                std::vector<uint8_t> ml(len), mask(len);
                for (int k = 0; k < length; ++k) {
                    line[size_t(k)] = x[at(k)];
                    ml[size_t(k)] = m[at(k)];
                }
                // Puts the two halves of the label line back in turn: the low half at the even
                // places, the high half at the odd ones.
                for (int k = 0; k < h; ++k) {
                    const uint8_t hv = ml[size_t(h + k)];
                    uint8_t a = ml[size_t(k)], b = hv;
                    // A marker in the high half says that a lone sample was moved from there to
                    // the low half. The label goes back to the odd place, and the even place
                    // becomes empty again. With 130 the even place gets back the row marker 128 it
                    // held, which the row pass still needs.
                    if (column && hv == 129) { a = 0; b = 1; }
                    else if (column && hv == 130) { a = 128; b = 1; }
                    else if (!column && hv == 128) { a = 0; b = 1; }
                    mask[size_t(2 * k)] = a;
                    mask[size_t(2 * k + 1)] = b;
                }
                // Each unbroken stretch of label 1 is lifted by itself, so nothing from outside
                // the shape or from another run enters. Places left out keep the 0 of out.
                for (int j = 0; j < length;) {
                    if (mask[size_t(j)] != 1) {
                        ++j;
                        continue;
                    }
                    int n = 1;
                    while (j + n < length && mask[size_t(j + n)] == 1)
                        ++n;
                    // In a run from an odd place the first low value belongs to the next sample.
                    // For j = 3 and n = 4 the lows start at index 2 and the highs at h + 1. A lone
                    // sample at j = 3 was moved to low index 1, hence the separate case.
                    literalLifting53(out.data() + j, line.data() + (n == 1 ? (j >> 1) : ((j + 1) >> 1)),
                                     line.data() + h + (j >> 1), j & 1, n);
                    j += n;
                }
                // The merged labels replace the split ones, because the row pass and the next
                // level find their runs in them.
                for (int k = 0; k < length; ++k) {
                    x[at(k)] = out[size_t(k)];
                    m[at(k)] = mask[size_t(k)];
                }
            }
        }
    }
    samples.assign(x.size(), 0);
    for (size_t i = 0; i < x.size(); ++i)
        samples[i] = uint8_t(std::min<int64_t>(255, std::max<int64_t>(0, x[i])));
}

} // namespace

// Most tests set a block against a table worked out by hand. The two step-by-step tests instead
// compare the decoder with the literal forms above on random data. The generators have fixed
// seeds, so a failure comes back on the next run.
class TestPhotodecCore : public QObject {
    Q_OBJECT

private slots:
    void qmDecoderKnownAnswer_data();
    void qmDecoderKnownAnswer();
    void qmDecoderRefusesSegmentWithoutMarker();
    void symbolTreeNumbering_data();
    void symbolTreeNumbering();
    void passBudgets_data();
    void passBudgets();
    void passReadsItsPlaneParts_data();
    void passReadsItsPlaneParts();
    void secondPassKeepsFirstRegion();
    void inverseLifting_data();
    void inverseLifting();
    void liftingMatchesStepByStepForm();
    void splitLabelsTable_data();
    void splitLabelsTable();
    void inverseTransform_data();
    void inverseTransform();
    void transformMatchesStepByStepForm();
    void shapeMask_data();
    void shapeMask();
    void gradient_data();
    void gradient();
    void smoothingReadsSmoothedNeighbours();
    void colourConversion_data();
    void colourConversion();
    void rowConversionMatchesEveryPixel();
};

void TestPhotodecCore::qmDecoderKnownAnswer_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("streamEndsEarly");
    // The segment holds the marker and the 31 coded bytes; the decoder takes at most length - 1
    // bytes, and past the coded bytes it reads zeros, as the standard's decoder does after the
    // final marker.
    QTest::newRow("length covers the segment") << 33 << false;
    QTest::newRow("length reaches past the stream") << 1000 << true;
}

void TestPhotodecCore::qmDecoderKnownAnswer()
{
    QFETCH(int, length);
    QFETCH(bool, streamEndsEarly);
    const std::vector<uint8_t> seg = testSegment();
    QmDecoder dec(seg.data(), int64_t(seg.size()), length);
    QVERIFY(dec.valid());
    // Checks the table itself: the segment has 32 bytes, so 33 does not count as ending early and
    // 1000 does.
    QVERIFY(streamEndsEarly == (length > int(seg.size()) + 1));
    // One context serves all 256 decisions. Its state adapts with each, so one wrong step spoils
    // the ones that follow.
    QmContext cx;
    for (int i = 0; i < 256; ++i) {
        // Takes bit 7 - i % 8 of byte i / 8. Decision 14 is bit 1 of the second byte, 0x02, and so
        // is 1.
        const int expected = (kTestSequenceDecisions[i / 8] >> (7 - i % 8)) & 1;
        QCOMPARE(dec.decodeDecision(cx), expected);
    }
}

void TestPhotodecCore::qmDecoderRefusesSegmentWithoutMarker()
{
    std::vector<uint8_t> seg = testSegment();
    // Any first byte other than the marker must make the decoder invalid; the coded bytes behind
    // it are unchanged.
    seg[0] = 0x6E;
    QVERIFY(!QmDecoder(seg.data(), int64_t(seg.size()), int64_t(seg.size())).valid());
    // A positive length with no data must be refused without a read through the null pointer.
    QVERIFY(!QmDecoder(nullptr, 0, 10).valid());
    const std::vector<uint8_t> marked = testSegment();
    QmDecoder good(marked.data(), int64_t(marked.size()), 33);
    // A bit count of zero or below is answered with -1 even on a valid decoder.
    QCOMPARE(good.decodeRawBits(0), -1);
    QCOMPARE(good.decodeRawBits(-3), -1);
}

void TestPhotodecCore::symbolTreeNumbering_data()
{
    QTest::addColumn<int>("symbols");
    QTest::newRow("2") << 2;
    QTest::newRow("3") << 3;
    QTest::newRow("4") << 4;
    QTest::newRow("8") << 8;
}

// A model's symbols against the same decisions taken by hand through the tree's contexts.
void TestPhotodecCore::symbolTreeNumbering()
{
    QFETCH(int, symbols);
    const std::vector<uint8_t> seg = testSegment();
    // Both decoders read the same bytes independently. If the model took one decision too many or
    // used another context, the two would drift apart and later symbols would differ.
    QmDecoder byModel(seg.data(), int64_t(seg.size()), 1000);
    QmDecoder byHand(seg.data(), int64_t(seg.size()), 1000);
    SymbolModel model(symbols);
    // Seven contexts are the inner nodes of a tree with eight leaves; the smaller trees use the
    // first ones.
    QmContext cx[7];
    for (int i = 0; i < 60; ++i) {
        int expected = 0;
        switch (symbols) {
        case 2:
            expected = byHand.decodeDecision(cx[0]);
            break;
        case 3:
            // A first decision of 1 ends at symbol 2 with no second one, so this tree reads one or
            // two decisions for a symbol.
            expected = byHand.decodeDecision(cx[0]) ? 2 : byHand.decodeDecision(cx[1]);
            break;
        case 4:
            expected = byHand.decodeDecision(cx[0]) ? 2 + byHand.decodeDecision(cx[2])
                                                    : byHand.decodeDecision(cx[1]);
            break;
        case 8: {
            // The contexts are numbered depth first: the root is 0, the branch for 0 has 1 to 3
            // and the branch for 1 has 4 to 6. Decisions 1, 0, 1 use contexts 0, 4 and 5 and give
            // symbol 5.
            const int b2 = byHand.decodeDecision(cx[0]);
            const int b1 = byHand.decodeDecision(cx[b2 ? 4 : 1]);
            const int b0 = byHand.decodeDecision(cx[b2 ? (b1 ? 6 : 5) : (b1 ? 3 : 2)]);
            expected = b2 * 4 + b1 * 2 + b0;
            break;
        }
        }
        QCOMPARE(byModel.decodeSymbol(model), expected);
    }
}

void TestPhotodecCore::passBudgets_data()
{
    QTest::addColumn<int>("m");
    QTest::addColumn<qint64>("b0");
    QTest::addColumn<qint64>("b1");
    QTest::addColumn<qint64>("b2");
    QTest::newRow("M = 4") << 4 << qint64(10) << qint64(10) << qint64(10);
    QTest::newRow("M = 104") << 104 << qint64(95) << qint64(18) << qint64(17);
    // The numbers agree with 10 bytes for each plane plus shares of M - 4 = 996: 85 percent is
    // 846.6, cut to 846, and 8 percent is 79.68, cut to 79. The last plane gets the rest, 71, and
    // not its own 7 percent cut to 69.
    QTest::newRow("M = 1000") << 1000 << qint64(856) << qint64(89) << qint64(81);
    // 85 percent of -4 is -3.4, cut to -3, so the first budget is 7; rounding down would give 6.
    QTest::newRow("M = 0 truncates toward zero") << 0 << qint64(7) << qint64(10) << qint64(9);
    QTest::newRow("M = -100") << -100 << qint64(-78) << qint64(2) << qint64(2);
    // At both ends of the int range the budgets must be computed in 64 bits.
    QTest::newRow("M = INT_MIN") << int(INT32_MIN) << qint64(-1825361094) << qint64(-171798682)
                                 << qint64(-150323846);
    QTest::newRow("M = INT_MAX") << int(INT32_MAX) << qint64(1825361106) << qint64(171798701)
                                 << qint64(150323866);
}

void TestPhotodecCore::passBudgets()
{
    QFETCH(int, m);
    QFETCH(qint64, b0);
    QFETCH(qint64, b1);
    QFETCH(qint64, b2);
    const PassBudgets b = photodec::passBudgets(m);
    QCOMPARE(qint64(b.plane[0]), b0);
    QCOMPARE(qint64(b.plane[1]), b1);
    QCOMPARE(qint64(b.plane[2]), b2);
    // Holds for each M because the last plane takes what the other two leave. The sum is formed as
    // qint64, since INT_MAX + 26 does not fit an int.
    QCOMPARE(qint64(b.plane[0] + b.plane[1] + b.plane[2]), qint64(m) + 26);
}

void TestPhotodecCore::passReadsItsPlaneParts_data()
{
    QTest::addColumn<int>("planes");
    QTest::addColumn<int>("m");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("badMarkerPlane"); // -1: all segments carry the marker
    QTest::addColumn<uint8_t>("lastSegmentByte");
    QTest::addColumn<int>("result");
    QTest::addColumn<qint64>("endPosition");
    const int ok = int(PassResult::Ok);
    // With M = 4 each plane part is 10 bytes: K and a 9-byte segment.
    QTest::newRow("three planes, M = 4") << 3 << 4 << 5 << -1 << uint8_t(0) << ok << qint64(4 + 30);
    // Only the first plane's 10 bytes follow the four bytes of M. The budgets of the absent planes
    // must not be skipped over.
    QTest::newRow("one plane reads only its part") << 1 << 4 << 5 << -1 << uint8_t(0) << ok << qint64(4 + 10);
    QTest::newRow("top bit plane 30") << 3 << 4 << 30 << -1 << uint8_t(0) << ok << qint64(34);
    QTest::newRow("top bit plane 31 refused") << 3 << 4 << 31 << -1 << uint8_t(0)
                                              << int(PassResult::BadTopBitPlane) << qint64(-1);
    QTest::newRow("third segment without marker") << 3 << 4 << 3 << 2 << uint8_t(0)
                                                   << int(PassResult::BadMarker) << qint64(-1);
    // M = -100: plane 0's budget is below zero, so nothing is copied and its decoder finds the
    // first byte that the last copied segment left in the buffer.
    QTest::newRow("empty segment after a marked one")
        << 3 << -100 << 2 << -1 << QmDecoder::kMarker << ok << qint64(4 + 1 + 2 + 2);
    QTest::newRow("empty segment with nothing copied before")
        << 3 << -100 << 2 << -1 << uint8_t(0) << int(PassResult::BadMarker) << qint64(-1);
}

// Writes a stream with exactly the parts the budgets call for and checks the result and, where the
// pass succeeds, the position after it. An end position of -1 in a row means that it is not
// compared.
void TestPhotodecCore::passReadsItsPlaneParts()
{
    QFETCH(int, planes);
    QFETCH(int, m);
    QFETCH(int, top);
    QFETCH(int, badMarkerPlane);
    QFETCH(uint8_t, lastSegmentByte);
    QFETCH(int, result);
    QFETCH(qint64, endPosition);
    const PassBudgets budgets = photodec::passBudgets(m);
    // M with the low byte first, negative values in two's complement.
    std::vector<uint8_t> stream = bytes({m & 255, (m >> 8) & 255, (m >> 16) & 255, (m >> 24) & 255});
    std::mt19937 rng(7);
    for (int i = 0; i < planes; ++i) {
        stream.push_back(uint8_t(top));
        // A budget includes the byte K that was just added, so 10 leaves 9 bytes for the segment.
        // With a budget of -78 the loop does not run and the plane has K alone.
        for (int64_t k = 0; k + 1 < budgets.plane[i]; ++k)
            stream.push_back(k == 0 ? (i == badMarkerPlane ? 0x00 : QmDecoder::kMarker) : uint8_t(rng()));
    }
    // Spare bytes behind the parts: a pass that reads too far then ends at a wrong position
    // instead of at the end of the stream.
    stream.resize(stream.size() + 64, 0xA5);
    DecoderState s = makeState(stream, 6, 5, 1, planes);
    // Puts each coefficient into the first region, so that pass 1 has work everywhere.
    std::fill(s.bandLabels.begin(), s.bandLabels.end(), uint8_t(1));
    // Stands for what an earlier segment left in the buffer. It decides the outcome only where the
    // first plane's segment is empty.
    s.segmentFirstByte = lastSegmentByte;
    QCOMPARE(int(decodeCoefficientPass(s, 1)), result);
    if (endPosition >= 0)
        QCOMPARE(qint64(s.stream.position()), endPosition);
}

// Property: the second pass decodes only coefficients labelled 2.
void TestPhotodecCore::secondPassKeepsFirstRegion()
{
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> stream = bytes({0x40, 0x01, 0, 0}); // M = 320
        const PassBudgets budgets = photodec::passBudgets(320);
        for (int i = 0; i < 3; ++i) {
            stream.push_back(uint8_t(rng() % 12));
            stream.push_back(QmDecoder::kMarker);
            // Starts at 2 because K and the marker are already part of the budget. The random K
            // above stays below 12, well under the refused 31.
            for (int64_t k = 2; k < budgets.plane[i]; ++k)
                stream.push_back(uint8_t(rng()));
        }
        DecoderState s = makeState(stream, 16, 16, 2, 3);
        // Labels 0, 1 and 2 are mixed at random, so protected coefficients lie directly beside
        // those being decoded.
        for (size_t k = 0; k < s.bandLabels.size(); ++k)
            s.bandLabels[k] = uint8_t(rng() % 3);
        std::vector<int32_t> before[3];
        for (int i = 0; i < 3; ++i) {
            for (auto &c : s.planes[i].coefficients)
                c = int32_t(rng() % 2001) - 1000;
            // The snapshot is taken after the random filling. Zeros would not show whether the
            // second pass clears or changes a protected value.
            before[i] = s.planes[i].coefficients;
        }
        QCOMPARE(int(decodeCoefficientPass(s, 2)), int(PassResult::Ok));
        for (int i = 0; i < 3; ++i)
            for (size_t k = 0; k < s.bandLabels.size(); ++k)
                if (s.bandLabels[k] != 2)
                    QCOMPARE(s.planes[i].coefficients[k], before[i][k]);
    }
}

void TestPhotodecCore::inverseLifting_data()
{
    QTest::addColumn<int>("parity");
    QTest::addColumn<std::vector<int64_t>>("lo");
    QTest::addColumn<std::vector<int64_t>>("hi");
    QTest::addColumn<std::vector<int64_t>>("expected");
    using V = std::vector<int64_t>;
    // One sample: only scaled by 0.7071, rounded half away from zero.
    QTest::newRow("n=1") << 0 << V{10} << V{} << V{7};
    QTest::newRow("n=1 negative") << 0 << V{-10} << V{} << V{-7};
    QTest::newRow("n=1 small") << 1 << V{3} << V{} << V{2};
    // Two samples: no scaling at all.
    QTest::newRow("n=2 parity 0") << 0 << V{10} << V{4} << V{8, 12};
    // The shifts round down for negative values too: (-3 + 1) >> 1 is -1, so the first sample is
    // 10 + 1 = 11 and the second 11 - 3 = 8.
    QTest::newRow("n=2 parity 0 negative high") << 0 << V{10} << V{-3} << V{11, 8};
    QTest::newRow("n=2 parity 1") << 1 << V{10} << V{4} << V{12, 8};
    // Three and more: Hi scaled by 1.4142 (4 -> 6, -2 -> -3, 6 -> 8, 8 -> 11), Lo by 0.7071
    // (10 -> 7, 20 -> 14, 30 -> 21).
    QTest::newRow("n=3 parity 0") << 0 << V{10, 20} << V{4} << V{4, 13, 11};
    QTest::newRow("n=3 parity 1") << 1 << V{10} << V{4, 6} << V{9, 3, 11};
    // After scaling lo is {7, 14} and hi {6, -3}. The third sample is 14 - (5 >> 2) = 13, the
    // first 7 - 3 = 4, the last -3 + 13 = 10 and the second 6 + (4 + 13) / 2, cut to 14.
    QTest::newRow("n=4 parity 0") << 0 << V{10, 20} << V{4, -2} << V{4, 14, 13, 10};
    QTest::newRow("n=4 parity 1") << 1 << V{10, 20} << V{4, -2} << V{12, 6, 7, 15};
    QTest::newRow("n=5 parity 0") << 0 << V{10, 20, 30} << V{4, 8} << V{4, 13, 10, 23, 15};
}

void TestPhotodecCore::inverseLifting()
{
    QFETCH(int, parity);
    QFETCH(std::vector<int64_t>, lo);
    QFETCH(std::vector<int64_t>, hi);
    QFETCH(std::vector<int64_t>, expected);
    // The length of the expected row is the run length. The filling of -999 makes an element that
    // was never written visible.
    std::vector<int64_t> out(expected.size(), -999);
    lo.push_back(0); // room for the unused side of a one-sample run
    hi.push_back(0);
    inverseLifting53(out.data(), lo.data(), hi.data(), parity, int(expected.size()));
    QCOMPARE(out, expected);
}

// Runs of every length and both parities, small and very large values.
void TestPhotodecCore::liftingMatchesStepByStepForm()
{
    std::mt19937 rng(21);
    // The short lengths go through the special cases for one, two and three samples, the longer
    // ones through the inner loops with both even and odd ends.
    for (int n = 1; n <= 41; ++n) {
        for (int parity = 0; parity < 2; ++parity) {
            for (int round = 0; round < 20; ++round) {
                // The last ten rounds use values up to 2^40, which a form working in 32 bits would
                // cut. They are still exact as doubles, so both forms round the same products.
                const int64_t range = round < 10 ? 600 : (int64_t(1) << 40);
                std::uniform_int_distribution<int64_t> value(-range, range);
                std::vector<int64_t> lo(size_t(n + 1)), hi(size_t(n + 1));
                for (auto &v : lo)
                    v = value(rng);
                for (auto &v : hi)
                    v = value(rng);
                // Each form gets its own copy, as the lifting may scale its input in place and
                // would pass changed values on to the other.
                std::vector<int64_t> lo2 = lo, hi2 = hi, out(size_t(n), -1), expected(size_t(n), -1);
                inverseLifting53(out.data(), lo.data(), hi.data(), parity, n);
                literalLifting53(expected.data(), lo2.data(), hi2.data(), parity, n);
                QCOMPARE(out, expected);
            }
        }
    }
}

void TestPhotodecCore::splitLabelsTable_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("levels");
    QTest::addColumn<std::vector<uint8_t>>("labels");
    QTest::addColumn<std::vector<uint8_t>>("expected");
    using V = std::vector<uint8_t>;
    // The sample at column 1 is alone in its row, so it goes to low place 0. Its own place in the
    // high half, column 4 / 2 + 0 = 2, gets the marker 128.
    QTest::newRow("lone sample at odd column moves, marked 128")
        << 2 << 4 << 1 << V{0, 1, 0, 0, 0, 0, 0, 0} << V{1, 0, 128, 0, 0, 0, 0, 0};
    QTest::newRow("lone sample at even position stays") << 2 << 2 << 1 << V{1, 0, 0, 0} << V{1, 0, 0, 0};
    QTest::newRow("lone sample at odd row moves, marked 129") << 2 << 2 << 1 << V{0, 0, 1, 0} << V{1, 0, 129, 0};
    // The row pass turns the lower row into 1, 128. The column pass then finds the 1 alone at an
    // odd row, moves it up and leaves 129; the 128 is no sample and stays where it is.
    QTest::newRow("moved twice") << 2 << 2 << 1 << V{0, 0, 0, 1} << V{1, 0, 129, 128};
    QTest::newRow("lone sample over a row marker, marked 130")
        << 2 << 2 << 1 << V{0, 1, 2, 1} << V{1, 1, 2, 130};
    QTest::newRow("runs of two are split without moving") << 2 << 2 << 1 << V{1, 1, 1, 1} << V{1, 1, 1, 1};
    QTest::newRow("label 2 is split without moving")
        << 2 << 4 << 1 << V{0, 2, 0, 0, 0, 0, 0, 0} << V{0, 0, 2, 0, 0, 0, 0, 0};
    // In the first level the sample goes from row 1, column 1 to the corner, leaving 128 and 129
    // in the other bands. In the second it already stands at an even place and does not move.
    QTest::newRow("two levels")
        << 4 << 4 << 2 << V{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}
        << V{1, 0, 0, 0, 0, 0, 0, 0, 129, 0, 128, 0, 0, 0, 0, 0};
}

void TestPhotodecCore::splitLabelsTable()
{
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(int, levels);
    QFETCH(std::vector<uint8_t>, labels);
    QFETCH(std::vector<uint8_t>, expected);
    // Works in place, so the fetched copy of the row becomes the result.
    splitLabels(labels.data(), rows, columns, levels);
    QCOMPARE(labels, expected);
}

// The row with all inside, traced: the columns turn 100, 4 into 98, 102 and 6, 2 into 5, 7; the
// rows then give 95, 100 and 98, 105. With the corner outside, the 6 is alone in its column and
// becomes 4, and the 102 is alone in its row and becomes 72.
void TestPhotodecCore::inverseTransform_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<std::vector<int32_t>>("coefficients");
    QTest::addColumn<std::vector<uint8_t>>("regionLabels");
    QTest::addColumn<std::vector<uint8_t>>("expected");
    using C = std::vector<int32_t>;
    using V = std::vector<uint8_t>;
    // Without levels no lifting takes place: -5 and 300 are clamped, and the 9 is dropped because
    // its label is 0.
    QTest::newRow("no levels: clamped coefficients") << 0 << C{-5, 300, 7, 9} << V{1, 2, 1, 0} << V{0, 255, 7, 0};
    // Columns, then rows, each a two-sample run without scaling.
    QTest::newRow("one level, all inside") << 1 << C{100, 6, 4, 2} << V{1, 1, 1, 1} << V{95, 100, 98, 105};
    // The outside corner leaves one-sample runs that are only scaled.
    QTest::newRow("one level, corner outside") << 1 << C{100, 6, 4, 2} << V{1, 1, 1, 0} << V{96, 100, 72, 0};
    QTest::newRow("clamped above") << 1 << C{1000, 0, 0, 0} << V{1, 1, 1, 1} << V{255, 255, 255, 255};
}

void TestPhotodecCore::inverseTransform()
{
    QFETCH(int, levels);
    QFETCH(std::vector<int32_t>, coefficients);
    QFETCH(std::vector<uint8_t>, regionLabels);
    QFETCH(std::vector<uint8_t>, expected);
    // The filling of 77 shows that places outside the shape are actually written as 0 and not just
    // left alone.
    std::vector<uint8_t> samples(4, 77);
    inverseTransformPlane(coefficients.data(), regionLabels.data(), 2, 2, levels, 2, 2, samples.data());
    for (size_t i = 0; i < 4; ++i)
        if (regionLabels[i] == 0)
            QCOMPARE(int(samples[i]), 0);
    QCOMPARE(samples, expected);
}

// Random shapes (blobs, lone samples, two regions) and coefficients from small to the 32-bit
// range, at every level count.
void TestPhotodecCore::transformMatchesStepByStepForm()
{
    std::mt19937 rng(22);
    for (int levels = 0; levels <= 4; ++levels) {
        for (int round = 0; round < 12; ++round) {
            // Both sides are multiples of 2^levels, so each halving comes out even. The factor 8
            // keeps the planes for zero and one level from being tiny.
            const int unit = 1 << levels;
            const int rows = unit * int(1 + rng() % 3) * (levels < 2 ? 8 : 1);
            const int columns = unit * int(1 + rng() % 3) * (levels < 2 ? 8 : 1);
            const size_t size = size_t(rows * columns);
            std::vector<uint8_t> labels(size);
            // A density of 0 gives an empty shape. Low ones give lone samples, which use the
            // markers, and high ones give long runs.
            const int density = int(rng() % 100);
            for (auto &l : labels)
                l = int(rng() % 100) < density ? uint8_t(1 + rng() % 2) : 0;
            std::vector<int32_t> coefficients(size);
            // A third of the rounds draws from the whole 32-bit range, where sums inside the
            // lifting no longer fit 32 bits.
            const int32_t range = round % 3 == 0 ? INT32_MAX : round % 3 == 1 ? 4000 : 300;
            std::uniform_int_distribution<int32_t> value(-range, range);
            for (auto &c : coefficients)
                c = value(rng);
            std::vector<uint8_t> expected;
            literalTransform(coefficients, labels, rows, columns, levels, expected);
            std::vector<uint8_t> samples(size, 0);
            inverseTransformPlane(coefficients.data(), labels.data(), rows, columns, levels, columns, rows,
                                  samples.data());
            QCOMPARE(samples, expected);
        }
    }
}

void TestPhotodecCore::shapeMask_data()
{
    QTest::addColumn<int>("startX");
    QTest::addColumn<int>("startY");
    QTest::addColumn<std::vector<uint8_t>>("codes");
    QTest::addColumn<int>("regionCount");
    QTest::addColumn<int>("region2Rows");
    QTest::addColumn<QStringList>("expected"); // rows of a 6 x 5 mask
    using V = std::vector<uint8_t>;
    // The codes walk two steps each right, down, left and up and return to the start, so the
    // outline encloses a square of 3 x 3 points.
    const V square{0, 0, 2, 2, 4, 4, 6, 6};
    QTest::newRow("one step right marks its two points")
        << 2 << 1 << V{0} << 1 << 0 << QStringList{"000000", "001100", "000000", "000000", "000000"};
    QTest::newRow("square is filled")
        << 1 << 1 << square << 1 << 0 << QStringList{"000000", "011100", "011100", "011100", "000000"};
    // The square would cover columns 4 to 6; column 6 does not exist and must be cut, not wrapped
    // into the next row.
    QTest::newRow("square clipped at the right edge")
        << 4 << 2 << square << 1 << 0 << QStringList{"000000", "000000", "000011", "000011", "000011"};
    QTest::newRow("square far outside the image")
        << 4000 << 4000 << square << 1 << 0 << QStringList{"000000", "000000", "000000", "000000", "000000"};
    // The rows are counted from the top of the image, not of the shape: K = 2 covers rows 0 and 1,
    // and only row 1 meets the square.
    QTest::newRow("two regions: first rows become region 2")
        << 1 << 1 << square << 2 << 2 << QStringList{"000000", "022200", "011100", "011100", "000000"};
    QTest::newRow("two regions with K = 0 keep label 1")
        << 1 << 1 << square << 2 << 0 << QStringList{"000000", "011100", "011100", "011100", "000000"};
    QTest::newRow("K beyond the image")
        << 1 << 1 << square << 2 << 30000 << QStringList{"000000", "022200", "022200", "022200", "000000"};
    QTest::newRow("no contour: everything inside")
        << 1 << 1 << square << 0 << 0 << QStringList{"111111", "111111", "111111", "111111", "111111"};
}

void TestPhotodecCore::shapeMask()
{
    QFETCH(int, startX);
    QFETCH(int, startY);
    QFETCH(std::vector<uint8_t>, codes);
    QFETCH(int, regionCount);
    QFETCH(int, region2Rows);
    QFETCH(QStringList, expected);
    Contour c;
    c.startX = startX;
    c.startY = startY;
    c.codes = codes;
    // The contour is passed even where the region count is 0, to show that the count decides and
    // not the list.
    const std::vector<uint8_t> mask = buildShapeMask(6, 5, {c}, regionCount, region2Rows);
    QStringList rows;
    for (int y = 0; y < 5; ++y) {
        QString row;
        for (int x = 0; x < 6; ++x)
            row += QString::number(mask[size_t(y * 6 + x)]);
        rows << row;
    }
    QCOMPARE(rows, expected);
}

void TestPhotodecCore::gradient_data()
{
    QTest::addColumn<QList<int>>("points"); // x, y, c0, c1, c2 per point
    QTest::addColumn<int>("height");
    QTest::addColumn<QStringList>("expected"); // each row's first pixels, "c0,c1,c2 ..."
    // Two points above each other: two equal vertical edges; each row is one colour, stepping
    // (10, 20, 5) per row. Row 0 repeats row 1 and the rows from the last active one repeat the
    // row before it.
    QTest::newRow("vertical") << QList<int>{2, 0, 0, 0, 0, 2, 10, 100, 200, 50} << 12
                              << QStringList{"10,20,5 10,20,5 10,20,5 10,20,5",
                                             "10,20,5 10,20,5 10,20,5 10,20,5",
                                             "20,40,10 20,40,10 20,40,10 20,40,10",
                                             "30,60,15 30,60,15 30,60,15 30,60,15",
                                             "40,80,20 40,80,20 40,80,20 40,80,20",
                                             "50,100,25 50,100,25 50,100,25 50,100,25",
                                             "60,120,30 60,120,30 60,120,30 60,120,30",
                                             "70,140,35 70,140,35 70,140,35 70,140,35",
                                             "80,160,40 80,160,40 80,160,40 80,160,40",
                                             "90,180,45 90,180,45 90,180,45 90,180,45",
                                             "90,180,45 90,180,45 90,180,45 90,180,45",
                                             "90,180,45 90,180,45 90,180,45 90,180,45"};
    // A rectangle: the span between x = 2 and x = 6 steps (10, 20, 30) a column and the row is
    // extended on both sides, clamped at 0.
    const QString row = "0,0,0 0,0,0 0,0,0 10,20,30 20,40,60 30,60,90 40,80,120 50,100,150";
    // From x = 2 to x = 6 the first component rises from 0 to 40, so by 10 a column. Column 7
    // continues to 50, while the columns left of x = 2 would fall below zero and stay at 0.
    QTest::newRow("rectangle") << QList<int>{2, 0, 0, 0, 0, 6, 0, 40, 80, 120, 6, 4, 40, 80, 120, 2, 4, 0, 0, 0}
                               << 6 << QStringList{row, row, row, row, row, row};
}

void TestPhotodecCore::gradient()
{
    QFETCH(QList<int>, points);
    QFETCH(int, height);
    QFETCH(QStringList, expected);
    // The width comes from the first expected row, so the height and the number of expected rows
    // must agree.
    const int width = expected.first().split(' ').size();
    ControlPoint p[4];
    // Five numbers make one point, and p has room for four.
    const int count = points.size() / 5;
    for (int i = 0; i < count; ++i) {
        p[i].x = points[5 * i];
        p[i].y = points[5 * i + 1];
        for (int k = 0; k < 3; ++k)
            p[i].colour[k] = uint8_t(points[5 * i + 2 + k]);
    }
    std::vector<uint8_t> image(size_t(width * height * 3), 0);
    renderGradient(image.data(), width, height, p, count);
    QStringList rows;
    for (int y = 0; y < height; ++y) {
        QStringList px;
        for (int x = 0; x < width; ++x) {
            const uint8_t *c = &image[size_t((y * width + x) * 3)];
            px << QStringLiteral("%1,%2,%3").arg(c[0]).arg(c[1]).arg(c[2]);
        }
        rows << px.join(' ');
    }
    QCOMPARE(rows, expected);
}

// One inside pixel at (1, 1) of a 5 x 4 image on the background (10, 20, 30): its background
// neighbours take the mean of their neighbourhood as it stands, smoothed pixels included; the
// border rows and columns stay as they are.
void TestPhotodecCore::smoothingReadsSmoothedNeighbours()
{
    std::vector<uint8_t> none;
    DecoderState s = makeState(none, 5, 4, 0, 3);
    s.regionLabels[size_t(1 * s.paddedWidth + 1)] = 1;
    // Luma 100 with both chroma planes at 128 converts to the grey 100,100,100, which keeps the
    // means easy to follow.
    for (int i = 0; i < 3; ++i)
        std::fill(s.planes[i].outputPlane.begin(), s.planes[i].outputPlane.end(), uint8_t(i == 0 ? 100 : 128));
    s.backgroundColour[0] = 10;
    s.backgroundColour[1] = 20;
    s.backgroundColour[2] = 30;
    std::vector<uint8_t> rows;
    composeWltImage(s, rows);
    QCOMPARE(rows.size(), size_t(5 * 4 * 3));
    auto px = [&](int y, int x) {
        const uint8_t *c = &rows[size_t((y * 5 + x) * 3)];
        return QStringLiteral("%1,%2,%3").arg(c[0]).arg(c[1]).arg(c[2]);
    };
    QCOMPARE(px(1, 1), QStringLiteral("100,100,100"));
    // Eight background pixels and the inside one: (80 + 100) / 9 = 20, (160 + 100) / 9 = 28 and
    // (240 + 100) / 9 = 37, each cut to a whole number.
    QCOMPARE(px(1, 2), QStringLiteral("20,28,37"));
    // This pixel comes after the one at (1, 2) and already sees its 20: (70 + 100 + 20) / 9 = 21.
    // Means taken from an untouched copy would give 20 again. The next one sees both: (60 + 100 +
    // 20 + 21) / 9 = 22.
    QCOMPARE(px(2, 1), QStringLiteral("21,29,38"));
    QCOMPARE(px(2, 2), QStringLiteral("22,30,39"));
    // It does not touch the inside pixel and so stays background. Had it been smoothed, the 20
    // beside it would have made it 11.
    QCOMPARE(px(1, 3), QStringLiteral("10,20,30"));
    QCOMPARE(px(0, 1), QStringLiteral("10,20,30"));
    QCOMPARE(px(1, 0), QStringLiteral("10,20,30"));
    QCOMPARE(px(3, 2), QStringLiteral("10,20,30"));
}

void TestPhotodecCore::colourConversion_data()
{
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("cb");
    QTest::addColumn<int>("cr");
    QTest::addColumn<int>("r");
    QTest::addColumn<int>("g");
    QTest::addColumn<int>("b");
    QTest::newRow("neutral grey") << 100 << 128 << 128 << 100 << 100 << 100;
    // Red would be 200 + 1.402 * 127 = 378 and is held at 255. Green is 200 - 0.71414 * 127 =
    // 109.3, cut to 109.
    QTest::newRow("red clamped") << 200 << 128 << 255 << 255 << 109 << 200;
    // 101.772 and 99.65586 truncate, where rounding would give 102 and 100.
    QTest::newRow("truncates") << 100 << 129 << 128 << 100 << 99 << 101;
    // Red and blue fall below zero and are held at 0, while green gains from both chroma offsets:
    // 128 * (0.34414 + 0.71414) = 135.46.
    QTest::newRow("negative clamped") << 0 << 0 << 0 << 0 << 135 << 0;
    QTest::newRow("white") << 255 << 128 << 128 << 255 << 255 << 255;
}

void TestPhotodecCore::colourConversion()
{
    QFETCH(int, y);
    QFETCH(int, cb);
    QFETCH(int, cr);
    QFETCH(int, r);
    QFETCH(int, g);
    QFETCH(int, b);
    uint8_t rgb[3];
    ycbcrToRgb(y, cb, cr, rgb);
    QCOMPARE(int(rgb[0]), r);
    QCOMPARE(int(rgb[1]), g);
    QCOMPARE(int(rgb[2]), b);
}

// The row conversion takes the products apart (and uses float lanes where the processor has
// AVX2): it must give the bytes of the per-pixel conversion for every one of the 2^24 inputs,
// the two chroma pairs whose green term is a whole number included.
void TestPhotodecCore::rowConversionMatchesEveryPixel()
{
    // Each call converts one row holding all 256 luma values with one chroma pair, so the 65536
    // pairs cover the 2^24 inputs.
    uint8_t y[256], cb[256], cr[256], r[256], g[256], b[256];
    for (int i = 0; i < 256; ++i)
        y[i] = uint8_t(i);
    // Mismatches are counted and only the first five printed, so that an error common to many
    // inputs does not flood the log.
    int mismatches = 0;
    for (int blue = 0; blue < 256; ++blue) {
        for (int red = 0; red < 256; ++red) {
            std::fill(cb, cb + 256, uint8_t(blue));
            std::fill(cr, cr + 256, uint8_t(red));
            convertRow(y, cb, cr, 256, r, g, b);
            for (int i = 0; i < 256; ++i) {
                uint8_t rgb[3];
                ycbcrToRgb(i, blue, red, rgb);
                if (rgb[0] != r[i] || rgb[1] != g[i] || rgb[2] != b[i]) {
                    if (++mismatches <= 5)
                        qWarning("y %d cb %d cr %d: row %d %d %d, pixel %d %d %d", i, blue, red, r[i], g[i],
                                 b[i], rgb[0], rgb[1], rgb[2]);
                }
            }
        }
    }
    QCOMPARE(mismatches, 0);
    // A row with one of those pairs among ordinary pixels.
    for (int i = 0; i < 256; ++i) {
        cb[i] = uint8_t(i);
        cr[i] = uint8_t(255 - i);
    }
    // With chroma offsets of -100 and 100 the green term is 34.414 - 71.414 = -37, a whole number
    // on paper. The rounding of the products then decides whether 95 - 37 is cut to 58 or 57, so
    // such pairs need the same arithmetic as the single pixel.
    cb[7] = 28;
    cr[7] = 228;
    y[7] = 95; // converted by the offsets, green would be 58 instead of 57
    convertRow(y, cb, cr, 256, r, g, b);
    // Uses y[i] and not i, because the luma at place 7 was changed. The neighbours are checked
    // too, as the special pair must not disturb them.
    for (int i = 0; i < 256; ++i) {
        uint8_t rgb[3];
        ycbcrToRgb(y[i], cb[i], cr[i], rgb);
        QCOMPARE(int(g[i]), int(rgb[1]));
        QCOMPARE(int(r[i]), int(rgb[0]));
        QCOMPARE(int(b[i]), int(rgb[2]));
    }
}

// No application object is made: these tests need neither an event loop nor a thread.
QTEST_APPLESS_MAIN(TestPhotodecCore)
#include "tst_photodeccore.moc"
