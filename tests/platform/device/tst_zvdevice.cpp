/*
 * Tests what ZVDevice answers when a subclass adds nothing but the abstract methods, which of its
 * types the meta-type system knows, and the table of USB ids by which readers are recognised.
 * BareDevice serves the first two without hardware. The table cases read kReaderUsbIds and
 * readerUsbIdTable directly, so adding or moving a row means changing readerTableOrder too.
 */
#include "platform/readerglobals.h"
#include "platform/zvdevice.h"

#include <QtTest>

namespace {
// A device that implements only what the interface leaves abstract.
class BareDevice : public ZVDevice {
public:
    bool openDevice() override { return true; }
    bool closeDevice() override { return true; }
    bool sendAndRecvProtocal(ZVProtocal *, int) override { return false; }
    bool recvProtocal(ZVProtocal *, int) override { return false; }
    bool isOpen() override { return false; }
    void sendCommand(QByteArray) override {}
};
} // namespace

class DeviceTest : public QObject {
    Q_OBJECT
private slots:
    void baseDefaults()
    {
        BareDevice d;
        QCOMPARE(d.deviceType(), ZVDevice::Unknown);
        QVERIFY(d.version().isEmpty());
        QVERIFY(d.phyID().isEmpty());
        QVERIFY(d.readICCID().isEmpty());
        QVERIFY(d.readIMSI().isEmpty());
        QVERIFY(!d.checkVersion());
        QVERIFY(!d.checkphyID());
        QVERIFY(d.sendApduList("00A40000").isEmpty());
        QVERIFY(d.deviceName().isEmpty());
        unsigned char status[8] = {};
        QCOMPARE(d.StartFindIDCard(status), 167);
        QCOMPARE(d.SelectIDCard(status), 167);
        QByteArray text, photo;
        QCOMPARE(d.ReadBaseMsg(text, photo), 167);
        d.setVersion("ZV-1.0");
        QCOMPARE(d.version(), QString("ZV-1.0"));
        d.setDeviceType(ZVDevice::HidReader);
        // The number itself is pinned, as 102 and 103 are in typesCrossThreads, so renumbering the
        // enumeration shows up.
        QCOMPARE(int(d.deviceType()), 101);
    }

    void typesCrossThreads()
    {
        BareDevice d;
        QVERIFY(QMetaType::type("ZVDevice*") != QMetaType::UnknownType);
        // The lookup goes by the name as spelled, so the type has to be registered without its
        // class prefix.
        QVERIFY(QMetaType::type("DeviceType") != QMetaType::UnknownType);
        QVERIFY(QMetaType::type("SAMProtocal") != QMetaType::UnknownType);
        QCOMPARE(int(ZVDevice::HidSAM), 102);
        QCOMPARE(int(ZVDevice::SDTReader), 103);
        // The frame reaches a receiver in another thread as a value.
        QThread other;
        QObject receiver;
        receiver.moveToThread(&other);
        other.start();
        QByteArray got;
        QSemaphore done;
        // With receiver as context the lambda runs in the other thread, and the queued connection
        // copies the frame for it.
        connect(&d, &ZVDevice::receiveProtocal, &receiver, [&](SAMProtocal p) {
            got = p.data;
            done.release();
        }, Qt::QueuedConnection);
        SAMProtocal p;
        p.data = QByteArray::fromHex("9000");
        emit d.receiveProtocal(p);
        // Waits for the other thread's release, so got is not read before it has been written.
        QVERIFY(done.tryAcquire(1, 5000));
        QCOMPARE(got, QByteArray::fromHex("9000"));
        other.quit();
        other.wait();
    }

    void readerTable_data()
    {
        QTest::addColumn<int>("vid");
        QTest::addColumn<int>("pid");
        QTest::addColumn<bool>("known");
        QTest::newRow("main model") << 0x0483 << 0x5752 << true;
        QTest::newRow("vendor sdk") << 0x0400 << 0xC35A << true;
        QTest::newRow("encrypting") << 0x2021 << 0x0005 << true;
        // Both numbers belong to the main model, but vendor and product may not change places.
        QTest::newRow("swapped ids") << 0x5752 << 0x0483 << false;
        // Vendor 0x0483 is listed with products 0x5750 to 0x5753 only, so a known vendor is not
        // enough.
        QTest::newRow("same vendor other product") << 0x0483 << 0x5754 << false;
        QTest::newRow("zero") << 0 << 0 << false;
    }

    void readerTable()
    {
        QFETCH(int, vid);
        QFETCH(int, pid);
        QFETCH(bool, known);
        // The columns are int; 0xC35A is 50010, which fits quint16 but not a signed 16-bit type.
        QCOMPARE(readerUsbIdTable(quint16(vid), quint16(pid)), known);
    }

    // The whole table in its order, which is also the order of preference: any changed row
    // shows here.
    void readerTableOrder()
    {
        const QVector<QPair<int, int>> expected{{0x0483, 0x5752}, {0x2015, 0x0008}, {0x0400, 0xC35A},
                                                {0x5000, 0x0500}, {0x0483, 0x5751}, {0x0483, 0x5753},
                                                {0x0483, 0x5750}, {0x2021, 0x0005}};
        QVector<QPair<int, int>> rows;
        for (const ReaderUsbId &row : kReaderUsbIds) {
            rows.append({row.vendorId, row.productId});
            QVERIFY(readerUsbIdTable(row.vendorId, row.productId));
        }
        QCOMPARE(rows, expected);
        // Both globals must still hold zero here, so no earlier case in this program may change
        // them.
        QCOMPARE(usbCheckBusy.load(), 0);
        QCOMPARE(lastSamFrameTime.load(), qint64(0));
    }
};

QTEST_GUILESS_MAIN(DeviceTest)
#include "tst_zvdevice.moc"
