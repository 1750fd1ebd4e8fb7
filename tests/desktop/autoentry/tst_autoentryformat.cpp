/*
 * Checks the conversions behind the typed text: character width, pinyin, the text or arrow presses
 * for each sequence item, and the configuration file's format. The slots ending in _data fill
 * tables, and QtTest runs the slot of the same name once for each row. Field rows start from a
 * sample card or passport and change only the option or value under test. A recording injector
 * stands in for the keyboard, so the tests can also tell when keys must not be pressed.
 */
#include "desktop/autoentry/entryconfigfile.h"
#include "desktop/autoentry/entryformat.h"
#include "desktop/autoentry/pinyin.h"
#include "desktop/autoentry/widthconv.h"
#include "tests/desktop/autoentry/recordinginjector.h"

#include <QTextCodec>
#include <QtTest>

namespace {

// Qt owns the codec; callers must not delete it.
QTextCodec *gbk() { return QTextCodec::codecForName("GBK"); }

// The baseline for card rows: the document list stays empty and the options keep their defaults.
// Dates are eight digits without separators, as the formatting expects.
EntryInput residentCard()
{
    EntryInput in;
    EntryCard &c = in.card;
    c.name = QStringLiteral("张三");
    c.sex = QStringLiteral("男");
    c.sexCode = QStringLiteral("1");
    c.nationCode = QStringLiteral("01");
    c.nationName = QStringLiteral("汉");
    c.birthDate = QStringLiteral("19900307");
    c.validStart = QStringLiteral("20150101");
    c.validEnd = QStringLiteral("20350101");
    c.address = QStringLiteral("北京市");
    c.number = QStringLiteral("11010519900307123X");
    c.issuer = QStringLiteral("北京市公安局");
    c.englishName = QStringLiteral("CARD NAME");
    return in;
}

// The card part is left empty, as it is in the engine once a document has been read. The list is
// read by position: name 0, birth 1, end date 2, sex 3, number 4, and the picture's path last.
EntryInput passport()
{
    EntryInput in;
    in.doc = QStringList{QStringLiteral("ZHANG SAN"), QStringLiteral("19900307"), QStringLiteral("20300515"),
                         QStringLiteral("男"), QStringLiteral("E12345678"), QStringLiteral("CHN"),
                         QStringLiteral("CHN"), QStringLiteral("NULL"), QStringLiteral("/tmp/p.jpg")};
    in.docType = 0;
    return in;
}

} // namespace

// Needed for addColumn and QFETCH with this type, and must stand outside any namespace.
Q_DECLARE_METATYPE(EntryInput)

class TestAutoEntryFormat : public QObject {
    Q_OBJECT
private slots:
    void widthConversions_data();
    void widthConversions();
    void pinyin_data();
    void pinyin();
    void pinyinTableRoundTrips();
    void fields_data();
    void fields();
    void arrowPresses_data();
    void arrowPresses();
    void keyItems();
    void configFileExport();
    void configFileImport_data();
    void configFileImport();
};

void TestAutoEntryFormat::widthConversions_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<bool>("full");
    QTest::addColumn<QByteArray>("out");
    // A full-width character is 0xA3 followed by the ASCII byte plus 0x80: '1' is 0x31 and gives
    // A3 B1. The blank is the exception and becomes the ideographic space A1 A1.
    QTest::newRow("full digits, X and blank") << QByteArray("1X 9") << true << QByteArray("\xA3\xB1\xA3\xD8\xA1\xA1\xA3\xB9");
    QTest::newRow("full keeps Chinese and controls") << gbk()->fromUnicode(QStringLiteral("北\t")) << true
                                                    << gbk()->fromUnicode(QStringLiteral("北\t"));
    // 丂 has the lead byte 0x81 and a second byte that looks like ASCII: it must stay whole.
    QTest::newRow("full keeps a low lead byte's pair") << QByteArray("\x81\x40" "a") << true << QByteArray("\x81\x40\xA3\xE1");
    // Not the reverse of widening: the ideographic space vanishes instead of turning back into a
    // blank.
    QTest::newRow("half digits, drops ideographic space") << QByteArray("\xA3\xB1\xA1\xA1\xA3\xB2") << false << QByteArray("12");
    // The lead bytes here lie on both sides of 0xA3, so pairs must be skipped whole whatever their
    // lead byte is.
    QTest::newRow("half keeps Chinese of any lead byte") << gbk()->fromUnicode(QStringLiteral("丂啊路12"))
                                                        << false << gbk()->fromUnicode(QStringLiteral("丂啊路12"));
    // A lead byte with nothing after it is copied as it stands; looking for its partner would run
    // past the data.
    QTest::newRow("half lead byte at the end") << QByteArray("a\xB1") << false << QByteArray("a\xB1");
    QTest::newRow("full lead byte at the end") << QByteArray("a\xB1") << true << QByteArray("\xA3\xE1\xB1");
    QTest::newRow("half 0xA3 at the end") << QByteArray("\xA3") << false << QByteArray("\xA3");
}

void TestAutoEntryFormat::widthConversions()
{
    QFETCH(QByteArray, in);
    QFETCH(bool, full);
    QFETCH(QByteArray, out);
    QCOMPARE(full ? toFullWidth(in) : toHalfWidth(in), out);
}

void TestAutoEntryFormat::pinyin_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("张三") << QStringLiteral("张三") << QStringLiteral("ZHANGSAN");
    QTest::newRow("Latin dropped") << QStringLiteral("李A 1") << QStringLiteral("LI");
    QTest::newRow("middle dot and punctuation") << QStringLiteral("阿·，！") << QStringLiteral("A");
    // Each character has one fixed reading and its neighbours are not considered, so 长 is CHANG
    // even where a person would read ZHANG.
    QTest::newRow("polyphones take their row") << QStringLiteral("长了曾") << QStringLiteral("CHANGLIAOZENG");
    QTest::newRow("rows of their own") << QStringLiteral("二凑嘎贰") << QStringLiteral("ERCOUGAER");
    QTest::newRow("joined rows") << QStringLiteral("逼怠楔") << QStringLiteral("BIDAIXIE");
    // The ü is written as U, not as V or YU.
    QTest::newRow("u umlaut") << QStringLiteral("女绿") << QStringLiteral("NULU");
    // The syllables are CHU, M, N, DIA, CEN, NOU and ZHA; two of them have no vowel.
    QTest::newRow("level two") << QStringLiteral("亍呒嗯嗲岑耨齄") << QStringLiteral("CHUMNDIACENNOUZHA");
    QTest::newRow("radical form") << QStringLiteral("丨亻") << QString();
    // Characters without a GB 2312 code are skipped with no placeholder, including the emoji,
    // which takes two UTF-16 units.
    QTest::newRow("GBK beyond GB 2312 and unencodable") << QStringLiteral("丂€😀") << QString();
}

void TestAutoEntryFormat::pinyin()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(toPinyin(in), out);
}

void TestAutoEntryFormat::pinyinTableRoundTrips()
{
    // A code is row times 100 plus cell: 1601 is row 16, cell 1, the character 啊.
    QCOMPARE(gbToPinyin(1601), QStringLiteral("A"));
    QCOMPARE(gbToPinyin(3593), QStringLiteral("MIU"));
    // Level one ends at cell 89 of row 55, so 5590 is an unassigned cell. In the next two, 8795
    // has a cell above 94 and 104 is a punctuation mark in row 1.
    QCOMPARE(gbToPinyin(5590), QString());
    QCOMPARE(gbToPinyin(8795), QString());
    QCOMPARE(gbToPinyin(104), QString());
    // Every code of the tables is a GB 2312 character whose GBK bytes give the code back.
    auto check = [](int code, const char *syl) {
        QByteArray b;
        // Each half of the code plus 160 gives one byte: 1601 becomes 176 and 161, that is B0 A1.
        b.append(char(code / 100 + 160));
        b.append(char(code % 100 + 160));
        const QString c = gbk()->toUnicode(b);
        // An unassigned code would decode to the replacement character, which means a mistyped
        // table entry.
        QVERIFY2(c.size() == 1 && c != QChar(0xFFFD), qPrintable(QString::number(code)));
        QCOMPARE(toPinyin(c), QString::fromLatin1(syl));
    };
    using namespace pinyin_detail;
    for (int i = 0; i < levelTwoCount; ++i)
        check(levelTwo[i].code, levelTwo[i].syllable);
    for (int i = 0; i < levelOneCount; ++i) {
        // Ranges must ascend without overlapping, or a code could belong to two syllables.
        QVERIFY(i == 0 || levelOne[i - 1].last < levelOne[i].first);
        // A range may run across rows, so the numbers between cell 94 of one row and cell 1 of the
        // next, such as 1695 to 1700, are passed over.
        for (int code = levelOne[i].first; code <= levelOne[i].last; ++code)
            if (code % 100 >= 1 && code % 100 <= 94)
                check(code, levelOne[i].syllable);
    }
}

void TestAutoEntryFormat::fields_data()
{
    QTest::addColumn<EntryInput>("in");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("out");
    // Gives each row its own changed copy of the sample card, so no row affects another.
    auto card = [](auto change) { EntryInput in = residentCard(); change(in); return in; };
    const EntryInput c = residentCard();
    for (int f = 0; f <= 5; ++f) {
        // Formats 4 and 5 both leave the eight digits as they are.
        static const char *const want[] = {"1990-03-07", "1990/03/07", "1990年03月07日", "1990.03.07",
                                           "19900307", "19900307"};
        QTest::addRow("birth date format %d", f) << card([f](EntryInput &i) { i.opt.date = f; }) << "出生日期"
                                                 << QString::fromUtf8(want[f]);
    }
    const auto longTerm = [](EntryInput &i) { i.card.validEnd = QStringLiteral("长期"); };
    // Options 1 and 2 replace 长期 by the last day of 2099 or 2999, and the date format then applies
    // to that day.
    QTest::newRow("长期 end 1 date 2") << card([&](EntryInput &i) { longTerm(i); i.opt.end = 1; i.opt.date = 2; })
                                     << "有效结束日期" << "2099年12月31日";
    QTest::newRow("长期 end 2") << card([&](EntryInput &i) { longTerm(i); i.opt.end = 2; }) << "有效结束日期" << "2999-12-31";
    // With option 0 the word stays, and there is no date in it to format.
    QTest::newRow("长期 end 0 ignores format") << card([&](EntryInput &i) { longTerm(i); i.opt.date = 3; })
                                             << "有效结束日期" << "长期";
    // The span is written with dots although the default format of a single date uses dashes.
    QTest::newRow("period span") << c << "有效期限" << "2015.01.01-2035.01.01";
    // The years are the difference of the two dates: 2035 - 2015 = 20. The next row has no end
    // year to subtract from, so the word itself is typed.
    QTest::newRow("period years") << card([](EntryInput &i) { i.opt.time = 1; }) << "有效期限" << "20";
    QTest::newRow("period 长期") << card([&](EntryInput &i) { longTerm(i); i.opt.time = 1; }) << "有效期限" << "长期";
    QTest::newRow("name") << c << "姓名" << "张三";
    QTest::newRow("name pinyin") << card([](EntryInput &i) { i.opt.name = 1; }) << "姓名" << "ZHANGSAN";
    QTest::newRow("sex with 性") << card([](EntryInput &i) { i.opt.sex = 1; }) << "性别" << "男性";
    QTest::newRow("sex code") << card([](EntryInput &i) { i.opt.sex = 2; }) << "性别" << "1";
    QTest::newRow("sex short") << card([](EntryInput &i) { i.opt.sex = 3; }) << "性别" << "M";
    QTest::newRow("sex long female") << card([](EntryInput &i) { i.opt.sex = 4; i.card.sex = "女"; }) << "性别" << "Female";
    // A value other than male or female has no short form and passes through unchanged.
    QTest::newRow("sex unknown short") << card([](EntryInput &i) { i.opt.sex = 3; i.card.sex = "未知"; }) << "性别" << "未知";
    QTest::newRow("nation with 族") << c << "民族" << "汉族";
    QTest::newRow("nation J") << card([](EntryInput &i) { i.card.cardType = "J"; }) << "民族" << "";
    QTest::newRow("nation I") << card([](EntryInput &i) { i.card.cardType = "I"; i.card.nationName = "加拿大"; })
                              << "民族" << "加拿大";
    QTest::newRow("nation Y") << card([](EntryInput &i) { i.card.cardType = "Y"; i.card.nationName = "加拿大"; })
                              << "民族" << "加拿大";
    // Option 2 drops the leading zero of the code 01, and option 3 keeps it.
    QTest::newRow("nation 1-56") << card([](EntryInput &i) { i.opt.nation = 2; }) << "民族" << "1";
    QTest::newRow("nation 01-56") << card([](EntryInput &i) { i.opt.nation = 3; }) << "民族" << "01";
    QTest::newRow("nation letters") << card([](EntryInput &i) { i.opt.nation = 4; }) << "民族" << "01";
    QTest::newRow("number full width") << card([](EntryInput &i) { i.opt.num = 1; }) << "证件号码"
                                       << "１１０１０５１９９００３０７１２３Ｘ";
    QTest::newRow("number half") << card([](EntryInput &i) { i.opt.num = 2; }) << "证件号码" << "11010519900307123X";
    // Digits are narrowed and the ideographic space is dropped, while 丂, with its low lead byte,
    // must come through intact.
    QTest::newRow("address half") << card([](EntryInput &i) { i.opt.address = 2; i.card.address = "丂路１２　号"; })
                                  << "住址" << "丂路12号";
    // Widening text that is already wide changes nothing.
    QTest::newRow("address full kept") << card([](EntryInput &i) { i.opt.address = 1; i.card.address = "路１２　号"; })
                                       << "住址" << "路１２　号";
    // Here -1 narrows just as 2 does for the address.
    QTest::newRow("issuer -1 half") << card([](EntryInput &i) { i.opt.issue = -1; i.card.issuer = "ＡＢ局"; })
                                    << "签发机关" << "AB局";
    // An item that is not a known field name is itself the text to type.
    QTest::newRow("free text") << c << ".." << "..";
    QTest::newRow("empty free text") << c << "" << "";
    QTest::newRow("english name card") << c << "英文名" << "CARD NAME";

    const EntryInput p = passport();
    QTest::newRow("passport name") << p << "姓名" << "ZHANG SAN";
    QTest::newRow("passport english") << p << "英文名" << "ZHANG SAN";
    QTest::newRow("passport nation") << card([&](EntryInput &i) { i = p; i.opt.nation = 3; }) << "民族" << "CHN";
    // Width options do not touch a document's number.
    QTest::newRow("passport number full") << card([&](EntryInput &i) { i = p; i.opt.num = 1; }) << "证件号码" << "E12345678";
    QTest::newRow("passport end of emptied card") << p << "有效结束日期" << "--";
    // The sex code exists only in the card record, which is empty here; the document's own sex is
    // not turned into a code.
    QTest::newRow("passport sex code") << card([&](EntryInput &i) { i = p; i.opt.sex = 2; }) << "性别" << "";
    // The list has no start date, so the end date stands alone, without a dash.
    QTest::newRow("passport period") << p << "有效期限" << "2030.05.15";
    QTest::newRow("passport address") << p << "住址" << "";
    EntryInput pass = p;
    pass.docType = 1;
    // Type 1 keeps the English name at index 8 of ten entries. In this list of nine, index 8 is
    // the picture's path, which must not be typed as a name.
    QTest::newRow("pass english short list") << pass << "英文名" << "";
    pass.doc = QStringList{"党名", "19900307", "20300515", "女", "C123", "CHN", "CHN", "NULL", "FULL NAME", "/p.jpg"};
    QTest::newRow("pass english") << pass << "英文名" << "FULL NAME";
    // Only indexes 0 to 4 remain, so a field further on gives an empty text instead of an access
    // past the end.
    QTest::newRow("five item document, nation missing") << card([&](EntryInput &i) { i = p; i.doc = p.doc.mid(0, 5); })
                                                         << "民族" << "";
}

void TestAutoEntryFormat::fields()
{
    QFETCH(EntryInput, in);
    QFETCH(QString, item);
    QFETCH(QString, out);
    RecordingInjector keys;
    const std::optional<QString> text = entryItemText(item, in, keys);
    // Stops here when there is no text, since the next line dereferences the optional.
    QVERIFY(text);
    QCOMPARE(*text, out);
    // Working out a text field must not press any key.
    QCOMPARE(keys.events, QStringList());
}

void TestAutoEntryFormat::arrowPresses_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("presses");
    // Option 5 counts from one and option 6 from zero, so the same value needs one press less with
    // 6.
    QTest::newRow("sex 5 male") << "性别" << 5 << "男" << 1;
    QTest::newRow("sex 5 female") << "性别" << 5 << "女" << 2;
    // An unknown sex presses nothing, leaving the list where it stands.
    QTest::newRow("sex 5 unknown") << "性别" << 5 << "未知" << 0;
    QTest::newRow("sex 6 male") << "性别" << 6 << "男" << 0;
    QTest::newRow("sex 6 female") << "性别" << 6 << "女" << 1;
    QTest::newRow("nation 5 汉") << "民族" << 5 << "01" << 1;
    QTest::newRow("nation 6 汉") << "民族" << 6 << "01" << 0;
    QTest::newRow("nation 5 56") << "民族" << 5 << "56" << 56;
    QTest::newRow("nation 6 56") << "民族" << 6 << "56" << 55;
    QTest::newRow("nation 5 letters") << "民族" << 5 << "CAN" << 0;
    // The count is capped at 99, so a damaged code cannot keep the keyboard busy for two thousand
    // million presses.
    QTest::newRow("nation 5 huge") << "民族" << 5 << "2000000000" << 99;
    QTest::newRow("nation 9 huge") << "民族" << 9 << "2000000000" << 99;
    // Negative numbers, like letters, give no presses.
    QTest::newRow("nation 5 negative") << "民族" << 5 << "-5" << 0;
}

void TestAutoEntryFormat::arrowPresses()
{
    QFETCH(QString, item);
    QFETCH(int, option);
    QFETCH(QString, value);
    QFETCH(int, presses);
    EntryInput in = residentCard();
    // Both fields get the same option and value because each row asks for just one of them.
    in.opt.sex = in.opt.nation = option;
    in.card.sex = value;
    in.card.nationCode = value;
    RecordingInjector keys;
    // "key" reports that the item was already carried out through the injector; the engine types
    // nothing for it.
    QCOMPARE(entryItemText(item, in, keys), std::optional<QString>(QStringLiteral("key")));
    QCOMPARE(keys.downs(), presses);
    QCOMPARE(keys.events.filter("up ").size(), presses);
    // The lookahead matches any press or release whose key is not 40, the down arrow, so an empty
    // result means no other key was touched.
    QVERIFY(keys.events.filter(QRegularExpression("^(down|up) (?!40$)")).isEmpty());
    // Holds for the female row alone, where the single press allows the whole sequence to be
    // compared, with the longer wait after it.
    if (presses == 1 && item == QLatin1String("性别") && option == 6)
        QCOMPARE(keys.events, (QStringList{"down 40", "wait 10", "up 40", "wait 100"}));
}

void TestAutoEntryFormat::keyItems()
{
    const EntryInput in = residentCard();
    RecordingInjector keys;
    // A named key has no text. It is not pressed here either, since the events compared below
    // start with the TAB of runEntryKey.
    QCOMPARE(entryItemText(QStringLiteral("TAB键"), in, keys), std::nullopt);
    // Names match by exact case, and 0 means the item is not a key.
    QCOMPARE(entryKeyOf(QStringLiteral("tab键")), 0);
    runEntryKey(keys, entryKeyOf(QStringLiteral("TAB键")));
    runEntryKey(keys, entryKeyOf(QStringLiteral("F2键")));
    // TAB has its own timing, a long wait before it and none while it is down; F2 gets 10 ms in
    // both places.
    QCOMPARE(keys.events, (QStringList{"wait 100", "down 9", "up 9", "wait 10", "down 113", "wait 10", "up 113"}));
    EntryInput other = passport();
    other.docType = 7;
    // Type 7 is not a known document, so there is no English name to give, not even an empty one.
    QCOMPARE(entryItemText(QStringLiteral("英文名"), other, keys), std::nullopt);
}

void TestAutoEntryFormat::configFileExport()
{
    const EntryFileOptions zero{};
    // The items are joined by ### and followed by ten options, each preceded by @@@.
    QCOMPARE(buildEntryConfigFile({"姓名", "TAB键", "性别"}, zero),
             gbk()->fromUnicode(QStringLiteral("姓名###TAB键###性别@@@0@@@0@@@0@@@0@@@0@@@0@@@0@@@0@@@0@@@0")));
    // A text that GBK cannot hold is written in UTF-8, and reads back unchanged.
    const QByteArray utf8 = buildEntryConfigFile({"😀"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, -1});
    QCOMPARE(utf8, QByteArray("\xF0\x9F\x98\x80@@@1@@@2@@@3@@@4@@@5@@@6@@@7@@@8@@@9@@@-1"));
    const EntryConfigFile back = parseEntryConfigFile(utf8);
    QCOMPARE(back.items, QStringList{"😀"});
    QVERIFY(back.hasOptions);
    QCOMPARE(back.options, (EntryFileOptions{1, 2, 3, 4, 5, 6, 7, 8, 9, -1}));
}

void TestAutoEntryFormat::configFileImport_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("hasOptions");
    QTest::addColumn<int>("first");
    // Two separators in a row stand for an empty item, which must survive. The tenth option is not
    // a number and reads as 0, and the field after it is ignored.
    const QString text = QStringLiteral("姓名###TAB键######性别@@@1@@@2@@@3@@@4@@@5@@@6@@@7@@@8@@@9@@@x@@@extra");
    const QStringList rows{"姓名", "TAB键", "", "性别"};
    QTest::newRow("UTF-8") << text.toUtf8() << rows << true << 1;
    QTest::newRow("GBK") << gbk()->fromUnicode(text) << rows << true << 1;
    QTest::newRow("BOM") << QByteArray("\xEF\xBB\xBF") + text.toUtf8() << rows << true << 1;
    QTest::newRow("no @@@") << QByteArray("a###b") << QStringList{"a", "b"} << false << 0;
    // The items plus nine options are one field short, so none of the options is taken: the first
    // stays 0 although the file has 1. The items are still used.
    QTest::newRow("ten fields") << QByteArray("a@@@1@@@1@@@1@@@1@@@1@@@1@@@1@@@1@@@1") << QStringList{"a"} << false << 0;
    // An empty file gives one empty item, not an empty list.
    QTest::newRow("empty") << QByteArray() << QStringList{""} << false << 0;
    // These are the first two of the three bytes of 姓. They are not valid UTF-8, so the file is
    // read as GBK, where they form one character.
    QTest::newRow("cut UTF-8 sequence") << QByteArray("\xE5\xA7") << QStringList{gbk()->toUnicode("\xE5\xA7")} << false << 0;
}

void TestAutoEntryFormat::configFileImport()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, items);
    QFETCH(bool, hasOptions);
    QFETCH(int, first);
    const EntryConfigFile f = parseEntryConfigFile(bytes);
    QCOMPARE(f.items, items);
    QCOMPARE(f.hasOptions, hasOptions);
    QCOMPARE(f.options[0], first);
    if (hasOptions)
        QCOMPARE(f.options[9], 0); // "x"
}

// No GUI application is needed, so this test runs without a display.
QTEST_GUILESS_MAIN(TestAutoEntryFormat)
#include "tst_autoentryformat.moc"
