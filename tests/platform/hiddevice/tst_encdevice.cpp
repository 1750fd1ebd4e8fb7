/*
 * Drives EncDevice against a simulated reader that speaks 0xBB frames. Opening the device reads
 * the version in an exchange, and frames the reader pushes afterwards come out of receiveCommand.
 * Version rows carry a Script, a function that prepares the simulator's faults, handler or text
 * before the open. The tests compare what the device reports with the number of requests the
 * simulator saw, which tells a first success from a repeated attempt.
 */
#include "platform/encdevice.h"
#include "platform/encprotocal.h"
#include "platform/profile.h"
#include "tests/platform/usb/usbfixture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using readersim::Bytes;
using readersim::Fault;
using readersim::ReaderSimulator;
using namespace std::chrono_literals;

using usbtest::fault;
using usbtest::pattern;
using usbtest::toBytes;

namespace {

// Requests in another framing are left out even if their command number is the same.
int bbRequests(const ReaderSimulator &sim, uint32_t command)
{
    int n = 0;
    for (const readersim::Request &r : sim.requests())
        n += r.kind == readersim::Request::Kind::Bb && r.command == command ? 1 : 0;
    return n;
}

using Script = std::function<void(ReaderSimulator &)>;

} // namespace

// QFETCH keeps its values in QVariant, which needs this declaration, and the macro has to stand
// outside the anonymous namespace.
Q_DECLARE_METATYPE(Script)

class TestEncDevice : public QObject {
    Q_OBJECT

    std::unique_ptr<usbsim::UsbTestbed> bed;
    int reader = -1;
    // Declared after bed, so it is destroyed first even if cleanup has not run.
    std::unique_ptr<EncDevice> device;

    ReaderSimulator &sim() { return bed->simulator(reader); }

private slots:
    void init();
    void cleanup();

    void versionInBbFrames_data();
    void versionInBbFrames();
    void versionFailures_data();
    void versionFailures();
    void asyncPathInBbFrames_data();
    void asyncPathInBbFrames();
};

// Qt Test calls this before each data row, so no fault, handler or version text carries over to
// the next one.
void TestEncDevice::init()
{
    initProgram(Profile::Service);
    bed = std::make_unique<usbsim::UsbTestbed>();
    reader = bed->addReader(0x2021, 0x0005);
    QVERIFY(reader >= 0);
    sim().setMode(readersim::Mode::EncryptingBb);
    sim().setVersion("ENC V2.1");
    device = std::make_unique<EncDevice>(usbtest::readerId(*bed, reader));
}

void TestEncDevice::cleanup()
{
    // The tests leave the device open, so it has to go while the simulated reader still exists.
    device.reset();
    bed.reset();
}

void TestEncDevice::versionInBbFrames_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("requests");

    QTest::newRow("plain") << Script([](ReaderSimulator &) {}) << "ENC V2.1" << 1;
    // The 0xBB codec rejects a damaged frame; the next attempt gets a good one.
    QTest::newRow("bad checksum once") << Script([](ReaderSimulator &s) {
        s.addFault(fault(Fault::Kind::BadChecksum, 0x01));
    }) << "ENC V2.1" << 2;
    QTest::newRow("3-byte reports") << Script([](ReaderSimulator &s) {
        Fault f = fault(Fault::Kind::Split, 0x01);
        f.pieces = {3};
        s.addFault(f);
    }) << "ENC V2.1" << 1;
    QTest::newRow("after a frame of another command") << Script([](ReaderSimulator &s) {
        s.setHandler([](ReaderSimulator &r, const readersim::Request &q) {
            // Returning false leaves the request to the simulator's usual answer; true means the
            // handler has dealt with it.
            if (q.command != 0x01)
                return false;
            // 90 data bytes do not fit in one 64-byte report, so the device has to skip a frame
            // that spans reports and still find its answer in the same attempt.
            r.pushBbFrame(0x03, toBytes(pattern(90)));
            r.emitBbFrame(0x01, toBytes("OTHER FIRST"));
            return true;
        });
    }) << "OTHER FIRST" << 1;
    QTest::newRow("after a garbage report") << Script([](ReaderSimulator &s) {
        s.setHandler([](ReaderSimulator &r, const readersim::Request &q) {
            if (q.command != 0x01)
                return false;
            r.pushReport(toBytes(pattern(64)));
            r.emitBbFrame(0x01, toBytes("GARBAGE FIRST"));
            return true;
        });
    }) << "GARBAGE FIRST" << 1;
    QTest::newRow("text ends at a zero byte") << Script([](ReaderSimulator &s) {
        // The length is given because a plain C string would stop at the zero byte; the device
        // sees all five bytes and must keep only "E1".
        s.setVersion(std::string("E1\0XY", 5));
    }) << "E1" << 1;
    // An empty text is still an answer.
    QTest::newRow("empty text") << Script([](ReaderSimulator &s) { s.setVersion(""); }) << "" << 1;
}

void TestEncDevice::versionInBbFrames()
{
    QFETCH(Script, script);
    QFETCH(QString, version);
    QFETCH(int, requests);
    // Runs before openDevice, because opening already sends the version request.
    script(sim());
    QVERIFY(device->openDevice());
    QVERIFY(device->isOpen());
    QCOMPARE(device->version(), version);
    QCOMPARE(bbRequests(sim(), 0x01), requests);
    QCOMPARE(device->deviceType(), ZVDevice::HidReader);
}

void TestEncDevice::versionFailures_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("requests");

    QTest::newRow("no answer") << Script([](ReaderSimulator &s) {
        s.addFault(fault(Fault::Kind::Drop, 0x01, -1));
    }) << 1;
    QTest::newRow("always a bad checksum") << Script([](ReaderSimulator &s) {
        // The count -1 keeps the fault in place for every attempt. A damaged frame is asked for
        // again, three requests in all, while the other rows end after one.
        s.addFault(fault(Fault::Kind::BadChecksum, 0x01, -1));
    }) << 3;
    QTest::newRow("foreign first byte") << Script([](ReaderSimulator &s) {
        s.addFault(fault(Fault::Kind::BadPreamble, 0x01, -1));
    }) << 1;
    QTest::newRow("length beyond the frame") << Script([](ReaderSimulator &s) {
        s.addFault(fault(Fault::Kind::Oversize, 0x01, -1));
    }) << 1;
    QTest::newRow("only another command") << Script([](ReaderSimulator &s) {
        Fault f = fault(Fault::Kind::Replace, 0x01, -1);
        // A well-formed frame, so only its command number can be the reason it is refused.
        f.bytes = ReaderSimulator::encodeBb(0x02, toBytes("NOT THE VERSION"));
        s.addFault(f);
    }) << 1;
}

void TestEncDevice::versionFailures()
{
    QFETCH(Script, script);
    QFETCH(int, requests);
    script(sim());
    QElapsedTimer t;
    t.start();
    QVERIFY(!device->openDevice());
    QVERIFY(t.elapsed() < 8000);
    QVERIFY(!device->isOpen());
    QCOMPARE(bbRequests(sim(), 0x01), requests);
}

void TestEncDevice::asyncPathInBbFrames_data()
{
    QTest::addColumn<int>("dataSize");
    QTest::addColumn<bool>("garbageFirst");

    // 59 and 60 lie exactly one 64-byte report below 123 and 124, which tests neighbouring lengths
    // at the same place in a report; 500 bytes need at least eight reports.
    for (int size : {10, 59, 60, 123, 124, 500}) {
        QTest::addRow("%d data bytes", size) << size << false;
        QTest::addRow("%d data bytes after garbage", size) << size << true;
    }
}

void TestEncDevice::asyncPathInBbFrames()
{
    QFETCH(int, dataSize);
    QFETCH(bool, garbageFirst);
    QVERIFY(device->openDevice());
    // Created after the open, so nothing from the version exchange is counted.
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    QSignalSpy errors(device.get(), &ZVDevice::receiveDataError);
    if (garbageFirst)
        sim().pushReport(toBytes(pattern(64)));
    const QByteArray data = pattern(dataSize, 1);
    sim().pushBbFrame(0x03, toBytes(data));
    QTRY_COMPARE(frames.count(), 1);
    EncProtocal p;
    QVERIFY(p.decode(frames.at(0).at(0).toByteArray()));
    QCOMPARE(p.commandByte, 3);
    QCOMPARE(p.data, data);
    // A garbage report costs exactly one error and must not take the frame behind it along.
    QCOMPARE(errors.count(), garbageFirst ? 1 : 0);
}

int main(int argc, char **argv)
{
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);
    QCoreApplication app(argc, argv);
    // Done before init creates the first device, so its signals can carry the platform's types
    // from the start.
    registerPlatformMetaTypes();
    TestEncDevice test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_encdevice.moc"
