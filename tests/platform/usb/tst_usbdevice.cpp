// Discovery and the USB device against simulated readers behind the real libusb.

#include "platform/profile.h"
#include "platform/qusbdevice.h"
#include "platform/qusbinfo.h"
#include "platform/qusbtransfer.h"
#include "platform/readerglobals.h"
#include "tests/support/threadspy.h"
#include "usbfixture.h"

#include <QFile>
#include <QScopeGuard>
#include <QtTest>

#include <cerrno>

using usbtest::Bed;

Q_DECLARE_METATYPE(usbsim::UsbOp)

class TestUsbDevice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        initProgram(Profile::Service);
        bed.testbed();
    }

    void cleanup()
    {
        usbCheckBusy = 0;
        bed.unplugAll();
    }

    void idText_data()
    {
        QTest::addColumn<QUsbDevice::Id>("id");
        QTest::addColumn<QString>("text");
        QTest::newRow("padded address") << QUsbDevice::Id(0xC35A, 0x0400, 1, 5) << "V0x0400:P0xc35a B-1 A-05";
        QTest::newRow("two-digit address") << QUsbDevice::Id(0x5752, 0x0483, 2, 12) << "V0x0483:P0x5752 B-2 A-12";
        QTest::newRow("wide bus and address") << QUsbDevice::Id(0x0005, 0x2021, 255, 127) << "V0x2021:P0x0005 B-255 A-127";
    }

    void idText()
    {
        QFETCH(QUsbDevice::Id, id);
        QFETCH(QString, text);
        QCOMPARE(id.toString(), text);
    }

    // The simulated reader's sysfs texts end in a newline as the kernel's do, so tools such as
    // lsusb show them whole.
    void sysfsTextsEndInNewline_data()
    {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("manufacturer") << "manufacturer" << QByteArray("Quildo\n");
        QTest::newRow("product") << "product" << QByteArray("Card Reader Simulator\n");
        QTest::newRow("vendor id") << "idVendor" << QByteArray("0483\n");
        QTest::newRow("bus number") << "busnum" << QByteArray("1\n");
    }

    void sysfsTextsEndInNewline()
    {
        QFETCH(QString, attribute);
        QFETCH(QByteArray, text);
        const int reader = bed.addReader(0x0483, 0x5752);
        QFile f(QString::fromStdString(bed.testbed().info(reader).sysPath) + "/" + attribute);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
        QCOMPARE(f.readAll(), text);
    }

    // Two readers of one model and a foreign device: both readers are listed, told apart by
    // their address; the foreign device never is.
    void listingFiltersByReaderTable()
    {
        const int a = bed.addReader(0x0483, 0x5752);
        const int b = bed.addReader(0x0483, 0x5752);
        bed.addForeign(0x1d6b, 0x0002);
        const int enc = bed.addReader(0x2021, 0x0005);

        QUsbDevice::IdList list;
        QVERIFY(QUsbDevice::getDevices(list));
        QCOMPARE(list.size(), 3);
        QVERIFY(list.contains(bed.id(a)));
        QVERIFY(list.contains(bed.id(b)));
        QVERIFY(list.contains(bed.id(enc)));
        QVERIFY(bed.id(a) != bed.id(b));
        for (const QUsbDevice::Id &id : list)
            QVERIFY(readerUsbIdTable(id.vid, id.pid));
    }

    void listingInOtherProgramsShowsEveryDevice()
    {
        bed.addReader();
        const int foreign = bed.addForeign(0x1d6b, 0x0002);
        initProgram(Profile::Desktop);
        QUsbDevice::IdList list;
        const bool ok = QUsbDevice::getDevices(list);
        initProgram(Profile::Service);
        QVERIFY(ok);
        QVERIFY(list.contains(bed.id(foreign)));
    }

    // The poll announces the whole list, also when it is empty; it is skipped while the
    // controller is busy, and a reader unplugged between two polls is missing from the next.
    void pollAnnouncesWholeListAndHonoursBusyFlag()
    {
        QUsbInfo info;
        ThreadSpy inserted(&info, &QUsbInfo::deviceInserted);
        ThreadSpy removed(&info, &QUsbInfo::deviceRemoved);

        info.checkDevices();
        QCOMPARE(inserted.size(), 1);
        QVERIFY(inserted.takeFirst().at(0).value<QUsbDevice::IdList>().isEmpty());

        const int a = bed.addReader();
        const int b = bed.addReader(0x2015, 0x0008);
        usbCheckBusy = 1;
        info.checkDevices();
        QCOMPARE(inserted.size(), 0);

        usbCheckBusy = 0;
        info.checkDevices();
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted.takeFirst().at(0).value<QUsbDevice::IdList>().size(), 2);

        bed.testbed().unplug(a);
        info.checkDevices();
        QCOMPARE(inserted.size(), 1);
        const auto list = inserted.takeFirst().at(0).value<QUsbDevice::IdList>();
        QCOMPARE(list, QUsbDevice::IdList{bed.id(b)});
        QCOMPARE(removed.size(), 0);
    }

    // In idstation and devsetup the announcements carry only what came and what went.
    void desktopPollAnnouncesChanges()
    {
        initProgram(Profile::Desktop);
        const auto restore = qScopeGuard([] { initProgram(Profile::Service); });
        const int a = bed.addReader();
        const int foreign = bed.addForeign(0x1d6b, 0x0002);
        QUsbInfo info;
        ThreadSpy inserted(&info, &QUsbInfo::deviceInserted);
        ThreadSpy removed(&info, &QUsbInfo::deviceRemoved);
        info.checkDevices();
        QCOMPARE(inserted.size(), 1);
        const auto first = inserted.takeFirst().at(0).value<QUsbDevice::IdList>();
        QVERIFY(first.contains(bed.id(a)) && first.contains(bed.id(foreign)));
        info.checkDevices();
        QCOMPARE(inserted.size(), 0);
        QCOMPARE(removed.size(), 0);
        const QUsbDevice::Id gone = bed.id(a);
        bed.testbed().unplug(a);
        info.checkDevices();
        QCOMPARE(inserted.size(), 0);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.takeFirst().at(0).value<QUsbDevice::IdList>(), QUsbDevice::IdList{gone});
    }

    // The poll runs on its own thread every 2000 ms; the announcement reaches this thread queued.
    void pollRunsOnItsOwnThread()
    {
        bed.addReader();
        QUsbInfo info;
        ThreadSpy inserted(&info, &QUsbInfo::deviceInserted);
        QVERIFY(inserted.wait(6000));
        QCOMPARE(inserted.takeFirst().at(0).value<QUsbDevice::IdList>().size(), 1);
    }

    // The service's first poll runs on the application thread while the timer's thread polls
    // too: the polls take turns over the lists they share, and every announcement is whole.
    void pollsOnTwoThreadsTakeTurns()
    {
        const int a = bed.addReader();
        QUsbInfo info;
        ThreadSpy inserted(&info, &QUsbInfo::deviceInserted);
        int direct = 0;
        QDeadlineTimer bound(6000);
        while (inserted.size() <= direct && !bound.hasExpired()) {
            info.checkDevices();
            ++direct;
            QCoreApplication::processEvents();
        }
        QVERIFY(QTest::qWaitFor([&] { return inserted.size() > direct; }, 6000));
        for (const auto &args : inserted)
            QCOMPARE(args.at(0).value<QUsbDevice::IdList>(), QUsbDevice::IdList{bed.id(a)});
    }

    // Opening prepares the reader: the kernel driver goes, the interface is claimed (also after
    // the reset, which binds the driver again), the endpoints are found.
    void openFindsEndpointsAndClaims()
    {
        const int r = bed.addReader();
        QUsbDevice dev;
        dev.setId(bed.id(r));
        ThreadSpy connection(&dev, &QUsbDevice::connectionChanged);
        QCOMPARE(dev.open(), 0);
        QVERIFY(dev.isConnected());
        QCOMPARE(connection.size(), 1);
        QCOMPARE(connection.at(0).at(0).toBool(), true);
        QCOMPARE(dev.speed(), QUsbDevice::fullSpeed);
        QVERIFY(bed.testbed().interfaceClaimed(r));
        QVERIFY(!bed.testbed().kernelDriverBound(r));
        QCOMPARE(bed.testbed().resets(r), 1);

        QUsbTransfer transfer(&dev, QUsbTransfer::interruptTransfer);
        QCOMPARE(int(transfer.endpointIn()), 0x81);
        QCOMPARE(int(transfer.endpointOut()), 0x01);

        QCOMPARE(dev.open(), -1);  // already connected

        dev.close();
        QVERIFY(!dev.isConnected());
        QVERIFY(!bed.testbed().interfaceClaimed(r));
        QTRY_VERIFY(!bed.testbed().isOpen(r));
        QCOMPARE(connection.last().at(0).toBool(), false);

        // Opened again, it works as before.
        QCOMPARE(dev.open(), 0);
        QVERIFY(bed.testbed().interfaceClaimed(r));
    }

    // The service opens the first reader of the wanted model, whatever bus and address the id
    // holds.
    void openIgnoresAddressInService()
    {
        const int a = bed.addReader();
        const int b = bed.addReader();
        QUsbDevice dev;
        QUsbDevice::Id id = bed.id(b);
        id.port = 99;
        dev.setId(id);
        QCOMPARE(dev.open(), 0);
        QVERIFY(bed.testbed().interfaceClaimed(a) != bed.testbed().interfaceClaimed(b));
    }

    void openFailures_data()
    {
        QTest::addColumn<int>("configuration");
        QTest::addColumn<usbsim::UsbOp>("op");
        QTest::addColumn<int>("err");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("status");

        QTest::newRow("set configuration") << 0 << usbsim::UsbOp::SetConfiguration << ENODEV << -3
                                           << int(QUsbDevice::statusNoSuchDevice);
        QTest::newRow("claim busy") << 1 << usbsim::UsbOp::ClaimInterface << EBUSY << -4
                                    << int(QUsbDevice::statusBusy);
        QTest::newRow("reset gone") << 1 << usbsim::UsbOp::Reset << ENODEV << int(-5) << 0;
    }

    // Each failing step gives its code, and the handle is given back.
    void openFailures()
    {
        QFETCH(int, configuration);
        QFETCH(usbsim::UsbOp, op);
        QFETCH(int, err);
        QFETCH(int, expected);
        QFETCH(int, status);

        const int r = bed.addReader();
        bed.testbed().setActiveConfiguration(r, configuration);
        bed.testbed().failNext(r, op, err);
        QUsbDevice dev;
        dev.setId(bed.id(r));
        ThreadSpy statusSpy(&dev, &QUsbDevice::statusChanged);
        QCOMPARE(dev.open(), expected);
        QVERIFY(!dev.isConnected());
        QTRY_VERIFY(!bed.testbed().isOpen(r));
        QVERIFY(!bed.testbed().interfaceClaimed(r));
        if (status != 0) {
            QCOMPARE(statusSpy.size(), 1);
            QCOMPARE(int(dev.status()), status);
        }
        // The failure was a one-off: the next open works.
        QCOMPARE(dev.open(), 0);
    }

    void openWithoutReader()
    {
        bed.addForeign(0x1d6b, 0x0002);
        QUsbDevice dev;
        dev.setId(QUsbDevice::Id(0x5752, 0x0483, 1, 2));
        QCOMPARE(dev.open(), -2);
        QVERIFY(!dev.isConnected());
    }

    void closeWithoutOpenAnnounces()
    {
        QUsbDevice dev;
        ThreadSpy connection(&dev, &QUsbDevice::connectionChanged);
        dev.close();
        QCOMPARE(connection.size(), 1);
        QCOMPARE(connection.at(0).at(0).toBool(), false);
    }

    void statusChangesAreAnnouncedOnce()
    {
        QUsbDevice dev;
        ThreadSpy statusSpy(&dev, &QUsbDevice::statusChanged);
        dev.handleUsbError(0);
        QCOMPARE(statusSpy.size(), 0);
        dev.handleUsbError(-6);
        dev.handleUsbError(-6);
        QCOMPARE(statusSpy.size(), 1);
        QCOMPARE(dev.statusString(), QStringLiteral("Resource busy"));
        dev.handleUsbError(-42);
        QCOMPARE(dev.statusString(), QStringLiteral("Other error"));
    }

    void defaultsFollowTheProgram()
    {
        QUsbDevice service;
        QCOMPARE(int(service.timeout()), 250);
        QCOMPARE(int(service.logLevel()), 3);
        QCOMPARE(service.config(), QUsbDevice::Config());
        initProgram(Profile::Desktop);
        QUsbDevice desktop;
        initProgram(Profile::Service);
        QCOMPARE(int(desktop.timeout()), 1000);
    }

private:
    Bed bed;
};

QTEST_GUILESS_MAIN(TestUsbDevice)
#include "tst_usbdevice.moc"
