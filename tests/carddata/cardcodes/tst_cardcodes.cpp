/*
 * Calls the lookup and check-digit functions directly and compares their exact results. A slot
 * ending in `_data` fills a table of rows, and Qt Test then runs the slot of the same name once
 * per row, which fetches its columns by name. Slots run in the order they are declared, so one
 * that looks up a code must not be placed above the thread test. The profile is state of the whole
 * process: the encoding test sets it before each group of byte-string calls, since it decides the
 * bytes they return.
 */
#include "carddata/cardcodes.h"
#include "platform/profile.h"

#include <QtConcurrent>
#include <QtTest>

class CardCodesTest : public QObject {
    Q_OBJECT
private slots:
    // Runs first, so the threads race for the first lookup that builds the map.
    void codeNamesFirstUseFromManyThreads()
    {
        // A pool of its own with eight threads lets the eight tasks overlap even where the global
        // pool, sized by the processor, would queue some of them. Its destructor waits for the
        // tasks, also when a failed comparison leaves the slot early.
        QThreadPool pool;
        pool.setMaxThreadCount(8);
        QVector<QFuture<QString>> results;
        for (int i = 0; i < 8; ++i) {
            // Even indices ask for a numeric nation code and odd ones for a country code, so both
            // kinds are looked up during the race; the check below repeats the same rule.
            const QString code = i % 2 ? QString("ZWE") : QString("01");
            results << QtConcurrent::run(&pool, [code] { return codeToName(code); });
        }
        for (int i = 0; i < results.size(); ++i)
            QCOMPARE(results[i].result(), i % 2 ? QString("津巴布韦") : QString("汉"));
    }

    void codeNames_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("first nation") << "01" << "汉";
        QTest::newRow("nation 31") << "31" << "达斡尔";
        QTest::newRow("last of the 56") << "56" << "基诺";
        QTest::newRow("further code 57") << "57" << "其它";
        QTest::newRow("further code 59") << "59" << "穿青人";
        QTest::newRow("further code 60") << "60" << "家人";
        QTest::newRow("further code 97") << "97" << "其它";
        QTest::newRow("naturalised") << "98" << "外国人入籍";
        QTest::newRow("further code 99") << "99" << "其它";
        // A gap in the numbering gives an empty name, and so do the malformed codes below: the
        // match is exact, without trimming, padding or case folding.
        QTest::newRow("no code 58") << "58" << "";
        QTest::newRow("no code 00") << "00" << "";
        QTest::newRow("one digit") << "1" << "";
        QTest::newRow("leading blank") << " 01" << "";
        QTest::newRow("trailing blank") << "CHN " << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("first country") << "AFG" << "阿富汗";
        QTest::newRow("last country") << "ZWE" << "津巴布韦";
        QTest::newRow("China") << "CHN" << "中国";
        QTest::newRow("lower case") << "chn" << "";
        QTest::newRow("Hong Kong") << "HKG" << "香港";
        QTest::newRow("Macau") << "MAC" << "澳门";
        QTest::newRow("Taiwan") << "TWN" << "台湾";
        QTest::newRow("Romania of 2000") << "ROM" << "罗马尼亚";
        QTest::newRow("East Timor of 2000") << "TMP" << "东帝汶";
        QTest::newRow("Yugoslavia") << "YUG" << "南斯拉夫";
        QTest::newRow("Netherlands Antilles") << "ANT" << "荷属安的列斯";
        QTest::newRow("Palestine") << "PST" << "巴勒斯坦";
        QTest::newRow("Romania of today") << "ROU" << "";
        QTest::newRow("unknown") << "ZZZ" << "";
        QTest::newRow("full-width parentheses") << "COD" << "刚果（金）";
        QTest::newRow("full-width parentheses 2") << "FLK" << "福克兰群岛（马尔维纳斯）";
        QTest::newRow("ASCII parentheses") << "CCK" << "科科斯(基林)群岛";
        QTest::newRow("longest name") << "SGS" << "南乔治亚岛和南桑德韦奇岛";
    }

    void codeNames()
    {
        QFETCH(QString, code);
        QFETCH(QString, name);
        QCOMPARE(codeToName(code), name);
        QCOMPARE(codeToName(code).isEmpty(), name.isEmpty());
    }

    // The byte-string form speaks the program's local 8-bit encoding: GBK in idstation.
    void codeNamesInLocalEncoding()
    {
        initProgram(Profile::Desktop);
        QCOMPARE(codeToName(std::string("01")), std::string("\xBA\xBA"));
        QCOMPARE(codeToName(std::string("CHN")), std::string("\xD6\xD0\xB9\xFA"));
        // Read up to the first zero byte.
        QCOMPARE(codeToName(std::string("01\0x", 4)), std::string("\xBA\xBA"));
        QCOMPARE(codeToName(std::string()), std::string());
        QCOMPARE(codeToName(std::string("58")), std::string());
        // The same call must now give the UTF-8 bytes E6 B1 89 instead of BA BA, so the encoding
        // cannot be fixed by the first lookup.
        initProgram(Profile::Service);
        QCOMPARE(codeToName(std::string("01")), std::string("汉"));
    }

    void gender_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("male") << "1" << "男";
        QTest::newRow("female") << "2" << "女";
        QTest::newRow("empty") << "" << "未知";
        QTest::newRow("padded") << " 1" << "未知";
        QTest::newRow("other") << "9" << "未知";
    }

    void gender()
    {
        QFETCH(QString, code);
        QFETCH(QString, text);
        QCOMPARE(genderText(code), text);
    }

    void checkDigit_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<char>("digit");
        // The specimen of ICAO 9303.
        QTest::newRow("document number") << QByteArray("L898902C3") << '6';
        // The weights 7, 3, 1 repeat: 7×7 + 4×3 + 0×1 + 8×7 + 1×3 + 2×1 = 122, and the last digit
        // of the sum is the result, 2.
        QTest::newRow("birth date") << QByteArray("740812") << '2';
        QTest::newRow("expiry date") << QByteArray("120415") << '9';
        // A filler counts 0 and letters count from A = 10: 10×7 + 11×3 + 2×1 + 1×7 + 3×3 + 4×1 =
        // 125, so 5.
        QTest::newRow("fillers") << QByteArray("AB2134<<<") << '5';
        QTest::newRow("empty") << QByteArray() << '0';
        // Counted by its distance from '0': (97 − 48) × 7 = 343, so 3. The blank in the next row
        // gives (32 − 48) × 7 = −112, whose remainder −2 becomes 8.
        QTest::newRow("lower case counts its code") << QByteArray("a") << '3';
        // A byte below '0' makes the sum negative; the result is still a digit.
        QTest::newRow("below zero") << QByteArray(" ") << '8';
    }

    void checkDigit()
    {
        QFETCH(QByteArray, field);
        QFETCH(char, digit);
        QCOMPARE(mrzCheckDigit(field), digit);
    }
};

// Creates no application object; no slot here needs an event loop.
QTEST_APPLESS_MAIN(CardCodesTest)
#include "tst_cardcodes.moc"
