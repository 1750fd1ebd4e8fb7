// The exported decoder: contract of unpack (output layout, bitmap file, failures that leave the
// caller's buffer alone), its single export, and robustness against any 1024 bytes.

#include "photodec/wlt.h"
#include "wltdecoder.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

void appendInt32(QByteArray &b, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char(uint32_t(v) >> (8 * i)));
}

// A record carrying `body` from stream offset 6 on (flags byte first), masked as on a card; bytes
// 0 to 9 are filled with `lead`.
QByteArray recordFromBody(const QByteArray &body, char lead = 0)
{
    QByteArray record(wlt::kRecordSize, lead);
    for (int i = wlt::kRecordSkipped; i < wlt::kRecordSize; ++i) {
        const int k = i - wlt::kRecordSkipped;
        const char plain = k < body.size() ? body[k] : char(0);
        record[i] = char(plain ^ char(wlt::kRecordMask));
    }
    return record;
}

// One coefficient pass of M with random plane segments that carry their marker. markerless: the
// plane whose segment lacks it (-1 none).
void appendPass(QByteArray &body, int planes, int32_t m, std::mt19937 &rng, int topBitPlane = -1,
                int markerless = -1)
{
    appendInt32(body, m);
    const int64_t n = int64_t(m) - 4;
    const int64_t b0 = n * 85 / 100 + 10;
    const int64_t b1 = n * 8 / 100 + 10;
    const int64_t budget[3] = {b0, b1, n - b1 - b0 + 30};
    for (int i = 0; i < planes; ++i) {
        body.append(char(topBitPlane >= 0 ? topBitPlane : int(rng() % 12)));
        for (int64_t k = 0; k + 1 < budget[i] && body.size() < 1100; ++k)
            body.append(k == 0 ? char(i == markerless ? 0x00 : wlt::kSegmentMarker) : char(rng()));
    }
}

// A decodable record without shape: random coefficient data behind correct markers.
QByteArray randomRecord(std::mt19937 &rng, int planes = 3, int levels = -1)
{
    QByteArray body;
    const int l = levels >= 0 ? levels : int(rng() % 6);
    body.append(char(l | (planes << 6)));
    appendPass(body, planes, int32_t(4 + rng() % 900), rng);
    return recordFromBody(body);
}

int callUnpack(const QByteArray &record, QByteArray &dst, int flag = wlt::kFlagNoFile)
{
    return unpack(record.constData(), dst.data(), flag);
}

} // namespace

class TestPhotodecUnpack : public QObject {
    Q_OBJECT

private slots:
    void exportsOnlyUnpack();
    void leadingBytesAreIgnored();
    void maskIsReadOffTheRecord_data();
    void maskIsReadOffTheRecord();
    void outputRowsBottomUp();
    void bitmapFileMatchesOutput();
    void greyRecordHasEqualChannels();
    void refusedRecordLeavesOutputAlone_data();
    void refusedRecordLeavesOutputAlone();
    void sameOutputWhateverCameBefore();
    void concurrentCallsAgree();
    void garbageNeverCrashes();
};

void TestPhotodecUnpack::exportsOnlyUnpack()
{
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                    QStringLiteral(WLT_LIBRARY_FILE)});
    QVERIFY2(nm.waitForFinished(30000), "nm did not finish");
    QCOMPARE(nm.exitCode(), 0);
    QStringList names;
    for (const QByteArray &line : nm.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 3)
            names << QString::fromLatin1(fields.last());
    }
    QCOMPARE(names, QStringList{QStringLiteral("unpack")});
}

void TestPhotodecUnpack::maskIsReadOffTheRecord_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("none") << 0x00;
    QTest::newRow("fixtures") << int(wlt::kRecordMask);
    QTest::newRow("other") << 0xA5;
    QTest::newRow("all bits") << 0xFF;
}

void TestPhotodecUnpack::maskIsReadOffTheRecord()
{
    QFETCH(int, mask);
    std::mt19937 rng(7);
    for (int i = 0; i < 5; ++i) {
        const QByteArray record = randomRecord(rng);
        QByteArray expected(wlt::kOutputSize, 0);
        QCOMPARE(callUnpack(record, expected), wlt::kResultOk);
        // The same coded portrait masked with another byte decodes to the same image.
        QByteArray remasked = record;
        for (int k = wlt::kRecordSkipped; k < wlt::kRecordSize; ++k)
            remasked[k] = char(remasked[k] ^ wlt::kRecordMask ^ mask);
        QByteArray got(wlt::kOutputSize, 0);
        QCOMPARE(callUnpack(remasked, got), wlt::kResultOk);
        QCOMPARE(got, expected);
        // Bytes 13 and 14 disagree: no genuine record, and the output is left alone.
        remasked[14] = char(remasked[14] ^ 0x01);
        QByteArray untouched(wlt::kOutputSize, '\x33');
        QCOMPARE(callUnpack(remasked, untouched), wlt::kResultUndecodable);
        QCOMPARE(untouched, QByteArray(wlt::kOutputSize, '\x33'));
    }
}

void TestPhotodecUnpack::leadingBytesAreIgnored()
{
    std::mt19937 rng(1);
    for (int i = 0; i < 20; ++i) {
        QByteArray record = randomRecord(rng);
        QByteArray a(wlt::kOutputSize, 0), b(wlt::kOutputSize, 0);
        QCOMPARE(callUnpack(record, a), wlt::kResultOk);
        for (int k = 0; k < wlt::kRecordSkipped; ++k)
            record[k] = char(rng());
        QCOMPARE(callUnpack(record, b), wlt::kResultOk);
        QCOMPARE(a, b);
    }
}

// dst holds the decoded rows with the image's bottom row first.
void TestPhotodecUnpack::outputRowsBottomUp()
{
    std::mt19937 rng(2);
    const QByteArray record = randomRecord(rng);
    QByteArray dst(wlt::kOutputSize, 0);
    QCOMPARE(callUnpack(record, dst), wlt::kResultOk);

    uint8_t stream[wlt::kStreamSize];
    photodec::buildPhotoStream(reinterpret_cast<const uint8_t *>(record.constData()), wlt::kRecordMask, stream);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(stream), 6), QByteArray("WL\x66\x00\x7E\x00", 6));
    photodec::DecodedImage image;
    QCOMPARE(int(photodec::wltDecode(stream, sizeof stream, image)), int(photodec::DecodeStatus::Ok));
    QCOMPARE(image.width, wlt::kImageWidth);
    QCOMPARE(image.height, wlt::kImageHeight);
    for (int r = 0; r < wlt::kImageHeight; ++r) {
        const QByteArray expected(reinterpret_cast<const char *>(image.rows.data())
                                      + (wlt::kImageHeight - 1 - r) * wlt::kOutputRowSize,
                                  wlt::kOutputRowSize);
        QCOMPARE(dst.mid(r * wlt::kOutputRowSize, wlt::kOutputRowSize), expected);
    }
}

void TestPhotodecUnpack::bitmapFileMatchesOutput()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    std::mt19937 rng(3);
    const QByteArray record = randomRecord(rng);

    QByteArray quiet(wlt::kOutputSize, 0), withFile(wlt::kOutputSize, 0);
    QCOMPARE(callUnpack(record, quiet, wlt::kFlagNoFile), wlt::kResultOk);
    const bool fileAfterQuietCall = QFile::exists(wlt::kBitmapFileName);
    QCOMPARE(callUnpack(record, withFile, wlt::kFlagWriteBitmap), wlt::kResultOk);
    QFile file(wlt::kBitmapFileName);
    const bool opened = file.open(QIODevice::ReadOnly);
    const QByteArray bmp = file.readAll();
    QVERIFY(QDir::setCurrent(previous));

    QVERIFY(!fileAfterQuietCall);
    QCOMPARE(quiet, withFile);
    QVERIFY(opened);
    QCOMPARE(bmp.size(), wlt::kBitmapSize);
    auto le32 = [&](int at) { return qFromLittleEndian<quint32>(bmp.constData() + at); };
    auto le16 = [&](int at) { return qFromLittleEndian<quint16>(bmp.constData() + at); };
    QCOMPARE(bmp.left(2), QByteArray("BM"));
    QCOMPARE(le32(2), quint32(wlt::kBitmapSize));
    QCOMPARE(le32(6), 0u);
    QCOMPARE(le32(10), 54u);
    QCOMPARE(le32(14), 40u);
    QCOMPARE(le32(18), quint32(wlt::kImageWidth));
    QCOMPARE(le32(22), quint32(wlt::kImageHeight));
    QCOMPARE(le16(26), quint16(1));
    QCOMPARE(le16(28), quint16(24));
    QCOMPARE(bmp.mid(30, 24), QByteArray(24, 0));
    // Same row order as dst (bottom row first), pixels blue, green, red, two pad bytes.
    for (int r = 0; r < wlt::kImageHeight; ++r) {
        const char *row = bmp.constData() + wlt::kBitmapHeaderSize + r * wlt::kBitmapRowSize;
        const char *out = withFile.constData() + r * wlt::kOutputRowSize;
        for (int x = 0; x < wlt::kImageWidth; ++x) {
            QCOMPARE(row[3 * x], out[3 * x + 2]);
            QCOMPARE(row[3 * x + 1], out[3 * x + 1]);
            QCOMPARE(row[3 * x + 2], out[3 * x]);
        }
        QCOMPARE(row[wlt::kOutputRowSize], char(0));
        QCOMPARE(row[wlt::kOutputRowSize + 1], char(0));
    }
}

void TestPhotodecUnpack::greyRecordHasEqualChannels()
{
    std::mt19937 rng(4);
    int varied = 0;
    for (int i = 0; i < 10; ++i) {
        const QByteArray record = randomRecord(rng, 1);
        QByteArray dst(wlt::kOutputSize, 0);
        QCOMPARE(callUnpack(record, dst), wlt::kResultOk);
        for (int p = 0; p < wlt::kOutputSize; p += 3) {
            QCOMPARE(dst[p], dst[p + 1]);
            QCOMPARE(dst[p], dst[p + 2]);
        }
        if (dst != QByteArray(wlt::kOutputSize, dst[0]))
            ++varied;
    }
    QVERIFY(varied > 0);
}

void TestPhotodecUnpack::refusedRecordLeavesOutputAlone_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("result");
    std::mt19937 rng(5);
    const int refused = wlt::kResultUndecodable;

    QByteArray body;
    body.append(char(0xC3 | 0x10)); // three planes, shape present, three levels
    appendInt32(body, 40);
    body.append(char(0x00)); // shape segment without its marker
    body.append(QByteArray(39, char(0x33)));
    QTest::newRow("shape segment without marker") << recordFromBody(body) << refused;

    body.clear();
    body.append(char(0xD3));
    appendInt32(body, 0); // no bytes copied: the segment buffer holds no marker yet
    QTest::newRow("empty shape segment") << recordFromBody(body) << refused;

    for (int plane = 0; plane < 3; ++plane) {
        body.clear();
        body.append(char(0xC3));
        appendPass(body, 3, 200, rng, -1, plane);
        QTest::addRow("plane %d segment without marker", plane) << recordFromBody(body) << refused;
    }
    for (int planes : {0, 2}) {
        body.clear();
        body.append(char(0x03 | (planes << 6)));
        appendPass(body, 3, 200, rng);
        QTest::addRow("plane count %d", planes) << recordFromBody(body) << refused;
    }
    for (int levels : {8, 15}) {
        body.clear();
        body.append(char(0xC0 | levels));
        appendPass(body, 3, 200, rng);
        QTest::addRow("%d levels", levels) << recordFromBody(body) << refused;
    }
    body.clear();
    body.append(char(0xC3));
    appendPass(body, 3, 200, rng, 31);
    QTest::newRow("top bit plane 31") << recordFromBody(body) << refused;

    QTest::newRow("all zero") << QByteArray(wlt::kRecordSize, 0) << refused;
}

void TestPhotodecUnpack::refusedRecordLeavesOutputAlone()
{
    QFETCH(QByteArray, record);
    QFETCH(int, result);
    QByteArray dst(wlt::kOutputSize, char(0xAB));
    QCOMPARE(callUnpack(record, dst, wlt::kFlagNoFile), result);
    QCOMPARE(dst, QByteArray(wlt::kOutputSize, char(0xAB)));
    QCOMPARE(unpack(record.constData(), nullptr, wlt::kFlagNoFile), wlt::kResultBadArgument);
    QCOMPARE(unpack(nullptr, dst.data(), wlt::kFlagNoFile), wlt::kResultBadArgument);
}

void TestPhotodecUnpack::sameOutputWhateverCameBefore()
{
    std::mt19937 rng(6);
    const QByteArray a = randomRecord(rng);
    const QByteArray b = randomRecord(rng, 1, 4);
    QByteArray first(wlt::kOutputSize, 0), again(wlt::kOutputSize, 0), other(wlt::kOutputSize, 0);
    QCOMPARE(callUnpack(a, first), wlt::kResultOk);
    QCOMPARE(callUnpack(b, other), wlt::kResultOk);
    QByteArray refusedDst(wlt::kOutputSize, 0);
    QVERIFY(callUnpack(QByteArray(wlt::kRecordSize, 0), refusedDst) != wlt::kResultOk);
    QCOMPARE(callUnpack(a, again), wlt::kResultOk);
    QCOMPARE(again, first);
    QVERIFY(other != first);
}

void TestPhotodecUnpack::concurrentCallsAgree()
{
    std::mt19937 rng(7);
    std::vector<QByteArray> records;
    std::vector<QByteArray> expected;
    for (int i = 0; i < 8; ++i) {
        records.push_back(randomRecord(rng, i % 2 ? 1 : 3));
        QByteArray dst(wlt::kOutputSize, 0);
        QCOMPARE(callUnpack(records.back(), dst), wlt::kResultOk);
        expected.push_back(dst);
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            QByteArray dst(wlt::kOutputSize, 0);
            for (int round = 0; round < 6; ++round) {
                const size_t i = size_t(t + round) % records.size();
                if (unpack(records[i].constData(), dst.data(), wlt::kFlagNoFile) != wlt::kResultOk
                    || dst != expected[i])
                    ++mismatches;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    QCOMPARE(mismatches.load(), 0);
}

// Random records, and random records with the structure and markers that take the decoder past
// its checks: any result is 0 or 1, and a refused one leaves dst unchanged.
void TestPhotodecUnpack::garbageNeverCrashes()
{
    std::mt19937 rng(8);
    QByteArray dst(wlt::kOutputSize, 0);
    int decoded = 0;
    for (int i = 0; i < 600; ++i) {
        QByteArray record;
        if (i % 3 == 0) {
            record.resize(wlt::kRecordSize);
            for (char &c : record)
                c = char(rng());
        } else {
            QByteArray body;
            const int planes = rng() % 4;
            const int shape = rng() % 4;
            body.append(char((rng() % 9) | (shape << 4) | (planes << 6)));
            if (shape) {
                const int n = int(rng() % 120) - 10;
                appendInt32(body, n);
                for (int k = 0; k < n; ++k)
                    body.append(k == 0 ? char(wlt::kSegmentMarker) : char(rng()));
            }
            const int32_t m = i % 7 == 0 ? int32_t(rng()) : int32_t(rng() % 1100) - 100;
            for (int pass = 0; pass < 2; ++pass)
                appendPass(body, 3, m, rng, int(rng() % 34));
            record = recordFromBody(body);
        }
        std::fill(dst.begin(), dst.end(), char(0x5C));
        const int result = callUnpack(record, dst);
        QVERIFY2(result == wlt::kResultOk || result == wlt::kResultUndecodable, qPrintable(QString::number(i)));
        if (result == wlt::kResultOk)
            ++decoded;
        else
            QCOMPARE(dst, QByteArray(wlt::kOutputSize, char(0x5C)));
    }
    QVERIFY(decoded > 0);
}

QTEST_GUILESS_MAIN(TestPhotodecUnpack)
#include "tst_photodecunpack.moc"
