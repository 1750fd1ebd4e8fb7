// The vendor-SDK card reader through the simulated vendor library with a sample card: cardhub's
// reads (only the card read decides; the older reply without a result) and idstation's (a new
// card told from the one still on the reader), and the record built from their replies.

#include "carddata/sdtusbdriverdevice.h"
#include "carddata/vendorlibraries.h"
#include "platform/profile.h"
#include "readers/cardrecord.h"
#include "readers/sdtcardreader.h"
#include "readertestutil.h"
#include "vendorsim.h"

#include <QtTest>

// Each test writes a script for the simulated vendor library, runs a read through SDTCardReader
// and checks the JSON reply. The service tests hand the reader a device object and pass the reply
// on to cardrecord::parseData, to see that success or failure survives into the record. The
// desktop tests build the reader without a device and look at the state it keeps between reads.
// The library is resolved once for all tests, while the profile is process-wide, so each test sets
// the one it needs before creating a reader.
class TestSdtCardReader : public QObject {
    Q_OBJECT

    vendorsim::SdtapiFixture *fixture = nullptr;

    // Puts the sample card's text and photo first and the row's overrides after them, so an empty
    // argument means a readable card. Each override needs its own closing newline, as several may
    // be joined.
    void script(const QString &lines)
    {
        fixture->write(QStringLiteral("text.file=" SAMPLE_CARDS "/resident/text.bin\n"
                                      "photo.file=" SAMPLE_CARDS "/resident/photo.bin\n")
                       + lines);
        fixture->clearCalls();
    }

private slots:
    void initTestCase()
    {
        fixture = new vendorsim::SdtapiFixture;
        // A failure here stops the whole run, as Qt Test skips the test functions when
        // initTestCase fails.
        QVERIFY(resolveSdtapiFromLibrary(VENDORSIM_SDTAPI));
    }
    void cleanupTestCase() { delete fixture; }

    void serviceRead_data();
    void serviceRead();
    void serviceOlderReply_data();
    void serviceOlderReply();
    void desktopCardState();
    void desktopWithoutDevice();
};

void TestSdtCardReader::serviceRead_data()
{
    QTest::addColumn<QString>("lines");
    QTest::addColumn<int>("result");

    QTest::newRow("card") << QString() << 0;
    QTest::newRow("search fails, the card is still read") << "SDT_StartFindIDCard=0x80\n" << 0;
    QTest::newRow("selection fails, the card is still read") << "SDT_SelectIDCard=0x81\n" << 0;
    // All three steps fail with different codes, and the expected 0x41 shows that the one from
    // SDT_ReadBaseMsg is reported, not 0x80 or 0x81.
    QTest::newRow("no card") << "SDT_StartFindIDCard=0x80\nSDT_SelectIDCard=0x81\nSDT_ReadBaseMsg=0x41\n" << 0x41;
}

void TestSdtCardReader::serviceRead()
{
    QFETCH(QString, lines);
    QFETCH(int, result);
    initProgram(Profile::Service);
    script(lines);
    SDTUSBDriverDevice device(1001);
    SDTCardReader reader(&device, nullptr);
    const QString reply = reader.syncReadIDCard(QStringLiteral("{\"continueRead\":0}"));
    const QJsonObject r = readertest::object(reply);
    QCOMPARE(r.value("result").toInt(-1), result);
    QCOMPARE(r.value("errorMsg").toString(), CardReader::errorText(result));
    // The text and photo keys must be absent on failure, not merely empty.
    QCOMPARE(r.contains("wzInfo"), result == 0);
    QCOMPARE(r.contains("zpWlt"), result == 0);
    // The test never opens or closes the device itself, and it must be closed after failed reads
    // as well.
    QVERIFY(!device.isOpen());
    // The reply goes in unchanged, and the record's envelope must repeat its code, so 0x41 stays
    // 65.
    const QJsonObject env = readertest::object(cardrecord::parseData(reply, QString()));
    QCOMPARE(env.value("result").toInt(-1), result);
    if (result == 0)
        QCOMPARE(readertest::record(cardrecord::parseData(reply, QString())).value("name").toString(), QStringLiteral("张小明"));
    // Expected in every row, whether or not the card could be read.
    QCOMPARE(readertest::object(reader.readCardNo(QString())).value("result").toInt(), 163);
}

void TestSdtCardReader::serviceOlderReply_data()
{
    QTest::addColumn<QString>("lines");
    QTest::addColumn<bool>("card");
    QTest::addColumn<int>("recordResult");

    QTest::newRow("card") << QString() << true << 0;
    // A failed read must not reach the client as success.
    QTest::newRow("no card") << "SDT_ReadBaseMsg=0x41\n" << false << 65;
}

// Status is "1" in both rows, so it says nothing about the card. Only the missing wzInfo marks a
// failed read, and parseData has to turn that into a non-zero result.
void TestSdtCardReader::serviceOlderReply()
{
    QFETCH(QString, lines);
    QFETCH(bool, card);
    QFETCH(int, recordResult);
    initProgram(Profile::Service);
    script(lines);
    SDTUSBDriverDevice device(1001);
    SDTCardReader reader(&device, nullptr);
    const QString reply = reader.syncReadCard();
    const QJsonObject r = readertest::object(reply);
    QVERIFY(!r.contains("result"));
    QCOMPARE(r.value("status").toString(), QStringLiteral("1"));
    QCOMPARE(r.value("verderId").toString(), QStringLiteral("1"));
    QCOMPARE(r.contains("wzInfo"), card);
    const QJsonObject env = readertest::object(cardrecord::parseData(reply, QString()));
    // The failed row expects 65, which is the scripted 0x41, although the reply has no result key.
    QCOMPARE(env.value("result").toInt(-1), recordResult);
    QCOMPARE(env.contains("read_result"), card);
}

// Uses one reader for all three reads, because the answer to each depends on the cardState left by
// the one before.
void TestSdtCardReader::desktopCardState()
{
    initProgram(Profile::Desktop);
    script(QString());
    SDTCardReader reader;
    // This reader was given no device, so it is opened explicitly before the first read.
    QCOMPARE(reader.openDevice(QString()), 0);
    QJsonObject first = readertest::object(reader.syncReadIDCard(QStringLiteral("{\"continueRead\":0}")));
    QCOMPARE(first.value("result").toInt(-1), 0);
    QCOMPARE(reader.cardState, 1);
    QCOMPARE(reader.lastReadOk, 1);
    // The same card, not lifted: 128 with the card data still there.
    QJsonObject second = readertest::object(reader.syncReadIDCard(QStringLiteral("{\"continueRead\":0}")));
    QCOMPARE(second.value("result").toInt(-1), 128);
    // Matching text shows that 128 comes with full card data and is not a plain failure.
    QCOMPARE(second.value("wzInfo").toString(), first.value("wzInfo").toString());
    QVERIFY(second.contains("zpWlt"));
    // Lifted: the search's code at once.
    script(QStringLiteral("SDT_StartFindIDCard=0x80\n"));
    QJsonObject none = readertest::object(reader.syncReadIDCard(QStringLiteral("{\"continueRead\":0}")));
    // 0x80 is the same number as the 128 above, so only the absence of wzInfo tells a lifted card
    // from one still lying there.
    QCOMPARE(none.value("result").toInt(-1), 0x80);
    QVERIFY(!none.contains("wzInfo"));
    // Back to 0 from the 1 set by the first read, so the lifted card is no longer remembered.
    QCOMPARE(reader.cardState, 0);
    QCOMPARE(reader.closeDevice(), 0);
    initProgram(Profile::Service);
}

// Leaves out openDevice, so the read must answer with code 1 and its message. Closing the unopened
// reader still returns 0.
void TestSdtCardReader::desktopWithoutDevice()
{
    initProgram(Profile::Desktop);
    SDTCardReader reader;
    const QJsonObject r = readertest::object(reader.syncReadIDCard(QStringLiteral("{}")));
    QCOMPARE(r.value("result").toInt(-1), 1);
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("端口打开失败"));
    QCOMPARE(reader.closeDevice(), 0);
    initProgram(Profile::Service);
}

QTEST_GUILESS_MAIN(TestSdtCardReader)
#include "tst_sdtcardreader.moc"
