// The module number as typed, turned into the 16 bytes of the set command, and the command's
// frame.
#include "platform/samprotocal.h"
#include "samnumber.h"

#include <QLineEdit>
#include <QtTest>

// Checks the conversion without a window or reader: first text to bytes, then bytes to a full
// frame, and last what the field's mask can hand to the conversion.
class TestSamNumber : public QObject {
    Q_OBJECT

private slots:
    void conversion_data();
    void conversion();
    void workedExampleFrame();
    void maskAlwaysGivesFiveGroups_data();
    void maskAlwaysGivesFiveGroups();
};

void TestSamNumber::conversion_data()
{
    QTest::addColumn<QString>("text");
    // The enum travels as an int, which a test column can hold without a registered meta-type.
    QTest::addColumn<int>("error");
    QTest::addColumn<QByteArray>("bytes"); // hex

    QTest::newRow("worked example") << "1-2-3-4-5" << int(SamNumber::None)
                                    << QByteArray("01000200030000000400000005000000");
    // Four separators still make five groups, all empty, so this is a data error and not a format
    // error.
    QTest::newRow("empty field") << "----" << int(SamNumber::Data) << QByteArray();
    QTest::newRow("group 4 above 32 bits") << "1-2-3-4294967296-5" << int(SamNumber::Data) << QByteArray();
    QTest::newRow("group 5 above 32 bits") << "1-2-3-5-9999999999" << int(SamNumber::Data) << QByteArray();
    // 99 is 63 00 in two bytes; 99999999 is 0x05F5E0FF, stored as ff e0 f5 05. Groups 4 and 5 may
    // reach 4294967295 itself.
    QTest::newRow("largest 32-bit groups") << "99-99-99999999-4294967295-4294967295" << int(SamNumber::None)
                                           << QByteArray("63006300ffe0f505ffffffffffffffff");
    QTest::newRow("zeros in groups 1 and 3") << "0-7-0-1-1" << int(SamNumber::None)
                                             << QByteArray("00000700000000000100000001000000");
    // Groups 1 to 3 may be empty or zero and then give zero bytes, whereas a zero in group 4 is an
    // error.
    QTest::newRow("empty groups 1 to 3") << "---12-34" << int(SamNumber::None)
                                         << QByteArray("00000000000000000c00000022000000");
    QTest::newRow("group 4 zero") << "1-2-3-0-5" << int(SamNumber::Data) << QByteArray();
    // Too large a group 3 becomes 0 without an error, unlike groups 4 and 5. The field cannot
    // produce this, as its mask holds eight digits there.
    QTest::newRow("group 3 above 32 bits reads 0") << "1-2-99999999999-4-5" << int(SamNumber::None)
                                                  << QByteArray("01000200000000000400000005000000");
    QTest::newRow("four groups") << "1-2-3-4" << int(SamNumber::Format) << QByteArray();
    QTest::newRow("six groups") << "1-2-3-4-5-6" << int(SamNumber::Format) << QByteArray();
    QTest::newRow("no separator") << "12345" << int(SamNumber::Format) << QByteArray();
    QTest::newRow("not a number") << "1-2-3-x-5" << int(SamNumber::Data) << QByteArray();
}

void TestSamNumber::conversion()
{
    QFETCH(QString, text);
    QFETCH(int, error);
    QFETCH(QByteArray, bytes);
    const SamNumber n = samNumberToBytes(text);
    QCOMPARE(int(n.error), error);
    // The bytes are compared only on success; after an error nothing is expected of them.
    if (error == SamNumber::None) {
        QCOMPARE(n.bytes.size(), 16);
        QCOMPARE(n.bytes.toHex(), bytes);
    }
}

void TestSamNumber::workedExampleFrame()
{
    SAMProtocal frame;
    frame.data = samNumberSetCommand(samNumberToBytes(QStringLiteral("1-2-3-4-5")).bytes);
    // The last byte is the XOR of all bytes after the five lead ones: 00^13^09^12 = 08, then
    // ^01^02^03 leaves 08, ^04 gives 0C and ^05 gives 09.
    QCOMPARE(frame.encode().toHex(' ').toUpper(),
             QByteArray("AA AA AA 96 69 00 13 09 12 01 00 02 00 03 00 00 00 04 00 00 00 05 00 00 00 09"));
}

// Whatever is typed into the field, its mask hands over five groups, so the format error can
// only come through the function.
void TestSamNumber::maskAlwaysGivesFiveGroups_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("nothing") << QString();
    // 40 digits against the mask's 32 places (2+2+8+10+10); the surplus must not add a group.
    QTest::newRow("digits only") << QStringLiteral("1234567890123456789012345678901234567890");
    QTest::newRow("letters and separators") << QStringLiteral("ab--12---x-3");
    QTest::newRow("a vendor id text") << QStringLiteral("05.01-20200101-0000000001-0000000002");
}

void TestSamNumber::maskAlwaysGivesFiveGroups()
{
    QFETCH(QString, typed);
    QLineEdit edit;
    // The same mask that the form test expects of the window's field; if one changes, the other
    // has to follow.
    edit.setInputMask(QStringLiteral("00-00-00000000-0000000000-0000000000"));
    edit.setText(typed);
    QCOMPARE(edit.text().split(QLatin1Char('-')).size(), 5);
    // A data error is allowed here, since an empty field gives one.
    QVERIFY(samNumberToBytes(edit.text()).error != SamNumber::Format);
}

QTEST_MAIN(TestSamNumber)
#include "tst_samnumber.moc"
