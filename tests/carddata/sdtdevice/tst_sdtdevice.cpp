// SDTDevice through the real USB stack: the simulated reader 0400:C35A with bulk endpoints
// under umockdev. Module id, card steps, replies that are lost, split, too short for the
// lengths they carry, the asynchronous path and a reader that is unplugged mid-read.

#include "carddata/sdtdevice.h"
#include "platform/profile.h"
#include "platform/samprotocal.h"
#include "tests/platform/usb/usbfixture.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>
#include <thread>

using readersim::Bytes;
using readersim::Fault;
using readersim::ReaderSimulator;
using namespace std::chrono_literals;
using usbtest::fault;
using usbtest::pattern;
using usbtest::toBytes;

namespace {

// The simulator looks up faults and canned answers by these values. Each is a command's two bytes
// with the high byte first: 0x3001 is the command that asynchronousCommand sends as the bytes 30
// 01.
constexpr uint32_t kModuleId = 0x12FF;
constexpr uint32_t kFind = 0x2001;
constexpr uint32_t kSelect = 0x2002;
constexpr uint32_t kRead = 0x3001;

// The 16 module-id bytes: A, B little-endian 16 bits, C, D, E little-endian 32 bits.
Bytes moduleId(quint16 a, quint16 b, quint32 c, quint32 d, quint32 e)
{
    // The fields at offsets 0, 2, 4, 8 and 12 fill the 16 bytes without gaps. With a = 5 and b = 1
    // the id starts 05 00 01 00.
    QByteArray bytes(16, 0);
    qToLittleEndian(a, bytes.data());
    qToLittleEndian(b, bytes.data() + 2);
    qToLittleEndian(c, bytes.data() + 4);
    qToLittleEndian(d, bytes.data() + 8);
    qToLittleEndian(e, bytes.data() + 12);
    return toBytes(bytes);
}

} // namespace

using Script = std::function<void(ReaderSimulator &)>;
// QtTest keeps table cells in QVariant, so a Script needs this before addColumn and QFETCH can use
// it.
Q_DECLARE_METATYPE(Script)

class TestSdtDevice : public QObject {
    Q_OBJECT

    std::unique_ptr<usbsim::UsbTestbed> bed;
    // Index of the reader on the bed, valid once init() has added it.
    int reader = -1;
    std::unique_ptr<SDTDevice> device;

    ReaderSimulator &sim() { return bed->simulator(reader); }

private slots:
    // Runs before every test function and every data row, so faults, canned answers and a removed
    // or unplugged card or reader never reach the next case. The reader has to be on the bed
    // before the device can be built from its id.
    void init()
    {
        initProgram(Profile::Desktop);
        bed = std::make_unique<usbsim::UsbTestbed>();
        reader = bed->addReader(0x0400, 0xC35A);
        sim().setModuleId(moduleId(5, 1, 20200101, 1, 2));
        readersim::Card card;
        card.text = toBytes(pattern(256));
        card.photo = toBytes(pattern(1024, 1));
        sim().setCard(card);
        device = std::make_unique<SDTDevice>(usbtest::readerId(*bed, reader));
    }

    void cleanup()
    {
        // The device goes first because its reader lives on the bed.
        device.reset();
        bed.reset();
    }

    void open()
    {
        QCOMPARE(device->deviceType(), ZVDevice::SDTReader);
        QVERIFY(!device->isOpen());
        QVERIFY(device->openDevice());
        QVERIFY(device->isOpen());
        // The first two numbers are padded to two digits and the last two to ten, so 5 and 1
        // become 05.01 and the final 2 becomes 0000000002.
        QCOMPARE(device->version(), QStringLiteral("DA8001_05.01-20200101-0000000001-0000000002"));
        QCOMPARE(device->deviceName(), usbtest::readerId(*bed, reader).toString());
        // Over the bulk pipe, as the reader's descriptors say.
        bool bulk = false;
        // Endpoint 0x01 has its top bit clear, so this looks for a bulk transfer from the host to
        // the reader.
        for (const usbsim::UrbRecord &u : bed->urbs(reader))
            bulk |= u.type == 3 /* USBDEVFS_URB_TYPE_BULK */ && u.endpoint == 0x01;
        QVERIFY(bulk);
        QVERIFY(device->closeDevice());
        QVERIFY(!device->isOpen());
    }

    void openFails_data()
    {
        QTest::addColumn<Script>("script");
        // Opening fails in every row. A reply that carries a status, even 0x91 or a good one with
        // too short an id, leaves the device open; a lost, garbled or statusless reply leaves it
        // closed.
        QTest::addColumn<bool>("staysOpen");
        QTest::newRow("module status 0x91") << Script([](ReaderSimulator &s) {
            Fault f = fault(Fault::Kind::Status, kModuleId);
            f.status = 0x91;
            s.addFault(f);
        }) << true;
        QTest::newRow("no answer") << Script([](ReaderSimulator &s) { s.addFault(fault(Fault::Kind::Drop, kModuleId)); })
                                   << false;
        QTest::newRow("garbage answer") << Script([](ReaderSimulator &s) {
            s.addFault(fault(Fault::Kind::BadPreamble, kModuleId));
        }) << false;
        QTest::newRow("id shorter than 16 bytes") << Script([](ReaderSimulator &s) {
            // Behind the three leading bytes, which end in status 0x90, there are five id bytes
            // instead of sixteen.
            s.setAnswer(kModuleId, Bytes{0x12, 0xFF, 0x90, 1, 2, 3, 4, 5});
        }) << true;
        QTest::newRow("answer without its status bytes")
            << Script([](ReaderSimulator &s) { s.setAnswer(kModuleId, Bytes{0x12, 0xFF}); }) << false;
    }

    void openFails()
    {
        QFETCH(Script, script);
        QFETCH(bool, staysOpen);
        script(sim());
        QVERIFY(!device->openDevice());
        QCOMPARE(device->isOpen(), staysOpen);
        QCOMPARE(device->version(), QString());
        sim().clearFaults();
    }

    void moduleIdText()
    {
        // 4294967295 is the largest 32-bit value and would come out as -1 if read as signed. 123
        // shows that two digits is a minimum width, not a limit.
        sim().setModuleId(moduleId(123, 7, 4294967295u, 42, 4294967295u));
        QVERIFY(device->openDevice());
        QCOMPARE(device->version(), QStringLiteral("DA8001_123.07-4294967295-0000000042-4294967295"));
    }

    void cardSteps_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<int>("find");
        QTest::addColumn<int>("select");
        QTest::addColumn<int>("read");
        // -1 means the read fails and leaves both buffers alone, 256 means the whole card from
        // init() arrives, and any other value means the short answer A1 A2 and B1.
        QTest::addColumn<int>("textSize");

        QTest::newRow("card") << Script() << 0 << 0 << 0 << 256;
        QTest::newRow("no card") << Script([](ReaderSimulator &s) { s.removeCard(); }) << 0x80 << 0x81 << 0x41 << -1;
        QTest::newRow("read answer split in small pieces") << Script([](ReaderSimulator &s) {
            Fault f = fault(Fault::Kind::Split, kRead);
            f.pieces = {5, 17, 64};
            s.addFault(f);
        }) << 0 << 0 << 0 << 256;
        QTest::newRow("blocks beyond the reply") << Script([](ReaderSimulator &s) {
            // Lengths 0x0100 and 0x0400, but only ten bytes behind them.
            s.setAnswer(kRead, Bytes{0, 0, 0x90, 0x01, 0x00, 0x04, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        }) << 0 << 0 << 17 << -1;
        // The answer ends after the first byte of the text length, so there is no length to trust
        // and the read gives 17.
        QTest::newRow("read answer without its lengths")
            << Script([](ReaderSimulator &s) { s.setAnswer(kRead, Bytes{0, 0, 0x90, 0x01}); }) << 0 << 0 << 17 << -1;
        QTest::newRow("short lengths") << Script([](ReaderSimulator &s) {
            // Lengths are high byte first: 00 02 gives the text A1 A2, and 00 01 gives the photo
            // B1.
            s.setAnswer(kRead, Bytes{0, 0, 0x90, 0x00, 0x02, 0x00, 0x01, 0xA1, 0xA2, 0xB1});
        }) << 0 << 0 << 0 << 2;
        QTest::newRow("answers without status bytes") << Script([](ReaderSimulator &s) {
            s.setAnswer(kFind, Bytes{0x20});
            s.setAnswer(kSelect, Bytes{});
        }) << 3 << 0 << 0 << 256;
        // A status byte of 0 is not success, whatever the caller would make of a 0.
        QTest::newRow("status byte 0") << Script([](ReaderSimulator &s) {
            s.setAnswer(kFind, Bytes{0, 0, 0});
            // Both lengths are present but no data follows. The expected 3, not the 17 of a short
            // reply, shows that the status is judged before the lengths.
            s.setAnswer(kRead, Bytes{0, 0, 0, 0x01, 0x00, 0x04, 0x00});
        }) << 3 << 0 << 3 << -1;
        // Only the search fails with 3; the select and read after it must still get their own
        // answers.
        QTest::newRow("search answer lost")
            << Script([](ReaderSimulator &s) { s.addFault(fault(Fault::Kind::Drop, kFind)); }) << 3 << 0 << 0 << 256;
    }

    void cardSteps()
    {
        QFETCH(Script, script);
        QFETCH(int, find);
        QFETCH(int, select);
        QFETCH(int, read);
        QFETCH(int, textSize);
        QVERIFY(device->openDevice());
        // The "card" row holds an empty function, and calling that would throw. Scripts run after
        // opening, so they affect only the card steps.
        if (script)
            script(sim());
        QCOMPARE(device->StartFindIDCard(nullptr), find);
        QCOMPARE(device->SelectIDCard(nullptr), select);
        // Old contents make it visible if a failed read touches the buffers.
        QByteArray text("old"), photo("old");
        QCOMPARE(device->ReadBaseMsg(text, photo), read);
        if (textSize < 0) {
            QCOMPARE(text, QByteArray("old"));
            QCOMPARE(photo, QByteArray("old"));
        } else if (textSize == 256) {
            QCOMPARE(text, usbtest::pattern(256));
            QCOMPARE(photo, usbtest::pattern(1024, 1));
        } else {
            QCOMPARE(text, QByteArray("\xA1\xA2"));
            QCOMPARE(photo, QByteArray("\xB1"));
        }
    }

    void readTimesOut()
    {
        QVERIFY(device->openDevice());
        sim().addFault(fault(Fault::Kind::Drop, kRead));
        // Expected warnings must be announced before the call that logs them, and the test fails
        // if one does not appear.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("SDTDevice::sendAndRecvProtocal wait ready failed"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ReadBaseMsg send recv error"));
        QByteArray text, photo;
        QCOMPARE(device->ReadBaseMsg(text, photo), 3);
        // The late-coming nothing leaves the pipe usable.
        QCOMPARE(device->StartFindIDCard(nullptr), 0);
    }

    void asynchronousCommand()
    {
        QVERIFY(device->openDevice());
        // The spies are connected before the command goes out, so no answer can slip past them.
        QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
        QSignalSpy decoded(device.get(), &ZVDevice::receiveProtocal);
        device->sendCommand(usbtest::samFrame(QByteArray("\x12\xff", 2)));
        QVERIFY(frames.wait(10000));
        SAMProtocal p;
        QVERIFY(p.decode(frames.at(0).at(0).toByteArray()));
        QCOMPARE(p.data.left(3), QByteArray("\x12\xff\x90", 3));
        QCOMPARE(decoded.count(), 1);
        // A long answer spans many packets and still arrives as one frame.
        device->sendCommand(usbtest::samFrame(QByteArray("\x30\x01", 2)));
        QVERIFY(frames.wait(10000));
        QVERIFY(p.decode(frames.at(1).at(0).toByteArray()));
        // Three leading bytes, two 2-byte lengths, the text and the photo: 1287 bytes in one
        // frame.
        QCOMPARE(p.data.size(), 3 + 4 + 256 + 1024);
        // A synchronous step afterwards takes its own answer.
        QCOMPARE(device->SelectIDCard(nullptr), 0);
    }

    void unpluggedDuringRead()
    {
        QVERIFY(device->openDevice());
        QSignalSpy closed(device.get(), &ZVDevice::deviceClosed);
        Fault slow = fault(Fault::Kind::Delay, kRead);
        // The unplug at 300 ms falls well inside this 1500 ms delay, while the read is still
        // waiting for its answer.
        slow.delay = 1500ms;
        sim().addFault(slow);
        // ReadBaseMsg blocks this thread, so the unplugging has to come from another one.
        std::thread unplug([this] {
            std::this_thread::sleep_for(300ms);
            bed->unplug(reader);
        });
        QByteArray text, photo;
        QCOMPARE(device->ReadBaseMsg(text, photo), 3);
        unplug.join();
        // The signal may already have come during ReadBaseMsg. Then wait() sees no new one and
        // runs out its ten seconds, and the count decides.
        QVERIFY(closed.wait(10000) || closed.count() > 0);
        // Closing still succeeds with the reader gone, but opening again must fail.
        QVERIFY(device->closeDevice());
        QVERIFY(!device->openDevice());
    }
};

int main(int argc, char **argv)
{
    // Comes before anything else is set up, since a restarted process would lose it.
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);
    QCoreApplication app(argc, argv);
    // QSignalSpy can record signal arguments only if their types are registered, so this precedes
    // the tests.
    registerPlatformMetaTypes();
    TestSdtDevice test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sdtdevice.moc"
