/*
 * Drives a Bluetooth reader device end to end against a simulated reader, checking opening,
 * exchanges, framing, time-outs, reentrancy, deletion from slots and calls from other threads. A
 * Rig joins one simulator to one device through a factory of fake sockets: a write goes to the
 * simulator, and its answer returns through readyRead to end the waiting exchange, or is announced
 * by receiveCommand if nothing waits for it. Waits spin the event loop of the thread that made the
 * device, so timers and slots run inside them. The last test uses the device's own socket. main
 * runs the suite once per answer layout, set before the rigs are built.
 */
#include "fakeblesocket.h"
#include "platform/samprotocal.h"
#include "platform/zvbledevice.h"
#include "readersim.h"

#include <QElapsedTimer>
#include <QThread>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <random>

using readersim::Bytes;
using readersim::Fault;
using readersim::ReaderSimulator;
using namespace std::chrono_literals;

namespace {

// The fake sockets only record this address. The last test alone passes it to the device's own
// socket.
const QString kAddress = QStringLiteral("00:1A:7D:DA:71:13");

// The answer layout the simulated readers use for the physical id; the whole test runs once
// with each (see main).
readersim::PhyIdLayout g_layout = readersim::PhyIdLayout::Echo;

// The first two data bytes of the reader's answer to 06 01 in that layout.
QByteArray phyIdAnswerCode()
{
    // The echo layout repeats the request code 06 01, while the other puts 00 00 there, so tests
    // compare with this value instead of a fixed one.
    return QByteArray::fromHex(g_layout == readersim::PhyIdLayout::Echo ? "0601" : "0000");
}

// The bytes are copied, so a temporary vector may be passed.
QByteArray toQt(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

Bytes toBytes(const QByteArray &b)
{
    return Bytes(b.begin(), b.end());
}

// Builds expected and injected frames with the simulator's encoder rather than the device's. A
// frame starts with 7 header bytes, 5 of preamble and 2 of length, and its data begins at offset
// 7.
QByteArray samFrame(const QByteArray &data, int kind = 1)
{
    return toQt(ReaderSimulator::encodeSam(toBytes(data), kind));
}

// The tests run directly from main without an outer event loop, so an object given to deleteLater
// could stay alive past its test. Asking for this event type by name makes Qt deliver the pending
// deletions of the current thread at once.
void flushDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int requestsFor(const ReaderSimulator &sim, uint32_t command)
{
    // Counts over the whole recorded history, which includes the version query 09 01 that opening
    // the device sends. Tests that count 0x0901 either allow for that one or clear the history
    // first.
    int n = 0;
    for (const readersim::Request &r : sim.requests())
        n += r.command == command ? 1 : 0;
    return n;
}

// One simulated reader and one device whose sockets lead to it.
struct Rig {
    // Declared first and so destroyed last, because the sockets keep a plain pointer to it.
    ReaderSimulator sim;
    // Read when a socket is made, so a change takes effect at the next open and leaves the present
    // socket alone.
    FakeBleSocket::Connect script = FakeBleSocket::Connect::Normal;
    // Becomes null when the socket is deleted, which lets tests check that the device has released
    // it.
    QPointer<FakeBleSocket> socket;  // the one made last
    int socketsMade = 0;
    // Guarded because some tests delete the device themselves from a slot; the destructor then
    // deletes null, which does nothing.
    QPointer<ZVBleDevice> device;

    Rig()
    {
        sim.setPhyIdLayout(g_layout);
        device = new ZVBleDevice(kAddress);
        // The factory captures this, so a rig must stay where it was built. The socket is made
        // without a parent, and the device that receives it has to dispose of it.
        device->setSocketFactory([this] {
            auto *s = new FakeBleSocket(&sim, script);
            socket = s;
            ++socketsMade;
            return s;
        });
    }
    ~Rig()
    {
        // The device goes first, then any socket whose deletion was deferred, and only afterwards
        // the simulator they point to.
        delete device.data();
        flushDeferredDeletes();
    }
    bool open()
    {
        return device->openDevice();
    }
};

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot with a matching _data
// function once per row. Each test builds what it needs afresh, so none depends on what another
// left behind.
class TestBleDevice : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function and each data row, also when a check failed and
    // returned early.
    void cleanup() { flushDeferredDeletes(); }

    void openAndQueries();
    void twoFramesInOneRead();
    void splitAnswer_data();
    void splitAnswer();
    void timeoutClosesAndLateAnswerStaysOut();
    void duplicateAnswerGoesToReceiveCommand();
    void recvProtocalTakesOneFrame();
    void badAnswers_data();
    void badAnswers();
    void connectSignals_data();
    void connectSignals();
    void lateConnectAfterTimeout();
    void garbageBeforeFrame_data();
    void garbageBeforeFrame();
    void randomStreamRecovers();
    void busyDuringWait();
    void exchangeFromReceiveCommand();
    void deleteFromDeviceClosed_data();
    void deleteFromDeviceClosed();
    void operationsFromAnotherThread();
    void operationRefusedWhenTheDevicesThreadIsBusy();
    void realSocketWithoutAdapter_data();
    void realSocketWithoutAdapter();
};

void TestBleDevice::openAndQueries()
{
    Rig rig;
    readersim::Card card;
    card.text = Bytes(256, 0x41);
    card.photo = Bytes(1024, 0x42);
    rig.sim.setCard(card);
    rig.sim.setVersion("BT V2.1.7");
    rig.sim.setIccid("89860012345678901234");
    rig.sim.setImsi("460001234567890123");
    // Watching from before the open, so the count of 1 further down also proves that opening does
    // not emit deviceClosed.
    QSignalSpy closed(rig.device.data(), &ZVDevice::deviceClosed);

    QVERIFY(rig.open());
    QVERIFY(rig.device->isOpen());
    QCOMPARE(rig.socket->connectedAddress, kAddress);
    QCOMPARE(rig.socket->connectedService, quint16(0x1101));
    QCOMPARE(rig.device->version(), QStringLiteral("BT V2.1.7"));
    QCOMPARE(rig.device->readICCID(), QStringLiteral("89860012345678901234"));
    QCOMPARE(rig.device->readIMSI(), QStringLiteral("460001234567890123"));
    const QString apdu = rig.device->sendApduList(QStringLiteral("A0A40000023F00,A0B000000A"));
    QVERIFY(apdu != QStringLiteral("fail"));
    QVERIFY2(apdu.startsWith(QStringLiteral("0810")), qPrintable(apdu));

    // The card commands are answered with the status bytes 00 00 in front, the physical id in
    // the layout the reader uses: each is the answer to its request.
    const struct {
        const char *request;
        QByteArray answerStart;
    } cardCommands[] = {
        {"0601", phyIdAnswerCode() + QByteArray::fromHex("900801020304")},
        {"2001", QByteArray::fromHex("00009f")},
        {"2002", QByteArray::fromHex("000090")},
        {"3001", QByteArray::fromHex("0000900100")},
    };
    QSignalSpy commands(rig.device.data(), &ZVDevice::receiveCommand);
    // The data field works both ways: it carries the request in and holds the answer afterwards. A
    // fresh object per command keeps an old answer from passing as a new one.
    for (const auto &c : cardCommands) {
        SAMProtocal p;
        p.data = QByteArray::fromHex(c.request);
        QVERIFY2(rig.device->sendAndRecvProtocal(&p, 1000), c.request);
        QCOMPARE(p.data.left(c.answerStart.size()), c.answerStart);
    }
    // An answer taken by its exchange must not be announced as well.
    QCOMPARE(commands.count(), 0);
    QVERIFY(rig.device->isOpen());

    QVERIFY(rig.device->closeDevice());
    QCOMPARE(closed.count(), 1);
    QVERIFY(!rig.device->isOpen());
    // On a closed device every kind of request has to fail by its own convention: false, the text
    // "fail" or an empty string. sendCommand has no result to check here; it only has to return.
    SAMProtocal after;
    after.data = QByteArray::fromHex("0901");
    QVERIFY(!rig.device->sendAndRecvProtocal(&after, 100));
    QVERIFY(!rig.device->recvProtocal(&after, 100));
    QCOMPARE(rig.device->sendApduList(QStringLiteral("A0A40000023F00")), QStringLiteral("fail"));
    QVERIFY(rig.device->readICCID().isEmpty());
    rig.device->sendCommand(samFrame(QByteArray::fromHex("0901")));
    // The kept texts survive the close; a reopen makes a new socket.
    QCOMPARE(rig.device->version(), QStringLiteral("BT V2.1.7"));
    QVERIFY(rig.open());
    QCOMPARE(rig.socketsMade, 2);
}

void TestBleDevice::twoFramesInOneRead()
{
    Rig rig;
    QVERIFY(rig.open());
    QSignalSpy commands(rig.device.data(), &ZVDevice::receiveCommand);
    const QByteArray other = samFrame(QByteArray::fromHex("201190"));
    // Seven data bytes, so cutting the frame at 9 leaves the 7 header bytes and two data bytes in
    // the first read and the rest for later.
    const QByteArray third = samFrame(QByteArray::fromHex("09139031323334"), 2);
    QPointer<FakeBleSocket> socket = rig.socket;
    ReaderSimulator *sim = &rig.sim;
    // The reader's answer arrives behind a frame of its own and ahead of half of a third one.
    socket->onWrite = [&](const QByteArray &request) {
        // The simulator's output is taken at once, before the socket's own timer can deliver it
        // separately. injectLater then hands the combined bytes over after the write has returned
        // and the device is waiting.
        sim->hostWrite(toBytes(request));
        const QByteArray answer = toQt(sim->takeStream());
        socket->injectLater(other + answer + third.left(9));
    };
    SAMProtocal phy;
    phy.data = QByteArray::fromHex("0601");
    QVERIFY(rig.device->sendAndRecvProtocal(&phy, 500));
    QCOMPARE(phy.data.left(2), phyIdAnswerCode());
    // Only the foreign frame is announced: the answer went to the exchange, and the half frame has
    // to wait in the device's buffer.
    QCOMPARE(commands.count(), 1);
    QCOMPARE(commands.at(0).at(0).toByteArray(), other);

    // inject emits readyRead directly, so the completed frame is announced before the call returns
    // and no waiting is needed.
    socket->inject(third.mid(9));
    QCOMPARE(commands.count(), 2);
    QCOMPARE(commands.at(1).at(0).toByteArray(), third);

    // With nothing awaited every frame, also one with the last exchange's code, is announced.
    const QByteArray stray = samFrame(QByteArray::fromHex("060190"));
    socket->inject(stray + other);
    QCOMPARE(commands.count(), 4);
    QCOMPARE(commands.at(2).at(0).toByteArray(), stray);
    QCOMPARE(commands.at(3).at(0).toByteArray(), other);
}

void TestBleDevice::splitAnswer_data()
{
    // The number is the size of the cut piece. With a preamble in bytes 0 to 4 and a length in
    // bytes 5 and 6, a piece of 3 ends within the preamble, 6 separates the two length bytes and 7
    // ends just before the data.
    QTest::addColumn<int>("piece");
    QTest::newRow("1 byte") << 1;
    QTest::newRow("inside the preamble") << 3;
    QTest::newRow("inside the length") << 6;
    QTest::newRow("header whole") << 7;
    QTest::newRow("16 bytes") << 16;
}

void TestBleDevice::splitAnswer()
{
    QFETCH(int, piece);
    Rig rig;
    rig.sim.setVersion("SPLIT V1");
    QVERIFY(rig.open());
    // The fault is added after the open, whose own version query would otherwise meet it first.
    Fault split;
    split.kind = Fault::Kind::Split;
    split.command = 0x0901;
    split.pieces = {size_t(piece)};
    split.delay = 3ms;
    rig.sim.addFault(split);
    // Clearing the kept text makes the last comparison depend on the split answer and not on the
    // version read while opening.
    rig.device->setVersion(QString());
    QVERIFY(rig.device->checkVersion());
    QCOMPARE(rig.device->version(), QStringLiteral("SPLIT V1"));
}

void TestBleDevice::timeoutClosesAndLateAnswerStaysOut()
{
    Rig rig;
    QVERIFY(rig.open());
    QSignalSpy closed(rig.device.data(), &ZVDevice::deviceClosed);
    Fault late;
    late.kind = Fault::Kind::Delay;
    late.command = 0x0601;
    // The exchange gives up after 100 ms, well before the answer is due at 300 ms.
    late.delay = 300ms;
    rig.sim.addFault(late);

    SAMProtocal phy;
    phy.data = QByteArray::fromHex("0601");
    QVERIFY(!rig.device->sendAndRecvProtocal(&phy, 100));
    QCOMPARE(closed.count(), 1);
    QVERIFY(!rig.device->isOpen());

    // The late answer comes only over the next connection, while the version is asked: it is
    // announced, not taken for the version.
    QTest::qWait(350);
    QSignalSpy commands(rig.device.data(), &ZVDevice::receiveCommand);
    QVERIFY(rig.open());
    QVERIFY(!rig.device->version().isEmpty());
    QTRY_COMPARE(commands.count(), 1);
    // The announced frame still has its 7 header bytes, so its first two data bytes are at offset
    // 7.
    QCOMPARE(commands.at(0).at(0).toByteArray().mid(7, 2), phyIdAnswerCode());
}

void TestBleDevice::duplicateAnswerGoesToReceiveCommand()
{
    Rig rig;
    QVERIFY(rig.open());
    // Returning false leaves a request to the simulator's normal handling, which the version query
    // at the end relies on. Both answers carry 06 01 whatever the layout, so the device has to
    // accept the echoed code in both runs.
    rig.sim.setHandler([](ReaderSimulator &sim, const readersim::Request &r) {
        if (r.command != 0x0601)
            return false;
        sim.emitFrame({0x06, 0x01, 0x90, 0x08, 0xA1});
        sim.emitFrame({0x06, 0x01, 0x90, 0x08, 0xA2});
        return true;
    });
    QSignalSpy commands(rig.device.data(), &ZVDevice::receiveCommand);
    SAMProtocal phy;
    phy.data = QByteArray::fromHex("0601");
    QVERIFY(rig.device->sendAndRecvProtocal(&phy, 500));
    // The last byte tells the two apart: A1 came first and ends the exchange, A2 finds nothing
    // waiting and is announced.
    QCOMPARE(phy.data, QByteArray::fromHex("06019008A1"));
    QTRY_COMPARE(commands.count(), 1);
    QCOMPARE(commands.at(0).at(0).toByteArray(), samFrame(QByteArray::fromHex("06019008A2")));
    // The next exchange gets its own answer.
    QVERIFY(rig.device->checkVersion());
}

void TestBleDevice::recvProtocalTakesOneFrame()
{
    Rig rig;
    QVERIFY(rig.open());
    QSignalSpy commands(rig.device.data(), &ZVDevice::receiveCommand);
    // The frame with another code comes first, at 30 ms, and must be announced without ending the
    // wait for the one at 40 ms.
    rig.sim.pushFrame({0x09, 0x13, 0x90, 0x41}, 1, 30ms);
    rig.sim.pushFrame({0x20, 0x11, 0x90}, 1, 40ms);
    SAMProtocal wanted;
    // On the way in the data names the code to wait for; on success it is replaced by the data of
    // the frame that came.
    wanted.data = QByteArray::fromHex("2011");
    QVERIFY(rig.device->recvProtocal(&wanted, 1000));
    QCOMPARE(wanted.data, QByteArray::fromHex("201190"));
    QCOMPARE(commands.count(), 1);

    // After the wait a frame with the same code is announced again.
    rig.sim.pushFrame({0x20, 0x11, 0x90});
    QTRY_COMPARE(commands.count(), 2);
    QCOMPARE(commands.at(1).at(0).toByteArray(), samFrame(QByteArray::fromHex("201190")));

    // Nothing coming: false, and the connection ends.
    QSignalSpy closed(rig.device.data(), &ZVDevice::deviceClosed);
    // The object still holds the three bytes received above. As no further frame is pushed, the
    // wait runs out whatever code it asks for.
    QVERIFY(!rig.device->recvProtocal(&wanted, 50));
    QCOMPARE(closed.count(), 1);
}

void TestBleDevice::badAnswers_data()
{
    // The fault kind travels as a plain int, which spares registering the enum with Qt's meta
    // types; the test casts it back.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("foreign preamble") << int(Fault::Kind::BadPreamble) << QByteArray() << false;
    QTest::newRow("length promises more") << int(Fault::Kind::Oversize) << QByteArray() << false;
    QTest::newRow("dropped") << int(Fault::Kind::Drop) << QByteArray() << false;
    QTest::newRow("garbage instead") << int(Fault::Kind::Replace) << QByteArray::fromHex("0102030405060708090a") << false;
    // The two rows test the ends of the length field: 00 00 announces a frame without data, and FF
    // FF announces 65535 bytes of which none follow.
    QTest::newRow("empty frame") << int(Fault::Kind::Replace) << QByteArray::fromHex("aaaaaa96690000") << false;
    QTest::newRow("only a header") << int(Fault::Kind::Replace) << QByteArray::fromHex("aaaaaa9669ffff") << false;
    // The codec keeps a frame with a bad checksum and only logs it.
    QTest::newRow("bad checksum") << int(Fault::Kind::BadChecksum) << QByteArray() << true;
    QTest::newRow("card status") << int(Fault::Kind::Status) << QByteArray() << true;
}

void TestBleDevice::badAnswers()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    Rig rig;
    QVERIFY(rig.open());
    // Set after the open and bound to 0x0601, so the version queries before and after are answered
    // normally.
    Fault fault;
    fault.kind = Fault::Kind(kind);
    fault.command = 0x0601;
    fault.status = 0x80;
    fault.bytes = toBytes(bytes);
    rig.sim.addFault(fault);

    SAMProtocal phy;
    phy.data = QByteArray::fromHex("0601");
    QCOMPARE(rig.device->sendAndRecvProtocal(&phy, 150), accepted);
    // Whatever came, the next connection answers the version query cleanly.
    rig.sim.clearOutput();
    QVERIFY(rig.open());
    QVERIFY(rig.device->checkVersion());
}

void TestBleDevice::connectSignals_data()
{
    QTest::addColumn<int>("script");
    QTest::addColumn<bool>("opened");
    QTest::newRow("connected twice") << int(FakeBleSocket::Connect::Twice) << true;
    QTest::newRow("error") << int(FakeBleSocket::Connect::Error) << false;
    // Here the error signal arrives while connectToService is still running, before the device can
    // have begun to wait for it.
    QTest::newRow("error inside connect") << int(FakeBleSocket::Connect::SyncError) << false;
    // The first signal decides: a connected that follows an error must not turn the failed open
    // into a success.
    QTest::newRow("error then connected") << int(FakeBleSocket::Connect::ErrorThenConnect) << false;
    // No error is reported in this row, so the change back to unconnected alone has to end the
    // wait.
    QTest::newRow("gives up without error") << int(FakeBleSocket::Connect::GiveUp) << false;
}

void TestBleDevice::connectSignals()
{
    QFETCH(int, script);
    QFETCH(bool, opened);
    Rig rig;
    rig.script = FakeBleSocket::Connect(script);
    QSignalSpy closed(rig.device.data(), &ZVDevice::deviceClosed);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(rig.open(), opened);
    // A refused connection is known at once, not after the connection time-out.
    QVERIFY(clock.elapsed() < ZVBleDevice::kConnectTimeoutMs);
    QCOMPARE(rig.device->isOpen(), opened);
    // Opening asks for the version exactly once, even if the connection is reported twice, and a
    // refused connection sends nothing.
    QCOMPARE(requestsFor(rig.sim, 0x0901), opened ? 1 : 0);
    // The number of deviceClosed signals is pinned for these two scripts only; the others are left
    // open.
    if (script == int(FakeBleSocket::Connect::Error) || script == int(FakeBleSocket::Connect::SyncError))
        QCOMPARE(closed.count(), 1);

    // Whatever the last attempt left behind, the next one works.
    rig.script = FakeBleSocket::Connect::Normal;
    QVERIFY(rig.open());
    QVERIFY(rig.device->checkVersion());
}

void TestBleDevice::lateConnectAfterTimeout()
{
    Rig rig;
    rig.script = FakeBleSocket::Connect::Never;
    QSignalSpy ends(rig.device.data(), &ZVBleDevice::connectEnd);
    // This script never reports anything, so the open lasts until the device's own connection
    // time-out.
    QVERIFY(!rig.open());
    QVERIFY(!rig.device->isOpen());
    // The fake does not leave the connecting state by itself under this script, so the device must
    // have told it to disconnect.
    QCOMPARE(rig.socket->state(), QBluetoothSocket::UnconnectedState);

    // The stack reports the connection after all: nothing waits for it, nothing breaks.
    QPointer<FakeBleSocket> old = rig.socket;
    old->emitLateConnected();
    // The spy was installed before the open, so the total covers the timed-out attempt as well as
    // the late report.
    QCOMPARE(ends.count(), 2);
    rig.script = FakeBleSocket::Connect::Normal;
    QVERIFY(rig.open());
    flushDeferredDeletes();
    // The abandoned socket must not outlive the next open and the deferred deletions.
    QVERIFY(old.isNull());
    QVERIFY(rig.device->checkVersion());
}

void TestBleDevice::garbageBeforeFrame_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    // The expected number of receiveDataError signals for both reads together. A run of junk
    // counts once, not once per byte: 8 bytes of noise and 40 zeros both give 1.
    QTest::addColumn<int>("errors");
    const QByteArray frame = samFrame(QByteArray::fromHex("201190"));
    const QByteArray card = samFrame(QByteArray::fromHex("900000"), 2);
    QTest::newRow("clean") << frame << QByteArray() << 0;
    QTest::newRow("noise") << QByteArray::fromHex("0102030405060708") + frame << QByteArray() << 1;
    QTest::newRow("zero filler") << QByteArray(40, '\0') + frame << QByteArray() << 1;
    // The false start AA AA AA 96 is followed by a real preamble, so the search has to resume at
    // the next AA instead of skipping the bytes it was comparing.
    QTest::newRow("cut preamble") << QByteArray::fromHex("aaaaaa96") + frame << QByteArray() << 1;
    QTest::newRow("wrong last preamble byte") << QByteArray::fromHex("aaaaaa9668") + card << QByteArray() << 1;
    QTest::newRow("empty frame") << QByteArray::fromHex("aaaaaa96690000") + frame << QByteArray() << 1;
    // The first read ends with the first two bytes of the frame, which must be kept when the noise
    // 12 34 56 is thrown away; the second read starts at the third byte.
    QTest::newRow("preamble split across reads")
        << QByteArray::fromHex("123456aaaa") << frame.mid(2) << 1;
    // The ten junk bytes and the frame come in separate reads, and the error must still be
    // reported only once.
    QTest::newRow("noise alone, then the frame") << QByteArray::fromHex("55555555555555555555") << frame << 1;
}

void TestBleDevice::garbageBeforeFrame()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(int, errors);
    Rig rig;
    QVERIFY(rig.open());
    QSignalSpy commands(rig.device.data(), &ZVDevice::receiveCommand);
    QSignalSpy dataErrors(rig.device.data(), &ZVDevice::receiveDataError);
    // The device handles the bytes within this call, so the counts can be compared straight
    // afterwards.
    rig.socket->inject(first);
    if (!second.isEmpty())
        rig.socket->inject(second);
    QCOMPARE(dataErrors.count(), errors);
    QCOMPARE(commands.count(), 1);
    const QByteArray got = commands.at(0).at(0).toByteArray();
    SAMProtocal p;
    // A zero result from check together with a size of 7 plus the length shows that the frame was
    // announced whole, with no junk before it and nothing of its successor behind it.
    QCOMPARE(p.check(got), 0);
    QCOMPARE(got.size(), 7 + int(p.length));
    // The device goes on as before.
    QVERIFY(rig.device->checkVersion());
}

void TestBleDevice::randomStreamRecovers()
{
    Rig rig;
    QVERIFY(rig.open());
    QSignalSpy commands(rig.device.data(), &ZVDevice::receiveCommand);
    // The fixed seed yields the same sequence of random numbers on each run, so a failure can be
    // repeated.
    std::mt19937 random(20240611);
    auto byte = [&] { return char(random() & 0xFF); };
    QByteArray stream;
    for (int i = 0; i < 400; ++i) {
        // Of five equally likely cases, one adds a valid frame with 1 to 40 data bytes, one a
        // preamble cut to 1 to 5 bytes, one a header with a random length, and the remaining two 0
        // to 29 bytes of noise.
        switch (random() % 5) {
        case 0: {
            QByteArray data;
            const int n = 1 + int(random() % 40);
            for (int k = 0; k < n; ++k)
                data.append(byte());
            stream += samFrame(data, 1 + int(random() % 2));
            break;
        }
        case 1:
            stream += QByteArray::fromHex("aaaaaa9669").left(1 + int(random() % 5));
            break;
        case 2: // a preamble with any length, up to the largest
            stream += QByteArray::fromHex("aaaaaa5aa5") + byte() + byte();
            break;
        default:
            for (int k = int(random() % 30); k > 0; --k)
                stream += byte();
        }
    }
    for (int at = 0; at < stream.size();) {
        // Reads of 1 to 300 bytes cut the stream at arbitrary places. mid stops at the end of the
        // stream, so the last piece may be shorter than n.
        const int n = 1 + int(random() % 300);
        rig.socket->inject(stream.mid(at, n));
        at += n;
    }
    // Whatever a frame swallowed, enough bytes end it, and the next frame comes through whole.
    rig.socket->inject(QByteArray(ZVBleDevice::kMaxFrameSize, '\0'));
    const QByteArray last = samFrame(QByteArray::fromHex("201190"));
    rig.socket->inject(last);
    QVERIFY(!commands.isEmpty());
    QCOMPARE(commands.last().at(0).toByteArray(), last);
    // Frames that random headers formed out of noise are checked too: whatever is announced must
    // have a length that matches its size. qAsConst keeps the loop from detaching the list.
    for (const QList<QVariant> &args : qAsConst(commands)) {
        const QByteArray frame = args.at(0).toByteArray();
        SAMProtocal p;
        QCOMPARE(p.check(frame), 0);
        QCOMPARE(frame.size(), 7 + int(p.length));
    }
    QVERIFY(rig.device->checkVersion());
}

void TestBleDevice::busyDuringWait()
{
    Rig rig;
    QVERIFY(rig.open());
    Fault slow;
    slow.kind = Fault::Kind::Delay;
    slow.command = 0x0601;
    slow.delay = 80ms;
    rig.sim.addFault(slow);
    // Due at 20 ms, while the answer is held back until 80 ms, so the slot below runs inside the
    // outer exchange's wait.
    rig.sim.pushFrame({0x20, 0x11, 0x90}, 1, 20ms);

    ZVBleDevice *device = rig.device.data();
    // These start as true, so the checks for refusal fail if the slot never set them.
    bool nestedExchange = true;
    bool nestedOpen = true;
    bool nestedRecv = true;
    int nestedCalls = 0;
    connect(device, &ZVDevice::receiveCommand, this, [&](const QByteArray &) {
        ++nestedCalls;
        SAMProtocal version;
        version.data = QByteArray::fromHex("0901");
        // While an exchange is waiting, a nested exchange, open or receive must be refused at once
        // and leave the outer one intact.
        nestedExchange = device->sendAndRecvProtocal(&version, 300);
        nestedOpen = device->openDevice();
        nestedRecv = device->recvProtocal(&version, 300);
    });
    SAMProtocal phy;
    phy.data = QByteArray::fromHex("0601");
    QVERIFY(device->sendAndRecvProtocal(&phy, 500));
    QCOMPARE(phy.data.left(2), phyIdAnswerCode());
    QCOMPARE(nestedCalls, 1);
    QVERIFY(!nestedExchange);
    QVERIFY(!nestedOpen);
    QVERIFY(!nestedRecv);
    // One socket and one version query, both from the opening: the refused calls neither
    // reconnected nor reached the reader.
    QCOMPARE(rig.socketsMade, 1);
    QCOMPARE(requestsFor(rig.sim, 0x0901), 1);
    QVERIFY(device->isOpen());
}

// A receiver that asks the reader something while frames of the same read are still being
// handed out: every frame is announced once, and the answer goes to the exchange.
void TestBleDevice::exchangeFromReceiveCommand()
{
    Rig rig;
    rig.sim.setVersion("NESTED V3");
    QVERIFY(rig.open());
    ZVBleDevice *device = rig.device.data();
    QList<QByteArray> announced;
    int versions = 0;
    connect(device, &ZVDevice::receiveCommand, this, [&](const QByteArray &frame) {
        announced.append(frame);
        // Only the first announcement starts an exchange. Unlike in busyDuringWait nothing is
        // being awaited here, so it has to succeed, and the kept version is cleared first to prove
        // that a new answer arrived.
        if (announced.size() == 1) {
            device->setVersion(QString());
            versions += device->checkVersion() ? 1 : 0;
        }
    });
    const QByteArray first = samFrame(QByteArray::fromHex("201190"));
    const QByteArray second = samFrame(QByteArray::fromHex("09139031"));
    // Both frames come in one read, so the second is still undelivered when the slot for the first
    // begins to wait for the version.
    rig.socket->inject(first + second);
    QCOMPARE(versions, 1);
    QCOMPARE(device->version(), QStringLiteral("NESTED V3"));
    QCOMPARE(announced, (QList<QByteArray>{first, second}));
}

void TestBleDevice::deleteFromDeviceClosed_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("exchange times out") << QStringLiteral("timeout");
    QTest::newRow("reader goes away during a wait") << QStringLiteral("drop");
    QTest::newRow("closed from a slot during a wait") << QStringLiteral("close in wait");
    QTest::newRow("closeDevice") << QStringLiteral("close");
    QTest::newRow("reopen") << QStringLiteral("reopen");
    QTest::newRow("connect error") << QStringLiteral("connect error");
    QTest::newRow("connect error inside connect") << QStringLiteral("sync error");
    QTest::newRow("receiveCommand during a wait") << QStringLiteral("receiveCommand");
}

void TestBleDevice::deleteFromDeviceClosed()
{
    QFETCH(QString, when);
    Rig rig;
    ZVBleDevice *device = rig.device.data();
    // Deletes the device while one of its own methods is still on the stack, which must then
    // return without touching a member. The destructor must not emit deviceClosed either: the
    // guarded pointer is cleared only in the QObject destructor, so this slot would delete the
    // device twice.
    auto deleteDevice = [&rig] { delete rig.device.data(); };
    if (when == QLatin1String("connect error") || when == QLatin1String("sync error")) {
        rig.script = when == QLatin1String("sync error") ? FakeBleSocket::Connect::SyncError
                                                         : FakeBleSocket::Connect::Error;
        // Connected before the open, because in these rows the failing open itself emits the
        // signal.
        connect(device, &ZVDevice::deviceClosed, this, deleteDevice);
        QVERIFY(!device->openDevice());
        QVERIFY(rig.device.isNull());
        flushDeferredDeletes();
        QVERIFY(rig.socket.isNull());
        return;
    }
    QVERIFY(device->openDevice());
    // From here on the plain device pointer may dangle after a call, so the checks below look only
    // at the guarded pointers in the rig.
    connect(device, &ZVDevice::deviceClosed, this, deleteDevice);
    SAMProtocal phy;
    phy.data = QByteArray::fromHex("0601");
    if (when == QLatin1String("close")) {
        QVERIFY(device->closeDevice());
    } else if (when == QLatin1String("reopen")) {
        // Opening an open device closes it first; the slot deletes it at that point, so the open
        // has to report failure.
        QVERIFY(!device->openDevice());
    } else {
        // Without an answer the exchange is still waiting when the events below fire at 20 ms. In
        // the timeout row nothing is scheduled, and the 200 ms limit closes the connection.
        rig.sim.setResponsive(false);
        if (when == QLatin1String("drop")) {
            QTimer::singleShot(20, rig.socket.data(), &FakeBleSocket::dropConnection);
        } else if (when == QLatin1String("close in wait")) {
            QTimer::singleShot(20, device, [device] { device->closeDevice(); });
        } else if (when == QLatin1String("receiveCommand")) {
            connect(device, &ZVDevice::receiveCommand, this, deleteDevice);
            rig.socket->injectLater(samFrame(QByteArray::fromHex("201190")), 20);
        }
        QVERIFY(!device->sendAndRecvProtocal(&phy, 200));
    }
    QVERIFY(rig.device.isNull());
    flushDeferredDeletes();
    QVERIFY(rig.socket.isNull());
}

// The service runs synchronous reads on its HTTP threads: every operation called from another
// thread runs in the device's own, where its socket and timers live.
void TestBleDevice::operationsFromAnotherThread()
{
    Rig rig;
    rig.sim.setVersion("THREAD V1");
    rig.sim.setIccid("89860012345678901234");
    rig.sim.setImsi("460001234567890123");
    ZVBleDevice *device = rig.device.data();
    QSignalSpy commands(device, &ZVDevice::receiveCommand);
    QSignalSpy closed(device, &ZVDevice::deviceClosed);
    struct Results {
        // Each flag starts with the opposite of the value expected later, so a step that did not
        // run shows up as a failure.
        bool opened = false, openNow = false, version = false, exchange = false, received = false;
        bool closedNow = true;
        QString iccid, imsi, apdu;
        QThread *socketThread = nullptr;
    } r;
    ReaderSimulator *sim = &rig.sim;
    QThread *worker = QThread::create([&r, device, sim, &rig] {
        r.opened = device->openDevice();
        // Recorded in the worker but compared after it has finished, since a failing check would
        // only return from the worker's function.
        r.socketThread = rig.socket ? rig.socket->thread() : nullptr;
        r.openNow = device->isOpen();
        r.version = device->checkVersion();
        SAMProtocal phy;
        phy.data = QByteArray::fromHex("0601");
        r.exchange = device->sendAndRecvProtocal(&phy, 1000);
        sim->pushFrame({0x20, 0x11, 0x90}, 1, 50ms);
        SAMProtocal placed;
        placed.data = QByteArray::fromHex("2011");
        r.received = device->recvProtocal(&placed, 1000) && placed.data == QByteArray::fromHex("201190");
        r.iccid = device->readICCID();
        r.imsi = device->readIMSI();
        r.apdu = device->sendApduList(QStringLiteral("A0A40000023F00"));
        device->sendCommand(samFrame(QByteArray::fromHex("09139031")));
        sim->pushFrame({0x09, 0x13, 0x90, 0x32});
        // Gives the device's thread time to collect and announce the pushed frame before the close
        // discards pending input.
        QThread::msleep(200);
        device->closeDevice();
        r.closedNow = device->isOpen();
    });
    worker->start();
    // This wait keeps the event loop of the device's thread running, which the worker's calls
    // depend on. Joining the thread here would leave them unserved.
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 30000);
    delete worker;
    QVERIFY(r.opened);
    QCOMPARE(r.socketThread, thread());
    QVERIFY(r.openNow);
    QVERIFY(r.version);
    QCOMPARE(device->version(), QStringLiteral("THREAD V1"));
    QVERIFY(r.exchange);
    QVERIFY(r.received);
    QCOMPARE(r.iccid, QStringLiteral("89860012345678901234"));
    QCOMPARE(r.imsi, QStringLiteral("460001234567890123"));
    QVERIFY2(r.apdu.startsWith(QStringLiteral("0810")), qPrintable(r.apdu));
    // The reader's push, made while the device was open, was announced.
    QTRY_VERIFY(!commands.isEmpty());
    // Only the last announcement is compared; earlier ones are not pinned down.
    QCOMPARE(commands.last().at(0).toByteArray(), samFrame(QByteArray::fromHex("09139032")));
    QVERIFY(!r.closedNow);
    QCOMPARE(closed.count(), 1);
}

// An operation from another thread while the device's thread is not running its event loop is
// refused once its time-out has passed, instead of blocking the caller for good.
void TestBleDevice::operationRefusedWhenTheDevicesThreadIsBusy()
{
    Rig rig;
    QVERIFY(rig.open());
    // Removes the version query sent by the open, so that the count of 0 below speaks for the
    // refused one alone.
    rig.sim.clearHistory();
    ZVBleDevice *device = rig.device.data();
    bool answered = true;
    QThread *worker = QThread::create([device, &answered] {
        SAMProtocal version;
        version.data = QByteArray::fromHex("0901");
        answered = device->sendAndRecvProtocal(&version, 200);
    });
    worker->start();
    // The device's thread waits for the worker without running its event loop.
    QVERIFY(worker->wait(20000));
    delete worker;
    QVERIFY(!answered);
    // The refused operation never runs later either, and the device goes on as before.
    QTest::qWait(50);
    QCOMPARE(requestsFor(rig.sim, 0x0901), 0);
    QVERIFY(device->checkVersion());
}

void TestBleDevice::realSocketWithoutAdapter_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("reader address") << kAddress;
    QTest::newRow("not an address") << QStringLiteral("AA:BB:../../etc");
    QTest::newRow("empty") << QString();
}

// The platform's own RFCOMM socket on a machine without a Bluetooth adapter: the open fails and
// leaves the device usable.
void TestBleDevice::realSocketWithoutAdapter()
{
    QFETCH(QString, address);
    // No socket factory is set, so the device makes its own socket.
    auto device = std::make_unique<ZVBleDevice>(address);
    QVERIFY(!device->openDevice());
    QVERIFY(!device->isOpen());
    SAMProtocal version;
    version.data = QByteArray::fromHex("0901");
    QVERIFY(!device->sendAndRecvProtocal(&version, 100));
    QVERIFY(!device->checkVersion());
    device->sendCommand(version.encode());
    // Closing succeeds even though the device was never open.
    QVERIFY(device->closeDevice());
    // The device is destroyed before the flush, so that a socket it hands to deleteLater is gone
    // before the next row.
    device.reset();
    flushDeferredDeletes();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int failed = 0;
    // Both runs get the same arguments, so a test selected on the command line runs with both
    // layouts. The results are added up, and the exit code is zero only if both passes succeed.
    for (const readersim::PhyIdLayout layout : {readersim::PhyIdLayout::Echo, readersim::PhyIdLayout::Status}) {
        g_layout = layout;
        TestBleDevice test;
        failed += QTest::qExec(&test, argc, argv);
    }
    return failed;
}
#include "tst_bledevice.moc"
