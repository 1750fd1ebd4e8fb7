// The service's device controller against simulated readers behind the real libusb (umockdev),
// driven by the real USB discovery: which reader it opens and announces, the order of
// withdrawals and announcements as readers come and go, the 10 s re-check of the main model,
// and readers that cannot be opened.

#include "service/shell/devicecontroller.h"
#include "service/shell/readerserver.h"

#include "carddata/vendorlibraries.h"
#include "platform/appconfig.h"
#include "platform/readerglobals.h"
#include "usbfixture.h"
#include "vendorsim.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QTest>
#include <QTimer>

#include <memory>
#include <thread>

using usbtest::Bed;

namespace {

QStringList g_log;
QMutex g_logMutex;

void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&g_logMutex);
    g_log << message;
}

int logCount(const QString &part)
{
    QMutexLocker lock(&g_logMutex);
    int n = 0;
    for (const QString &line : qAsConst(g_log))
        n += line.contains(part) ? 1 : 0;
    return n;
}

QString idText(quint16 vid, quint16 pid)
{
    return QStringLiteral("%1:%2").arg(vid, 4, 16, QLatin1Char('0')).arg(pid, 4, 16, QLatin1Char('0'));
}

// The controller's announcements as "+vid:pid" and "-vid:pid", in order.
struct Recorder {
    QStringList events;
    QList<QSharedPointer<ZVDevice>> inserted;

    void attach(DeviceController &c)
    {
        QObject::connect(&c, &DeviceController::deviceInserted, [this](QSharedPointer<ZVDevice> d) {
            events << "+" + idText(d->vendorId(), d->productId());
            inserted << d;
        });
        QObject::connect(&c, &DeviceController::deviceRemoved, [this](QSharedPointer<ZVDevice> d) {
            events << "-" + idText(d->vendorId(), d->productId());
        });
    }
};

int requestsOf(readersim::ReaderSimulator &sim, uint32_t command)
{
    int n = 0;
    for (const readersim::Request &r : sim.requests())
        n += r.command == command ? 1 : 0;
    return n;
}

// Long enough for several discovery polls (every 2000 ms) on a loaded machine.
constexpr int kWaitMs = 15000;

} // namespace

class TestDeviceController : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void preference_data();
    void preference();
    void unplugAndReplug();
    void silentMainModelIsCheckedAgain();
    void chattyMainModelIsNeverChecked();
    void readerThatFailsToOpenIsRetried();
    void readerThatVanishesWhileOpening();
    void vendorSdkModelIsWithdrawn();
    void passportDevice();

private:
    Bed m_bed;
    std::unique_ptr<vendorsim::SdtapiFixture> m_sdtapi;
};

void TestDeviceController::initTestCase()
{
    // The configuration the controller reads SDT/port from.
    QFile ini(QCoreApplication::applicationDirPath() + "/" + QCoreApplication::applicationName() + ".ini");
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[SDT]\nport=1001\n");
    ini.close();
    qInstallMessageHandler(collect);
    // The vendor-SDK reader talks to the simulated vendor library.
    m_sdtapi.reset(new vendorsim::SdtapiFixture);
    m_sdtapi->write(QStringLiteral("samid=05.01-20260101-0000000001-1234567890\n"));
    QVERIFY(resolveSdtapiFromLibrary(VENDORSIM_SDTAPI));
}

void TestDeviceController::init()
{
    QMutexLocker lock(&g_logMutex);
    g_log.clear();
}

void TestDeviceController::cleanup()
{
    m_bed.unplugAll();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestDeviceController::preference_data()
{
    QTest::addColumn<QStringList>("attached");  // in the order they are plugged in
    QTest::addColumn<QString>("announced");     // empty: nothing
    QTest::addColumn<bool>("staysOpen");
    QTest::addColumn<int>("sdtPort");
    QTest::newRow("main model wins over 5751, plugged first") << QStringList{"0483:5752", "0483:5751"} << "0483:5752" << true << 1001;
    QTest::newRow("main model wins over 5751, plugged last") << QStringList{"0483:5751", "0483:5752"} << "0483:5752" << true << 1001;
    QTest::newRow("row 1 before row 3") << QStringList{"5000:0500", "2015:0008"} << "2015:0008" << false << 1001;
    QTest::newRow("row 4 before row 6") << QStringList{"0483:5750", "0483:5751"} << "0483:5751" << false << 1001;
    QTest::newRow("encrypting reader alone") << QStringList{"2021:0005"} << "2021:0005" << false << 1001;
    QTest::newRow("row 5 makes no device") << QStringList{"0483:5753"} << "" << false << 1001;
    QTest::newRow("row 5 hides the rows after it") << QStringList{"0483:5750", "0483:5753"} << "" << false << 1001;
    QTest::newRow("vendor reader") << QStringList{"0400:c35a"} << "0400:c35a" << false << 1001;
    QTest::newRow("vendor reader before row 3") << QStringList{"5000:0500", "0400:c35a"} << "0400:c35a" << false << 1001;
    QTest::newRow("vendor reader with SDT port 0") << QStringList{"0400:c35a"} << "" << false << 0;
}

void TestDeviceController::preference()
{
    QFETCH(QStringList, attached);
    QFETCH(QString, announced);
    QFETCH(bool, staysOpen);
    QFETCH(int, sdtPort);
    appSettings()->setValue(QStringLiteral("SDT/port"), sdtPort);
    for (const QString &id : attached) {
        const quint16 vid = quint16(id.left(4).toUInt(nullptr, 16));
        const quint16 pid = quint16(id.mid(5).toUInt(nullptr, 16));
        const int h = m_bed.addReader(vid, pid);
        if (vid == 0x2021)
            m_bed.sim(h).setMode(readersim::Mode::EncryptingBb);
    }
    Recorder rec;
    {
        DeviceController controller;
        rec.attach(controller);
        if (announced.isEmpty()) {
            // Two reports in which the best row yields nothing; still nothing announced.
            QTRY_VERIFY_WITH_TIMEOUT(logCount("openDevice, ") >= 2, kWaitMs);
            QVERIFY(rec.events.isEmpty());
            QVERIFY(!controller.currentDevice());
            if (attached.contains("0400:c35a"))
                QVERIFY(logCount("not support SDT port  0") >= 2);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(rec.events, QStringList{"+" + announced}, kWaitMs);
            QCOMPARE(controller.currentDevice(), rec.inserted.first());
            // The main model stays open; the others' transport is closed after the announcement.
            QCOMPARE(controller.currentDevice()->isOpen(), staysOpen);
        }
    }
}

void TestDeviceController::unplugAndReplug()
{
    const int main = m_bed.addReader(0x0483, 0x5752);
    m_bed.addReader(0x5000, 0x0500);
    DeviceController controller;
    Recorder rec;
    rec.attach(controller);
    QTRY_COMPARE_WITH_TIMEOUT(rec.events, QStringList{"+0483:5752"}, kWaitMs);
    const QSharedPointer<ZVDevice> first = rec.inserted.first();

    m_bed.testbed().unplug(main);
    QTRY_COMPARE_WITH_TIMEOUT(rec.events, (QStringList{"+0483:5752", "-0483:5752", "+5000:0500"}), kWaitMs);
    // The withdrawn device stays alive for whoever still holds it, and is closed.
    QVERIFY(!first->isOpen());

    const int again = m_bed.addReader(0x0483, 0x5752);
    Q_UNUSED(again);
    QTRY_COMPARE_WITH_TIMEOUT(rec.events,
                              (QStringList{"+0483:5752", "-0483:5752", "+5000:0500", "-5000:0500", "+0483:5752"}),
                              kWaitMs);
    QVERIFY(rec.inserted.last() != first);
}

void TestDeviceController::silentMainModelIsCheckedAgain()
{
    const int h = m_bed.addReader(0x0483, 0x5752);
    DeviceController controller;
    Recorder rec;
    rec.attach(controller);
    QTRY_COMPARE_WITH_TIMEOUT(rec.events, QStringList{"+0483:5752"}, kWaitMs);
    readersim::ReaderSimulator &sim = m_bed.sim(h);

    // Silent for 11 s: the next report asks the version; the reader answers, nothing else.
    sim.clearHistory();
    lastSamFrameTime.store(QDateTime::currentMSecsSinceEpoch() - 11000);
    QTRY_VERIFY_WITH_TIMEOUT(requestsOf(sim, 0x0901) >= 1, kWaitMs);
    QCOMPARE(logCount("openDevice,s_usbIndex="), 0);
    // The same list came in every report: logged once, and the check still ran.
    QCOMPARE(logCount("onUsbInserted,vid=483,pid=5752"), 1);

    // Silent and no longer answering: the same device object is opened again, not announced.
    sim.addFault(usbtest::fault(readersim::Fault::Kind::Drop, 0x0901, -1));
    lastSamFrameTime.store(QDateTime::currentMSecsSinceEpoch() - 11000);
    QTRY_VERIFY_WITH_TIMEOUT(logCount("openDevice,s_usbIndex=") >= 1, kWaitMs * 2);
    QCOMPARE(rec.events, QStringList{"+0483:5752"});
    QCOMPARE(controller.currentDevice(), rec.inserted.first());
    sim.clearFaults();

    // A read that holds the reader and waits for it in silence is not disturbed: neither asked
    // the version nor reopened under it, however the reader answers. The reports run on this
    // thread, so one asked here has run when the call returns.
    QUsbDevice::IdList attached;
    QVERIFY(QUsbDevice::getDevices(attached));
    sim.addFault(usbtest::fault(readersim::Fault::Kind::Drop, 0x0901, -1));
    const int reopens = logCount("openDevice,s_usbIndex=");
    {
        CardReadSlot read;
        QVERIFY(read.acquired());
        sim.clearHistory();
        lastSamFrameTime.store(QDateTime::currentMSecsSinceEpoch() - 11000);
        controller.onUsbInserted(attached);
        QCOMPARE(requestsOf(sim, 0x0901), 0);
        QCOMPARE(logCount("openDevice,s_usbIndex="), reopens);
    }
    // With the read over, the next report checks the silent reader again.
    controller.onUsbInserted(attached);
    QVERIFY(requestsOf(sim, 0x0901) >= 1);
    sim.clearFaults();
}

void TestDeviceController::chattyMainModelIsNeverChecked()
{
    const int h = m_bed.addReader(0x0483, 0x5752);
    DeviceController controller;
    Recorder rec;
    rec.attach(controller);
    readersim::ReaderSimulator &sim = m_bed.sim(h);
    QTRY_COMPARE_WITH_TIMEOUT(rec.events, QStringList{"+0483:5752"}, kWaitMs);
    // Opened 9 s ago by the clock the check uses; from now on the reader sends a frame every
    // second, which the USB receive path stamps.
    lastSamFrameTime.store(QDateTime::currentMSecsSinceEpoch() - 9000);
    sim.clearHistory();
    QTimer chatter;
    connect(&chatter, &QTimer::timeout, [&sim] { sim.pushFrame({0x20, 0x11, 0x90}); });
    chatter.start(1000);
    sim.pushFrame({0x20, 0x11, 0x90});
    // Three reports past the 10 s mark without a version query or a re-open.
    QTest::qWait(7000);
    chatter.stop();
    QCOMPARE(requestsOf(sim, 0x0901), 0);
    QCOMPARE(logCount("openDevice,s_usbIndex="), 0);
    QVERIFY(QDateTime::currentMSecsSinceEpoch() - lastSamFrameTime.load() < 5000);
}

void TestDeviceController::readerThatFailsToOpenIsRetried()
{
    const int h = m_bed.addReader(0x0483, 0x5751);
    // The first opening fails at claiming the interface; the next report tries again.
    m_bed.testbed().failNext(h, usbsim::UsbOp::ClaimInterface, EBUSY, 1);
    DeviceController controller;
    Recorder rec;
    rec.attach(controller);
    QTRY_COMPARE_WITH_TIMEOUT(rec.events, QStringList{"+0483:5751"}, kWaitMs);
    QVERIFY(logCount("openDevice, 4 ,dev= 0x0") >= 1);
    // The failed device object did not survive.
    QCOMPARE(rec.inserted.size(), 1);
}

void TestDeviceController::readerThatVanishesWhileOpening()
{
    const int h = m_bed.addReader(0x0483, 0x5751);
    readersim::ReaderSimulator &sim = m_bed.sim(h);
    readersim::Fault slow = usbtest::fault(readersim::Fault::Kind::Delay, 0x0901, -1);
    slow.delay = std::chrono::milliseconds(3000);
    sim.addFault(slow);
    // Unplugged while the controller waits for the version answer of its first opening.
    std::thread unplugger([this, h, &sim] {
        for (int i = 0; i < 1500 && requestsOf(sim, 0x0901) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_bed.testbed().unplug(h);
    });
    DeviceController controller;
    Recorder rec;
    rec.attach(controller);
    QTRY_VERIFY_WITH_TIMEOUT(logCount("openDevice, 4 ,dev= 0x0") >= 1, kWaitMs * 2);
    unplugger.join();
    // The next reports find no reader: nothing was announced and nothing is kept.
    QTRY_VERIFY_WITH_TIMEOUT(logCount("no card reader is attached") >= 1, kWaitMs);
    QVERIFY(rec.events.isEmpty());
    QVERIFY(!controller.currentDevice());
}

void TestDeviceController::vendorSdkModelIsWithdrawn()
{
    appSettings()->setValue(QStringLiteral("SDT/port"), 1001);
    const int h = m_bed.addReader(0x0483, 0x5752);
    m_bed.sim(h).setVersion("ZV8003(M) V2.1");
    DeviceController controller;
    Recorder rec;
    rec.attach(controller);
    // Announced, withdrawn and replaced in the same report: this model is read through the
    // vendor SDK, and the vendor device reports the model's version text.
    QTRY_COMPARE_WITH_TIMEOUT(rec.events, (QStringList{"+0483:5752", "-0483:5752", "+0400:c35a"}), kWaitMs);
    QCOMPARE(logCount("closeUsbDevice,beg,1,s_usbIndex="), 1);
    QCOMPARE(controller.currentDevice(), rec.inserted.last());
    QCOMPARE(controller.currentDevice()->version(), QStringLiteral("ZV8003(M) V2.1"));
    QTest::qWait(4500);
    // Row 0 stays taken: later reports open neither device again.
    QCOMPARE(rec.events.size(), 3);
}

void TestDeviceController::passportDevice()
{
    const int other = m_bed.addReader(0x2015, 0x0008);
    Q_UNUSED(other);
    DeviceController controller;
    Recorder rec;
    rec.attach(controller);
    QTRY_COMPARE_WITH_TIMEOUT(rec.events, QStringList{"+2015:0008"}, kWaitMs);
    // 2015:0008 is never the passport reader.
    QVERIFY(!DeviceController::openPassportDevice());

    m_bed.addReader(0x0483, 0x5751);
    // Known after the next report; 2015:0008 stays the service's reader.
    QTRY_VERIFY_WITH_TIMEOUT(logCount("onUsbInserted,vid=483,pid=5751") >= 1, kWaitMs);
    const QSharedPointer<ZVDevice> passport = DeviceController::openPassportDevice();
    QVERIFY(passport);
    QCOMPARE(idText(passport->vendorId(), passport->productId()), QStringLiteral("0483:5751"));
    QVERIFY(passport->isOpen());
    // Asked again with the same readers attached: the same device.
    QCOMPARE(DeviceController::openPassportDevice(), passport);
    // It is never announced.
    QCOMPARE(rec.events, (QStringList{"+2015:0008"}));
}

int main(int argc, char **argv)
{
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);
    QCoreApplication app(argc, argv);
    registerPlatformMetaTypes();
    TestDeviceController test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_devicecontroller.moc"
