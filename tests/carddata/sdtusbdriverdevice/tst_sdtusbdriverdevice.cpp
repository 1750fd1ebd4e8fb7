// SDTUSBDriverDevice through the simulated vendor library (bound from its file): the two open
// passes and what each program's profile changes, the module id, the card steps with the
// vendor's results passed through, lengths beyond the buffers, read retries and exceptions.

#include "carddata/sdtusbdriverdevice.h"
#include "carddata/vendorlibraries.h"
#include "platform/profile.h"
#include "vendorsim.h"

#include <QtTest>

// These data-driven tests drive an SDTUSBDriverDevice against a simulated vendor library that
// takes its answers from script lines and records the calls made to it. The library is bound once
// for the whole run, and one fixture is shared by the test functions, so what a test scripts or
// records is common state. The usual path is to script good answers, open the device, script again
// for the step under test, then compare the result and the recorded calls. Profile is declared a
// metatype so that it can be a data column.
Q_DECLARE_METATYPE(Profile)

class TestSdtUsbDriverDevice : public QObject {
    Q_OBJECT

private:
    // Created in initTestCase() and deleted in cleanupTestCase(); the tests in between only borrow
    // it.
    vendorsim::SdtapiFixture *fixture = nullptr;

    // Clearing the record together with the new script means that a later fixture->calls() lists
    // just what was called since the last script().
    void script(const QString &lines)
    {
        fixture->write(lines);
        fixture->clearCalls();
    }

private slots:
    void initTestCase()
    {
        fixture = new vendorsim::SdtapiFixture;
        // The binding is process-wide, so doing it once here serves each device built later. If it
        // fails, Qt Test skips the test functions.
        QVERIFY(resolveSdtapiFromLibrary(VENDORSIM_SDTAPI));
    }

    void cleanupTestCase()
    {
        delete fixture;
    }

    void init()
    {
        // Qt Test calls this before each data row, so a profile chosen by open() or readRetries()
        // does not carry over into the next one.
        initProgram(Profile::Desktop);
    }

    void open_data()
    {
        QTest::addColumn<Profile>("program");
        QTest::addColumn<QString>("lines");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QStringList>("calls");

        // Text of one recorded call: the entry point, then its arguments. 1001 is the port given
        // to the device's constructor.
        const QString open = QStringLiteral("SDT_OpenPort 1001");
        const QString status = QStringLiteral("SDT_GetSAMStatus 1001 0");
        const QString close = QStringLiteral("SDT_ClosePort 1001");
        const QString id = QStringLiteral("SDT_GetSAMIDToStr 1001 0");

        // A good first pass does not close the port; the second pass opens it again on top, and
        // the module id is read only after that.
        QTest::newRow("good reader, checked twice")
            << Profile::Desktop << QString() << true << QStringList{open, status, open, status, id};
        // Listed answers are used up one per call, and 144 is the good one. The first status gets
        // 1, so the port is closed; the second pass gets 144 and goes on to the module id.
        QTest::newRow("status fails once, second pass opens")
            << Profile::Desktop << QStringLiteral("SDT_GetSAMStatus=1,144\n") << true
            << QStringList{open, status, close, open, status, id};
        // A single value answers each call, so both passes see 1, both close the port, and the
        // opening fails.
        QTest::newRow("status fails twice")
            << Profile::Desktop << QStringLiteral("SDT_GetSAMStatus=1\n") << false
            << QStringList{open, status, close, open, status, close};
        // A refused port ends the opening at once: no second pass, and no close, since nothing was
        // opened.
        QTest::newRow("port does not open")
            << Profile::Desktop << QStringLiteral("SDT_OpenPort=1\n") << false << QStringList{open};
        // The first pass gets 144 and a good status, the second opening gets 1. No close follows,
        // which is why open() expects isOpen() to stay true for this row.
        QTest::newRow("port opens only the first time")
            << Profile::Desktop << QStringLiteral("SDT_OpenPort=144,1\n") << false << QStringList{open, status, open};
        // Both passes succeed here, so the failure comes last and the port has to be closed again.
        QTest::newRow("module id not read")
            << Profile::Desktop << QStringLiteral("SDT_GetSAMIDToStr=0x91\n") << false
            << QStringList{open, status, open, status, id, close};
        QTest::newRow("devsetup: one pass")
            << Profile::Setup << QString() << true << QStringList{open, status, id};
        // The second answer would be good, so a second pass under this profile would show up as a
        // successful opening.
        QTest::newRow("devsetup: status fails once, no second try")
            << Profile::Setup << QStringLiteral("SDT_GetSAMStatus=1,144\n") << false
            << QStringList{open, status, close};
        QTest::newRow("cardhub: good reader")
            << Profile::Service << QString() << true << QStringList{open, status, open, status, id};
    }

    void open()
    {
        QFETCH(Profile, program);
        QFETCH(QString, lines);
        QFETCH(bool, opened);
        QFETCH(QStringList, calls);
        initProgram(program);
        script(lines);
        SDTUSBDriverDevice device(1001);
        QVERIFY(!device.isOpen());
        QCOMPARE(device.deviceType(), ZVDevice::Unknown);
        // cardhub logs every port opening, the good ones included.
        if (program == Profile::Service)
            for (int i = 0; i < calls.count(QStringLiteral("SDT_OpenPort 1001")); ++i)
                QTest::ignoreMessage(QtInfoMsg, "SDTUSBDriverDevice::openDevice sdtOpenPort error 144 , try port  1001");
        // script() ran before the device was constructed, so a vendor call made by the constructor
        // would also appear in the list compared next.
        QCOMPARE(device.openDevice(), opened);
        QCOMPARE(fixture->calls(), calls);
        // A port that opened in the first pass stays open when the second opening fails, as
        // the vendor's port was left: the card reader closes before it opens again.
        QCOMPARE(device.isOpen(), opened || QTest::currentDataTag() == QLatin1String("port opens only the first time"));
        // The version is set only by a complete opening: it stays empty even in the row where the
        // port is left open.
        QCOMPARE(device.version(),
                 opened ? QStringLiteral("DA8001_05.01-20200101-0000000001-0000000002") : QString());
        if (opened) {
            fixture->clearCalls();
            QVERIFY(device.closeDevice());
            QVERIFY(!device.isOpen());
            QCOMPARE(fixture->calls(), QStringList{QStringLiteral("SDT_ClosePort 1001")});
        }
    }

    void moduleId_data()
    {
        QTest::addColumn<QString>("lines");
        QTest::addColumn<QByteArray>("id");
        QTest::newRow("text with its NUL") << QStringLiteral("samid=12.34-5\n") << QByteArray("12.34-5");
        // The bytes are 41 42 00 43, that is "AB", a NUL and "C"; the id ends at the NUL and the
        // "C" is dropped.
        QTest::newRow("NUL in the middle")
            << QStringLiteral("samid.raw=41420043\n") << QByteArray("AB");
        // A library that fills the whole buffer leaves no NUL: the id ends with the buffer.
        QTest::newRow("no NUL at all")
            << QStringLiteral("samid.raw=%1\n").arg(QString(QStringLiteral("5a")).repeated(128))
            << QByteArray(128, 'Z');
    }

    void moduleId()
    {
        QFETCH(QString, lines);
        QFETCH(QByteArray, id);
        script(lines);
        SDTUSBDriverDevice device(1001);
        QVERIFY(device.openDevice());
        QCOMPARE(device.version(), QStringLiteral("DA8001_") + QString::fromLatin1(id));
        QByteArray again;
        QCOMPARE(device.GetSAMIDToStr(again), 0);
        QCOMPARE(again, id);
        // From here the library refuses the id. The vendor's 0x91 must come back unchanged, and
        // the caller's array must keep the id from the earlier call.
        script(QStringLiteral("SDT_GetSAMIDToStr=0x91\n"));
        QCOMPARE(device.GetSAMIDToStr(again), 0x91);
        QCOMPARE(again, id);
    }

    void cardSteps_data()
    {
        QTest::addColumn<QString>("lines");
        QTest::addColumn<int>("find");
        QTest::addColumn<int>("select");
        QTest::addColumn<int>("read");
        // A size of -1 marks a read that must fail and leave both blocks untouched.
        QTest::addColumn<int>("textSize");
        QTest::addColumn<int>("photoSize");

        // With nothing scripted each step succeeds and the device answers 0; the full blocks are
        // 256 bytes of text and 1024 of photo.
        QTest::newRow("card read") << QString() << 0 << 0 << 0 << 256 << 1024;
        QTest::newRow("no card")
            << QStringLiteral("SDT_StartFindIDCard=0x80\nSDT_SelectIDCard=0x81\nSDT_ReadBaseMsg=0x41\n")
            << 0x80 << 0x81 << 0x41 << -1 << -1;
        // Only 0x9F is a found card for the search; 0x90 is passed through.
        QTest::newRow("search answers 0x90") << QStringLiteral("SDT_StartFindIDCard=0x90\n") << 144 << 0 << 0
                                             << 256 << 1024;
        // A length of 0 is accepted: the read succeeds and replaces the old text with an empty
        // block.
        QTest::newRow("text length 0") << QStringLiteral("text.length=0\n") << 0 << 0 << 0 << 0 << 1024;
        QTest::newRow("short blocks") << QStringLiteral("text.length=10\nphoto.length=1\n") << 0 << 0 << 0 << 10
                                      << 1;
        // 257 is one more than the text block holds. The device answers 17 itself although the
        // vendor call succeeded, and the photo is withheld too.
        QTest::newRow("text length beyond its buffer") << QStringLiteral("text.length=257\n") << 0 << 0 << 17 << -1
                                                       << -1;
        // Taken as a signed 32-bit number this length is -1, which would pass a plain "greater
        // than 1024" check.
        QTest::newRow("photo length beyond its buffer")
            << QStringLiteral("photo.length=0xFFFFFFFF\n") << 0 << 0 << 17 << -1 << -1;
    }

    void cardSteps()
    {
        QFETCH(QString, lines);
        QFETCH(int, find);
        QFETCH(int, select);
        QFETCH(int, read);
        QFETCH(int, textSize);
        QFETCH(int, photoSize);
        script(QString());
        SDTUSBDriverDevice device(1001);
        QVERIFY(device.openDevice());
        // The second script() also drops the opening calls from the record, so the list at the end
        // holds the three card steps alone.
        script(lines);
        unsigned char buffer[8] = {};
        QCOMPARE(device.StartFindIDCard(buffer), find);
        QCOMPARE(device.SelectIDCard(buffer), select);
        // Filled beforehand so that a failed read which clears or partly overwrites the blocks is
        // noticed.
        QByteArray text("old text");
        QByteArray photo("old photo");
        QCOMPARE(device.ReadBaseMsg(text, photo), read);
        if (textSize < 0) {
            // A failed read leaves the caller's blocks as they were.
            QCOMPARE(text, QByteArray("old text"));
            QCOMPARE(photo, QByteArray("old photo"));
        } else {
            QCOMPARE(text.size(), textSize);
            QCOMPARE(photo.size(), photoSize);
            // The simulated blocks follow a pattern: text byte i is i * 13 + 1 cut to 8 bits, so
            // byte 20 is 261 - 256 = 5. The photo starts from 2 instead, so swapped blocks would
            // not pass.
            for (int i = 0; i < text.size(); ++i)
                QCOMPARE(quint8(text[i]), quint8((i * 13 + 1) & 0xFF));
            for (int i = 0; i < photo.size(); ++i)
                QCOMPARE(quint8(photo[i]), quint8((i * 13 + 2) & 0xFF));
        }
        // The same list holds for each row: a failed step does not stop the test from calling the
        // next, and the Desktop profile set by init() reads only once.
        QCOMPARE(fixture->calls(), (QStringList{QStringLiteral("SDT_StartFindIDCard 1001 0"),
                                                QStringLiteral("SDT_SelectIDCard 1001 0"),
                                                QStringLiteral("SDT_ReadBaseMsg 1001 0")}));
    }

    void readRetries_data()
    {
        QTest::addColumn<Profile>("program");
        QTest::addColumn<QString>("lines");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("attempts");
        // The answers 1 and 0x41 fail and 144 succeeds, which makes three calls and a result of 0.
        QTest::newRow("cardhub: third attempt reads") << Profile::Service << QStringLiteral("SDT_ReadBaseMsg=1,0x41,144\n")
                                                      << 0 << 3;
        // The sixth answer would succeed, so it proves that the device stops after five attempts
        // and returns the last failure, 0x41.
        QTest::newRow("cardhub: five failures") << Profile::Service << QStringLiteral("SDT_ReadBaseMsg=1,2,3,4,0x41,144\n")
                                                << 0x41 << 5;
        // The vendor call itself succeeds here; the 300 bytes exceed the text block, and reading
        // again is not tried.
        QTest::newRow("cardhub: a length refused is not retried")
            << Profile::Service << QStringLiteral("text.length=300\n") << 17 << 1;
        // The unused 144 would turn a second attempt into a success, so a retry under this profile
        // cannot go unnoticed.
        QTest::newRow("idstation: one attempt") << Profile::Desktop << QStringLiteral("SDT_ReadBaseMsg=1,144\n") << 1
                                                << 1;
        QTest::newRow("devsetup: one attempt") << Profile::Setup << QStringLiteral("SDT_ReadBaseMsg=1,144\n") << 1 << 1;
    }

    void readRetries()
    {
        QFETCH(Profile, program);
        QFETCH(QString, lines);
        QFETCH(int, result);
        QFETCH(int, attempts);
        initProgram(program);
        SDTUSBDriverDevice device(1001);
        script(QString());
        QVERIFY(device.openDevice());
        script(lines);
        // ignoreMessage() also fails the test if the message never comes. Both retry rows start
        // with the answer 1, so the same first warning fits them; the refused length (17) expects
        // none.
        if (program == Profile::Service && result != 17)
            QTest::ignoreMessage(QtWarningMsg, "sdtReadBaseMsg,errCount= 1 ,res= 1 ,port= 1001");
        // Expected only when the attempts run out; 65 is 0x41 in decimal.
        if (program == Profile::Service && result == 0x41)
            QTest::ignoreMessage(QtInfoMsg, "SDTUSBDriverDevice::ReadBaseMsg,0,res= 65");
        QByteArray text, photo;
        QCOMPARE(device.ReadBaseMsg(text, photo), result);
        QStringList expected;
        for (int i = 0; i < attempts; ++i)
            expected << QStringLiteral("SDT_ReadBaseMsg 1001 0");
        QCOMPARE(fixture->calls(), expected);
    }

    // An exception inside the library stays there: the search fails with 128, the other calls
    // with their failure results.
    void vendorExceptions()
    {
        script(QString());
        SDTUSBDriverDevice device(1001);
        QVERIFY(device.openDevice());
        // Scripted only after the device is open, because SDT_OpenPort throws from here on.
        script(QStringLiteral("throw=SDT_StartFindIDCard\nthrow=SDT_ReadBaseMsg\nthrow=SDT_OpenPort\n"));
        unsigned char buffer[8] = {};
        QTest::ignoreMessage(QtDebugMsg, "StartFindIDCard failed");
        QCOMPARE(device.StartFindIDCard(buffer), 128);
        QByteArray text, photo;
        QVERIFY(device.ReadBaseMsg(text, photo) != 0);
        QVERIFY(!device.openDevice());
    }

    // The frame calls have no counterpart in the vendor library: sending and receiving answer
    // false, and the empty call list shows that sendCommand() does not reach the library either.
    void noFrames()
    {
        SDTUSBDriverDevice device(1001);
        SAMProtocal frame;
        frame.data = QByteArray("\x12\xff", 2);
        script(QString());
        QVERIFY(!device.sendAndRecvProtocal(&frame, 100));
        QVERIFY(!device.recvProtocal(&frame, 100));
        device.sendCommand(frame.encode());
        QCOMPARE(fixture->calls(), QStringList());
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc file is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSdtUsbDriverDevice)
#include "tst_sdtusbdriverdevice.moc"
