// The card record's portrait: decoding a photo record by photodec (libwlt.so, bound once per
// process), by the vendor photo library (the GetInfo stand-in, registered as the resource
// ":/idcard/GetInfo.dll") and by the decoding service (a peer on 127.0.0.1 that decodes with
// photodec), the checks every method shares, what a failed decoding leaves behind, and the
// encoded forms of the portrait. Photo records come from the test encoder, so the decoded picture
// is known in advance. The bindings last for the process, so the cases run in their order.

#include "carddata/idcardinfo.h"
#include "photodec/wlt.h"
#include "platform/profile.h"
#include "vendorsim.h"
#include "wltencoder.h"

#include "tests/carddata/support/httppeer.h"

#include <QtTest>

using httptest::LogCapture;

namespace {

// A portrait whose top and bottom differ, so that a picture upside down shows.
const wltenc::Result &portrait()
{
    static const wltenc::Result coded = [] {
        std::vector<uint8_t> rgb(size_t(wltenc::kPixels) * 3);
        for (int y = 0; y < wltenc::kHeight; ++y) {
            for (int x = 0; x < wltenc::kWidth; ++x) {
                uint8_t *p = &rgb[size_t(y * wltenc::kWidth + x) * 3];
                p[0] = uint8_t(y < 40 ? 200 : 40);
                p[1] = uint8_t(80 + x);
                p[2] = uint8_t(y < 40 ? 30 : 190);
            }
        }
        wltenc::Options o;
        o.levels = 3;
        o.allowTruncation = true;
        o.recordMask = wlt::kRecordMask;
        return wltenc::encodeRgb(rgb, o);
    }();
    return coded;
}

std::string record()
{
    const auto &r = portrait().record;
    return std::string(reinterpret_cast<const char *>(r.data()), r.size());
}

// The picture the encoder predicts, top row first.
QImage predicted()
{
    const auto &rgb = portrait().predictedRgb;
    return QImage(rgb.data(), wltenc::kWidth, wltenc::kHeight, wltenc::kWidth * 3,
                  QImage::Format_RGB888)
        .copy();
}

bool samePicture(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return false;
    return true;
}

// The decoding service's stand-in: photodec's unpack, bottom row first, turned upright.
QImage decodeWithPhotodec(const QByteArray &record)
{
    if (record.size() != wlt::kRecordSize)
        return QImage();
    QByteArray out(wlt::kOutputSize, '\0');
    if (unpack(record.constData(), out.data(), wlt::kFlagNoFile) != wlt::kResultOk)
        return QImage();
    return QImage(reinterpret_cast<const uchar *>(out.constData()), wlt::kImageWidth,
                  wlt::kImageHeight, wlt::kOutputRowSize, QImage::Format_RGB888)
        .mirrored();
}

} // namespace

class IDCardPortraitTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<httppeer::Peers> m_peers;

    std::string serviceUrl(quint16 port, const char *path)
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path).toStdString();
    }
    // A record holding the portrait, decoded by the service.
    void decodeInto(IDCardInfo &card)
    {
        QCOMPARE(card.parsePictureInfo(record(), 30, serviceUrl(m_peers->plainPort, "/decode")), 0);
        QVERIFY(samePicture(card.getImage(), predicted()));
    }

private slots:
    void initTestCase()
    {
        initProgram(Profile::Desktop);
        LogCapture::install();
        QVERIFY2(portrait().ok, portrait().error.c_str());
        m_peers.reset(new httppeer::Peers);
        m_peers->handler.decode = decodeWithPhotodec;
        QVERIFY(m_peers->startPeers());
    }
    void init() { LogCapture::clear(); }
    void cleanupTestCase() { m_peers.reset(); }

    // Without a base directory, or with a relative one, the library is looked for where the
    // program's libraries are, never in the working directory, wherever the user started the
    // program: a file of that name there is not even tried, and the failure names where it looked.
    // (This program has no copy beside it.)
    void photodecNeverFromTheWorkingDirectory_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("failure");
        const QString appDir = QCoreApplication::applicationDirPath();
        QTest::newRow("no base") << QString() << "load wlt library error: libwlt.so is in none of " + appDir;
        QTest::newRow("relative base") << "vendor/wlt"
                                       << "load wlt library error " + appDir + "/vendor/wlt/libwlt.so";
    }

    void photodecNeverFromTheWorkingDirectory()
    {
        QFETCH(QString, base);
        QFETCH(QString, failure);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(base.isEmpty() ? "." : base));
        QFile planted(QDir(dir.filePath(base)).filePath("libwlt.so"));
        QVERIFY(planted.open(QIODevice::WriteOnly));
        planted.close();
        const QString saved = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        IDCardInfo card;
        const int result = card.parsePictureInfo(record(), 10, base.toStdString());
        QDir::setCurrent(saved);
        QCOMPARE(result, -1);
        QVERIFY(card.getImage().isNull());
        QCOMPARE(LogCapture::count(failure), 1);
        QCOMPARE(LogCapture::count(dir.path()), 0);
    }

    // Nothing is bound at first: without libwlt.so in the base directory method 10 fails, every
    // later call tries again, and once the library is there it binds and stays bound, whatever
    // base directory a later call names.
    void photodecBindsOnceItIsThere()
    {
        QTemporaryDir dir;
        const std::string base = dir.path().toStdString();
        IDCardInfo card;
        decodeInto(card);
        QCOMPARE(card.parsePictureInfo(record(), 10, base), -1);
        QCOMPARE(card.parsePictureInfo(record(), 10, base), -1);
        QCOMPARE(LogCapture::count("IDCardInfo::parsePictureInfo load unpack error !"), 2);
        QCOMPARE(LogCapture::count("load wlt library error " + dir.filePath("libwlt.so")), 2);
        QVERIFY(samePicture(card.getImage(), predicted()));

        QVERIFY(QFile::copy(WLT_LIBRARY, dir.filePath("libwlt.so")));
        QCOMPARE(card.parsePictureInfo(record(), 10, base), 0);
        QVERIFY(samePicture(card.getImage(), predicted()));
        IDCardInfo other;
        QCOMPARE(other.parsePictureInfo(record(), 15, "/nonexistent"), 0);
        QVERIFY(samePicture(other.getImage(), predicted()));
        QCOMPARE(LogCapture::count("resolveWltFromLibrary"), 3);
    }

    // The decoder's first output line is the bottom line of the portrait.
    void photodecPortraitIsUpright()
    {
        QByteArray out(wlt::kOutputSize, '\0');
        QCOMPARE(unpack(record().data(), out.data(), wlt::kFlagNoFile), wlt::kResultOk);
        IDCardInfo card;
        QCOMPARE(card.parsePictureInfo(record(), 10, ""), 0);
        const QImage image = card.getImage();
        QCOMPARE(image.size(), QSize(102, 126));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.constScanLine(0)), 306),
                 out.right(306));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.constScanLine(125)), 306),
                 out.left(306));
    }

    void photodecRefusesRecord()
    {
        IDCardInfo card;
        decodeInto(card);
        const std::string zeros(1024, '\0');
        QCOMPARE(card.parsePictureInfo(zeros, 10, ""), -3);
        QCOMPARE(LogCapture::count("IDCardInfo::parsePictureInfo unpack picdata error ! "), 1);
        QVERIFY(samePicture(card.getImage(), predicted()));
        QCOMPARE(card.getPicData(), zeros);
    }

    // GetBmp comes only from the resource: without it, or from a copy that lacks GetBmp, method
    // 2 fails before it writes a file; each call tries again.
    void vendorLibraryBindsFromResource()
    {
        QTemporaryDir dir;
        const std::string base = dir.path().toStdString();
        const QString cwd = QDir::currentPath();
        IDCardInfo card;
        decodeInto(card);
        QCOMPARE(card.parsePictureInfo(record(), 20, base), -2);
        QCOMPARE(LogCapture::count("resolveGetBmpFromQrc open resource error"), 1);
        QVERIFY(vendorsim::registerResources("idcard-nogetbmp"));
        QCOMPARE(card.parsePictureInfo(record(), 21, base), -2);
        QCOMPARE(LogCapture::count("resolveGetBmpFromQrc GetBmp function resolve error"), 1);
        QCOMPARE(LogCapture::count("IDCardInfo::getBmpInfo resolve Getbmp function error"), 2);
        QVERIFY(vendorsim::unregisterResources("idcard-nogetbmp"));
        QVERIFY(samePicture(card.getImage(), predicted()));
        QVERIFY(!QFile::exists(dir.filePath("zp.wlt")));
        QCOMPARE(QDir::currentPath(), cwd);

        QVERIFY(vendorsim::registerResources("idcard"));
        QCOMPARE(card.parsePictureInfo(record(), 20, base), 0);
        QVERIFY(samePicture(card.getImage(), predicted()));
    }

    void vendorLibraryExchangeFiles_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<bool>("emptyBase");
        QTest::addColumn<bool>("bitmapLeft");
        QTest::newRow("20 removes zp.bmp") << 20 << false << false;
        QTest::newRow("21 leaves zp.bmp") << 21 << false << true;
        QTest::newRow("29 leaves zp.bmp") << 29 << false << true;
        QTest::newRow("empty base: working directory") << 22 << true << false;
    }

    void vendorLibraryExchangeFiles()
    {
        QFETCH(int, method);
        QFETCH(bool, emptyBase);
        QFETCH(bool, bitmapLeft);
        QTemporaryDir dir;
        const QString cwd = QDir::currentPath();
        if (emptyBase)
            QVERIFY(QDir::setCurrent(dir.path()));
        const QString before = QDir::currentPath();
        IDCardInfo card;
        QCOMPARE(card.parsePictureInfo(record(), method, emptyBase ? "" : dir.path().toStdString()),
                 0);
        QCOMPARE(QDir::currentPath(), before);
        QDir::setCurrent(cwd);
        QVERIFY(samePicture(card.getImage(), predicted()));
        QFile written(dir.filePath("zp.wlt"));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll().toStdString(), record());
        QCOMPARE(QFile::exists(dir.filePath("zp.bmp")), bitmapLeft);
    }

    // Each failure keeps the working directory; only a bitmap that does not load drops the
    // portrait.
    void vendorLibraryFailures()
    {
        const QString cwd = QDir::currentPath();
        IDCardInfo card;
        decodeInto(card);
        QTemporaryDir dir;
        const std::string base = dir.path().toStdString();

        QCOMPARE(card.parsePictureInfo(std::string(1024, '\0'), 20, base), -3);
        QCOMPARE(LogCapture::count("IDCardInfo::parsePictureInfo GetBmp error"), 1);
        QCOMPARE(QDir::currentPath(), cwd);
        QVERIFY(samePicture(card.getImage(), predicted()));

        QTemporaryDir blocked; // "zp.wlt" is a folder there
        QVERIFY(QDir(blocked.path()).mkdir("zp.wlt"));
        QCOMPARE(card.parsePictureInfo(record(), 20, blocked.path().toStdString()), -1);
        QCOMPARE(card.parsePictureInfo(record(), 20, "/nonexistent/folder"), -1);
        QCOMPARE(LogCapture::count("IDCardInfo::parsePictureInfo getBmpInfo open file error "), 2);
        QCOMPARE(QDir::currentPath(), cwd);
        QVERIFY(samePicture(card.getImage(), predicted()));

        // GetBmp writes its bitmap into nothing, so there is none to load.
        QTemporaryDir sink;
        QVERIFY(QFile::link("/dev/null", sink.filePath("zp.bmp")));
        QCOMPARE(card.parsePictureInfo(record(), 20, sink.path().toStdString()), -4);
        QCOMPARE(LogCapture::count("IDCardInfo::getBmpInfo wltimage load error"), 1);
        QVERIFY(card.getImage().isNull());
        QVERIFY(!QFileInfo(sink.filePath("zp.bmp")).isSymLink());
        QCOMPARE(QDir::currentPath(), cwd);
    }

    void decodingService()
    {
        IDCardInfo card;
        decodeInto(card);
        // The service got the photo record as Base64 text.
        const httppeer::Recorded sent = m_peers->handler.requests().last();
        QCOMPARE(sent.body.size(), 1368);
        QCOMPARE(QByteArray::fromBase64(sent.body).toStdString(), record());
        QCOMPARE(card.getPicData(), record());
        QCOMPARE(card.getImage().size(), QSize(102, 126));
        // Methods 30 to 39 all use the service.
        IDCardInfo other;
        QCOMPARE(other.parsePictureInfo(record(), 39, serviceUrl(m_peers->plainPort, "/decode")), 0);
        QVERIFY(samePicture(other.getImage(), predicted()));
    }

    void answerThatIsNoPicture_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::newRow("garbage") << "garbage";
        // A failed connection is not judged by the helper: its empty body decodes to nothing.
        QTest::newRow("peer closes") << "closing";
    }

    void answerThatIsNoPicture()
    {
        QFETCH(QString, peer);
        IDCardInfo card;
        decodeInto(card);
        const std::string url = peer == "garbage" ? serviceUrl(m_peers->plainPort, "/garbage")
                                                  : serviceUrl(m_peers->closingPort, "/");
        QCOMPARE(card.parsePictureInfo(record(), 30, url), 0);
        QVERIFY(card.getImage().isNull());
        std::string out = "untouched";
        QVERIFY(!card.savePictureBuffer(out, "BMP", -1));
        QCOMPARE(out, std::string("untouched"));
        QCOMPARE(LogCapture::count("IDCardInfo::savePictureBuffer pic data is empty"), 1);
        QVERIFY(card.getPicJpgBase64(100).empty());
        QCOMPARE(LogCapture::count("IDCardInfo::getPicJpgBase64 save wltImage  error"), 1);
    }

    // A request that times out gives -4; so does the next one, refused while the first is still
    // pending. Both keep the portrait.
    void serviceTimesOut()
    {
        IDCardInfo card;
        decodeInto(card);
        const int held = m_peers->handler.finished("/hold");
        QCOMPARE(card.parsePictureInfo(record(), 30, serviceUrl(m_peers->plainPort, "/hold")), -4);
        QCOMPARE(card.parsePictureInfo(record(), 30, serviceUrl(m_peers->plainPort, "/decode")), -4);
        QVERIFY(samePicture(card.getImage(), predicted()));
        m_peers->handler.release();
        QVERIFY(QTest::qWaitFor([&] { return m_peers->handler.finished("/hold") > held; }, 30000));
        // Once the late answer is in, the service works again.
        QVERIFY(QTest::qWaitFor([&] {
            return card.parsePictureInfo(record(), 30, serviceUrl(m_peers->plainPort, "/decode"))
                   == 0;
        }, 30000));
    }

    void recordOfWrongSize_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("method");
        QTest::newRow("1023 bytes, service") << 1023 << 30;
        QTest::newRow("1025 bytes, service") << 1025 << 30;
        QTest::newRow("1023 bytes, photodec") << 1023 << 10;
        QTest::newRow("1025 bytes, vendor library") << 1025 << 21;
        QTest::newRow("empty, unknown method") << 0 << 40;
    }

    void recordOfWrongSize()
    {
        QFETCH(int, size);
        QFETCH(int, method);
        IDCardInfo card;
        decodeInto(card);
        const int requests = m_peers->handler.requests().size();
        const std::string bytes(size_t(size), '\x5A');
        QCOMPARE(card.parsePictureInfo(bytes, method, serviceUrl(m_peers->plainPort, "/decode")),
                 -3);
        QCOMPARE(LogCapture::count("pic data length should be 1024"), 1);
        QCOMPARE(card.getPicData(), bytes);
        QVERIFY(samePicture(card.getImage(), predicted()));
        QCOMPARE(m_peers->handler.requests().size(), requests);
    }

    void unknownMethods_data()
    {
        QTest::addColumn<int>("method");
        for (int m : {0, 5, 9, 40, 45, -10, -30, 100})
            QTest::addRow("%d", m) << m;
    }

    void unknownMethods()
    {
        QFETCH(int, method);
        IDCardInfo card;
        decodeInto(card);
        QCOMPARE(card.parsePictureInfo(record(), method, serviceUrl(m_peers->plainPort, "/decode")),
                 -1);
        QVERIFY(samePicture(card.getImage(), predicted()));
        QCOMPARE(card.getPicData(), record());
    }

    void encodedPortrait()
    {
        IDCardInfo card;
        decodeInto(card);
        std::string bmp;
        QVERIFY(card.savePictureBuffer(bmp, "BMP", -1));
        QVERIFY(samePicture(QImage::fromData(QByteArray::fromStdString(bmp), "BMP"), predicted()));
        std::string png = "old";
        QVERIFY(card.savePictureBuffer(png, "PNG", -1));
        QVERIFY(samePicture(QImage::fromData(QByteArray::fromStdString(png), "PNG"), predicted()));
        std::string unknown = "old";
        QVERIFY(!card.savePictureBuffer(unknown, "NOSUCHFORMAT", -1));
        QCOMPARE(unknown, std::string("old"));
        QCOMPARE(LogCapture::count("IDCardInfo::savePictureBuffer save wltImage  error"), 1);

        const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(card.getPicJpgBase64(100)));
        QVERIFY(jpeg.startsWith("\xFF\xD8"));
        QCOMPARE(QImage::fromData(jpeg, "JPG").size(), QSize(102, 126));
        // Lower quality, smaller file.
        QVERIFY(card.getPicJpgBase64(10).size() < card.getPicJpgBase64(100).size());
    }

    void clearKeepsPortrait()
    {
        IDCardInfo card;
        decodeInto(card);
        card.clear();
        QVERIFY(card.getPicData().empty());
        QVERIFY(samePicture(card.getImage(), predicted()));
    }
};

QTEST_GUILESS_MAIN(IDCardPortraitTest)
#include "tst_idcardportrait.moc"
