// The decoder's output must not change when its inside is reworked for speed or clarity: every
// record of a large, deterministic collection (encoder records of every kind, the fuzz corpus,
// random records behind valid markers, and mutations of all of them) is decoded, and the results
// are compared, in chunks, with SHA-256 digests recorded from a trusted build of the library.
//
// The whole collection (about 22000 records; some seconds in a Release build):
//                   PHOTODEC_IDENTITY_FULL=1 tst_photodec_identity
// The share that CTest runs (sanitized builds decode some twenty times slower, and the encoder is
// slower still): every fourth chunk of the sets that need no encoder, about 2500 records.
//                   tst_photodec_identity
// Record anew:      PHOTODEC_IDENTITY_WRITE=1 tst_photodec_identity   (rewrites the digest file;
//                   only when the output is meant to change, and say why in the commit)
//
// A chunk that differs names its set and its first record, so a failing record is found by
// decoding that chunk's records with the old and the new library.

#include "photodec/wlt.h"
#include "wltencoder.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cmath>
#include <functional>
#include <atomic>
#include <map>
#include <random>
#include <thread>

using namespace wltenc;

namespace {

using Record = std::vector<uint8_t>;

constexpr int kChunk = 500; // records a digest covers

// Everything unpack gives back: its result and, when it decoded, the output buffer. A refusal
// must leave dst alone, so the buffer's fill is hashed then too.
void hashDecode(const Record &record, std::vector<char> &dst, QCryptographicHash &hash)
{
    std::fill(dst.begin(), dst.end(), char(0x5C));
    const int32_t result = unpack(reinterpret_cast<const char *>(record.data()), dst.data(), wlt::kFlagNoFile);
    hash.addData(reinterpret_cast<const char *>(&result), sizeof result);
    hash.addData(dst.data(), int(dst.size()));
}

// --- Encoder records of every kind --------------------------------------------------------------

std::vector<uint8_t> testPicture(int kind, int seed)
{
    std::mt19937 rng(static_cast<uint32_t>(seed));
    std::vector<uint8_t> rgb(size_t(kPixels) * 3);
    const double phase = seed * 0.37;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            double v[3];
            switch (kind) {
            case 0: { // portrait-like: a shaded head on a lit background
                const double dx = (x - 50.0) / 34, dy = (y - 60.0) / 48, d = dx * dx + dy * dy;
                const double shade = 1 - 0.35 * d + 0.08 * std::sin(x / 6.0 + phase) * std::cos(y / 9.0);
                if (d < 1) {
                    v[0] = 215 * shade;
                    v[1] = 170 * shade;
                    v[2] = 145 * shade;
                } else {
                    v[0] = 235 - y / 6.0;
                    v[1] = 238 - y / 8.0;
                    v[2] = 245 - seed % 7;
                }
                break;
            }
            case 1: // smooth waves
                v[0] = 120 + 60 * std::sin(x / 30.0 + phase) + 20 * std::cos(y / 25.0);
                v[1] = 100 + 50 * std::cos((x + y) / 40.0 + phase);
                v[2] = 140 + 40 * std::sin(y / 35.0 - phase);
                break;
            case 2: // sharp edges: a checkerboard of tinted squares
                for (int c = 0; c < 3; ++c)
                    v[c] = (((x / (4 + seed % 9)) + (y / (3 + seed % 7))) & 1) ? 40 + 60 * c : 230 - 50 * c;
                break;
            default: // noise over a ramp: many significant coefficients, planes cut by the budget
                for (int c = 0; c < 3; ++c)
                    v[c] = x + y / 2.0 + double(rng() % 96) - 48 + 30 * c;
                break;
            }
            for (int c = 0; c < 3; ++c)
                rgb[size_t(y * kWidth + x) * 3 + size_t(c)] = uint8_t(std::clamp(std::lround(v[c]), 0L, 255L));
        }
    }
    return rgb;
}

// One record of each kind the encoder writes (the encoder is slow, so few of them; their
// mutants give the numbers).
std::vector<Record> encoderRecords()
{
    std::vector<Record> records;
    int seed = 0;
    auto add = [&](const Options &o, int picture) {
        const Result r = encodeRgb(testPicture(picture, seed++), o);
        if (r.ok)
            records.push_back(r.record);
    };
    const std::vector<Contour> outlines[] = {
        {rectangleContour(10, 10, 90, 115)},
        {ellipseContour(50, 64, 40, 55)},
        {ellipseContour(51, 63, 40, 55)},
        {rectangleContour(0, 30, 60, 125)},
        {rectangleContour(10, 10, 50, 60), rectangleContour(40, 50, 90, 120)},
        {ellipseContour(20, 20, 9, 7), ellipseContour(70, 90, 25, 30)},
    };
    for (int levels : {0, 1, 3, 4, 5, 7}) {
        for (int planes : {3, 1}) {
            Options o;
            o.levels = levels;
            o.planes = planes;
            o.recordMask = uint8_t(0x21 + seed);
            o.allowTruncation = true;
            add(o, seed % 3); // no shape
            o.shapeFlag = 1 + seed % 3;
            o.contours = outlines[size_t(seed) % std::size(outlines)];
            o.background = {{uint8_t(30 + seed), 60, uint8_t(200 - seed)}};
            add(o, seed % 3);
            // Two regions, with K inside the picture, at 0 and beyond it.
            o.twoRegions = true;
            o.region2Rows = std::array<int, 3>{{40, 0, 500}}[size_t(seed % 3)];
            add(o, seed % 3);
            // Gradient backgrounds, points skipped at (0, 0), one outside the picture.
            o.twoRegions = false;
            o.gradient = true;
            const int variant = seed % 3;
            o.points = {{{variant == 0 ? 0 : 1, 0, {{200, 210, 230}}},
                         {101, variant == 1 ? 0 : 3, {{180, 40, 230}}},
                         {variant == 2 ? 140 : 101, 125, {{120, 130, 160}}},
                         {1, 125, {{10, 250, 60}}}}};
            add(o, seed % 3);
        }
    }
    // Explicit pass lengths: planes cut by the stop rule at every kind of point.
    for (int m : {4, 33, 91, 526}) {
        Options o;
        o.levels = 4;
        o.recordMask = wlt::kRecordMask;
        o.passLength = {{m, 0}};
        add(o, 1);
        o.shapeFlag = 1;
        o.contours = outlines[1];
        o.twoRegions = true;
        o.region2Rows = 40;
        o.passLength = {{m, 90 + m / 3}};
        add(o, 3);
    }
    // Full records as on cards: noise that fills the record, and a last pass that reaches to the
    // end of the stream.
    for (int planes : {3, 1}) {
        Options card;
        card.levels = 4;
        card.planes = planes;
        card.recordMask = wlt::kRecordMask;
        card.shapeFlag = 1;
        card.contours = outlines[1];
        card.allowTruncation = true;
        add(card, 3);
        card.fillLikeCards = true;
        add(card, 0);
    }
    return records;
}

// --- The fuzz corpus ----------------------------------------------------------------------------

std::vector<Record> corpusRecords()
{
    std::vector<Record> records;
    const QDir dir(QStringLiteral(PHOTODEC_CORPUS_DIR));
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = f.readAll();
        Record r(size_t(wlt::kRecordSize), 0);
        std::copy_n(bytes.begin(), std::min<int>(bytes.size(), wlt::kRecordSize), r.begin());
        records.push_back(r);
    }
    return records;
}

// --- Random records behind valid markers --------------------------------------------------------

void putInt32(Record &body, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        body.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}

// A masked record from a stream body (flags byte first), padded with random bytes.
Record maskRecord(const Record &body, uint8_t mask, std::mt19937 &rng)
{
    Record r(static_cast<size_t>(wlt::kRecordSize));
    for (int i = 0; i < wlt::kRecordSize; ++i) {
        const int k = i - wlt::kRecordSkipped;
        const uint8_t plain = k < 0 ? uint8_t(rng()) : k < int(body.size()) ? body[size_t(k)] : uint8_t(rng());
        r[size_t(i)] = k < 0 ? plain : uint8_t(plain ^ mask);
    }
    return r;
}

// A coefficient pass of random plane segments that carry their marker; random top bit planes,
// up to 30, make large coefficients.
void appendRandomPass(Record &body, int planes, std::mt19937 &rng)
{
    const int32_t m = int32_t(4 + rng() % 700);
    putInt32(body, m);
    const int64_t n = int64_t(m) - 4;
    const int64_t budget[3] = {n * 85 / 100 + 10, n * 8 / 100 + 10, 0};
    const int64_t last = n - budget[1] - budget[0] + 30;
    for (int i = 0; i < planes; ++i) {
        const int top = rng() % 4 == 0 ? int(rng() % 31) : int(rng() % 12);
        body.push_back(uint8_t(top));
        const int64_t b = i == 2 ? last : budget[i];
        for (int64_t k = 0; k + 1 < b && body.size() < 1100; ++k)
            body.push_back(k == 0 ? wlt::kSegmentMarker : uint8_t(rng()));
    }
}

std::vector<Record> randomRecords(int count)
{
    std::mt19937 rng(20240611);
    std::vector<Record> records;
    for (int i = 0; i < count; ++i) {
        const int levels = int(rng() % 8);
        const int planes = rng() % 4 == 0 ? 1 : 3;
        const int shape = int(rng() % 4);
        Record body;
        body.push_back(uint8_t(levels | (shape << 4) | (planes << 6)));
        bool twoPasses = false;
        if (shape) {
            // A shape segment of random bits: random backgrounds and contours, mostly refused
            // or clipped; sometimes a short one that draws a contour count of 0.
            const int32_t n = int32_t(2 + rng() % 60);
            putInt32(body, n);
            body.push_back(wlt::kSegmentMarker);
            for (int k = 1; k < n; ++k)
                body.push_back(uint8_t(rng()));
            twoPasses = rng() % 2;
        }
        appendRandomPass(body, planes, rng);
        if (twoPasses)
            appendRandomPass(body, planes, rng);
        records.push_back(maskRecord(body, uint8_t(rng()), rng));
    }
    return records;
}

// --- Mutations ----------------------------------------------------------------------------------

// Mutations keep the record's mask bytes (13 and 14) equal, so most mutants are decoded rather
// than refused at the door; a share changes them too.
Record mutate(const Record &base, std::mt19937 &rng)
{
    Record r = base;
    const uint8_t mask = r[13];
    auto at = [&](int from) { return size_t(from + int(rng() % uint32_t(wlt::kRecordSize - from))); };
    switch (rng() % 8) {
    case 0: // flip a few bits of the coded data
    case 1:
        for (int k = int(1 + rng() % 4); k > 0; --k)
            r[at(15)] ^= uint8_t(1u << (rng() % 8));
        break;
    case 2: // overwrite bytes
        for (int k = int(1 + rng() % 8); k > 0; --k)
            r[at(15)] = uint8_t(rng());
        break;
    case 3: { // cut the record short: zeros (after unmasking) or random bytes from a point on
        const size_t from = at(16);
        const bool zeros = rng() % 2;
        for (size_t k = from; k < r.size(); ++k)
            r[k] = zeros ? mask : uint8_t(rng());
        break;
    }
    case 4: // another flags byte: levels, shape flag, plane count
        r[16] = uint8_t((r[16] ^ mask ^ (1u << (rng() % 8))) ^ mask);
        break;
    case 5: // another length field (shape segment or first pass)
        r[at(11) % 8 + 11] ^= uint8_t(1u << (rng() % 8));
        break;
    case 6: { // a run of bytes moved by a few places
        const size_t from = at(17), shift = 1 + rng() % 4;
        for (size_t k = r.size() - 1; k >= from + shift; --k)
            r[k] = r[k - shift];
        break;
    }
    default: // anything, the record's header bytes included
        for (int k = int(1 + rng() % 3); k > 0; --k)
            r[at(0)] = uint8_t(rng());
        break;
    }
    return r;
}

std::vector<Record> mutations(const std::vector<Record> &bases, int perBase, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Record> records;
    records.reserve(bases.size() * size_t(perBase));
    for (const Record &base : bases)
        for (int i = 0; i < perBase; ++i)
            records.push_back(mutate(base, rng));
    return records;
}

// --- Digests ------------------------------------------------------------------------------------

// "set chunk first count sha256" lines.
using Digests = std::map<QString, QByteArray>;

// The digests of every `step`-th chunk of a set. unpack is reentrant, so the chunks are decoded
// on a few threads.
Digests digestsOf(const QString &set, const std::vector<Record> &records, size_t step)
{
    const size_t chunks = (records.size() + kChunk - 1) / kChunk;
    std::vector<QByteArray> results(chunks);
    std::atomic<size_t> next{0};
    auto work = [&] {
        std::vector<char> dst(static_cast<size_t>(wlt::kOutputSize));
        for (size_t c = step * next++; c < chunks; c = step * next++) {
            QCryptographicHash hash(QCryptographicHash::Sha256);
            const size_t end = std::min(records.size(), (c + 1) * kChunk);
            for (size_t i = c * kChunk; i < end; ++i)
                hashDecode(records[i], dst, hash);
            results[c] = hash.result().toHex();
        }
    };
    std::vector<std::thread> threads;
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned t = 0; t < count; ++t)
        threads.emplace_back(work);
    for (std::thread &t : threads)
        t.join();
    Digests d;
    for (size_t c = 0; c < chunks; c += step) {
        const size_t first = c * kChunk;
        const size_t n = std::min(records.size(), first + kChunk) - first;
        d[QStringLiteral("%1 %2 %3").arg(set).arg(first, 6, 10, QLatin1Char('0')).arg(n)] = results[c];
    }
    return d;
}

QString digestFile()
{
    return QStringLiteral(PHOTODEC_DIGEST_FILE);
}

Digests readDigests()
{
    Digests d;
    QFile f(digestFile());
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return d;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const int split = line.lastIndexOf(' ');
        d[QString::fromLatin1(line.left(split))] = line.mid(split + 1);
    }
    return d;
}

} // namespace

class TestPhotodecIdentity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameOutput_data();
    void sameOutput();
    void cleanupTestCase();

private:
    std::map<QString, std::vector<Record>> m_sets;
    Digests m_expected;
    Digests m_computed;
    bool m_write = false;
    bool m_full = false;
};

void TestPhotodecIdentity::initTestCase()
{
    m_write = qEnvironmentVariableIsSet("PHOTODEC_IDENTITY_WRITE");
    m_full = m_write || qEnvironmentVariableIsSet("PHOTODEC_IDENTITY_FULL");
    m_expected = readDigests();
    QVERIFY2(m_write || !m_expected.empty(), qPrintable(QStringLiteral("no digests in ") + digestFile()));

    if (m_full) {
        const std::vector<Record> encoded = encoderRecords();
        QVERIFY(encoded.size() > 40);
        m_sets["encoder"] = encoded;
        m_sets["encoder-mutants"] = mutations(encoded, 200, 7);
    }
    const std::vector<Record> corpus = corpusRecords();
    QVERIFY(!corpus.empty());
    const std::vector<Record> random = randomRecords(4000);
    m_sets["corpus"] = corpus;
    m_sets["random"] = random;
    m_sets["corpus-mutants"] = mutations(corpus, 500, 11);
    m_sets["random-mutants"] = mutations(std::vector<Record>(random.begin(), random.begin() + 1000), 2, 13);
}

void TestPhotodecIdentity::sameOutput_data()
{
    QTest::addColumn<QString>("set");
    for (const auto &s : m_sets)
        QTest::newRow(qPrintable(s.first)) << s.first;
}

void TestPhotodecIdentity::sameOutput()
{
    QFETCH(QString, set);
    const std::vector<Record> &records = m_sets[set];
    const Digests got = digestsOf(set, records, m_full ? 1 : 4);
    m_computed.insert(got.begin(), got.end());
    if (m_write)
        return;
    int checked = 0;
    for (const auto &chunk : got) {
        const auto want = m_expected.find(chunk.first);
        QVERIFY2(want != m_expected.end(), qPrintable(QStringLiteral("no digest for ") + chunk.first));
        QVERIFY2(want->second == chunk.second,
                 qPrintable(QStringLiteral("output differs in chunk %1 (records from the first number on)")
                                .arg(chunk.first)));
        ++checked;
    }
    if (!m_full)
        return;
    // The whole set is covered: no digest of this set is left unchecked.
    int recorded = 0;
    for (const auto &want : m_expected)
        recorded += want.first.startsWith(set + QLatin1Char(' '));
    QCOMPARE(checked, recorded);
}

void TestPhotodecIdentity::cleanupTestCase()
{
    if (!m_write)
        return;
    QFile f(digestFile());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text));
    f.write("# SHA-256 of unpack's result and output over chunks of generated records: set, first record,\n"
            "# record count, digest. Written by tst_photodec_identity with PHOTODEC_IDENTITY_WRITE=1.\n");
    for (const auto &d : m_computed)
        f.write(d.first.toLatin1() + ' ' + d.second + '\n');
}

QTEST_GUILESS_MAIN(TestPhotodecIdentity)
#include "tst_photodecidentity.moc"
