// The card record's text side: the four text-block layouts chosen by the letter at character 124,
// the "Y" card's previous number, the cached cloud object, clear and the getters' encoding. Blocks
// are built by hand as 128 UTF-16 little-endian code units.

#include "carddata/idcardinfo.h"
#include "platform/profile.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

using Fields = QMap<QString, QString>;

// A text block of blanks with fields put at their character positions.
class Block {
public:
    // Returns the block itself so that calls can be chained; a later call overwrites what an
    // earlier one put at the same position.
    Block &put(int position, const QString &text)
    {
        // Replaces as many characters as the text has, which keeps the block at 128 and the later
        // positions where they were. The text must end by character 128: "567" at 125 just fits.
        m_text.replace(position, text.size(), text);
        return *this;
    }
    // The first `chars` characters as UTF-16 little-endian bytes, plus `extraBytes` stray bytes.
    QByteArray bytes(int chars = 128, int extraBytes = 0) const
    {
        // `chars` may be at most 128, because each character is read from the block by index. A
        // smaller value cuts the block off, as the length tests need.
        QByteArray b;
        for (int i = 0; i < chars; ++i) {
            const ushort u = m_text.at(i).unicode();
            // Low byte first: 张 is U+5F20 and becomes 20 5F, and a blank becomes 20 00.
            b.append(char(u & 0xFF)).append(char(u >> 8));
        }
        return b + QByteArray(extraBytes, 'x');
    }

private:
    QString m_text = QString(128, QLatin1Char(' '));
};

std::string str(const QByteArray &b)
{
    // The length has to be passed, because the ASCII characters in a block have a zero high byte;
    // built from the pointer alone, the string would end after the first of them.
    return std::string(b.constData(), size_t(b.size()));
}

// Every text getter by the field name the tables use.
const QList<QPair<QString, std::string (IDCardInfo::*)()>> &getters()
{
    // The names here are the keys of the expectation tables. `checkFields` walks this list and not
    // the expectation, so a key must be spelt as it is here to be compared at all, and a new
    // getter is covered once it is added.
    static const QList<QPair<QString, std::string (IDCardInfo::*)()>> list = {
        {"cardType", &IDCardInfo::getCardType},   {"name", &IDCardInfo::getName},
        {"englishName", &IDCardInfo::getEnglishName}, {"sexCode", &IDCardInfo::getSexCode},
        {"sex", &IDCardInfo::getSex},              {"cardNum", &IDCardInfo::getCardNum},
        {"nation", &IDCardInfo::getNation},        {"nationName", &IDCardInfo::getNationName},
        {"birthday", &IDCardInfo::getBirthday},    {"effectDate", &IDCardInfo::getEffectDate},
        {"expireDate", &IDCardInfo::getExpireDate}, {"validPeriod", &IDCardInfo::getValidPeriod},
        {"authority", &IDCardInfo::getAuthority},  {"address", &IDCardInfo::getAddress},
        {"passNum", &IDCardInfo::getPassNum},      {"issueCount", &IDCardInfo::getIssueCount},
        {"oldCardNum", &IDCardInfo::getOldCardNum},
    };
    return list;
}

// Compares every getter: a field the expectation does not name must be empty ("sex" is then
// "未知" and "validPeriod" "-").
void checkFields(IDCardInfo &card, const Fields &expected)
{
    for (const auto &g : getters()) {
        // A missing key gives a null string, which compares equal to an empty one; this is how an
        // unnamed field is required to be empty.
        QString want = expected.value(g.first);
        if (!expected.contains(g.first) && g.first == "sex")
            want = QStringLiteral("未知");
        if (!expected.contains(g.first) && g.first == "validPeriod")
            want = QStringLiteral("-");
        // Decodes UTF-8, so the Service profile must be in force when this helper runs.
        const QString got = QString::fromStdString((card.*g.second)());
        // The failure macro returns from this helper alone: the first differing field is reported
        // and the calling slot carries on.
        if (got != want)
            QFAIL(qPrintable(QStringLiteral("%1: got \"%2\", want \"%3\"").arg(g.first, got, want)));
    }
}

// Address, number and authority start at 26, 61 and 79, so the number has exactly 18 characters of
// room and is filled to the last one; reading one too few or too many would show. The letter is a
// parameter because this layout also serves letters that select no other.
Block residentBlock(QChar letter)
{
    return Block()
        .put(0, "张三")
        .put(15, "1")
        .put(16, "01")
        .put(18, "19800101")
        .put(26, "北京市东城区景山前街4号")
        .put(61, "11010119800101123X")
        .put(79, "北京市公安局东城分局")
        .put(94, "20100101")
        .put(102, "长期")
        .put(124, QString(letter));
}

// The period keeps the whole eight-character end date, two characters and six blanks, while
// `expireDate` on its own comes out trimmed. `cardType` is trimmed too, so a blank letter is
// expected as an empty string.
Fields residentFields(const QString &cardType)
{
    return {{"cardType", cardType},       {"name", "张三"},
            {"sexCode", "1"},             {"sex", "男"},
            {"nation", "01"},             {"nationName", "汉"},
            {"birthday", "19800101"},     {"address", "北京市东城区景山前街4号"},
            {"cardNum", "11010119800101123X"}, {"authority", "北京市公安局东城分局"},
            {"effectDate", "20100101"},   {"expireDate", "长期"},
            // untrimmed: the blanks after 长期 stay in the period
            {"validPeriod", "20100101-长期      "}};
}

// The same getters are fed from other places than in the resident layout: sex from 60 instead of
// 15, the birthday from 110 instead of 18, and the Chinese name from 79, where a resident card has
// its authority. The 15-character number ends right before the nation at 76.
Block foreignerBlock()
{
    return Block()
        .put(0, "SMITH JOHN")
        .put(60, "2")
        .put(61, "USA310080101001")
        .put(76, "USA")
        .put(79, "史密斯")
        .put(94, "20150101")
        .put(102, "20250101")
        .put(110, "19800101")
        .put(118, "20")
        .put(120, "1500")
        .put(124, "I");
}

Fields foreignerFields()
{
    // The "20" at 118 belongs to no field named here. If it leaked into a neighbour, the birthday
    // would run on past its eight characters or the authority would no longer be exactly "1500".
    return {{"cardType", "I"},          {"englishName", "SMITH JOHN"},
            {"sexCode", "2"},           {"sex", "女"},
            {"cardNum", "USA310080101001"}, {"nation", "USA"},
            {"nationName", "美国"},      {"name", "史密斯"},
            {"effectDate", "20150101"}, {"expireDate", "20250101"},
            {"validPeriod", "20150101-20250101"}, {"birthday", "19800101"},
            {"authority", "1500"}};
}

// The "99" at 16 and the "ZZZ" at 121 stand where the resident and "Y" layouts hold the nation. A
// permit reports no nation, so both must stay unread; "99" has a name in the code table and would
// show up in `nationName` as well.
Block permitBlock()
{
    return Block()
        .put(0, "陈大文")
        .put(15, "1")
        .put(16, "99")
        .put(18, "19900101")
        .put(26, "香港特别行政区")
        .put(61, "810000199001011234")
        .put(79, "公安部出入境管理局")
        .put(94, "20200101")
        .put(102, "20250101")
        .put(110, "H12345678")
        .put(119, "01")
        .put(121, "ZZZ")
        .put(124, "J");
}

Fields permitFields()
{
    return {{"cardType", "J"},          {"name", "陈大文"},
            {"sexCode", "1"},           {"sex", "男"},
            {"birthday", "19900101"},   {"address", "香港特别行政区"},
            {"cardNum", "810000199001011234"}, {"authority", "公安部出入境管理局"},
            {"effectDate", "20200101"}, {"expireDate", "20250101"},
            {"validPeriod", "20200101-20250101"}, {"passNum", "H12345678"},
            {"issueCount", "01"}};
}

// The English name of a "Y" card in its two parts, each filling its field (35 and 11 characters).
const QString kFirstPart = QStringLiteral("ALEXANDER JONATHAN MAXIMILIAN SMITH");
// The two parts are joined without a blank, so the full name reads "SMITHERINGTON JR" at the seam.
// The first part fills 26 to 60 and the second 110 to 120.
const QString kSecondPart = QStringLiteral("ERINGTON JR");

// Holds two decoys: the "01" at 16 must not win over the nation "USA" at 121, and the text at 79
// must not be reported as an authority. The old part takes the last three characters, 125 to 127.
Block newForeignerBlock(const QString &oldPart = "567")
{
    return Block()
        .put(0, "约翰")
        .put(15, "1")
        .put(16, "01")
        .put(18, "19800101")
        .put(26, kFirstPart)
        .put(61, "931000198001011234")
        .put(79, "公安部")
        .put(94, "20230101")
        .put(102, "20330101")
        .put(110, kSecondPart)
        .put(121, "USA")
        .put(124, "Y")
        .put(125, oldPart);
}

// The worked old number USA315680010170 can be followed from the block: nation USA, 31 from the
// second and third digits of the card number, 56 from the old part, 800101 from the birthday, then
// the old part's 7. The closing 0 agrees with the 7-3-1 check digit over the fourteen characters
// before it, whose weighted sum is 430.
Fields newForeignerFields(const QString &oldNumber)
{
    return {{"cardType", "Y"},          {"name", "约翰"},
            {"sexCode", "1"},           {"sex", "男"},
            {"birthday", "19800101"},   {"englishName", kFirstPart + kSecondPart},
            {"cardNum", "931000198001011234"}, {"effectDate", "20230101"},
            {"expireDate", "20330101"}, {"validPeriod", "20230101-20330101"},
            {"nation", "USA"},          {"nationName", "美国"},
            {"oldCardNum", oldNumber}};
}

} // namespace

// Each slot works on a record of its own, so the profile is the one thing that can carry over from
// slot to slot.
class IDCardInfoTest : public QObject {
    Q_OBJECT
private slots:
    // Set once for the whole class; a slot that changes the profile has to put Service back.
    void initTestCase() { initProgram(Profile::Service); }

    void layouts_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<Fields>("fields");
        QTest::newRow("resident, blank type letter")
            << residentBlock(' ').bytes() << residentFields("");
        // The letters are case-sensitive: "i" is read by the resident layout and still reported as
        // the card type.
        QTest::newRow("resident, lower-case i")
            << residentBlock('i').bytes() << residentFields("i");
        // The shortest block that is accepted: 125 characters just include the letter at 124.
        QTest::newRow("resident, 125 characters")
            << residentBlock(' ').bytes(125) << residentFields("");
        // Half a character at the end is ignored; the block still counts as 125 characters.
        QTest::newRow("resident, odd trailing byte")
            << residentBlock(' ').bytes(125, 1) << residentFields("");
        QTest::newRow("resident, longer than a block")
            << residentBlock(' ').bytes(128, 100000) << residentFields("");
        QTest::newRow("foreigner, older form") << foreignerBlock().bytes() << foreignerFields();
        QTest::newRow("Hong Kong, Macau, Taiwan permit") << permitBlock().bytes() << permitFields();
        QTest::newRow("foreigner, newer form: worked example")
            << newForeignerBlock().bytes() << newForeignerFields("USA315680010170");
        // The letter is there but the old part is not: the card is still accepted, with an empty
        // previous number.
        QTest::newRow("foreigner, newer form: 125 characters")
            << newForeignerBlock().bytes(125) << newForeignerFields("");
        // Two of the old part's three characters are present, which is not enough to build a
        // number.
        QTest::newRow("foreigner, newer form: 127 characters")
            << newForeignerBlock().bytes(127) << newForeignerFields("");
        QTest::newRow("foreigner, newer form: blank old part")
            << newForeignerBlock("   ").bytes() << newForeignerFields("");
        // The old part is used as it stands: a blank in front of two digits gives no number
        // instead of a shortened one.
        QTest::newRow("foreigner, newer form: padded old part")
            << newForeignerBlock(" 56").bytes() << newForeignerFields("");
    }

    void layouts()
    {
        QFETCH(QByteArray, block);
        QFETCH(Fields, fields);
        IDCardInfo card;
        QCOMPARE(card.parseTextInfo(str(block)), 0);
        checkFields(card, fields);
    }

    void shortBlocksChangeNothing_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray(1, 'J');
        // 248 bytes, one character short of the type letter. With the stray byte in the next row
        // it is 249 bytes, still 124 whole characters.
        QTest::newRow("124 characters") << permitBlock().bytes(124);
        QTest::newRow("124 characters and a stray byte") << permitBlock().bytes(124, 1);
    }

    void shortBlocksChangeNothing()
    {
        QFETCH(QByteArray, block);
        IDCardInfo card;
        // Fills the record first, so that a refused block which had already emptied or overwritten
        // a field would be noticed. The permit rows differ from this card in nearly every field.
        QCOMPARE(card.parseTextInfo(str(residentBlock(' ').bytes())), 0);
        QCOMPARE(card.parseTextInfo(str(block)), 253);
        checkFields(card, residentFields(""));
    }

    // A parse empties passNum, issueCount, englishName, address, nation, the dates and the previous
    // number; the other fields keep what the new layout does not overwrite.
    void fieldsBetweenReads()
    {
        IDCardInfo card;
        // Leaves an English name and a nation behind, which the permit layout does not supply; the
        // check fails if either survives.
        QCOMPARE(card.parseTextInfo(str(foreignerBlock().bytes())), 0);
        QCOMPARE(card.parseTextInfo(str(permitBlock().bytes())), 0);
        checkFields(card, permitFields());

        // Not compared at this point, because the authority is not among the fields a parse
        // empties and the permit has just set one. The read is here to leave a previous number,
        // which the foreigner card after it must not show.
        QCOMPARE(card.parseTextInfo(str(newForeignerBlock().bytes())), 0);
        QCOMPARE(card.parseTextInfo(str(foreignerBlock().bytes())), 0);
        checkFields(card, foreignerFields());

        // Leaves a pass number and an issue count for the resident read to remove.
        QCOMPARE(card.parseTextInfo(str(permitBlock().bytes())), 0);
        QCOMPARE(card.parseTextInfo(str(residentBlock(' ').bytes())), 0);
        checkFields(card, residentFields(""));
    }

    void clearKeepsPreviousNumber()
    {
        IDCardInfo card;
        QCOMPARE(card.parseTextInfo(str(newForeignerBlock().bytes())), 0);
        card.clear();
        // Apart from the previous number the record must look untouched, so the sex is back to
        // "未知" and the period to a bare "-".
        checkFields(card, {{"oldCardNum", "USA315680010170"}});
        QVERIFY(card.getPicData().empty());
    }

    void untouchedRecord()
    {
        IDCardInfo card;
        checkFields(card, {});
        QVERIFY(card.getPicData().empty());
        QVERIFY(card.getFingerData().empty());
        QVERIFY(card.getImage().isNull());
    }

    // The English letter is added for the codes 1 and 2 only; an unknown sex is returned without a
    // suffix. The foreigner card shows that the getter works on the stored code, wherever the
    // layout took it from.
    void sexWithEnglish()
    {
        IDCardInfo card;
        QCOMPARE(QString::fromStdString(card.getSexWithEnglish()), QString("未知"));
        card.parseTextInfo(str(residentBlock(' ').bytes()));
        QCOMPARE(QString::fromStdString(card.getSexWithEnglish()), QString("男/M"));
        card.parseTextInfo(str(foreignerBlock().bytes()));
        QCOMPARE(QString::fromStdString(card.getSexWithEnglish()), QString("女/F"));
        // The code must be exactly "1": a padded one is unknown.
        card.parseTextInfo(str(residentBlock(' ').put(15, " ").bytes()));
        QCOMPARE(QString::fromStdString(card.getSexWithEnglish()), QString("未知"));
        QCOMPARE(QString::fromStdString(card.getSex()), QString("未知"));
    }

    // idstation hands its texts out in GBK.
    void gbkInDesktopProgram()
    {
        // Set before the getters are called, whose bytes are compared raw here because
        // `checkFields` could not decode them.
        initProgram(Profile::Desktop);
        IDCardInfo card;
        card.parseTextInfo(str(residentBlock(' ').bytes()));
        QCOMPARE(card.getName(), std::string("\xD5\xC5\xC8\xFD"));           // 张三
        QCOMPARE(card.getSex(), std::string("\xC4\xD0"));                    // 男
        QCOMPARE(card.getNationName(), std::string("\xBA\xBA"));             // 汉
        QCOMPARE(card.getExpireDate(), std::string("\xB3\xA4\xC6\xDA"));     // 长期
        QCOMPARE(card.getCardNum(), std::string("11010119800101123X"));
        card.parseTextInfo(str(newForeignerBlock().bytes()));
        QCOMPARE(card.getOldCardNum(), std::string("USA315680010170"));
        // The cache slots after this one go through `checkFields` and need UTF-8 again.
        initProgram(Profile::Service);
    }

    void cache_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<Fields>("fields");
        // The members without the outer braces, so that each row can add its own card type. All
        // rows send the same data and differ in what must be dropped: the resident row the English
        // name, "I" also the address, "J" the English name and the nation, "Y" the authority and
        // the address.
        const QByteArray full = R"("name":"张三","englishName":"ZHANG SAN","sexCode":"1",
            "cardNum":"11010119800101123X","nation":"01","effectDate":"20100101",
            "expireDate":"长期","birthday":"19800101","authority":"东城分局","address":"北京")";
        // The period has no trailing blanks here, unlike the one from a text block, since the
        // cached end date is not padded to eight characters.
        QTest::newRow("resident") << "{" + full + R"(,"cardType":" "})"
            << Fields{{"name", "张三"}, {"sexCode", "1"}, {"sex", "男"},
                      {"cardNum", "11010119800101123X"}, {"nation", "01"}, {"nationName", "汉"},
                      {"effectDate", "20100101"}, {"expireDate", "长期"},
                      {"validPeriod", "20100101-长期"}, {"birthday", "19800101"},
                      {"authority", "东城分局"}, {"address", "北京"}};
        QTest::newRow("older foreigner card") << "{" + full + R"(,"cardType":"I"})"
            << Fields{{"cardType", "I"}, {"name", "张三"}, {"sexCode", "1"}, {"sex", "男"},
                      {"cardNum", "11010119800101123X"}, {"nation", "01"}, {"nationName", "汉"},
                      {"effectDate", "20100101"}, {"expireDate", "长期"},
                      {"validPeriod", "20100101-长期"}, {"birthday", "19800101"},
                      {"authority", "东城分局"}};
        QTest::newRow("permit") << "{" + full + R"(,"cardType":"J"})"
            << Fields{{"cardType", "J"}, {"name", "张三"}, {"sexCode", "1"}, {"sex", "男"},
                      {"cardNum", "11010119800101123X"}, {"effectDate", "20100101"},
                      {"expireDate", "长期"}, {"validPeriod", "20100101-长期"},
                      {"birthday", "19800101"}, {"authority", "东城分局"}, {"address", "北京"}};
        QTest::newRow("newer foreigner card: englishName is the name")
            << "{" + full + R"(,"cardType":"Y"})"
            << Fields{{"cardType", "Y"}, {"name", "张三"}, {"englishName", "张三"},
                      {"sexCode", "1"}, {"sex", "男"}, {"cardNum", "11010119800101123X"},
                      {"nation", "01"}, {"nationName", "汉"}, {"effectDate", "20100101"},
                      {"expireDate", "长期"}, {"validPeriod", "20100101-长期"},
                      {"birthday", "19800101"}};
        // `englishName` is not named in these rows and must be empty even for "Y". That type
        // repeats the name as it was sent, which is empty here, and not the English name that
        // stands in for it.
        for (const char *type : {"", "I", "J", "Y"}) {
            QTest::addRow("English name stands in for an empty name, type \"%s\"", type)
                << QByteArray(R"({"name":"","englishName":"SMITH","cardType":")") + type + "\"}"
                << Fields{{"cardType", type}, {"name", "SMITH"}};
        }
        // A number, array, object, null or boolean where a string belongs counts as missing: the
        // numeric sex code 1 gives "未知", not "男".
        QTest::newRow("wrongly typed members read as empty")
            << QByteArray(R"({"cardType":7,"name":["x"],"sexCode":1,"nation":{"a":"b"},
                             "birthday":null,"address":true,"imageBase64":12})")
            << Fields{};
    }

    void cache()
    {
        QFETCH(QByteArray, json);
        QFETCH(Fields, fields);
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(json, &error).object();
        // Without this check a typing error in a row's JSON would go unnoticed where nothing is
        // expected: a failed parse gives an empty object, and the row of wrongly typed members
        // would pass on it.
        QCOMPARE(error.error, QJsonParseError::NoError);
        IDCardInfo card;
        // Leftovers of an earlier card that every cached object must clear.
        card.parseTextInfo(str(newForeignerBlock().bytes()));
        QCOMPARE(card.parseInfoFromCache(object), 0);
        checkFields(card, fields);
        // No row carries a usable portrait, so the picture bytes must be empty, also when
        // `imageBase64` is a number.
        QVERIFY(card.getPicData().empty());
    }

    void cachePortraitBytes()
    {
        IDCardInfo card;
        // The length counts the four leading bytes and the 14 characters of text. Bytes above 7F
        // show that the portrait is handed out raw, without passing through a text encoding.
        const QByteArray image("\xFF\xD8\xFF\xE0 an image file", 18);
        QJsonObject object{{"cardType", "J"}, {"imageBase64", QString(image.toBase64())}};
        card.parseInfoFromCache(object);
        QCOMPARE(card.getPicData(), str(image));
        // The portrait is not decoded from it.
        QVERIFY(card.getImage().isNull());
        // An object without a portrait must remove the bytes of the card before it, or one
        // person's picture would appear with another's data.
        card.parseInfoFromCache(QJsonObject{{"cardType", "J"}});
        QVERIFY(card.getPicData().empty());
    }
};

// Creates a core application without a GUI, so the test needs no display.
QTEST_GUILESS_MAIN(IDCardInfoTest)
#include "tst_idcardinfo.moc"
