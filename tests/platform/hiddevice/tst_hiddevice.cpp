#include "platform/decoderhook.h"
#include "platform/profile.h"
#include "platform/samprotocal.h"
#include "platform/zvhiddevice.h"
#include "tests/platform/usb/usbfixture.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using readersim::Bytes;
using readersim::Fault;
using readersim::ReaderSimulator;
using namespace std::chrono_literals;
using readersim::kAnyCommand;

using usbtest::fault;
using usbtest::requestsFor;
using usbtest::pattern;
using usbtest::samFrame;
using usbtest::toBytes;
using usbtest::toQt;

namespace {

Bytes hexBytes(const char *hex)
{
    return toBytes(QByteArray::fromHex(hex));
}

QByteArray frameData(const QByteArray &frame)
{
    SAMProtocal p;
    return p.decode(frame) ? p.data : QByteArray("<undecodable>");
}

constexpr uint32_t kVersion = 0x0901;
constexpr uint32_t kPhyId = 0x0601;
constexpr uint32_t kApdu = 0x0810;

} // namespace

class TestHidDevice : public QObject {
    Q_OBJECT

    std::unique_ptr<usbsim::UsbTestbed> bed;
    int reader = -1;
    std::unique_ptr<ZVHidDevice> device;

    ReaderSimulator &sim() { return bed->simulator(reader); }

    QUsbDevice::Id readerId() { return usbtest::readerId(*bed, reader); }

    void openReader()
    {
        QVERIFY(device->openDevice());
        sim().clearHistory();
    }

private slots:
    void init();
    void cleanup();

    void openReadsVersion_data();
    void openReadsVersion();
    void openFailsAndRecovers_data();
    void openFailsAndRecovers();
    void longAnswersAcrossReports_data();
    void longAnswersAcrossReports();
    void lateAndDuplicatedAnswersStayApart();
    void pushesBesideAnAnswer_data();
    void pushesBesideAnAnswer();
    void frameArrivingWhenAnExchangeStarts();
    void asyncPathSplitsAndRejects_data();
    void asyncPathSplitsAndRejects();
    void exchangeStartedFromReceiveCommand();
    void synchronousCallsBesideAsynchronousPath();
    void cardCommandsTakeTurns();
    void turnEndsWhenNothingWasSent();
    void noTurnOutlivesTheOpenState();
    void exchangeHasWhatIsLeftOfItsBound_data();
    void exchangeHasWhatIsLeftOfItsBound();
    void keptBackRequestsAreBounded();
    void refusedWriteFailsAtOnce();
    void transferErrorsCloseDevice_data();
    void transferErrorsCloseDevice();
    void physicalId_data();
    void physicalId();
    void iccidAndImsi_data();
    void iccidAndImsi();
    void apduLists_data();
    void apduLists();
    void profileVariants_data();
    void profileVariants();
    void packRequests_data();
    void packRequests();
    // Last: once a reader was unplugged, later test beds of the process may see theirs vanish.
    void unplugDuringExchange();
};

void TestHidDevice::init()
{
    initProgram(Profile::Service);
    bed = std::make_unique<usbsim::UsbTestbed>();
    reader = bed->addReader(0x0483, 0x5752);
    QVERIFY(reader >= 0);
    // A card on the reader, so that the physical id is answered.
    readersim::Card card;
    card.text = toBytes(pattern(256));
    card.photo = toBytes(pattern(1024, 1));
    sim().setCard(card);
    device = std::make_unique<ZVHidDevice>(readerId());
}

void TestHidDevice::cleanup()
{
    device.reset();
    bed.reset();
    unregisterCurrentDecoder(this);
    initProgram(Profile::Service);
}

using Script = std::function<void(ReaderSimulator &)>;
Q_DECLARE_METATYPE(Script)

void TestHidDevice::openReadsVersion_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("version");

    QTest::newRow("plain") << Script([](ReaderSimulator &s) { s.setVersion("ZVSIM V1.0.0"); })
                           << "ZVSIM V1.0.0";
    // Length field 00 0A: three answer bytes and six of text.
    QTest::newRow("V1.0.3") << Script([](ReaderSimulator &s) { s.setVersion("V1.0.3"); }) << "V1.0.3";
    QTest::newRow("card-channel preamble") << Script([](ReaderSimulator &s) {
        s.setHandler([](ReaderSimulator &r, const readersim::Request &q) {
            if (q.command != kVersion)
                return false;
            r.emitFrame(toBytes(QByteArray("\x09\x01\x90V1.0.3", 9)), 2);
            return true;
        });
    }) << "V1.0.3";
    QTest::newRow("text ends at a zero byte") << Script([](ReaderSimulator &s) {
        s.setAnswer(kVersion, toBytes(QByteArray("\x09\x01\x90" "AB\0CD", 8)));
    }) << "AB";
    QTest::newRow("5-byte reports") << Script([](ReaderSimulator &s) {
        Fault f = fault(Fault::Kind::Split, kVersion);
        f.pieces = {5};
        f.delay = 2ms;
        s.addFault(f);
    }) << "ZVSIM V1.0.0";
    QTest::newRow("late within the time-out") << Script([](ReaderSimulator &s) {
        Fault f = fault(Fault::Kind::Delay, kVersion);
        f.delay = 150ms;
        s.addFault(f);
    }) << "ZVSIM V1.0.0";
    QTest::newRow("bad checksum is kept") << Script([](ReaderSimulator &s) {
        s.addFault(fault(Fault::Kind::BadChecksum, kVersion));
    }) << "ZVSIM V1.0.0";
    QTest::newRow("after a wrong echo") << Script([](ReaderSimulator &s) {
        s.setHandler([](ReaderSimulator &r, const readersim::Request &q) {
            if (q.command != kVersion)
                return false;
            r.emitFrame(hexBytes("060190080102030405060708"));
            r.emitFrame(toBytes(QByteArray("\x09\x01\x90W", 4)));
            return true;
        });
    }) << "W";
    QTest::newRow("after an unsolicited push") << Script([](ReaderSimulator &s) {
        s.setHandler([](ReaderSimulator &r, const readersim::Request &q) {
            if (q.command != kVersion)
                return false;
            r.pushFrame(toBytes(QByteArray("\x09\x13\x90") + pattern(100)));
            r.emitFrame(toBytes(QByteArray("\x09\x01\x90P", 4)));
            return true;
        });
    }) << "P";
    QTest::newRow("after a garbage report") << Script([](ReaderSimulator &s) {
        s.setHandler([](ReaderSimulator &r, const readersim::Request &q) {
            if (q.command != kVersion)
                return false;
            r.pushReport(toBytes(pattern(64)));
            r.emitFrame(toBytes(QByteArray("\x09\x01\x90G", 4)));
            return true;
        });
    }) << "G";
}

void TestHidDevice::openReadsVersion()
{
    QFETCH(Script, script);
    QFETCH(QString, version);
    script(sim());
    QVERIFY(device->openDevice());
    QVERIFY(device->isOpen());
    QCOMPARE(device->version(), version);
    QCOMPARE(device->deviceType(), ZVDevice::HidReader);
    QCOMPARE(device->deviceName(), readerId().toString());
}

void TestHidDevice::openFailsAndRecovers_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("versionRequests");

    QTest::newRow("no answer") << Script([](ReaderSimulator &s) {
        s.addFault(fault(Fault::Kind::Drop, kVersion, -1));
    }) << 1;
    QTest::newRow("empty version text") << Script([](ReaderSimulator &s) { s.setVersion(""); }) << 1;
    QTest::newRow("only a wrong echo") << Script([](ReaderSimulator &s) {
        Fault f = fault(Fault::Kind::Replace, kVersion, -1);
        f.bytes = ReaderSimulator::encodeSam(hexBytes("060190080102030405060708"));
        s.addFault(f);
    }) << 1;
    QTest::newRow("foreign preamble") << Script([](ReaderSimulator &s) {
        s.addFault(fault(Fault::Kind::BadPreamble, kVersion, -1));
    }) << 1;
    // A length field of zero is no frame: three attempts, each rejected.
    QTest::newRow("zero length field") << Script([](ReaderSimulator &s) {
        Fault f = fault(Fault::Kind::Replace, kVersion, -1);
        f.bytes = hexBytes("AAAAAA9669000009019000");
        s.addFault(f);
    }) << 1;
    QTest::newRow("hung reader") << Script([](ReaderSimulator &s) { s.setResponsive(false); }) << 0;
}

void TestHidDevice::openFailsAndRecovers()
{
    QFETCH(Script, script);
    QFETCH(int, versionRequests);
    script(sim());
    QElapsedTimer t;
    t.start();
    QVERIFY(!device->openDevice());
    QVERIFY(t.elapsed() < 5000);
    QVERIFY(!device->isOpen());
    QVERIFY(requestsFor(sim(), kVersion) >= versionRequests);

    sim().clearFaults();
    sim().setHandler(nullptr);
    sim().setResponsive(true);
    sim().setVersion("ZVSIM V1.0.0");
    QVERIFY(device->openDevice());
    QCOMPARE(device->version(), QString("ZVSIM V1.0.0"));
}

void TestHidDevice::longAnswersAcrossReports_data()
{
    QTest::addColumn<int>("frameSize");
    QTest::addColumn<int>("pieces");

    for (int size : {64, 65, 128, 129, 200, 1500}) {
        QTest::addRow("%d bytes in full reports", size) << size << 0;
        QTest::addRow("%d bytes in 13-byte reports", size) << size << 13;
    }
}

// Answers longer than one report, through the synchronous exchange and the asynchronous path.
void TestHidDevice::longAnswersAcrossReports()
{
    QFETCH(int, frameSize);
    QFETCH(int, pieces);
    openReader();

    // An APDU answer: 08 10 90, the response, and the frame's 8 bytes around it.
    const QByteArray apdu = QByteArray::fromHex("00B0000010");
    const QByteArray response = pattern(frameSize - 11);
    sim().setApduAnswer(toBytes(apdu), toBytes(response));
    if (pieces) {
        Fault f = fault(Fault::Kind::Split, kApdu);
        f.pieces = {size_t(pieces)};
        sim().addFault(f);
    }
    QCOMPARE(device->sendApduList(QString::fromLatin1(apdu.toHex())),
             QString::fromLatin1((QByteArray("\x08\x10\x90") + response).toHex()));

    // The same size pushed by the reader on its own; a second frame follows right behind.
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    QSignalSpy errors(device.get(), &ZVDevice::receiveDataError);
    const QByteArray push = QByteArray("\x09\x13\x90") + pattern(frameSize - 11, 3);
    const QByteArray second("\x09\x13\x90\x01", 4);
    if (pieces) {
        const QByteArray stream = samFrame(push) + samFrame(second);
        for (int at = 0; at < stream.size(); at += pieces)
            sim().pushReport(toBytes(stream.mid(at, pieces)));
    } else {
        sim().pushFrame(toBytes(push));
        sim().pushFrame(toBytes(second));
    }
    QTRY_COMPARE(frames.count(), 2);
    QCOMPARE(frameData(frames.at(0).at(0).toByteArray()), push);
    QCOMPARE(frameData(frames.at(1).at(0).toByteArray()), second);
    QCOMPARE(errors.count(), 0);
}

void TestHidDevice::lateAndDuplicatedAnswersStayApart()
{
    openReader();
    // The physical id comes after its exchange gave up, just before the next exchange's answer.
    Fault late = fault(Fault::Kind::Delay, kPhyId);
    late.delay = 1150ms;
    sim().addFault(late);
    QVERIFY(!device->checkphyID());
    sim().setVersion("SECOND");
    QVERIFY(device->checkVersion());
    QCOMPARE(device->version(), QString("SECOND"));
    QCOMPARE(device->phyID(), QString());

    // Every version answer comes twice: the copy goes to the asynchronous path, not to the
    // next exchange.
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    sim().setHandler([](ReaderSimulator &r, const readersim::Request &q) {
        if (q.command != kVersion)
            return false;
        r.emitFrame(toBytes(QByteArray("\x09\x01\x90TWICE", 8)));
        r.emitFrame(toBytes(QByteArray("\x09\x01\x90TWICE", 8)));
        return true;
    });
    QVERIFY(device->checkVersion());
    QCOMPARE(device->version(), QString("TWICE"));
    QTRY_COMPARE(frames.count(), 1);
    QCOMPARE(frameData(frames.at(0).at(0).toByteArray()), QByteArray("\x09\x01\x90TWICE", 8));
    QVERIFY(device->checkphyID());
    QCOMPARE(device->phyID(), QString("0102030405060708"));
}

// Frames the reader sends by itself reach the asynchronous path even when they share reports
// with an exchange's answer; stale answers to earlier commands do not.
void TestHidDevice::pushesBesideAnAnswer_data()
{
    QTest::addColumn<QByteArray>("before");  // reports sent ahead of the answer report
    QTest::addColumn<QByteArray>("behind");  // bytes in the answer's report, behind the answer
    QTest::addColumn<QList<QByteArray>>("announced");
    QTest::addColumn<QByteArray>("listened");  // the command a feature listens for meanwhile

    const QByteArray scan("\x09\x13\x90" "42", 5);
    const QByteArray placed("\x20\x11\x90", 3);
    const QByteArray timedOut("\x09\x3C\x41", 3);
    const QByteArray card("\x90\x00\x00", 3);
    QTest::newRow("push behind the answer in one short report")
        << QByteArray() << samFrame(scan) << QList<QByteArray>{scan} << QByteArray();
    QTest::newRow("two pushes behind the answer")
        << QByteArray() << samFrame(placed) + samFrame(timedOut) << QList<QByteArray>{placed, timedOut} << QByteArray();
    QTest::newRow("push ahead of the answer") << samFrame(scan) << QByteArray() << QList<QByteArray>{scan} << QByteArray();
    QTest::newRow("card-channel frame ahead") << samFrame(card, 2) << QByteArray() << QList<QByteArray>{card} << QByteArray();
    QTest::newRow("long push ahead") << samFrame(QByteArray("\x09\x13\x90") + pattern(150)) << QByteArray()
                                     << QList<QByteArray>{QByteArray("\x09\x13\x90") + pattern(150)} << QByteArray();
    QTest::newRow("stale card answer ahead") << samFrame(QByteArray("\x00\x00\x90", 3)) << QByteArray()
                                             << QList<QByteArray>{} << QByteArray();
    // What comes behind the answer is the asynchronous path's, whatever it is.
    QTest::newRow("any frame behind") << QByteArray() << samFrame(QByteArray("\x06\x01\x80", 3))
                                      << QList<QByteArray>{QByteArray("\x06\x01\x80", 3)} << QByteArray();
    // A passport piece or a network identity card that another caller's exchange meets is the
    // listening feature's; without a listener it is an answer nobody waits for.
    const QByteArray piece = QByteArray("\x06\x0C\x90", 3) + pattern(80);
    const QByteArray netCard = QByteArray("\x09\x3F\x90", 3) + pattern(20);
    QTest::newRow("piece ahead, listened for") << samFrame(piece) << QByteArray() << QList<QByteArray>{piece}
                                               << QByteArray("\x06\x0C", 2);
    QTest::newRow("two pieces ahead, listened for") << samFrame(piece) + samFrame(piece) << QByteArray()
                                                    << QList<QByteArray>{piece, piece} << QByteArray("\x06\x0C", 2);
    QTest::newRow("network identity card ahead, listened for")
        << samFrame(netCard) << QByteArray() << QList<QByteArray>{netCard} << QByteArray("\x09\x3F", 2);
    QTest::newRow("piece ahead, another command listened for")
        << samFrame(piece) << QByteArray() << QList<QByteArray>{} << QByteArray("\x09\x3F", 2);
}

void TestHidDevice::pushesBesideAnAnswer()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, behind);
    QFETCH(QList<QByteArray>, announced);
    QFETCH(QByteArray, listened);
    openReader();
    if (!listened.isEmpty())
        device->listenFor(listened);
    sim().setHandler([before, behind](ReaderSimulator &r, const readersim::Request &q) {
        if (q.command != kVersion)
            return false;
        if (!before.isEmpty())
            r.pushRaw(toBytes(before));
        r.pushReport(toBytes(samFrame(QByteArray("\x09\x01\x90V", 4)) + behind));
        return true;
    });
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    QVERIFY(device->checkVersion());
    QCOMPARE(device->version(), QString("V"));
    // No further report comes to push the frames out: they are announced as they are.
    QTRY_COMPARE(frames.count(), announced.size());
    QTest::qWait(100);
    QCOMPARE(frames.count(), announced.size());
    for (int i = 0; i < announced.size(); ++i)
        QCOMPARE(frameData(frames.at(i).at(0).toByteArray()), announced.at(i));
}

// A frame a feature listens for that is still arriving when another caller's exchange starts is
// read to its end and handed on, not dropped with the bytes that wait.
void TestHidDevice::frameArrivingWhenAnExchangeStarts()
{
    openReader();
    const QByteArray data = QByteArray("\x06\x0C\x90", 3) + pattern(100);
    const QByteArray piece = samFrame(data);
    QVERIFY(piece.size() > 64);
    device->listenFor(QByteArray("\x06\x0C", 2));
    // The first report waits in the transfer, for the next exchange.
    device->setAsyncRead(false);
    auto *transfer = device->findChild<QUsbTransfer *>();
    QVERIFY(transfer);
    QSignalSpy arrived(transfer, &QIODevice::readyRead);
    sim().pushRaw(toBytes(piece.left(64)));
    // Announced on the USB event thread: it may come before a wait would begin.
    QTRY_VERIFY_WITH_TIMEOUT(!arrived.isEmpty(), 5000);
    sim().setHandler([piece](ReaderSimulator &r, const readersim::Request &q) {
        if (q.command != kVersion)
            return false;
        r.pushRaw(toBytes(piece.mid(64)));
        r.pushReport(toBytes(samFrame(QByteArray("\x09\x01\x90V", 4))));
        return true;
    });
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    QVERIFY(device->checkVersion());
    QCOMPARE(device->version(), QString("V"));
    QTRY_COMPARE(frames.count(), 1);
    QCOMPARE(frameData(frames.first().first().toByteArray()), data);
}

void TestHidDevice::asyncPathSplitsAndRejects_data()
{
    QTest::addColumn<QList<QByteArray>>("reports");
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<int>("dataErrors");

    const QByteArray a("\x09\x13\x90" "A", 4);
    const QByteArray b = QByteArray("\x20\x11\x90") + pattern(70);
    QTest::newRow("garbage, then a frame") << QList<QByteArray>{pattern(64), samFrame(a)}
                                           << QList<QByteArray>{a} << 1;
    QTest::newRow("zero report, then a frame") << QList<QByteArray>{QByteArray(64, '\0'), samFrame(a)}
                                               << QList<QByteArray>{a} << 1;
    QTest::newRow("card-channel frame") << QList<QByteArray>{samFrame(b, 2)} << QList<QByteArray>{b} << 0;
    QTest::newRow("two frames in one short report")
        << QList<QByteArray>{samFrame(a) + samFrame(a)} << QList<QByteArray>{a, a} << 0;
    QTest::newRow("frame, garbage, frame")
        << QList<QByteArray>{samFrame(a) + QByteArray(52, '\0'), pattern(64, 9), samFrame(b)}
        << QList<QByteArray>{a, b} << 1;
    // A preamble whose length field is zero describes no frame.
    QTest::newRow("zero length field") << QList<QByteArray>{QByteArray::fromHex("aaaaaa966900000901"), samFrame(a)}
                                       << QList<QByteArray>{a} << 1;
}

void TestHidDevice::asyncPathSplitsAndRejects()
{
    QFETCH(QList<QByteArray>, reports);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(int, dataErrors);
    openReader();
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    QSignalSpy errors(device.get(), &ZVDevice::receiveDataError);
    for (const QByteArray &r : reports) {
        if (r.size() > 64)
            sim().pushRaw(toBytes(r));
        else
            sim().pushReport(toBytes(r));
    }
    QTRY_COMPARE(frames.count(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(frameData(frames.at(i).at(0).toByteArray()), expected.at(i));
    QCOMPARE(errors.count(), dataErrors);
}

// A receiver may answer a frame with an exchange of its own, from inside the signal.
void TestHidDevice::exchangeStartedFromReceiveCommand()
{
    openReader();
    bool exchanged = false;
    connect(device.get(), &ZVDevice::receiveCommand, this, [&] { exchanged = device->checkphyID(); });
    device->sendCommand(samFrame(QByteArray("\x09\x01", 2)));
    QTRY_VERIFY(exchanged);
    QCOMPARE(device->phyID(), QString("0102030405060708"));
}

// Two HTTP threads run exchanges on one reader while the owner's thread runs the asynchronous
// path and the reader pushes frames of its own in between: the receive lock gives each
// exchange the reader to itself, so no answer goes astray. (Without the lock the two exchanges
// drop and take each other's answers at once.)
void TestHidDevice::synchronousCallsBesideAsynchronousPath()
{
    openReader();
    std::atomic<int> pushes{0};
    sim().setHandler([&pushes](ReaderSimulator &r, const readersim::Request &q) {
        if (q.command == kPhyId)
            r.pushFrame(toBytes(QByteArray("\x09\x13\x90") + QByteArray::number(pushes++)));
        return false;
    });
    // Answers in pieces, so that the other threads see reports while an exchange is reading.
    Fault split = fault(Fault::Kind::Split, kAnyCommand, -1);
    split.pieces = {8};
    split.delay = 2ms;
    sim().addFault(split);
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    std::atomic<int> goodIds{0};
    std::atomic<int> goodVersions{0};
    QThread *ids = QThread::create([this, &goodIds] {
        for (int i = 0; i < 25; ++i) {
            if (device->checkphyID() && device->phyID() == QLatin1String("0102030405060708"))
                ++goodIds;
            QThread::msleep(i % 3);
        }
    });
    QThread *versions = QThread::create([this, &goodVersions] {
        for (int i = 0; i < 25; ++i) {
            goodVersions += device->checkVersion() ? 1 : 0;
            QThread::msleep(i % 2);
        }
    });
    // Meanwhile the owner's thread writes commands of its own, which switch the asynchronous
    // path on in the middle of the exchanges, and the reader pushes frames; it runs its event
    // loop all the while, so each report reaches the asynchronous path at once.
    const QByteArray notice = samFrame(QByteArray("\x09\x10\x00\x01", 4));
    int ticks = 0;
    QTimer writer;
    writer.setInterval(1);
    connect(&writer, &QTimer::timeout, this, [&] {
        device->sendCommand(notice);
        if (ticks++ % 4 == 0)
            sim().pushFrame(hexBytes("091390AA"));
    });
    QEventLoop loop;
    QTimer check;
    check.setInterval(10);
    connect(&check, &QTimer::timeout, &loop, [&] {
        if (ids->isFinished() && versions->isFinished())
            loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    ids->start();
    versions->start();
    writer.start();
    check.start();
    loop.exec();
    writer.stop();
    check.stop();
    QVERIFY(ids->wait(30000));
    QVERIFY(versions->wait(30000));
    delete ids;
    delete versions;
    QCOMPARE(goodIds.load(), 25);
    QCOMPARE(goodVersions.load(), 25);
    QTest::qWait(50);
    for (const QList<QVariant> &args : qAsConst(frames))
        QVERIFY2(frameData(args.at(0).toByteArray()).startsWith("\x09\x13\x90"),
                 "an exchange's answer reached the asynchronous path");
}

void TestHidDevice::transferErrorsCloseDevice_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("reportBetween");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("closed");

    QTest::newRow("21 errors") << 21 << false << 0 << true;
    QTest::newRow("20 errors") << 20 << false << 0 << false;
    QTest::newRow("20, a report, 20") << 20 << true << 20 << false;
    QTest::newRow("20, a report, 21") << 20 << true << 21 << true;
}

void TestHidDevice::transferErrorsCloseDevice()
{
    QFETCH(int, before);
    QFETCH(bool, reportBetween);
    QFETCH(int, after);
    QFETCH(bool, closed);
    openReader();
    QSignalSpy closes(device.get(), &ZVDevice::deviceClosed);
    const QByteArray request = samFrame(QByteArray("\x09\x10\x00\x01", 4));
    auto failWrites = [&](int n) {
        // ENOMEM, unlike EIO, leaves the device's status alone: only the count closes it.
        bed->failNext(reader, usbsim::UsbOp::SubmitOut, ENOMEM, n);
        for (int i = 0; i < n && device->isOpen(); ++i)
            device->sendCommand(request);
        QTest::qWait(50);
    };
    failWrites(before);
    if (reportBetween) {
        QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
        sim().pushFrame(hexBytes("091390"));
        QTRY_COMPARE(frames.count(), 1);
    }
    failWrites(after);
    QCOMPARE(!device->isOpen(), closed);
    QCOMPARE(closes.count(), closed ? 1 : 0);
}

// A request the USB stack refuses to send ends the attempt at once instead of waiting for an
// answer that cannot come.
void TestHidDevice::cardCommandsTakeTurns()
{
    // The card commands' answers carry the status bytes 00 00 where others echo the command:
    // with the physical id answered that way too, two outstanding at once could not be told
    // apart. Each waits for the other's answer.
    openReader();
    sim().setPhyIdLayout(readersim::PhyIdLayout::Status);
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    const auto runInThread = [](const std::function<void()> &work) {
        std::unique_ptr<QThread> thread(QThread::create(work));
        thread->start();
        QVERIFY(QTest::qWaitFor([&] { return thread->isFinished(); }, 30000));
    };

    // The read command is outstanding on the asynchronous path (its answer 600 ms away): the
    // physical id waits for that answer to go there, then asks.
    Fault slowRead = fault(Fault::Kind::Delay, 0x3001);
    slowRead.delay = 600ms;
    sim().addFault(slowRead);
    device->sendCommand(samFrame(QByteArray("\x30\x01", 2)));
    bool idRead = false;
    runInThread([&] { idRead = device->checkphyID(); });
    QVERIFY(idRead);
    QCOMPARE(device->phyID(), QStringLiteral("0102030405060708"));
    QVERIFY(QTest::qWaitFor([&] { return !frames.isEmpty(); }, 5000));
    QVERIFY(frameData(frames.first().first().toByteArray()).startsWith(QByteArray("\x00\x00\x90\x01\x00\x04\x00", 7)));

    // The physical id's exchange is outstanding (its answer 400 ms away): the find command
    // written meanwhile goes to the reader only once that answer is in.
    frames.clear();
    Fault slowId = fault(Fault::Kind::Delay, kPhyId);
    slowId.delay = 400ms;
    sim().addFault(slowId);
    std::atomic<int> pendingAtFind{-1};
    sim().setHandler([&pendingAtFind](ReaderSimulator &r, const readersim::Request &q) {
        if (q.command == 0x2001)
            pendingAtFind = int(r.pendingReports());
        return false;
    });
    std::unique_ptr<QThread> idThread(QThread::create([&] { idRead = device->checkphyID(); }));
    idThread->start();
    QVERIFY(QTest::qWaitFor([&] { return requestsFor(sim(), kPhyId) > 0; }, 5000));
    device->sendCommand(samFrame(QByteArray("\x20\x01", 2)));
    QVERIFY(QTest::qWaitFor([&] { return idThread->isFinished() && !frames.isEmpty(); }, 10000));
    QVERIFY(idRead);
    QCOMPARE(device->phyID(), QStringLiteral("0102030405060708"));
    QCOMPARE(pendingAtFind.load(), 0);
    QCOMPARE(frameData(frames.first().first().toByteArray()), QByteArray("\x00\x00\x9F", 3));
}

// A card command's turn ends as soon as nothing can answer it any more: when its request never
// reached the reader. A find command written without waiting then goes to the reader at once,
// not after the failed exchange's time-out (10 s here). (A device closed under a turn: see
// noTurnOutlivesTheOpenState, where the order of the close and the exchange's end is chosen.)
void TestHidDevice::turnEndsWhenNothingWasSent()
{
    openReader();
    bed->failNext(reader, usbsim::UsbOp::SubmitOut, ENOMEM, 3);
    SAMProtocal p;
    p.data = QByteArray("\x06\x01", 2);
    QVERIFY(!device->sendAndRecvProtocal(&p, 10000));
    QCOMPARE(requestsFor(sim(), kPhyId), 0);

    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    device->sendCommand(samFrame(QByteArray("\x20\x01", 2)));
    QTRY_VERIFY_WITH_TIMEOUT(!frames.isEmpty(), 5000);
    QCOMPARE(frameData(frames.first().first().toByteArray()), QByteArray("\x00\x00\x9F", 3));
}

// The record of turns by itself: an exchange whose device closed under it leaves nothing
// outstanding, whether it ends before or after the close is recorded.
void TestHidDevice::noTurnOutlivesTheOpenState()
{
    SAMProtocal rules;
    SAMProtocal find;
    find.data = QByteArray("\x20\x01", 2);
    const QByteArray request = find.encode();
    for (const bool endFirst : {true, false}) {
        AnswerTurns turns;
        QVERIFY(turns.takeTurn(request, 1000));
        if (endFirst)
            turns.endTurn(AnswerTurns::End::Unanswered, 10000);
        turns.reset();
        if (!endFirst)
            turns.endTurn(AnswerTurns::End::Unanswered, 10000);
        QVERIFY2(turns.holdBack(request) == AnswerTurns::Hold::Now, endFirst ? "ended first" : "closed first");
    }
    // Without a close, an unanswered request stays outstanding until its answer or its bound.
    AnswerTurns turns;
    QVERIFY(turns.takeTurn(request, 1000));
    turns.endTurn(AnswerTurns::End::Unanswered, 10000);
    QVERIFY(turns.holdBack(request) == AnswerTurns::Hold::KeptBack);
    QCOMPARE(turns.settle(rules, samFrame(QByteArray("\x00\x00\x9F", 3))), AnswerTurns::Fate::Stale);
    QDeadlineTimer recheck;
    QCOMPARE(turns.nextDeferred(&recheck), request);
}

// A card command that waited has only what is left of its time-out for the exchange: its
// caller's bound covers the wait too, whether it waited for the answer of a card command sent
// before or for another exchange to end.
void TestHidDevice::exchangeHasWhatIsLeftOfItsBound_data()
{
    QTest::addColumn<bool>("behindAnExchange");
    QTest::newRow("behind a read command") << false;
    QTest::newRow("behind another exchange") << true;
}

void TestHidDevice::exchangeHasWhatIsLeftOfItsBound()
{
    QFETCH(bool, behindAnExchange);
    openReader();
    sim().setPhyIdLayout(readersim::PhyIdLayout::Status);
    // What is ahead ends after 1000 ms; the physical id is answered 1500 ms after it is asked,
    // 2500 ms after the start: past its 2000 ms.
    const uint32_t ahead = behindAnExchange ? kVersion : 0x3001;
    Fault slowAhead = fault(Fault::Kind::Delay, ahead);
    slowAhead.delay = 1000ms;
    sim().addFault(slowAhead);
    Fault slowId = fault(Fault::Kind::Delay, kPhyId);
    slowId.delay = 1500ms;
    sim().addFault(slowId);
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    std::unique_ptr<QThread> before;
    std::atomic<bool> versionRead{false};
    if (behindAnExchange) {
        before.reset(QThread::create([&] {
            SAMProtocal p;
            p.data = QByteArray("\x09\x01", 2);
            versionRead = device->sendAndRecvProtocal(&p, 3000);
        }));
        before->start();
    } else {
        device->sendCommand(samFrame(QByteArray("\x30\x01", 2)));
    }
    QVERIFY(QTest::qWaitFor([&] { return requestsFor(sim(), ahead) > 0; }, 5000));
    std::atomic<bool> answered{true};
    std::unique_ptr<QThread> thread(QThread::create([&] {
        SAMProtocal p;
        p.data = QByteArray("\x06\x01", 2);
        answered = device->sendAndRecvProtocal(&p, 2000);
    }));
    thread->start();
    QVERIFY(QTest::qWaitFor([&] { return thread->isFinished() && (!before || before->isFinished()); }, 20000));
    QVERIFY2(!answered, "the exchange took the whole time-out again after waiting");
    QCOMPARE(requestsFor(sim(), kPhyId), 1);
    if (behindAnExchange) {
        QVERIFY(versionRead);
    } else {
        // The read's answer went to the asynchronous path; the late physical id goes nowhere.
        QTRY_COMPARE(frames.count(), 1);
        QVERIFY(frameData(frames.first().first().toByteArray()).startsWith(QByteArray("\x00\x00\x90", 3)));
    }
}

// Card commands written without waiting queue behind the outstanding one up to a bound; one
// beyond it is refused at once, and the card read it belongs to learns so.
void TestHidDevice::keptBackRequestsAreBounded()
{
    openReader();
    Fault slowRead = fault(Fault::Kind::Delay, 0x3001);
    slowRead.delay = 3000ms;
    sim().addFault(slowRead);
    QSignalSpy refused(device.get(), &ZVDevice::commandRefused);
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    device->sendCommand(samFrame(QByteArray("\x30\x01", 2)));
    for (int i = 0; i < AnswerTurns::kMaxKeptBack; ++i)
        device->sendCommand(samFrame(QByteArray("\x20\x01", 2)));
    QCOMPARE(refused.count(), 0);
    const QByteArray select = samFrame(QByteArray("\x20\x02", 2));
    device->sendCommand(select);
    QCOMPARE(refused.count(), 1);
    QCOMPARE(refused.first().first().toByteArray(), select);
    // The kept ones still go, one after the other, once the read's answer is in.
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() == 1 + AnswerTurns::kMaxKeptBack, 20000);
    QCOMPARE(requestsFor(sim(), 0x2001), AnswerTurns::kMaxKeptBack);
    QCOMPARE(requestsFor(sim(), 0x2002), 0);
}

void TestHidDevice::refusedWriteFailsAtOnce()
{
    openReader();
    bed->failNext(reader, usbsim::UsbOp::SubmitOut, ENOMEM, 3);
    SAMProtocal p;
    p.data = QByteArray("\x09\x01", 2);
    QElapsedTimer t;
    t.start();
    QVERIFY(!device->sendAndRecvProtocal(&p, 10000));
    QVERIFY2(t.elapsed() < 5000, "the exchange waited for an answer to a request never sent");
    QCOMPARE(requestsFor(sim(), kVersion), 0);
    // The next exchange goes through.
    QVERIFY(device->checkVersion());
}

void TestHidDevice::unplugDuringExchange()
{
    openReader();
    Fault f = fault(Fault::Kind::Delay, kPhyId);
    f.delay = 5000ms;
    sim().addFault(f);
    QTimer::singleShot(100, this, [this] { bed->unplug(reader); });
    QElapsedTimer t;
    t.start();
    QVERIFY(!device->checkphyID());
    QVERIFY(t.elapsed() < 4000);
    QVERIFY(!device->checkVersion());
    QVERIFY(device->closeDevice());
    QVERIFY(!device->openDevice());
}

void TestHidDevice::physicalId_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("id");

    QTest::newRow("echoed code") << QByteArray::fromHex("06019008a1b2c3d4e5f60718") << true << "a1b2c3d4e5f60718";
    QTest::newRow("status bytes") << QByteArray::fromHex("00009008a1b2c3d4e5f60718") << true << "a1b2c3d4e5f60718";
    QTest::newRow("status 90 in the payload") << QByteArray::fromHex("060190900008a1b2c3d4e5f60718ff") << true
                                              << "a1b2c3d4e5f60718";
    QTest::newRow("four-byte id") << QByteArray::fromHex("06019004DEADBEEF") << true << "deadbeef";
    // An answer without an id clears the last card's: no later read may take it for this card.
    QTest::newRow("no card") << QByteArray::fromHex("060180") << false << "";
    QTest::newRow("payload of one byte") << QByteArray::fromHex("06019008") << false << "";
    // Only an exchange that got no answer at all keeps the id it had.
    QTest::newRow("no answer") << QByteArray() << false << "0102030405060708";
}

void TestHidDevice::physicalId()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, ok);
    QFETCH(QString, id);
    openReader();
    QVERIFY(device->checkphyID());
    QCOMPARE(device->phyID(), QString("0102030405060708"));
    if (answer.isEmpty())
        sim().addFault(fault(Fault::Kind::Drop, kPhyId));
    else
        sim().setAnswer(kPhyId, toBytes(answer));
    QCOMPARE(device->checkphyID(), ok);
    QCOMPARE(device->phyID(), id);
}

void TestHidDevice::iccidAndImsi_data()
{
    QTest::addColumn<bool>("imsi");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QString>("expected");

    const QByteArray iccid = QByteArray::fromHex("98441032547698103254");
    const QByteArray imsi = QByteArray::fromHex("084906103254769810");
    QTest::newRow("ICCID") << false << iccid + QByteArray::fromHex("9000") << "89440123456789012345";
    QTest::newRow("ICCID, status 91 xx") << false << iccid + QByteArray::fromHex("9112") << "89440123456789012345";
    QTest::newRow("ICCID, status x0 xx") << false << iccid + QByteArray::fromHex("6012") << "89440123456789012345";
    QTest::newRow("ICCID, error status") << false << iccid + QByteArray::fromHex("6a82") << "";
    QTest::newRow("ICCID, 10 bytes") << false << iccid << "";
    QTest::newRow("IMSI") << true << imsi + QByteArray::fromHex("9000") << "809460012345678901";
    QTest::newRow("IMSI, error status") << true << imsi + QByteArray::fromHex("6d00") << "";
    QTest::newRow("IMSI, 9 bytes") << true << imsi << "";
}

void TestHidDevice::iccidAndImsi()
{
    QFETCH(bool, imsi);
    QFETCH(QByteArray, response);
    QFETCH(QString, expected);
    openReader();
    const Bytes readBinary = imsi ? hexBytes("A0B0000009") : hexBytes("A0B000000A");
    sim().setApduAnswer(readBinary, toBytes(response));
    const QString result = imsi ? device->readIMSI() : device->readICCID();
    QCOMPARE(result, expected);
    // The kept value changes only with an accepted answer.
    QCOMPARE(imsi ? device->ZVDevice::readIMSI() : device->ZVDevice::readICCID(), expected);
    QCOMPARE(requestsFor(sim(), kApdu), imsi ? 4 : 3);

    // A step that gets no answer ends the query.
    sim().clearHistory();
    sim().addFault(fault(Fault::Kind::Drop, kApdu));
    QCOMPARE(imsi ? device->readIMSI() : device->readICCID(), QString());
    QCOMPARE(requestsFor(sim(), kApdu), 1);
}

void TestHidDevice::apduLists_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("requests");

    QTest::newRow("two APDUs") << "00A4040002,00B0000002" << "0810909000" "0810901234" << 2;
    QTest::newRow("blanks inside") << "00 A4 04 00 02" << "0810909000" << 1;
    QTest::newRow("empty list") << "" << "0810906d00" << 1;
    QTest::newRow("empty item") << "00A4040002," << "0810909000" "0810906d00" << 2;
    QTest::newRow("not hexadecimal") << "00A4040002,00ZZ" << "" << 1;
    QTest::newRow("odd digit count") << "0A4" << "" << 0;
}

void TestHidDevice::apduLists()
{
    QFETCH(QString, list);
    QFETCH(QString, expected);
    QFETCH(int, requests);
    openReader();
    sim().setApduAnswer(hexBytes("00A4040002"), hexBytes("9000"));
    sim().setApduAnswer(hexBytes("00B0000002"), hexBytes("1234"));
    QCOMPARE(device->sendApduList(list), expected);
    QCOMPARE(requestsFor(sim(), kApdu), requests);
}

void TestHidDevice::profileVariants_data()
{
    QTest::addColumn<int>("program");
    QTest::addColumn<bool>("announcesClose");
    QTest::addColumn<bool>("asyncAfterTimeout");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<bool>("takesFirstFrame");

    QTest::newRow("cardhub") << int(Profile::Service) << true << false << 3 << false;
    QTest::newRow("idstation") << int(Profile::Desktop) << false << true << 1 << true;
    QTest::newRow("devsetup") << int(Profile::Setup) << false << true << 1 << true;
}

void TestHidDevice::profileVariants()
{
    QFETCH(int, program);
    QFETCH(bool, announcesClose);
    QFETCH(bool, asyncAfterTimeout);
    QFETCH(int, attempts);
    QFETCH(bool, takesFirstFrame);
    device.reset();
    initProgram(Profile(program));
    device = std::make_unique<ZVHidDevice>(readerId());
    openReader();
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);
    QSignalSpy protocals(device.get(), &ZVDevice::receiveProtocal);
    QSignalSpy closes(device.get(), &ZVDevice::deviceClosed);

    // An answer with another command code: only the service waits for its own code.
    sim().setAnswer(kVersion, toBytes(QByteArray("\x09\x12\x90SETUP", 8)));
    QCOMPARE(device->checkVersion(), takesFirstFrame);
    if (takesFirstFrame)
        QCOMPARE(device->version(), QString("SETUP"));
    sim().setAnswer(kVersion, {});
    sim().clearHistory();

    // A refused write: only the service tries again, and its next attempt gets the answer.
    bed->failNext(reader, usbsim::UsbOp::SubmitOut, ENOMEM, 1);
    QCOMPARE(device->checkVersion(), attempts == 3);
    QCOMPARE(requestsFor(sim(), kVersion), attempts == 3 ? 1 : 0);

    // After an exchange that timed out, a pushed frame reaches receiveCommand only where the
    // exchange handed the bytes back.
    sim().addFault(fault(Fault::Kind::Drop, kVersion));
    QVERIFY(!device->checkVersion());
    sim().pushFrame(hexBytes("09139001"));
    // Once the host has taken the report, it either comes out on its own or waits.
    QTRY_COMPARE(int(sim().pendingReports()), 0);
    if (asyncAfterTimeout)
        QTRY_COMPARE(frames.count(), 1);
    QCOMPARE(frames.count(), asyncAfterTimeout ? 1 : 0);
    QCOMPARE(protocals.count(), program == int(Profile::Service) ? 0 : frames.count());
    if (!protocals.isEmpty()) {
        const SAMProtocal p = protocals.at(0).at(0).value<SAMProtocal>();
        QCOMPARE(p.kind, int(SAMProtocal::Module));
        QCOMPARE(int(p.length), 5);
    }
    // Where it waits, the next exchange finds it and hands it on instead of dropping it.
    QVERIFY(device->checkVersion());
    QTRY_COMPARE(frames.count(), 1);
    QCOMPARE(frameData(frames.at(0).at(0).toByteArray()), QByteArray::fromHex("09139001"));

    QVERIFY(device->closeDevice());
    QCOMPARE(closes.count(), announcesClose ? 1 : 0);
}

void TestHidDevice::packRequests_data()
{
    QTest::addColumn<int>("code");       // 1: 5A 01, 2: 5A 02
    QTest::addColumn<int>("step");       // the decoder's step counter
    QTest::addColumn<QList<int>>("chunks"); // offset, size pairs; -1, 0 for the fixed frame
    QTest::addColumn<bool>("reassembled");

    // The pack is a 300-byte frame: five reports; each report is answered by itself. Every row
    // starts with the pack offset at 10.
    QTest::newRow("01, step 10: 80 bytes each") << 1 << 10 << QList<int>{10, 80, 90, 80, 170, 80} << false;
    QTest::newRow("01, step 9: restarts at 10") << 1 << 9 << QList<int>{10, 80, 10, 80, 10, 80, 10, 80} << false;
    QTest::newRow("01, step 11: 54 bytes") << 1 << 11 << QList<int>{10, 54, 64, 54, 118, 54, 172, 54, 226, 54} << false;
    QTest::newRow("01, step 16: 16 bytes") << 1 << 16 << QList<int>{10, 16, 26, 16, 42, 16, 58, 16, 74, 16} << false;
    QTest::newRow("01, step 30: 64 bytes") << 1 << 30 << QList<int>{10, 64, 74, 64, 138, 64, 202, 64} << false;
    QTest::newRow("01, step 8: fixed frame") << 1 << 8 << QList<int>{-1, 0, -1, 0, -1, 0, -1, 0, -1, 0} << false;
    QTest::newRow("01, step 31: fixed, pack dropped") << 1 << 31 << QList<int>{-1, 0} << false;
    QTest::newRow("01, step 7: nothing") << 1 << 7 << QList<int>{} << false;
    QTest::newRow("02, step 31: fixed frame") << 2 << 31 << QList<int>{-1, 0, -1, 0, -1, 0, -1, 0, -1, 0} << false;
    QTest::newRow("02, step 32: restarts at 10") << 2 << 32 << QList<int>{10, 80, 10, 80, 10, 80, 10, 80} << false;
    QTest::newRow("02, step 20: to the frame's end") << 2 << 20 << QList<int>{10, 80, 90, 80, 170, 80, 250, 50} << false;
    QTest::newRow("no decoder") << 1 << -1 << QList<int>{} << true;
}

void TestHidDevice::packRequests()
{
    QFETCH(int, code);
    QFETCH(int, step);
    QFETCH(QList<int>, chunks);
    QFETCH(bool, reassembled);
    device.reset();
    initProgram(Profile::Desktop);
    device = std::make_unique<ZVHidDevice>(readerId());
    openReader();
    std::atomic<int> counter{9};
    // The device asks for the step once for every report it reads: how many it has read, so
    // that the step changes only between reports and the frames are counted once all are in.
    std::atomic<int> reportsRead{0};
    registerCurrentDecoder(this, [&counter, &reportsRead] {
        ++reportsRead;
        return counter.load();
    });
    const auto unregister = qScopeGuard([this] { unregisterCurrentDecoder(this); });
    QSignalSpy frames(device.get(), &ZVDevice::receiveCommand);

    // Sets the pack offset to 10 and answers nothing: the pack is too short for 80 bytes.
    sim().pushFrame(toBytes(QByteArray("\x5A\x01", 2) + pattern(20)));
    QTRY_COMPARE(reportsRead.load(), 1);
    QCOMPARE(frames.count(), 0);

    if (step < 0)
        unregisterCurrentDecoder(this);
    counter = step;
    // 7 header bytes, 292 data bytes and the checksum.
    const QByteArray data = QByteArray("\x5A", 1) + char(code) + pattern(290, 5);
    const QByteArray pack = samFrame(data) + QByteArray(320 - 300, '\0');
    sim().pushFrame(toBytes(data));

    QList<QByteArray> expected;
    for (int i = 0; i + 1 < chunks.size(); i += 2) {
        if (chunks.at(i) < 0) {
            expected << QByteArray::fromHex("aaaaaa5aa5000490000094");
        } else {
            SAMProtocal f;
            f.kind = SAMProtocal::CardChannel;
            f.data = pack.mid(chunks.at(i), chunks.at(i + 1)) + QByteArray("\x90\x00\x00", 3);
            expected << f.encode();
        }
    }
    if (reassembled) {
        expected << samFrame(data) + QByteArray(320 - 300, '\0');
        // Without a decoder nobody is asked; the whole frame is the last thing to come.
        QTRY_COMPARE(frames.count(), expected.size());
    } else {
        QTRY_COMPARE(reportsRead.load(), 1 + int(pack.size() / 64));
    }
    QCOMPARE(frames.count(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(frames.at(i).at(0).toByteArray(), expected.at(i));
}

int main(int argc, char **argv)
{
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);
    QCoreApplication app(argc, argv);
    registerPlatformMetaTypes();
    TestHidDevice test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hiddevice.moc"
