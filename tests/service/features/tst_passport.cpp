/*
 * Checks passport reading at two levels. The parser tests hand byte strings straight to the key
 * seed, length, MRZ, DG2 and DG11 functions, while the reading tests call readPassportText on a
 * ChipRig, where requests pass through a ZVBleDevice and a fake Bluetooth socket to a simulated
 * reader and its chip. What the chip was asked, what the cloud callback received and the JSON
 * reply are then compared. The tests share one temporary home with a configuration directory and a
 * separate working directory; the configuration is rewritten before each test, so a test that
 * wants the cache must turn it on itself.
 */
#include "jp2encode.h"
#include "passportchip.h"
#include "passportfixture.h"
#include "../../platform/bledevice/fakeblesocket.h"

#include "carddata/cardcodes.h"
#include "platform/appconfig.h"
#include "platform/zvbledevice.h"
#include "readers/cardreader.h"
#include "service/features/passport.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

using namespace passportfixture;
using readersim::PassportChip;
using readersim::ReaderSimulator;

namespace {

// The yellow block covers x 10 to 49 and y 10 to 39 on a blue ground. jpeg2000BecomesJpeg probes
// pixel (30, 25), well inside the block, so moving or shrinking the block means moving that probe
// too.
QImage testPortrait()
{
    QImage img(60, 80, QImage::Format_RGB888);
    img.fill(QColor(40, 120, 200));
    QPainter p(&img);
    p.fillRect(10, 10, 40, 30, QColor(230, 200, 30));
    return img;
}

// The defaults are the three values ChipRig derives its key seed from, so a plain request() opens
// the simulated chip, and changing any one of them gives a request whose seed no longer fits.
QJsonObject request(const QString &idNum = QStringLiteral("L898902C3"), const QString &birthday = QStringLiteral("19740812"),
                    const QString &expiry = QStringLiteral("20120415"))
{
    return QJsonObject{{"cmd", "readPassport"}, {"idNum", idNum}, {"birthday", birthday}, {"expireDate", expiry}};
}

// Text that is not a JSON object yields an empty object, on which a missing number reads as 0 and
// a missing string as empty.
QJsonObject parse(const QByteArray &text) { return QJsonDocument::fromJson(text).object(); }

// A Bluetooth reader device whose far end is the simulated reader with a passport chip.
struct ChipRig {
    // The sockets made by the factory hold a pointer to this simulator, so it has to outlive the
    // device and whatever the device leaves behind for deferred deletion.
    ReaderSimulator sim;
    std::shared_ptr<PassportChip> chip = std::make_shared<PassportChip>();
    QPointer<ZVBleDevice> device = new ZVBleDevice(QStringLiteral("00:11:22:33:44:55"));
    QByteArray jp2 = jp2test::encode(testPortrait());

    ChipRig()
    {
        // The chip's seed comes from the same function the service uses, so access succeeds only
        // for this number, birthday and expiry. A request with another number fails at the chip,
        // not in the request check.
        chip->seed = [] {
            const QByteArray s = passportKeySeed("L898902C3", "19740812", "20120415");
            return readersim::Bytes(s.begin(), s.end());
        }();
        auto put = [this](uint8_t fid, const QByteArray &b) { chip->files[fid] = readersim::Bytes(b.begin(), b.end()); };
        put(0x01, dg1());
        // The portrait is stored behind two feature points, so a full read also has to step over
        // that variable part of the facial record before it finds the image.
        put(0x02, dg2(jp2, 2));
        put(0x0B, dg11({{"\x5F\x0E", "ERIKSSON ANNA MARIA"}, {"\x5F\x11", "CHN"}, {"\x5F\x42", "ZENITH"}}));
        readersim::installPassportChip(sim, chip);
        device->setSocketFactory([this] { return new FakeBleSocket(&sim, FakeBleSocket::Connect::Normal); });
    }
    ~ChipRig()
    {
        // The device goes first, while the simulator still exists. The posted deletions are then
        // flushed by hand, because no event loop is sure to run between two tests and objects
        // waiting for deletion would otherwise outlive the rig.
        delete device.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

} // namespace

class TestPassport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Runs once before the tests. The working directory is moved to "work", apart from
        // "config", so that a file made relative to it by mistake can be told from the real
        // configuration, which useCacheOfTheFoundConfiguration relies on.
        registerPlatformMetaTypes();
        QVERIFY(home.isValid());
        // The configuration the service found at start lies apart from the working directory.
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral("config")) && QDir(home.path()).mkpath(QStringLiteral("work")));
        QCoreApplication::setApplicationName(QStringLiteral("cardhub"));
        setConfigDirForTests(home.filePath(QStringLiteral("config")));
        QVERIFY(QDir::setCurrent(home.filePath(QStringLiteral("work"))));
    }
    // Qt Test calls this before each test function and again for each data row, so a useCache=true
    // left by an earlier test does not carry over.
    void init() { writeConfig("[reader]\nuseCache=false\n"); }

    void keySeedOfTheIcaoExample()
    {
        // The weights 7, 3, 1 repeat over the characters, with letters counting from A = 10 and
        // '<' as 0. Here L gives 21*7 = 147 and the whole sum is 147+24+9+56+27+0+14+36+3 = 316,
        // so the digit is 6.
        QCOMPARE(mrzCheckDigit("L898902C3"), '6');
        // The filler adds nothing: 70+33+2+7+9+4 = 125, which leaves 5.
        QCOMPARE(mrzCheckDigit("AB2134<<<"), '5');
        QCOMPARE(passportKeySeed("L898902C<", "690806", "940623").toHex().toUpper(),
                 QByteArray("239AB9CB282DAF66231DC5A4DF6BFBAE"));
        // Dates of 8 digits are cut to their last 6.
        QCOMPARE(passportKeySeed("L898902C<", "19690806", "19940623"), passportKeySeed("L898902C<", "690806", "940623"));
    }

    // The expected total counts the tag and length bytes as well as the contents: 75 82 4E 20
    // announces 20000 bytes behind a header of 4, hence 20004. Two results are not lengths: 0
    // stands for a header that is not complete yet, and -1 for a length form or size that is
    // refused.
    void fileLengthForms_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("total");
        QTest::newRow("one byte") << QByteArray("\x6B\x10", 2) << 0x12;
        QTest::newRow("0x81") << QByteArray("\x6B\x81\x90", 3) << 0x93;
        QTest::newRow("0x82") << QByteArray("\x75\x82\x4E\x20", 4) << 20004;
        QTest::newRow("0x83 within the cap") << QByteArray("\x75\x83\x01\x00\x00", 5) << 0x10005;
        QTest::newRow("0x83 beyond the cap") << QByteArray("\x75\x83\x7F\x00\x00", 5) << -1;
        QTest::newRow("four length bytes") << QByteArray("\x75\x84\x00\x00\x01\x00", 6) << -1;
        QTest::newRow("indefinite") << QByteArray("\x75\x80", 2) << -1;
        QTest::newRow("0x82 cut short") << QByteArray("\x75\x82\x4E", 3) << 0;
        QTest::newRow("tag only") << QByteArray("\x75", 1) << 0;
    }
    void fileLengthForms()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, total);
        QCOMPARE(dgTotalLength(head), total);
    }

    void specimenMrz()
    {
        PassportFields f;
        parsePassportMrz(f, kSpecimenMrz);
        QCOMPARE(f.value("idNum"), QByteArray("L898902C3"));
        QCOMPARE(f.value("idNumCheckDigit"), QByteArray("6"));
        QCOMPARE(f.value("nationCode"), QByteArray("UTO"));
        QCOMPARE(f.value("birthday"), QByteArray("740812"));
        QCOMPARE(f.value("expireDate"), QByteArray("120415"));
        QCOMPARE(QString::fromUtf8(f.value("gender")), QStringLiteral("女"));
        QCOMPARE(f.value("primaryIdentifier"), QByteArray("ERIKSSON"));
        QCOMPARE(f.value("secondaryIdentifier"), QByteArray("ANNA MARIA"));
        // The full name is the secondary identifier followed directly by the primary one, with no
        // blank between them.
        QCOMPARE(f.value("fullName"), QByteArray("ANNA MARIAERIKSSON"));
        QCOMPARE(f.value("optionalData1"), QByteArray("ZE184226B<<<<<"));
        QCOMPARE(f.value("compositeCheckDigit"), QByteArray("0"));

        PassportFields empty;
        QByteArray noPersonal = kSpecimenMrz;
        // The second MRZ line starts at 44 and the personal number at position 28 within it, hence
        // 72. A number made only of fillers is kept as its 14 '<' characters, not turned into an
        // empty field.
        noPersonal.replace(72, 14, QByteArray(14, '<'));
        parsePassportMrz(empty, noPersonal);
        QCOMPARE(empty.value("optionalData1"), QByteArray(14, '<'));
    }

    void otherDocumentCodes()
    {
        PassportFields cr;
        // This text has 2+88 = 90 characters, and for the code CR the parser sets fullName and no
        // other key.
        parsePassportMrz(cr, QByteArray("CR") + QByteArray(88, 'X'));
        QCOMPARE(cr.keys(), QStringList{"fullName"});
        // A text much shorter than its layout reads short fields, never past the end.
        PassportFields shortText;
        // Only three characters follow the two of the document code, so idNum gets "ABC" and the
        // later fields, which lie wholly behind the end, read as empty.
        parsePassportMrz(shortText, "CFABC");
        QCOMPARE(shortText.value("idNum"), QByteArray("ABC"));
        QCOMPARE(shortText.value("birthday"), QByteArray());
    }

    void portraitOfTheFacialRecord_data()
    {
        QTest::addColumn<QByteArray>("dg2Content");
        QTest::addColumn<QByteArray>("image");
        const QByteArray image("\xFF\x4F\xFF\x51picture", 11);
        // parseDg2Photo expects the contents of the file, so mid(4) takes off the outer tag and
        // its length bytes.
        QTest::newRow("no feature points") << dg2(image).mid(4) << image;
        QTest::newRow("three feature points") << dg2(image, 3).mid(4) << image;
        QByteArray foreign = dg2(image).mid(4);
        foreign.replace(foreign.indexOf("FAC"), 3, "XYZ");
        QTest::newRow("not a facial record") << foreign << QByteArray();
        QByteArray tooMany = dg2(image, 0).mid(4);
        // Offset 18 from "FAC" is the high byte of the two-byte count of feature points. Setting
        // it to 0x7F turns a count of 0 into 0x7F00 = 32512, far more points than the block can
        // hold, and the parser must return nothing instead of skipping past the end.
        const int at = tooMany.indexOf("FAC") + 18;
        tooMany[at] = '\x7F';
        QTest::newRow("feature points beyond the block") << tooMany << QByteArray();
        QTest::newRow("cut inside the header") << dg2(image).mid(4, 20) << QByteArray();
    }
    void portraitOfTheFacialRecord()
    {
        QFETCH(QByteArray, dg2Content);
        QFETCH(QByteArray, image);
        QCOMPARE(parseDg2Photo(dg2Content), image);
    }

    void jpeg2000BecomesJpeg()
    {
        const QImage source = testPortrait();
        const QByteArray jpeg = portraitToJpeg(jp2test::encode(source));
        QVERIFY(jpeg.startsWith("\xFF\xD8"));
        const QImage back = QImage::fromData(jpeg, "JPEG");
        QCOMPARE(back.size(), source.size());
        const QColor c = back.pixelColor(30, 25);
        // JPEG is lossy, so the colour is compared within a margin. The margins are still narrow
        // enough to tell the yellow block (230, 200, 30) from the ground (40, 120, 200), which
        // also catches swapped channels.
        QVERIFY(qAbs(c.red() - 230) < 20 && qAbs(c.green() - 200) < 20 && qAbs(c.blue() - 30) < 30);
        // The start of a JPEG 2000 codestream with only zeros behind it must end in an empty
        // result, like text that is no image at all.
        QVERIFY(portraitToJpeg(QByteArray("\xFF\x4F\xFF\x51", 4) + QByteArray(100, '\0')).isEmpty());
        QVERIFY(portraitToJpeg("plain text").isEmpty());
    }

    void dg11Fields()
    {
        PassportFields f;
        // The entry A0 is one the parser has to pass over to reach those behind it, and the nation
        // code carries a trailing NUL that must be gone before the name lookup.
        const QByteArray file = dg11({{"\x5F\x0E", "ZHANG SAN"}, {"\xA0", "other"}, {"\x5F\x11", QByteArray("CHN\0", 4)},
                                      {"\x5F\x2B", "19800101"}});
        // This file is short enough for a one-byte length, so its header is 2 bytes, not the 4
        // taken off DG2.
        parseDg11(f, file.mid(2));
        QCOMPARE(f.value("partyName"), QByteArray("ZHANG SAN"));
        QCOMPARE(f.value("dateOfBirth"), QByteArray("19800101"));
        QCOMPARE(f.value("nation"), codeToName(QStringLiteral("CHN")).toUtf8());
        // Without this check the comparison above would also hold if the lookup knew no name and
        // both sides were empty.
        QVERIFY(!f.value("nation").isEmpty());
        QCOMPARE(f.size(), 4);
    }

    void readsThePassportThroughTheReader()
    {
        ChipRig rig;
        rig.chip->pieceSize = 100;   // the portrait comes in many pieces
        const QJsonObject reply = parse(readPassportText(request(), rig.device));
        QCOMPARE(reply.keys(), (QStringList{"cmd", "message", "read_result", "result"}));
        QCOMPARE(reply.value("result").toInt(), 0);
        QCOMPARE(reply.value("message").toString(), QStringLiteral("0"));
        // read_result is a string that itself holds JSON, so it has to be parsed a second time.
        const QJsonObject doc = parse(reply.value("read_result").toString().toUtf8());
        QCOMPARE(doc.value("idNum").toString(), QStringLiteral("L898902C3"));
        // The MRZ has only the six digits 740812; the reply gives the birthday in the eight-digit
        // form of the request.
        QCOMPARE(doc.value("birthday").toString(), QStringLiteral("19740812"));
        QCOMPARE(doc.value("partyName").toString(), QStringLiteral("ERIKSSON ANNA MARIA"));
        QCOMPARE(doc.value("nationCode").toString(), QStringLiteral("CHN"));  // DG11 comes last
        QVERIFY(doc.value("title").isUndefined());
        const QImage photo = QImage::fromData(QByteArray::fromBase64(doc.value("photo").toString().toLatin1()), "JPEG");
        QCOMPARE(photo.size(), testPortrait().size());
        // One select for each of the three files the rig stores: 0x01, 0x02 and 0x0B.
        QCOMPARE(rig.chip->selects, 3);
    }

    void refusalsAndFaults_data()
    {
        QTest::addColumn<QJsonObject>("req");
        QTest::addColumn<int>("badPieces");
        QTest::addColumn<int>("stopAfter");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("hasCmd");
        QTest::addColumn<int>("gapMs");
        // The 8 in the result column is an error code, not the length of the number. Both rows
        // with it are turned down by the request check, and their reply has no cmd.
        QTest::newRow("number of 8") << request("L898902C") << 0 << 0 << 8 << false << 10;
        QTest::newRow("30th of February") << request("L898902C3", "19740230") << 0 << 0 << 8 << false << 10;
        QTest::newRow("expired but valid") << request("L898902C3", "19740812", "20120415") << 0 << 0 << 0 << true << 10;
        // The number is well formed, so the request reaches the chip and the result is the signed
        // byte 0x6F, that is 111.
        QTest::newRow("wrong seed") << request("L898902C4") << 0 << 0 << int(qint8(0x6F)) << true << 10;
        // This row and the next mark the limit: four refused pieces are made good and the read
        // succeeds, the fifth ends it with 117.
        QTest::newRow("four refused pieces") << request() << 4 << 0 << 0 << true << 10;
        QTest::newRow("five refused pieces") << request() << 5 << 0 << 117 << true << 10;
        // Pieces right behind the select's answer, before the reading thread is back from it.
        QTest::newRow("pieces at once") << request() << 0 << 0 << 0 << true << 0;
        QTest::newRow("five refused pieces at once") << request() << 5 << 0 << 117 << true << 0;
    }
    void refusalsAndFaults()
    {
        QFETCH(QJsonObject, req);
        QFETCH(int, badPieces);
        QFETCH(int, stopAfter);
        QFETCH(int, result);
        QFETCH(bool, hasCmd);
        QFETCH(int, gapMs);
        ChipRig rig;
        rig.chip->pieceSize = 400;
        rig.chip->pieceGapMs = gapMs;
        rig.chip->badPieces = badPieces;
        rig.chip->stopAfterPieces = stopAfter;
        const QJsonObject reply = parse(readPassportText(req, rig.device));
        QCOMPARE(reply.value("result").toInt(), result);
        QCOMPARE(reply.contains("cmd"), hasCmd);
        QCOMPARE(reply.value("message").toString(), result == 0 ? QStringLiteral("0") : CardReader::errorText(result));
        // A request that fails the check must not touch the chip at all.
        if (result == 8)
            QCOMPARE(rig.chip->selects, 0);
    }

    void noDevice()
    {
        const QJsonObject reply = parse(readPassportText(request(), nullptr));
        QCOMPARE(reply.value("result").toInt(), 163);
        QCOMPARE(reply.value("cmd").toString(), QStringLiteral("readPassport"));
    }

    void cloudCache()
    {
        writeConfig("[reader]\nuseCache=true\n");
        ChipRig rig;
        rig.sim.setVersion("ZV8003 V2");
        QList<QPair<QString, QJsonObject>> posts;
        QJsonObject stored;
        // Plays the cloud store: it keeps the last upload and gives it back, with success added,
        // to later queries. Until something is stored a query is a miss. Uploads are answered with
        // success false as well, and the read still has to end with result 0.
        auto cloud = [&](const QString &path, const QByteArray &body) {
            const QJsonObject o = parse(body);
            posts.append({path, o});
            if (path == "uploadPassport")
                stored = o;
            if (path == "queryPassport" && !stored.isEmpty()) {
                QJsonObject hit = stored;
                hit.insert("success", true);
                return QJsonDocument(hit).toJson();
            }
            return QByteArray("{\"success\":false}");
        };
        const QByteArray first = readPassportText(request(), rig.device, cloud);
        QCOMPARE(parse(first).value("result").toInt(), 0);
        QCOMPARE(rig.chip->selects, 3);
        // The first read makes two posts: the query that misses, then the upload of what the chip
        // gave.
        QCOMPARE(posts.size(), 2);
        QCOMPARE(posts.at(1).first, QStringLiteral("uploadPassport"));
        // The key of the entry is the seed in hex. The request has eight-digit dates and the
        // expected value six-digit ones, which agree because the seed uses only the last six.
        QCOMPARE(posts.at(0).second.value("phy_id").toString(),
                 QString::fromLatin1(passportKeySeed("L898902C3", "740812", "120415").toHex()));

        // Only requests made from here on may count for the search for command 0x090E below.
        rig.sim.clearHistory();
        const QByteArray second = readPassportText(request(), rig.device, cloud);
        QCOMPARE(rig.chip->selects, 3);   // no file read from the chip
        QCOMPARE(parse(second).value("read_result"), parse(first).value("read_result"));
        // The command may arrive after the reply has been returned, so the history is searched
        // again and again, for up to 5 seconds, while events are processed.
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            for (const auto &r : rig.sim.requests())
                if (r.command == 0x090E)
                    return true;
            return false;
        }(), 5000);

        // A cache that answers garbage is a miss.
        auto broken = [](const QString &, const QByteArray &) { return QByteArray("\x01\x02 not json"); };
        QCOMPARE(parse(readPassportText(request(), rig.device, broken)).value("result").toInt(), 0);
        // Three more selects on top of the earlier three: the unreadable answer led to a full read
        // of the chip.
        QCOMPARE(rig.chip->selects, 6);
    }

    // `useCache` is that of the configuration found at start, whatever the working directory; a
    // missing key is written back there as false, and no file is made anywhere else.
    void useCacheOfTheFoundConfiguration_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("true") << QByteArray("[reader]\nuseCache=true\n") << true << QByteArray("[reader]\nuseCache=true\n");
        QTest::newRow("false") << QByteArray("[reader]\nuseCache=false\n") << false << QByteArray("[reader]\nuseCache=false\n");
        QTest::newRow("missing: written back") << QByteArray("[reader]\nport=8989\n") << false
                                               << QByteArray("[reader]\nport=8989\nuseCache=false\n");
    }
    void useCacheOfTheFoundConfiguration()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, cached);
        QFETCH(QByteArray, after);
        writeConfig(config);
        ChipRig rig;
        rig.sim.setVersion("ZV8003 V2");
        QStringList posts;
        auto cloud = [&posts](const QString &path, const QByteArray &) {
            posts << path;
            return QByteArray("{\"success\":false}");
        };
        QCOMPARE(parse(readPassportText(request(), rig.device, cloud)).value("result").toInt(), 0);
        // The cloud callback is the witness here: with the cache on, it is asked at least once
        // even though it answers with a miss; with the cache off it must not be called.
        QCOMPARE(!posts.isEmpty(), cached);
        QFile file(configFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Carriage returns are dropped so that the comparison does not depend on the line ends
        // used when the file is written back.
        QCOMPARE(file.readAll().replace("\r", ""), after);
        QVERIFY(!QFileInfo::exists(QStringLiteral("etc")));
    }

private:
    QString configFile() const { return home.filePath(QStringLiteral("config/cardhub.ini")); }
    void writeConfig(const QByteArray &text)
    {
        // The file is closed when f goes out of scope, so the text is on disk before the tested
        // code reads it.
        QFile f(configFile());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    QTemporaryDir home;
};

QTEST_GUILESS_MAIN(TestPassport)
#include "tst_passport.moc"
