// The desktop device controller with simulated readers on the USB bus: which device each reader
// gets and in which order, the attempts and their waits (shortened here), removal before, during
// and after an opening, and what devsetup does differently.

#include "carddata/controller/devicecontroller.h"
#include "platform/profile.h"
#include "tests/platform/usb/usbfixture.h"
#include "tests/support/threadspy.h"

#include <QMutex>
#include <QPointer>
#include <QThreadPool>
#include <QtTest>

#include <memory>

using readersim::Fault;
using namespace std::chrono_literals;
using usbtest::fault;
using usbtest::requestsFor;

namespace {

constexpr uint32_t kVersion = 0x0901;
constexpr uint32_t kModuleId = 0x12FF;

// Every message logged while a test runs, from any thread.
struct LogCapture {
    QMutex lock;
    QStringList lines;
};

LogCapture &logCapture()
{
    static LogCapture capture;
    return capture;
}

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&logCapture().lock);
    logCapture().lines << message;
}

int logged(const QString &text)
{
    QMutexLocker lock(&logCapture().lock);
    int n = 0;
    for (const QString &line : qAsConst(logCapture().lines))
        n += line.contains(text) ? 1 : 0;
    return n;
}

} // namespace

class TestDesktopController : public QObject {
    Q_OBJECT

    std::unique_ptr<usbsim::UsbTestbed> bed;
    std::unique_ptr<DeviceController> controller;
    std::unique_ptr<ThreadSpy> inserted;
    std::unique_ptr<ThreadSpy> removed;

    QUsbDevice::Id add(quint16 vid, quint16 pid, int *handle = nullptr)
    {
        const int h = bed->addReader(vid, pid);
        if (handle)
            *handle = h;
        return usbtest::readerId(*bed, h);
    }

    // Runs the event loop until the deferred deletions and pool attempts have settled.
    void settle(int ms)
    {
        QTest::qWait(ms);
        QThreadPool::globalInstance()->waitForDone(30000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void init()
    {
        initProgram(Profile::Desktop);
        {
            QMutexLocker lock(&logCapture().lock);
            logCapture().lines.clear();
        }
        qInstallMessageHandler(captureMessage);
        bed = std::make_unique<usbsim::UsbTestbed>();
        controller = std::make_unique<DeviceController>();
        controller->setOpenDelays({50, 80, 40});
        inserted = std::make_unique<ThreadSpy>(controller.get(), &DeviceController::deviceInserted);
        removed = std::make_unique<ThreadSpy>(controller.get(), &DeviceController::deviceRemoved);
    }

    void cleanup()
    {
        // Whatever a test left: removed, so the process-wide record of open ids starts empty.
        QUsbDevice::IdList all;
        for (int h : bed->devices())
            all << usbtest::readerId(*bed, h);
        controller->onUsbRemoved(all);
        inserted.reset();
        removed.reset();
        controller.reset();
        settle(0);
        bed.reset();
        qInstallMessageHandler(nullptr);
        initProgram(Profile::Service);
    }

    // The vendor reader is opened first and the HID reader, listed before it, gives way.
    void vendorReaderWins()
    {
        const QUsbDevice::Id hid = add(0x0483, 0x5752);
        const QUsbDevice::Id vendor = add(0x0400, 0xC35A);
        controller->onUsbInserted({hid, vendor});
        QVERIFY(inserted->wait(20000));
        auto *device = qvariant_cast<ZVDevice *>(inserted->at(0).at(0));
        QCOMPARE(device->deviceType(), ZVDevice::SDTReader);
        QVERIFY(device->version().startsWith(QLatin1String("DA8001_")));
        QVERIFY(!controller->device(hid));
        settle(300);
        QCOMPARE(inserted->count(), 1);
        QCOMPARE(logged(QStringLiteral("hid device ")), 0);
        QVERIFY(logged(QStringLiteral("usb device insert ") + vendor.toString())
                < logged(QStringLiteral("usb device insert ")) + 1);
        // Once the vendor reader is gone, a HID reader is opened again.
        controller->onUsbRemoved({vendor});
        QCOMPARE(removed->count(), 1);
        controller->onUsbInserted({hid});
        QVERIFY(inserted->wait(20000));
        QCOMPARE(qvariant_cast<ZVDevice *>(inserted->at(1).at(0))->deviceType(), ZVDevice::HidReader);
    }

    // devsetup keeps no record: both readers are opened, in the list's order.
    void devsetupOpensBoth()
    {
        initProgram(Profile::Setup);
        const QUsbDevice::Id hid = add(0x0483, 0x5752);
        const QUsbDevice::Id vendor = add(0x0400, 0xC35A);
        controller->onUsbInserted({hid, vendor});
        QTRY_COMPARE_WITH_TIMEOUT(inserted->count(), 2, 20000);
        QVERIFY(controller->device(hid) && controller->device(vendor));
        QCOMPARE(logged(QStringLiteral("hid device ")), 1);
    }

    // A HID reader that does not answer is tried again after each wait until it opens.
    void hidReaderRetried()
    {
        int handle = -1;
        const QUsbDevice::Id hid = add(0x0483, 0x5752, &handle);
        bed->simulator(handle).addFault(fault(Fault::Kind::Drop, kVersion, 2));
        controller->onUsbInserted({hid});
        QVERIFY(inserted->wait(30000));
        // Two lost answers, so at least three attempts (a slow machine may need more).
        QVERIFY(logged(hid.toString() + QStringLiteral(" try open hid device")) >= 3);
        QVERIFY(requestsFor(bed->simulator(handle), kVersion) >= 3);
        QVERIFY(controller->device(hid)->isOpen());
        controller->onUsbRemoved({hid});
        QCOMPARE(removed->count(), 1);
        QCOMPARE(qvariant_cast<ZVDevice *>(removed->at(0).at(0)), qvariant_cast<ZVDevice *>(inserted->at(0).at(0)));
    }

    // A reader that never opens is tried until it is removed; then the attempts end and the device
    // is deleted.
    void removedWhileRetrying()
    {
        int handle = -1;
        const QUsbDevice::Id stm = add(0x0483, 0x5750, &handle);
        bed->simulator(handle).setResponsive(false);
        controller->onUsbInserted({stm});
        QTRY_VERIFY_WITH_TIMEOUT(logged(stm.toString() + QStringLiteral(" try open STM device")) >= 2, 30000);
        QPointer<ZVDevice> device(controller->device(stm));
        QVERIFY(device);
        controller->onUsbRemoved({stm});
        QCOMPARE(removed->count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(logged(stm.toString() + QStringLiteral("STM device not found, no try")) == 1, 30000);
        settle(300);
        QVERIFY(!device);
        QCOMPARE(inserted->count(), 0);
    }

    // The vendor reader gets one attempt; removed afterwards it is not closed (it never opened),
    // but still announced and deleted.
    void vendorReaderTriedOnce()
    {
        int handle = -1;
        const QUsbDevice::Id vendor = add(0x0400, 0xC35A, &handle);
        bed->simulator(handle).addFault(fault(Fault::Kind::Drop, kModuleId, -1));
        controller->onUsbInserted({vendor});
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("GetSAMIDToStr send recv error")) == 1, 30000);
        settle(300);
        QCOMPARE(requestsFor(bed->simulator(handle), kModuleId), 1);
        QCOMPARE(inserted->count(), 0);
        QPointer<ZVDevice> device(controller->device(vendor));
        QVERIFY(device && !device->isOpen());
        controller->onUsbRemoved({vendor});
        QCOMPARE(logged(QStringLiteral("close sdt dev") + vendor.toString()), 1);
        QCOMPARE(removed->count(), 1);
        settle(0);
        QVERIFY(!device);
    }

    // Removed while its attempt is opening it: the attempt keeps the device alive until it is
    // done, closes it again and announces nothing.
    void removedWhileOpening()
    {
        int handle = -1;
        const QUsbDevice::Id vendor = add(0x0400, 0xC35A, &handle);
        Fault slow = fault(Fault::Kind::Delay, kModuleId);
        slow.delay = 200ms;
        bed->simulator(handle).addFault(slow);
        controller->onUsbInserted({vendor});
        QPointer<ZVDevice> device(controller->device(vendor));
        QTRY_VERIFY_WITH_TIMEOUT(requestsFor(bed->simulator(handle), kModuleId) == 1, 30000);
        controller->onUsbRemoved({vendor});
        QCOMPARE(removed->count(), 1);
        settle(1000);
        QCOMPARE(inserted->count(), 0);
        QVERIFY(!device);
        QVERIFY(!bed->interfaceClaimed(handle));
    }

    void unsupportedIds_data()
    {
        QTest::addColumn<int>("vid");
        QTest::addColumn<int>("pid");
        QTest::addColumn<QString>("removal");
        QTest::newRow("2015:0008") << 0x2015 << 0x0008 << QStringLiteral("DeviceController::closeUsbDevice close hid dev");
        QTest::newRow("foreign") << 0x1234 << 0x5678 << QStringLiteral("DeviceController::closeUsbDevice not support device ");
    }

    void unsupportedIds()
    {
        QFETCH(int, vid);
        QFETCH(int, pid);
        QFETCH(QString, removal);
        const QUsbDevice::Id id = add(quint16(vid), quint16(pid));
        controller->onUsbInserted({id});
        QCOMPARE(logged(QStringLiteral("DeviceController::openUsbDevice not support device ") + id.toString()), 1);
        QVERIFY(!controller->device(id));
        controller->onUsbRemoved({id});
        QCOMPARE(logged(removal + id.toString()), 1);
        QCOMPARE(removed->count(), 0);
    }
};

int main(int argc, char **argv)
{
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);
    QCoreApplication app(argc, argv);
    registerPlatformMetaTypes();
    TestDesktopController test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopcontroller.moc"
