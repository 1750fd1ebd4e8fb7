// The card JSON record, the service's photo decoding and the card-reader interface without a
// reader: layouts cut from hand-made text blocks, the cloud result of the read, the cached card
// of the cloud card cache, failed replies, the photo file, the result codes and the reading
// parameters.

#include "platform/profile.h"
#include "readers/cardreader.h"
#include "readers/cardrecord.h"
#include "readers/idcardsamdecoder.h"
#include "readers/wltphoto.h"
#include "readers/zvcardreader.h"
#include "readertestutil.h"
#include "tests/support/filemode.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QtTest>

#include <sys/stat.h>

namespace {

using samplecards::Field;

// Builds a reader reply as parseData() takes it: the text block as a JSON string in wzInfo, the
// photo record as Base64 in zpWlt. Passing too few photo bytes is how the tests get a card without
// a picture.
QString replyFor(const QVector<Field> &fields, const QByteArray &photo)
{
    const QByteArray block = samplecards::textBlock(fields);
    QJsonObject r;
    r.insert("result", 0);
    r.insert("errorMsg", "0");
    // 128 UTF-16 units are 256 bytes, and the block must hold at least that many. The explicit
    // length also keeps fromUtf16() from stopping at a zero unit inside the block.
    r.insert("wzInfo", QString::fromUtf16(reinterpret_cast<const char16_t *>(block.constData()), 128));
    r.insert("zpWlt", QString::fromLatin1(photo.toBase64()));
    return QString::fromUtf8(QJsonDocument(r).toJson());
}

// Returns a copy that owns its bytes, so a test may cut it short or flip a bit without touching
// the shared sample card.
QByteArray samplePhoto()
{
    const auto &rec = samplecards::card("resident").photo.record;
    return QByteArray(reinterpret_cast<const char *>(rec.data()), int(rec.size()));
}

// Guards g_lines, because Qt calls the message handler on whichever thread logs.
QMutex g_logLock;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

// Keeps each message for the log checks and passes it on. The inner block releases the lock before
// the previous handler runs, so no foreign code runs while g_logLock is held.
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&g_logLock);
        g_lines << message;
    }
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

// QFETCH and addColumn carry values in a QVariant, so the types must be declared as metatypes. The
// macro specialises a Qt template and therefore stands outside the unnamed namespace.
Q_DECLARE_METATYPE(samplecards::Field)
Q_DECLARE_METATYPE(QVector<samplecards::Field>)

class TestCardRecord : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void sampleFilesAreTheGeneratorsOutput();
    void layouts_data();
    void layouts();
    void cloudResultOfTheRead();
    void failedReplies_data();
    void failedReplies();
    void cachedCard_data();
    void cachedCard();
    void photoFile();
    void photoDecoding_data();
    void photoDecoding();
    void errorTexts_data();
    void errorTexts();
    void parameters();
    void secretsStayOutOfTheLog();
};

// The handler goes in after initProgram(), so collect() sees nothing that this first call logs.
// g_previous is what collect() forwards to.
void TestCardRecord::initTestCase()
{
    initProgram(Profile::Service);
    g_previous = qInstallMessageHandler(collect);
}

// QtTest runs this after each test function and each data row, so a log check sees just the lines
// of its own test.
void TestCardRecord::cleanup()
{
    QMutexLocker lock(&g_logLock);
    g_lines.clear();
}

// Compares the files on disk byte for byte with the cards built in memory. Changing the generator
// without writing the files anew fails here, before tests that read the files can disagree with
// tests that use the generator.
void TestCardRecord::sampleFilesAreTheGeneratorsOutput()
{
    for (const samplecards::SampleCard &card : samplecards::cards()) {
        // Checked first, since the record is compared with photo.bin below; the message says why
        // the photo could not be made.
        QVERIFY2(card.photo.ok, card.photo.error.c_str());
        QFile text(QStringLiteral(SAMPLE_CARDS "/%1/text.bin").arg(card.folder));
        QFile photo(QStringLiteral(SAMPLE_CARDS "/%1/photo.bin").arg(card.folder));
        QVERIFY(text.open(QIODevice::ReadOnly));
        QVERIFY(photo.open(QIODevice::ReadOnly));
        QCOMPARE(text.readAll(), card.text);
        QCOMPARE(photo.readAll(),
                 QByteArray(reinterpret_cast<const char *>(card.photo.record.data()), int(card.photo.record.size())));
    }
}

// A field is given as start, width and text, counted in characters of the block. Each start is the
// previous start plus width: 26 + 35 = 61 for the resident number. Character 124 holds the card
// type that selects the layout; when no field sets it, the expected type is a blank, which is the
// resident layout.
void TestCardRecord::layouts_data()
{
    QTest::addColumn<QVector<Field>>("fields");
    QTest::addColumn<QVariantMap>("expected");

    // Fields fill their whole width: a cut one character off would show.
    QTest::newRow("resident, full widths")
        << QVector<Field>{{0, 15, "ABCDEFGHIJKLMNO"}, {15, 1, "2"}, {16, 2, "56"}, {18, 8, "20001231"},
                          {26, 35, "A234567890B234567890C234567890D2345"}, {61, 18, "11010120001231002X"},
                          {79, 15, "O23456789012345"}, {94, 8, "20200101"}, {102, 8, "长期      "}}
        << QVariantMap{{"idType", " "}, {"name", "ABCDEFGHIJKLMNO"}, {"gender", "女"}, {"nation", "基诺"},
                       {"birthday", "20001231"}, {"address", "A234567890B234567890C234567890D2345"},
                       {"idNum", "11010120001231002X"}, {"issueOrg", "O23456789012345"},
                       {"effectDate", "20200101"}, {"expireDate", "长期"}};
    // Codes without a table entry still give a text: gender 9 becomes 未知 and nation 99 becomes 其它.
    // Fields left blank come out as empty strings, not as missing keys, and the type letter keeps
    // its case.
    QTest::newRow("lower-case y is a resident card")
        << QVector<Field>{{0, 15, "王"}, {15, 1, "9"}, {16, 2, "99"}, {124, 1, "y"}}
        << QVariantMap{{"idType", "y"}, {"name", "王"}, {"gender", "未知"}, {"nation", "其它"},
                       {"birthday", ""}, {"address", ""}, {"idNum", ""}, {"issueOrg", ""},
                       {"effectDate", ""}, {"expireDate", ""}};
    // The blank after LEE stays in englishName although other fields lose their trailing blanks,
    // as relatedContent does: "56" in a width of 3 comes out as "56". The ZZZ at 121 to 123 must
    // show up nowhere. oldCardNum is expected as JSON null, unlike numberOfTimes, which is an
    // empty string.
    QTest::newRow("Y with a short related content and a blank second name")
        << QVector<Field>{{0, 15, "李"}, {15, 1, "2"}, {26, 35, "LEE"}, {61, 18, "931000198001011234"},
                          {121, 3, "ZZZ"}, {124, 1, "Y"}, {125, 3, "56"}}
        << QVariantMap{{"idType", "Y"}, {"name", "李"}, {"gender", "女"}, {"numberOfTimes", ""},
                       {"birthday", ""}, {"englishName", "LEE "}, {"idNum", "931000198001011234"},
                       {"issueOrg", ""}, {"effectDate", ""}, {"expireDate", ""}, {"nation", ""},
                       {"relatedContent", "56"}, {"oldCardNum", QVariant()}};
    // The Z is character 59, the last of the 60-wide name, so a cut one short loses it. The fields
    // then run without a gap up to the type: 118 + 2 = 120 and 120 + 4 = 124. The country code CHN
    // is translated to 中国, and this layout has no address key.
    QTest::newRow("I, full widths")
        << QVector<Field>{{0, 60, QString(59, 'E') + "Z"}, {60, 1, "1"}, {61, 15, "CHN123456789012"},
                          {76, 3, "CHN"}, {79, 15, "名"}, {94, 8, "20100101"}, {102, 8, "20200101"},
                          {110, 8, "19700101"}, {118, 2, "02"}, {120, 4, "1234"}, {124, 1, "I"}}
        << QVariantMap{{"idType", "I"}, {"englishName", QString(59, 'E') + "Z"}, {"gender", "男"},
                       {"idNum", "CHN123456789012"}, {"nation", "中国"}, {"name", "名"},
                       {"effectDate", "20100101"}, {"expireDate", "20200101"}, {"birthday", "19700101"},
                       {"idCardVersion", "02"}, {"issueOrg", "1234"}};
}

// Compares whole objects, so an extra key fails the test as surely as a missing or wrong one.
void TestCardRecord::layouts()
{
    QFETCH(QVector<Field>, fields);
    QFETCH(QVariantMap, expected);
    // Five bytes are no photo record, which makes the photo null in every row. The empty second
    // argument must leave the record without a dn key.
    const QJsonObject rec = readertest::record(cardrecord::parseData(replyFor(fields, QByteArray(5, 'x')), QString()));
    expected.insert("status", "0");
    expected.insert("verderId", "1000");
    // An invalid QVariant becomes JSON null, so the key has to be present with a null value;
    // leaving it out would not compare equal.
    expected.insert("photo", QVariant());
    // Stays 1024 although there is no photo, so it does not tell whether a picture is present.
    expected.insert("photoLen", 1024);
    QVERIFY2(rec == QJsonObject::fromVariantMap(expected), qPrintable(QJsonDocument(rec).toJson(QJsonDocument::Compact)));
}

// Passes the cloud's result as the third argument and checks what is merged into the record:
// sexCode arrives as genderCode, while nationCode, timestamp and procId keep their names. Unknown
// keys such as other are dropped.
void TestCardRecord::cloudResultOfTheRead()
{
    const QString reply = replyFor(samplecards::card("resident").fields, samplePhoto());
    // The image text encodes words, not a picture. It can come out unchanged only if the cloud's
    // image is passed through without being decoded.
    QJsonObject parsed{{"sexCode", "1"}, {"nationCode", "01"}, {"timestamp", 1700000000}, {"procId", "p-1"},
                       {"other", "x"}, {"imageBase64", QString::fromLatin1(QByteArray("not decoded").toBase64())}};
    const QJsonObject rec = readertest::record(cardrecord::parseData(reply, QStringLiteral("00aa"), parsed));
    QCOMPARE(rec.value("genderCode").toString(), QStringLiteral("1"));
    QCOMPARE(rec.value("nationCode").toString(), QStringLiteral("01"));
    QCOMPARE(rec.value("gender").toString(), QStringLiteral("男"));
    // The timestamp must stay a JSON number and not turn into text.
    QVERIFY(rec.value("timestamp").isDouble());
    QCOMPARE(rec.value("procId").toString(), QStringLiteral("p-1"));
    QVERIFY(!rec.contains("other"));
    QVERIFY(!rec.contains("sexCode"));
    QCOMPARE(rec.value("dn").toString(), QStringLiteral("00aa"));
    // The cloud's image wins over the card's photo record.
    QCOMPARE(rec.value("photo").toString(), parsed.value("imageBase64").toString());

    // A local read's record takes nothing of a cloud result published for another read.
    IDCardSAMDecoder other(nullptr);
    // Gives the result to a decoder that has no part in the next parse. parseData() without a
    // third argument must not find it through any shared state.
    other.setParsed(parsed);
    const QJsonObject local = readertest::record(cardrecord::parseData(reply, QString()));
    QVERIFY(!local.contains("genderCode"));
    QVERIFY(!local.contains("dn"));
    // Without a cloud image the card's own photo record is decoded, here to a picture 102 pixels
    // wide.
    QVERIFY(readertest::imageFromBase64(local.value("photo").toString()).width() == 102);
}

// Each row gives a raw reply, the code and message expected in the envelope, and whether a card
// record must be there.
void TestCardRecord::failedReplies_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("hasRecord");

    // A reply with a result code keeps both its code and its own message.
    QTest::newRow("reader code") << "{\"errorMsg\":\"找卡失败-身份证未放置或已读取\",\"result\":128}" << 128
                                 << "找卡失败-身份证未放置或已读取" << false;
    QTest::newRow("not JSON") << "<html>" << 255 << "通用错误" << false;
    QTest::newRow("empty") << "" << 255 << "通用错误" << false;
    // This row and the next carry the same status "1" and no result key. Without card fields the
    // outcome is 65; with them it is 0 and a record, so the status does not decide it.
    QTest::newRow("vendor reply without card") << "{\"status\":\"1\",\"verderId\":\"1\"}" << 65 << "读卡失败" << false;
    QTest::newRow("vendor reply with card") << "{\"status\":\"1\",\"verderId\":\"1\",\"wzInfo\":\"张\",\"zpWlt\":\"\"}" << 0
                                            << "成功" << true;
}

// Checks the envelope around the record: the cmd is the same for success and failure, and
// read_result exists only when there is a card.
void TestCardRecord::failedReplies()
{
    QFETCH(QString, reply);
    QFETCH(int, result);
    QFETCH(QString, message);
    QFETCH(bool, hasRecord);
    const QString text = cardrecord::parseData(reply, QStringLiteral("dn"));
    // The newline after the closing brace is part of the output and must stay.
    QVERIFY(text.endsWith(QLatin1String("}\n")));
    const QJsonObject env = readertest::object(text);
    QCOMPARE(env.value("cmd").toString(), QStringLiteral("read_card_info"));
    // The default of -1 keeps a missing or non-numeric result from passing as 0.
    QCOMPARE(env.value("result").toInt(-1), result);
    QCOMPARE(env.value("message").toString(), message);
    QCOMPARE(env.contains("read_result"), hasRecord);
    if (hasRecord) {
        const QJsonObject rec = readertest::record(text);
        QCOMPARE(rec.value("name").toString(), QStringLiteral("张"));
        // An empty zpWlt gives a null photo and, since no file was written, no picPath.
        QVERIFY(rec.value("photo").isNull());
        QVERIFY(!rec.contains("picPath"));
    }
}

// The cache uses other names than the record: sex becomes gender, authority becomes issueOrg, and
// cardNum usually becomes idNum. cardType chooses the set of keys, and a card without it is
// treated as a resident card.
void TestCardRecord::cachedCard_data()
{
    QTest::addColumn<QJsonObject>("cached");
    QTest::addColumn<int>("replyResult");
    QTest::addColumn<QVariantMap>("expected");

    // imageBase64 is a number on purpose, so that every row also covers an image of the wrong
    // type. nationCode is in every card but is expected only in the Y record.
    const QJsonObject base{{"name", "赵"}, {"sex", "男"}, {"cardNum", "N1"}, {"nation", "汉"}, {"birthday", "B"},
                           {"address", "A"}, {"authority", "O"}, {"effectDate", "E"}, {"expireDate", "X"},
                           {"nationCode", "01"}, {"imageBase64", 5}};
    QJsonObject i = base;
    i.insert("cardType", "I");
    QJsonObject y = base;
    y.insert("cardType", "Y");
    QJsonObject j = base;
    j.insert("cardType", "J");
    QTest::newRow("resident, cache hit") << base << 6
                                         << QVariantMap{{"name", "赵"}, {"gender", "男"}, {"nation", "汉"}, {"birthday", "B"},
                                                        {"address", "A"}, {"idNum", "N1"}, {"issueOrg", "O"},
                                                        {"effectDate", "E"}, {"expireDate", "X"}};
    // This layout leaves the number under cardNum and drops the address; idCardVersion is not in
    // the cached card and comes out empty.
    QTest::newRow("I keeps cardNum") << i << 0
                                     << QVariantMap{{"name", "赵"}, {"gender", "男"}, {"cardNum", "N1"}, {"nation", "汉"},
                                                    {"effectDate", "E"}, {"expireDate", "X"}, {"birthday", "B"},
                                                    {"idCardVersion", ""}, {"issueOrg", "O"}};
    // Code 128 is not rewritten, yet the card is still delivered. The nation is dropped, and
    // passNum and passNo are present but empty.
    QTest::newRow("J, another code kept") << j << 128
                                          << QVariantMap{{"name", "赵"}, {"gender", "男"}, {"birthday", "B"}, {"address", "A"},
                                                         {"idNum", "N1"}, {"issueOrg", "O"}, {"effectDate", "E"},
                                                         {"expireDate", "X"}, {"passNum", ""}, {"passNo", ""}};
    // The cached card has a single name, which fills both name and englishName.
    QTest::newRow("Y names twice") << y << 6
                                   << QVariantMap{{"name", "赵"}, {"gender", "男"}, {"numberOfTimes", ""}, {"birthday", "B"},
                                                  {"englishName", "赵"}, {"idNum", "N1"}, {"issueOrg", "O"},
                                                  {"effectDate", "E"}, {"expireDate", "X"}, {"nationCode", "01"},
                                                  {"nation", "汉"}, {"relatedContent", ""}, {"oldCardNum", ""}};
}

void TestCardRecord::cachedCard()
{
    QFETCH(QJsonObject, cached);
    QFETCH(int, replyResult);
    QFETCH(QVariantMap, expected);
    const QString reply = QStringLiteral("{\"errorMsg\":\"m\",\"result\":%1}").arg(replyResult);
    const QString text = cardrecord::parseDataHasPhycard(reply, cached);
    const QJsonObject env = readertest::object(text);
    // Only the cache-hit code 6 is turned into 0; 128, for example, comes through as 128.
    QCOMPARE(env.value("result").toInt(-1), replyResult == 6 ? 0 : replyResult);
    // The message is the success text in each row, even for 128, and the reply's own errorMsg "m"
    // is not used.
    QCOMPARE(env.value("message").toString(), QStringLiteral("成功"));
    expected.insert("status", "0");
    expected.insert("verderId", "1000");
    expected.insert("photo", QVariant()); // an image that is not text is none
    expected.insert("photoLen", 1024);
    const QJsonObject rec = readertest::record(text);
    QVERIFY2(rec == QJsonObject::fromVariantMap(expected), qPrintable(QJsonDocument(rec).toJson(QJsonDocument::Compact)));
}

// Follows the photo file through three records: a new file in a new folder, an overwrite from a
// cached card, and a record without a photo that must not touch it.
void TestCardRecord::photoFile()
{
    const QString reply = replyFor(samplecards::card("J").fields, samplePhoto());
    const QString path = cardrecord::cardPhotoPath();
    QCOMPARE(path, QCoreApplication::applicationDirPath() + QStringLiteral("/idcard/pic.jpg"));
    const QString folder = QFileInfo(path).absolutePath();
    // Starts without the folder, so the modes checked below are those given at creation.
    QDir(folder).removeRecursively();
    // The last holder's face is the owner's alone, whatever the umask.
    const mode_t umaskBefore = ::umask(022);
    // With umask 022, plain creation would give 0755 and 0644. The 0700 and 0600 below therefore
    // have to be set by the writing code itself.
    const QJsonObject first = readertest::record(cardrecord::parseData(reply, QString()));
    QCOMPARE(first.value("picPath").toString(), path);
    QCOMPARE(filemode::of(folder), 0700);
    QCOMPARE(filemode::of(path), 0600);
    // A folder and a file that an older version left open are closed at the next write.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    // Takes the cache path this time, so both ways of building a record are shown to write the
    // same file with the same modes. The image is the plain word "second", which makes the content
    // easy to compare.
    const QJsonObject cached = readertest::record(cardrecord::parseDataHasPhycard(
        QStringLiteral("{\"result\":6}"), QJsonObject{{"imageBase64", QString::fromLatin1(QByteArray("second").toBase64())}}));
    QCOMPARE(cached.value("picPath").toString(), path);
    ::umask(umaskBefore);
    QCOMPARE(filemode::of(folder), 0700);
    QCOMPARE(filemode::of(path), 0600);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // An exact match also shows that the longer first picture was truncated and left no tail.
    QCOMPARE(f.readAll(), QByteArray("second"));
    // Closed here because the same QFile is opened again after the next record.
    f.close();
    // A record without a photo leaves the file as it was.
    const QJsonObject none = readertest::record(cardrecord::parseData(replyFor({}, QByteArray(3, 'x')), QString()));
    QVERIFY(!none.contains("picPath"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("second"));
}

// The magic column holds the first bytes of the decoded image, which prove the real format
// whatever the name asked for. Format names work in either case, and unknown or empty ones fall
// back to JPEG.
void TestCardRecord::photoDecoding_data()
{
    QTest::addColumn<QByteArray>("base64");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("magic");

    const QByteArray good = samplePhoto().toBase64();
    // Flipping one bit keeps the length right, so the failure must come from the content.
    QByteArray broken = samplePhoto();
    broken[13] = char(broken[13] ^ 0x01); // the mask bytes disagree: not a photo record
    QTest::newRow("PNG") << good << "PNG" << 0 << QByteArray("\x89PNG", 4);
    QTest::newRow("bmp") << good << "bmp" << 0 << QByteArray("BM");
    QTest::newRow("jpeg") << good << "jpeg" << 0 << QByteArray("\xFF\xD8", 2);
    QTest::newRow("gif gives JPEG") << good << "gif" << 0 << QByteArray("\xFF\xD8", 2);
    QTest::newRow("empty format gives JPEG") << good << "" << 0 << QByteArray("\xFF\xD8", 2);
    // One byte short of the 1024-byte record. A wrong length gives code 8, whereas a record of the
    // right length that cannot be decoded gives 6.
    QTest::newRow("1023 bytes") << samplePhoto().left(1023).toBase64() << "jpg" << 8 << QByteArray();
    QTest::newRow("not Base64") << QByteArray("%%%%") << "jpg" << 8 << QByteArray();
    QTest::newRow("undecodable record") << broken.toBase64() << "jpg" << 6 << QByteArray();
}

// Runs the same input through decodeWltPhoto() and wltUnpackJson(), which must agree on the code
// and on whether there is an image.
void TestCardRecord::photoDecoding()
{
    QFETCH(QByteArray, base64);
    QFETCH(QString, format);
    QFETCH(int, code);
    QFETCH(QByteArray, magic);
    // Starts at a value that no row expects, so a code that was never written is noticed.
    int got = -1;
    const QByteArray image = decodeWltPhoto(base64, format.toLatin1().constData(), 90, &got);
    QCOMPARE(got, code);
    // The result is itself Base64 and is decoded before looking at the magic. For failing rows the
    // magic is empty and this check passes trivially; the next one requires the image to be empty.
    QVERIFY(QByteArray::fromBase64(image).startsWith(magic));
    QCOMPARE(image.isEmpty(), code != 0);
    const QJsonObject json = readertest::object(QString::fromUtf8(wltUnpackJson(base64, format, -1)));
    QCOMPARE(json.value("result").toInt(-1), code);
    QCOMPARE(json.contains("image"), code == 0);
}

// Expected texts for both profiles. Of these codes only 163 reads differently between them, and a
// code without a text puts its number into the message, as 4 and -1 show.
void TestCardRecord::errorTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("desktop");

    QTest::newRow("success") << 0 << "0" << "0";
    QTest::newRow("write time-out has no row") << 4 << "未定义错误：4" << "未定义错误：4";
    QTest::newRow("negative") << -1 << "未定义错误：-1" << "未定义错误：-1";
    QTest::newRow("65") << 65 << "读卡失败" << "读卡失败";
    QTest::newRow("117") << 117 << "读卡失败" << "读卡失败";
    QTest::newRow("128") << 128 << "找卡失败-身份证未放置或已读取" << "找卡失败-身份证未放置或已读取";
    QTest::newRow("163") << 163 << "不支持的设备" << "等待设备插入";
    QTest::newRow("255") << 255 << "通用错误" << "通用错误";
}

// The profile is global to the process and errorText() reads it at each call. It is set back to
// Service at the end because the following rows and tests expect that.
void TestCardRecord::errorTexts()
{
    QFETCH(int, code);
    QFETCH(QString, service);
    QFETCH(QString, desktop);
    QCOMPARE(CardReader::errorText(code), service);
    initProgram(Profile::Desktop);
    QCOMPARE(CardReader::errorText(code), desktop);
    initProgram(Profile::Service);
}

void TestCardRecord::parameters()
{
    CardReader base(nullptr, nullptr);
    // Without a device the read ends with 163, but the parameters in the JSON text are applied all
    // the same.
    QCOMPARE(readertest::object(base.syncReadIDCard(QStringLiteral("{\"continueRead\":1}"))).value("result").toInt(), 163);
    QCOMPARE(base.continueRead, 1);
    // Text that is not JSON changes nothing: continueRead keeps the 1 from the call before.
    QCOMPARE(readertest::object(base.syncReadIDCard(QStringLiteral("continueRead=0"))).value("result").toInt(), 163);
    QCOMPARE(base.continueRead, 1);
    // Numbers may arrive as text, so "2" becomes 2. Keys the reader has no field for, such as x,
    // are still kept in params.
    base.setParam({{"continueRead", "2"}, {"x", true}});
    QCOMPARE(base.continueRead, 2);
    QCOMPARE(base.params.value("x").toBool(), true);
    base.setParam({{"continueRead", 0}});
    QCOMPARE(base.continueRead, 0);
    QCOMPARE(readertest::object(base.readCardNo(QString())).value("result").toInt(), 163);
    QCOMPARE(base.syncReadCard(), CardReader::resultReply(163));
    QVERIFY(CardReader::createReader(1, QString()) == nullptr);

    ZVCardReader reader(nullptr, nullptr);
    // Mixes numbers and text as callers may send them. controlParse and controlCatch end up as
    // numbers in one control object, and a delay that is not a number becomes 0.
    reader.setParam({{"controlParse", 2}, {"controlCatch", "1"}, {"cardWirteDelay", "x"},
                     {"longConnection", -1}, {"userName", "u"}, {"cmsUrl", "wss://cloud.example/ws"}});
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    QCOMPARE(reader.samDecoder()->control, (QJsonObject{{"catch", 1}, {"parse", 2}}));
    QCOMPARE(reader.samDecoder()->cardWirteDelay, 0);
    QCOMPARE(reader.samDecoder()->longConnection, -1);
    QCOMPARE(reader.samDecoder()->userName, QStringLiteral("u"));
    QCOMPARE(reader.samDecoder()->cmsUrl, QStringLiteral("wss://cloud.example/ws"));
    // All six entries are kept, including the one whose value could not be converted.
    QCOMPARE(reader.params.size(), 6);
    QCOMPARE(readertest::object(reader.getReaderInfo(QString())).value("readerVersion").toString(), QString());
}

// Sends secrets in through each way parameters arrive, then searches every collected line for
// them.
void TestCardRecord::secretsStayOutOfTheLog()
{
    ZVCardReader reader(nullptr, nullptr);
    reader.syncReadIDCard(QStringLiteral("{\"passWord\":\"s3cretPw\",\"userName\":\"u\",\"token\":\"t0kenValue\"}"));
    reader.setParam({{"passWord", "an0therPw"}});
    // Shows that the password did reach the decoder unchanged, so its absence from the log is not
    // due to its being dropped.
    QCOMPARE(reader.samDecoder()->passWord, QStringLiteral("an0therPw"));
    CardReader base(nullptr, nullptr);
    // The closing brace is missing, so this text does not parse as JSON. Masking must work on the
    // raw text too, not just on parsed keys.
    base.syncReadIDCard(QStringLiteral("{\"passWord\":\"s3cretPw\""));
    QMutexLocker lock(&g_logLock);
    // With no lines collected the loop below would pass without checking anything.
    QVERIFY(!g_lines.isEmpty());
    for (const QString &line : qAsConst(g_lines)) {
        QVERIFY2(!line.contains("s3cretPw"), qPrintable(line));
        QVERIFY2(!line.contains("an0therPw"), qPrintable(line));
        QVERIFY2(!line.contains("t0kenValue"), qPrintable(line));
    }
}

// Creates a QCoreApplication, which applicationDirPath() in photoFile() needs, but no GUI
// application, so the test runs without a display. The moc include below is required because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCardRecord)
#include "tst_cardrecord.moc"
