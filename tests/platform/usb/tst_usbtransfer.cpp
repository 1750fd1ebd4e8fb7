// Transfers over a simulated reader behind the real libusb: padded writes, continuous reads,
// reassembly of split answers, time-outs, unplugging and closing with transfers in flight.

#include "platform/profile.h"
#include "platform/qusbdevice.h"
#include "platform/qusbtransfer.h"
#include "platform/readerglobals.h"
#include "platform/samprotocal.h"
#include "usbfixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QtTest>

#include <QDir>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

using readersim::Bytes;
using readersim::Fault;
using usbtest::Bed;
using usbtest::samFrame;
using usbtest::toBytes;
using usbtest::toQt;
using namespace std::chrono_literals;

namespace {

// Collects the transfer's and the device's signals in the test's thread (they are emitted on
// the device's event thread and arrive queued).
class Recorder : public QObject {
    Q_OBJECT
public:
    Recorder(QUsbTransfer *t, QUsbDevice *dev)
    {
        connect(t, &QUsbTransfer::error, this, [this](QUsbTransfer::Status s) { errors.append(s); },
                Qt::QueuedConnection);
        connect(t, &QIODevice::bytesWritten, this, [this](qint64 n) { written.append(n); },
                Qt::QueuedConnection);
        connect(t, &QIODevice::readyRead, this, [this] { ++readyReads; }, Qt::QueuedConnection);
        connect(dev, &QUsbDevice::statusChanged, this,
                [this](QUsbDevice::DeviceStatus s) { statuses.append(s); }, Qt::QueuedConnection);
    }
    QList<QUsbTransfer::Status> errors;
    QList<qint64> written;
    QList<QUsbDevice::DeviceStatus> statuses;
    int readyReads = 0;
};

QByteArray pattern(int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char(i % 200 + 1));
    return b;
}

// Reads until `n` bytes have come, each wait bounded.
QByteArray readBytes(QUsbTransfer &t, int n, int waitMs = 2000)
{
    QByteArray got;
    while (got.size() < n) {
        if (!t.waitForData(waitMs))
            break;
        got += t.read(n - got.size());
    }
    return got;
}

}  // namespace

class TestUsbTransfer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        initProgram(Profile::Service);
        bed.testbed();
    }

    void init()
    {
        reader = bed.addReader();
        dev.reset(new QUsbDevice);
        dev->setId(bed.id(reader));
        QCOMPARE(dev->open(), 0);
        transfer = new QUsbTransfer(dev.get(), QUsbTransfer::interruptTransfer);
        rec.reset(new Recorder(transfer, dev.get()));
        QVERIFY(transfer->open(QIODevice::ReadWrite));
        QVERIFY(transfer->polling());
    }

    void cleanup()
    {
        rec.reset();
        dev.reset();  // deletes the transfer too
        transfer = nullptr;
        bed.unplugAll();
    }

    void samFrameLength_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("length");
        QTest::newRow("version query") << QByteArray::fromHex("aaaaaa966900030901") << 10;
        QTest::newRow("card channel") << QByteArray::fromHex("aaaaaa5aa5000490000094") << 11;
        QTest::newRow("capped") << QByteArray::fromHex("aaaaaa966905080901") << 65;
        QTest::newRow("preamble only") << QByteArray::fromHex("aaaaaa9669") << 0;
        QTest::newRow("six bytes") << QByteArray::fromHex("aaaaaa966900") << 0;
        QTest::newRow("foreign") << QByteArray::fromHex("bb0100010000000000") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
    }

    void samFrameLength()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, length);
        QCOMPARE(QUsbTransfer::samFrameLength(bytes), length);
    }

    // HID writes go out as whole 64-byte reports; a device that takes one report per transfer
    // gets the rest in a further transfer, and bytesWritten comes once, for the last piece.
    void paddedWrites_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("outLimit");
        QTest::addColumn<QList<int>>("transfers");
        QTest::addColumn<qint64>("reported");
        QTest::newRow("12 bytes") << 12 << 0 << QList<int>{64} << qint64(64);
        QTest::newRow("one report") << 64 << 0 << QList<int>{64} << qint64(64);
        QTest::newRow("100 bytes") << 100 << 0 << QList<int>{128} << qint64(128);
        QTest::newRow("100 bytes, report by report") << 100 << 64 << QList<int>{64, 64} << qint64(64);
        // Some platforms count the report-id byte: 65 for a whole report still means 64 sent.
        QTest::newRow("report-id byte counted") << 100 << 65 << QList<int>{65, 64} << qint64(64);
    }

    void paddedWrites()
    {
        QFETCH(int, size);
        QFETCH(int, outLimit);
        QFETCH(QList<int>, transfers);
        QFETCH(qint64, reported);
        bed.testbed().setOutLimit(reader, outLimit);
        const QByteArray data = pattern(size);
        QCOMPARE(transfer->write(data), qint64(size));
        // Not waitForBytesWritten: the completion may come before this thread gets to wait, and
        // only a later one wakes the wait (see bytesWrittenWakesAWaiter).
        QTRY_COMPARE(rec->written.size(), 1);
        QCOMPARE(rec->written.first(), reported);

        QByteArray sent;
        QList<int> sizes;
        for (const Bytes &w : bed.sim(reader).hostWrites()) {
            sizes.append(int(w.size()));
            sent += toQt(w).left(outLimit == 65 ? 64 : int(w.size()));
        }
        QCOMPARE(sizes, transfers);
        QCOMPARE(sent.left(size), data);
        QCOMPARE(sent.mid(size), QByteArray(sent.size() - size, '\0'));
        QCOMPARE(transfer->bytesToWrite(), qint64(0));
        QVERIFY(rec->errors.isEmpty());
    }

    // A thread blocked in waitForBytesWritten wakes at the next completion. Writes go on until it
    // has woken, since a completion before the thread began to wait does not count.
    void bytesWrittenWakesAWaiter()
    {
        std::atomic<int> woken{-1};
        std::thread waiter([&] { woken = transfer->waitForBytesWritten(600000) ? 1 : 0; });
        const QDeadlineTimer deadline(60000);
        int writes = 0;
        bool written = true;
        while (woken < 0 && written && !deadline.hasExpired()) {
            written = transfer->write(pattern(12)) == 12
                      && QTest::qWaitFor([&] { return rec->written.size() > writes; },
                                         int(deadline.remainingTime()));
            ++writes;
        }
        // A waiter that no completion woke is ended by closing (the wait then answers false).
        if (woken < 0)
            transfer->close();
        waiter.join();
        QCOMPARE(woken.load(), 1);
        QVERIFY(written);
        QVERIFY(rec->errors.isEmpty());
    }

    // A request and its answer; the receive path stamps the time of the last reader frame.
    void versionExchange()
    {
        lastSamFrameTime = 0;
        bed.sim(reader).setVersion("ZV8003(G) V2.1");
        const QByteArray request = samFrame(QByteArray::fromHex("0901"));
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(transfer->write(request), qint64(request.size()));
        const QByteArray answer = readBytes(*transfer, 64);
        QCOMPARE(answer.size(), 64);
        SAMProtocal p;
        QVERIFY(p.decode(answer));
        QCOMPARE(p.data, QByteArray::fromHex("090190") + "ZV8003(G) V2.1");
        QVERIFY(lastSamFrameTime.load() >= before);
    }

    // An answer that arrives in short reports, and a long answer over many reports, come out
    // of the receive buffer whole and in order.
    void reassemblyAcrossReports()
    {
        Fault split;
        split.kind = Fault::Kind::Split;
        split.command = 0x0901;
        split.pieces = {5, 9, 64};
        split.delay = 20ms;
        bed.sim(reader).addFault(split);
        transfer->write(samFrame(QByteArray::fromHex("0901")));
        const QByteArray expected = toQt(readersim::ReaderSimulator::encodeSam(
            toBytes(QByteArray::fromHex("090190") + "ZVSIM V1.0.0")));
        QCOMPARE(readBytes(*transfer, expected.size()), expected);

        readersim::Card card;
        for (int i = 0; i < 256; ++i)
            card.text.push_back(uint8_t(i));
        for (int i = 0; i < 1024; ++i)
            card.photo.push_back(uint8_t(i * 3));
        bed.sim(reader).setCard(card);
        transfer->write(samFrame(QByteArray::fromHex("3001")));
        const int frame = 7 + 1 + 3 + 4 + 256 + 1024;  // 21 reports
        const QByteArray got = readBytes(*transfer, (frame + 63) / 64 * 64);
        QCOMPARE(got.size(), (frame + 63) / 64 * 64);
        SAMProtocal p;
        QVERIFY(p.decode(got));
        QCOMPARE(p.data.mid(7, 256), toQt(card.text));
        QCOMPARE(p.data.mid(7 + 256), toQt(card.photo));
    }

    // Reading everything empties the buffer for the next packet; an unread byte stays in front.
    void receiveBufferKeepsUnreadBytes()
    {
        auto &sim = bed.sim(reader);
        sim.pushReport(Bytes(64, 0x11));
        QCOMPARE(readBytes(*transfer, 64), QByteArray(64, 0x11));
        sim.pushReport(Bytes(64, 0x22));
        QVERIFY(transfer->waitForData(2000));
        QTRY_COMPARE(transfer->bytesAvailable(), qint64(64));
        QCOMPARE(transfer->read(63), QByteArray(63, 0x22));
        sim.pushReport(Bytes(64, 0x33));
        QTRY_COMPARE(transfer->bytesAvailable(), qint64(65));
        QCOMPARE(transfer->readAll(), QByteArray(1, 0x22) + QByteArray(64, 0x33));
    }

    // Whatever the reader sends - short reports, empty ones, garbage - is handed on as it came.
    void oddReports()
    {
        auto &sim = bed.sim(reader);
        lastSamFrameTime = 0;
        sim.pushReport({});
        sim.pushReport(Bytes{0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4});
        QCOMPARE(readBytes(*transfer, 8), QByteArray::fromHex("deadbeef01020304"));
        QCOMPARE(lastSamFrameTime.load(), qint64(0));  // no frame came
        sim.pushReport(toBytes(QByteArray::fromHex("aaaaaa9669ffff")));
        QCOMPARE(readBytes(*transfer, 7), QByteArray::fromHex("aaaaaa9669ffff"));
        QVERIFY(lastSamFrameTime.load() > 0);
        QVERIFY(rec->errors.isEmpty());
    }

    // IN transfers that time out are silent and the next one follows; a wait ends only with a
    // packet that completes after it began.
    void timeoutsAreSilent()
    {
        bed.sim(reader).pushReport(Bytes(64, 0x44));
        QTRY_COMPARE(transfer->bytesAvailable(), qint64(64));
        QVERIFY(!transfer->waitForReadyRead(100));
        // Let a few 250 ms read time-outs pass.
        QTRY_VERIFY_WITH_TIMEOUT(bed.testbed().urbs(reader).size() >= 4, 5000);
        int timedOut = 0;
        for (const usbsim::UrbRecord &u : bed.testbed().urbs(reader))
            timedOut += (u.endpoint == 0x81 && u.completed && u.status == -ENOENT) ? 1 : 0;
        QVERIFY(timedOut >= 2);
        QCOMPARE(bed.testbed().urbsInFlight(reader), 1);
        QCoreApplication::processEvents();
        QVERIFY(rec->errors.isEmpty());
        QCOMPARE(transfer->status(), QUsbTransfer::transferTimeout);
        // Polling still works.
        bed.sim(reader).pushReport(Bytes(64, 0x55));
        QTRY_COMPARE(transfer->bytesAvailable(), qint64(128));
    }

    // Signals (a child process ending, for instance) interrupt libusb's wait; the event thread
    // goes on and the transfers keep working.
    void signalsDoNotStopEventThread()
    {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no restart: interrupted waits return EINTR
        // The handler stays for the rest of the run: a signal may still be on its way.
        sigaction(SIGUSR1, &sa, nullptr);
        const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (int round = 0; round < 20; ++round) {
            for (const QString &task : tasks)
                syscall(SYS_tgkill, getpid(), task.toInt(), SIGUSR1);
            QTest::qWait(5);
        }
        transfer->readAll();
        transfer->write(samFrame(QByteArray::fromHex("0901")));
        SAMProtocal p;
        QVERIFY(p.decode(readBytes(*transfer, 64)));
        QCOMPARE(p.data.left(3), QByteArray::fromHex("090190"));
    }

    // A reader pulled out while a read is in flight: the transfer reports it and the device
    // reports an I/O error, which its owners take as the end of the device. Nothing hangs.
    void unplugDuringTransfer()
    {
        QTRY_COMPARE(bed.testbed().urbsInFlight(reader), 1);
        bed.unplugAll();
        QTRY_VERIFY(rec->errors.contains(QUsbTransfer::transferNoDevice));
        QTRY_VERIFY(rec->statuses.contains(QUsbDevice::statusIoError));
        QCOMPARE(transfer->write(pattern(12)), qint64(-1));
        QElapsedTimer t;
        t.start();
        transfer->close();
        dev->close();
        QVERIFY(t.elapsed() < 3000);
        QVERIFY(!dev->isConnected());
    }

    // Closing with a read in flight returns once the read is gone; nothing stays submitted.
    void closeWithReadPending()
    {
        QTRY_COMPARE(bed.testbed().urbsInFlight(reader), 1);
        QElapsedTimer t;
        t.start();
        transfer->close();
        QVERIFY(t.elapsed() < 3000);
        QCOMPARE(bed.testbed().urbsInFlight(reader), 0);
        QVERIFY(!transfer->polling());
        QCoreApplication::processEvents();
        QVERIFY(rec->errors.isEmpty());  // the cancellation was ours, not the device's
        QCOMPARE(transfer->read(1), QByteArray());
        QVERIFY(!transfer->waitForReadyRead(10));

        // It opens again and reads as before.
        QVERIFY(transfer->open(QIODevice::ReadWrite));
        bed.sim(reader).pushReport(Bytes(64, 0x66));
        QCOMPARE(readBytes(*transfer, 64), QByteArray(64, 0x66));
    }

    // Closing the device cancels what its transfers have in flight before the handle goes.
    void deviceCloseDrainsTransfers()
    {
        QTRY_COMPARE(bed.testbed().urbsInFlight(reader), 1);
        dev->close();
        QCOMPARE(bed.testbed().urbsInFlight(reader), 0);
        QVERIFY(!bed.testbed().interfaceClaimed(reader));
    }

    // Readers open and close the transfer on their own threads while its completions come on the
    // event thread: a completion's status must not reach the error string while another thread
    // is inside QIODevice::close, which clears it. Here the closing thread lets a report complete
    // in the middle of close and gives the status every chance to land there.
    void statusWaitsForCloseOnAnotherThread()
    {
        QTRY_COMPARE(bed.testbed().urbsInFlight(reader), 1);
        QSemaphore completed;
        connect(transfer, &QIODevice::readyRead, transfer, [&] { completed.release(); },
                Qt::DirectConnection);
        QObject mainThread;
        QString before;
        QString during;
        connect(transfer, &QIODevice::aboutToClose, transfer, [&] {
            before = transfer->errorString();
            bed.sim(reader).pushReport(Bytes(64, 0x77));
            if (completed.tryAcquire(1, 1000)) {
                // A status handed to the transfer's own thread is applied before this call.
                QSemaphore applied;
                QMetaObject::invokeMethod(&mainThread, [&] { applied.release(); }, Qt::QueuedConnection);
                applied.tryAcquire(1, 5000);
            }
            during = transfer->errorString();
        }, Qt::DirectConnection);
        std::unique_ptr<QThread> closer(QThread::create([this] { transfer->close(); }));
        closer->start();
        QTRY_VERIFY_WITH_TIMEOUT(closer->isFinished(), 10000);
        QCOMPARE(during, before);
        QCOMPARE(transfer->status(), QUsbTransfer::transferCompleted);
        QCOMPARE(transfer->errorString(), QStringLiteral("transferCompleted"));
    }

    void destroyWithReadPending()
    {
        QTRY_COMPARE(bed.testbed().urbsInFlight(reader), 1);
        delete transfer;
        transfer = nullptr;
        QCOMPARE(bed.testbed().urbsInFlight(reader), 0);
        rec.reset();
        dev.reset();
    }

    void streamTransferMovesNothing()
    {
        QUsbTransfer stream(dev.get(), QUsbTransfer::streamTransfer);
        QVERIFY(stream.open(QIODevice::ReadWrite));
        QCOMPARE(stream.write(pattern(12)), qint64(-1));
        QCOMPARE(stream.write(pattern(12)), qint64(-1));  // the write guard is free again
        stream.setPolling(true);
        stream.setPolling(true);
        QVERIFY(!stream.waitForReadyRead(10));
        stream.close();
    }

private:
    Bed bed;
    int reader = 0;
    std::unique_ptr<QUsbDevice> dev;
    QUsbTransfer *transfer = nullptr;
    std::unique_ptr<Recorder> rec;
};

QTEST_GUILESS_MAIN(TestUsbTransfer)
#include "tst_usbtransfer.moc"
