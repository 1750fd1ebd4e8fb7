/*
 * Tests the HID layer from two sides: raw report descriptors go straight into
 * parseReportDescriptor, and simulated devices are reached through enumerateHid and HidHandle. The
 * device tests build a HidTestbed first and add ScriptedHidDevice objects, which become
 * /dev/hidraw0, /dev/hidraw1 and so on in that order; handles are then opened by node and
 * collection. Reports pushed into a device must come out of read, and what a handle writes must
 * appear in the device's records.
 */
#include "os/hid/hidraw.h"

#include "hidtestbed.h"

#include <QtTest>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace oshid;
using hidsim::Bytes;

namespace {

// Flattens a parsed descriptor into one string, so that a table row can hold the whole expected
// result. Page and usage are hex, the lengths decimal in the order input/output/feature, as in
// "ff00:1 34/0/8".
QString describe(const HidDescriptor &d)
{
    QStringList parts;
    for (const HidCollectionCaps &c : d.collections)
        parts << QStringLiteral("%1:%2 %3/%4/%5")
                     .arg(c.usagePage, 0, 16)
                     .arg(c.usage, 0, 16)
                     .arg(c.inputLength)
                     .arg(c.outputLength)
                     .arg(c.featureLength);
    return parts.join(QStringLiteral("; "));
}

// The inner numbers are the report id, then input, output and feature bytes without the id. A
// collection's position, 0 to 4, is the number after # in the paths the tests open, so reordering
// breaks them. Collection 0 gets input length 33 + 1 = 34.
Bytes padDescriptor()
{
    // A point collection and four vendor collections on one node, as an enciphering pad has.
    return hidsim::buildDescriptor({
        {0xFF00, 1, {{1, 33, 0, 0}, {2, 0, 0, 7}}},
        {0, 0, {{0x86, 1, 1, 0}}},
        {0, 1, {{0x84, 0, 3, 0}}},
        {0, 2, {{0x99, 32, 32, 0}}},
        {0, 3, {{0x9A, 1, 0, 0}}},
    });
}

// Notes the thread that serves its output reports.
class ThreadNotingDevice : public hidsim::ScriptedHidDevice {
public:
    using ScriptedHidDevice::ScriptedHidDevice;
    // Runs on the thread that delivers the report, so the id has to be taken here. The kernel's
    // thread id is the one that names entries in /proc/self/task.
    void output(const uint8_t *data, size_t size) override
    {
        tid = long(syscall(SYS_gettid));
        ScriptedHidDevice::output(data, size);
    }
    // Written on the serving thread and read on the test's, hence atomic; 0 means no report was
    // served yet.
    std::atomic<long> tid{0};
};

}  // namespace

class TestHidLayer : public QObject {
    Q_OBJECT

private slots:
    void descriptorTables_data();
    void descriptorTables();
    void enumeratesCollectionsInNodeOrder();
    void readsOnlyTheCollectionsReports();
    void deviceWithoutIdsGetsAZeroIdByte();
    void readTimesOutAndIsCancelled();
    void unpluggedDeviceFailsTheRead();
    void writesAndFeatures();
    void windowsFormPaths();
    void stringsAndProbeThroughTheUsbDevice();
    void testbedEndsWithItsWorkerThread();
};

void TestHidLayer::descriptorTables_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("usesIds");
    QTest::addColumn<bool>("complete");
    auto built = [](const std::vector<hidsim::CollectionSpec> &c) {
        const Bytes b = hidsim::buildDescriptor(c);
        return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
    };
    // Ids 1 and 3 carry 9 and 13 input bytes. The larger one counts, plus the id byte: 13 + 1 =
    // 14. Output stays 0, without an id byte, because there is no output report.
    QTest::newRow("ids, largest report plus one")
        << built({{0x0D, 1, {{1, 9, 0, 4}, {3, 13, 0, 0}, {2, 0, 0, 4}}}}) << "d:1 14/0/5" << true << true;
    // The lengths are 9 + 1 and 2 + 1; usesIds alone tells the two kinds apart.
    QTest::newRow("no ids, still one byte for the id")
        << built({{0xFF00, 1, {{0, 9, 2, 0}}}}) << "ff00:1 10/3/0" << false << true;
    QTest::newRow("several collections, usage page 0")
        << QByteArray(reinterpret_cast<const char *>(padDescriptor().data()), int(padDescriptor().size()))
        << "ff00:1 34/0/8; 0:0 2/2/0; 0:1 0/4/0; 0:2 33/33/0; 0:3 2/0/0" << true << true;
    // push keeps report size 8 while a 16-bit field is described, pop restores it
    QTest::newRow("push and pop")
        << QByteArray::fromHex("0600ff0901a101 850175089502 a4 7510 9501 8102 b4 9502 8102 c0")
        << "ff00:1 5/0/0" << true << true;
    // The inner a100 opens no entry of its own; its four bytes count for the top-level collection,
    // 4 + 1 = 5.
    QTest::newRow("nested collections count once")
        << QByteArray::fromHex("050d0901a101 8501 a100 75089504 8102 c0 c0") << "d:1 5/0/0" << true << true;
    // 0b takes four data bytes, low byte first: 0xFFCC0001. The high half is the page, the low
    // half the usage, so no usage page item is needed.
    QTest::newRow("four-byte usage carries its page")
        << QByteArray::fromHex("0b0100ccffa101 75089501 8102 c0") << "ffcc:1 2/0/0" << false << true;
    // After fe come the data size, 02, and the tag, 10. The bytes aa bb must be stepped over, or
    // they would be read as items.
    QTest::newRow("long item skipped")
        << QByteArray::fromHex("fe0210aabb 050d0901a101 75089501 8102 c0") << "d:1 2/0/0" << false << true;
    // 06 announces two data bytes but one follows. The finished collection is kept, and complete
    // turns false to report the lost tail.
    QTest::newRow("truncated item keeps what came before")
        << QByteArray::fromHex("050d0901a101 75089501 8102 c0 0600") << "d:1 2/0/0" << false << false;
    QTest::newRow("end without collection") << QByteArray::fromHex("c0 050d0901a101c0") << "" << false << false;
    QTest::newRow("pop on an empty stack") << QByteArray::fromHex("050d0901a101 b4 c0") << "d:1 0/0/0" << false << false;
    // Parsing ends at the id item, so the one-byte field after it is not counted and the lengths
    // stay 0.
    QTest::newRow("report id 0") << QByteArray::fromHex("050d0901a101 8500 75089501 8102 c0") << "d:1 0/0/0" << false << false;
    QTest::newRow("empty") << QByteArray() << "" << false << true;
    // 32 bits times 0x7FFFFFFF does not fit 32-bit arithmetic. The expected length is 4096 + 1 for
    // the id, and the descriptor still counts as complete.
    QTest::newRow("huge count is capped")
        << QByteArray::fromHex("050d0901a101 7720000000 97ffffff7f 8102 c0") << "d:1 4097/0/0" << false << true;
}

void TestHidLayer::descriptorTables()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QFETCH(bool, usesIds);
    QFETCH(bool, complete);
    const HidDescriptor d = parseReportDescriptor(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    QCOMPARE(describe(d), expected);
    QCOMPARE(d.usesReportIds, usesIds);
    QCOMPARE(d.complete, complete);
}

// One collection on the first device and five on the pad make six entries: index 0 from hidraw0, 1
// to 5 from hidraw1. Entry 4 is thus the pad's collection 3, with 32 + 1 = 33 input bytes.
void TestHidLayer::enumeratesCollectionsInNodeOrder()
{
    hidsim::HidTestbed bed;
    bed.addDevice(0x0B57, 0x8001, std::make_shared<hidsim::ScriptedHidDevice>(
                                      hidsim::buildDescriptor({{0x0D, 1, {{1, 9, 0, 2}}}})));
    bed.addDevice(0x0543, 0xE021, std::make_shared<hidsim::ScriptedHidDevice>(padDescriptor()));
    const auto entries = enumerateHid();
    QCOMPARE(int(entries.size()), 6);
    QCOMPARE(QString::fromStdString(entries[0].path), QStringLiteral("/dev/hidraw0#0"));
    QCOMPARE(entries[0].vendorId, uint16_t(0x0B57));
    QCOMPARE(entries[0].featureLength, uint16_t(3));
    QCOMPARE(QString::fromStdString(entries[1].path), QStringLiteral("/dev/hidraw1#0"));
    QCOMPARE(entries[1].productId, uint16_t(0xE021));
    QCOMPARE(entries[4].usagePage, uint16_t(0));
    QCOMPARE(entries[4].usage, uint16_t(2));
    QCOMPARE(entries[4].inputLength, uint16_t(33));
    QTRY_VERIFY_WITH_TIMEOUT(!bed.isOpen(0) && !bed.isOpen(1), 10000);  // enumeration closes what it opened
}

// Two handles on one node, bound to collections 1 and 3, must pick their own reports by id from
// the same mixed stream.
void TestHidLayer::readsOnlyTheCollectionsReports()
{
    hidsim::HidTestbed bed;
    auto dev = std::make_shared<hidsim::ScriptedHidDevice>(padDescriptor());
    bed.addDevice(0x0543, 0xE021, dev);
    dev->push({0x86, 0x01});
    dev->push({0x99, 1, 2, 3});  // short: zero-padded to 33
    dev->push({0x01, 0xAA});
    dev->push({0x77, 0x55});     // an id nobody declares
    dev->push({0x86, 0x8F});
    auto ack = HidHandle::open("/dev/hidraw0#1", true);
    auto data = HidHandle::open("/dev/hidraw0#3", true);
    QVERIFY(ack && data);
    uint8_t buf[64];
    // The 0xEE fill tells written bytes from untouched ones: bytes 4 to 32 must become zero
    // padding, byte 33 must keep its value.
    std::memset(buf, 0xEE, sizeof buf);
    QCOMPARE(data->read(buf, sizeof buf, 5000), 33);
    QCOMPARE(buf[0], uint8_t(0x99));
    QCOMPARE(buf[3], uint8_t(3));
    QCOMPARE(buf[4], uint8_t(0));
    QCOMPARE(buf[32], uint8_t(0));
    QCOMPARE(buf[33], uint8_t(0xEE));
    // every open file gets its own copy of each report, as with the kernel's hidraw
    QCOMPARE(ack->read(buf, 2, 5000), 2);
    QCOMPARE(buf[1], uint8_t(0x01));
    // The 0x99, 0x01 and 0x77 reports in between are skipped without ending the read.
    QCOMPARE(ack->read(buf, 2, 5000), 2);
    QCOMPARE(buf[1], uint8_t(0x8F));
    QCOMPARE(ack->read(buf, 2, 50), int(HidHandle::Timeout));
    // The pad's collections end at 4, so 9 names none; the second path has a valid suffix but is
    // no hidraw node. Both give a null handle.
    QVERIFY(!HidHandle::open("/dev/hidraw0#9", false));
    QVERIFY(!HidHandle::open("/etc/passwd#0", false));
}

// Nine payload bytes arrive as ten: byte 0 is zero in place of the id and the data starts at byte
// 1, the same layout as with ids.
void TestHidLayer::deviceWithoutIdsGetsAZeroIdByte()
{
    hidsim::HidTestbed bed;
    auto dev = std::make_shared<hidsim::ScriptedHidDevice>(hidsim::buildDescriptor({{0xFF00, 1, {{0, 9, 0, 4}}}}));
    bed.addDevice(0x0543, 0x1000, dev);
    dev->push({1, 2, 3, 4, 5, 6, 7, 8, 9});
    auto h = HidHandle::open(enumerateHid().at(0).path, false);
    QVERIFY(h);
    QCOMPARE(int(h->entry().inputLength), 10);
    uint8_t buf[10];
    QCOMPARE(h->read(buf, sizeof buf, 5000), 10);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buf), 10), QByteArray::fromHex("00010203040506070809"));
}

void TestHidLayer::readTimesOutAndIsCancelled()
{
    hidsim::HidTestbed bed;
    bed.addDevice(0x0543, 0x1000, std::make_shared<hidsim::ScriptedHidDevice>(padDescriptor()));
    auto h = HidHandle::open("/dev/hidraw0#0", false);
    QVERIFY(h);
    uint8_t buf[34];
    QCOMPARE(h->read(buf, sizeof buf, 20), int(HidHandle::Timeout));
    CancelToken token;
    std::thread firer([&] {
        // The delay lets the main thread enter the read first, so the token has to wake a read in
        // progress; with a timeout of -1 no time limit would end it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        token.fire();
    });
    QCOMPARE(h->read(buf, sizeof buf, -1, &token), int(HidHandle::Cancelled));
    firer.join();
    // fired stays fired until reset
    QCOMPARE(h->read(buf, sizeof buf, -1, &token), int(HidHandle::Cancelled));
    token.reset();
    QCOMPARE(h->read(buf, sizeof buf, 10, &token), int(HidHandle::Timeout));
}

void TestHidLayer::unpluggedDeviceFailsTheRead()
{
    hidsim::HidTestbed bed;
    const int dev = bed.addDevice(0x0543, 0x1000, std::make_shared<hidsim::ScriptedHidDevice>(padDescriptor()));
    auto h = HidHandle::open("/dev/hidraw0#0", true);
    QVERIFY(h);
    // The read may wait 10 s and the unplug comes after about 50 ms, so Error instead of Timeout
    // shows that the removal itself ends the wait.
    std::thread unplugger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bed.unplug(dev);
    });
    uint8_t buf[34];
    QCOMPARE(h->read(buf, sizeof buf, 10000), int(HidHandle::Error));
    unplugger.join();
    const uint8_t feature[8] = {2, 1, 0};
    QVERIFY(!h->setFeature(feature, sizeof feature));
    QVERIFY(enumerateHid().empty());
}

void TestHidLayer::writesAndFeatures()
{
    hidsim::HidTestbed bed;
    auto dev = std::make_shared<hidsim::ScriptedHidDevice>(padDescriptor());
    bed.addDevice(0x0543, 0x1000, dev);
    auto cmd = HidHandle::open("/dev/hidraw0#2", true);
    auto points = HidHandle::open("/dev/hidraw0#0", true);
    QVERIFY(cmd && points);
    const uint8_t command[4] = {0x84, 0x05, 0x00, 0x01};
    QVERIFY(cmd->write(command, sizeof command));
    QCOMPARE(dev->outputs().size(), size_t(1));
    QCOMPARE(dev->outputs()[0], Bytes({0x84, 0x05, 0x00, 0x01}));

    const uint8_t request[8] = {2, 0x86, 0};
    QVERIFY(points->setFeature(request, sizeof request));
    QCOMPARE(dev->features().at(0), Bytes({2, 0x86, 0, 0, 0, 0, 0, 0}));
    dev->setFeatureReply({2, 1, 'V'});  // shorter than the report: the rest reads 0
    uint8_t reply[8];
    std::memset(reply, 0xEE, sizeof reply);
    // Byte 0 tells getFeature which report to fetch, so it is set after the fill. The fill would
    // show up in the comparison if the short reply were not zero-padded; 'V' is 0x56.
    reply[0] = 2;
    QVERIFY(points->getFeature(reply, sizeof reply));
    QCOMPARE(QByteArray(reinterpret_cast<char *>(reply), 8), QByteArray::fromHex("0201560000000000"));
}

void TestHidLayer::windowsFormPaths()
{
    hidsim::HidTestbed bed;
    auto single = std::make_shared<hidsim::ScriptedHidDevice>(hidsim::buildDescriptor({{0xFF00, 1, {{7, 7, 0, 0}}}}));
    auto composite = std::make_shared<hidsim::ScriptedHidDevice>(hidsim::buildDescriptor({{0xFF00, 1, {{7, 7, 0, 0}}}}));
    // Descriptor and ids equal those of the first device, so apart from the node name the
    // interface alone makes their paths differ.
    composite->setUsbInterface(1, 2);
    bed.addDevice(0x2F52, 0xA62F, single);
    bed.addDevice(0xFF01, 0x0001, std::make_shared<hidsim::ScriptedHidDevice>(padDescriptor()));
    bed.addDevice(0x2F52, 0xA62F, composite);
    const auto entries = enumerateHid();
    QCOMPARE(int(entries.size()), 7);
    const QString tail = QStringLiteral("#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    // one collection on a one-interface device: no &mi_, no &col; collections counted from 01;
    // &mi_ on a composite device
    QCOMPARE(QString::fromStdString(entries[0].devicePath), QStringLiteral("\\\\?\\hid#vid_2f52&pid_a62f#hidraw0") + tail);
    QCOMPARE(QString::fromStdString(entries[1].devicePath), QStringLiteral("\\\\?\\hid#vid_ff01&pid_0001&col01#hidraw1") + tail);
    QCOMPARE(QString::fromStdString(entries[2].devicePath), QStringLiteral("\\\\?\\hid#vid_ff01&pid_0001&col02#hidraw1") + tail);
    QCOMPARE(QString::fromStdString(entries[6].devicePath), QStringLiteral("\\\\?\\hid#vid_2f52&pid_a62f&mi_01#hidraw2") + tail);
    QCOMPARE(entries[6].interfaceNumber, 1);
    QCOMPARE(QString::fromStdString(entries[6].usbNode), QStringLiteral("/dev/bus/usb/003/004"));
    // the Windows form opens the collection it names
    auto h = HidHandle::open(entries[2].devicePath, false);
    QVERIFY(h);
    QCOMPARE(h->entry().collection, 1);
    QCOMPARE(h->entry().devicePath, entries[2].devicePath);
    // A collection number past the pad's five, a node part that climbs out of its directory,
    // another interface class and a cut-off path must all give no handle. The message names the
    // path that got through.
    for (const char *bad : {"\\\\?\\hid#vid_ff01&pid_0001&col09#hidraw1#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                            "\\\\?\\hid#vid_ff01&pid_0001#../../etc/passwd#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                            "\\\\?\\hid#vid_ff01&pid_0001#hidraw1#{other}", "\\\\?\\hid#hidraw1"})
        QVERIFY2(!HidHandle::open(bad, false), bad);
}

void TestHidLayer::stringsAndProbeThroughTheUsbDevice()
{
    hidsim::HidTestbed bed;
    auto dev = std::make_shared<hidsim::ScriptedHidDevice>(hidsim::buildDescriptor({{0xFF00, 1, {{7, 7, 0, 0}}}}));
    dev->setUsbString(3, u"SN-\u4E2D-1");
    // A USB string descriptor keeps its length in one byte and spends two bytes on its header, so
    // (255 - 2) / 2 leaves 126 whole UTF-16 units.
    dev->setUsbString(100, std::u16string(200, u'x'));  // longer than a descriptor holds
    const int handle = bed.addDevice(0xFF01, 0x0003, dev);
    auto h = HidHandle::open("/dev/hidraw0#0", true);
    QVERIFY(h);
    std::u16string text;
    QVERIFY(h->indexedString(3, text));
    QVERIFY(text == u"SN-\u4E2D-1");
    QVERIFY(h->indexedString(100, text));
    QCOMPARE(int(text.size()), 126);
    // The text still holds 126 units from the call before, so finding it empty shows that a failed
    // call clears it.
    QVERIFY(!h->indexedString(4, text));  // stalled
    QVERIFY(text.empty());
    QVERIFY(h->connected());
    bed.unplug(handle);
    QVERIFY(!h->connected());
    QVERIFY(!h->indexedString(3, text));
}

void TestHidLayer::testbedEndsWithItsWorkerThread()
{
    // The device's code runs on umockdev's worker thread, which umockdev only lets go when the
    // testbed goes. A process that exits while that thread still tears down its per-thread state
    // (OpenSSL's, for the pad simulator) crashes in the libraries' exit clean-up, so the testbed
    // waits for the thread's end.
    auto dev = std::make_shared<ThreadNotingDevice>(hidsim::buildDescriptor({{0xFF00, 1, {{0, 4, 4, 0}}}}));
    {
        // The device is declared outside this scope so that tid can still be read once the testbed
        // is gone. Locals go in reverse order, so the handle closes before the testbed ends.
        hidsim::HidTestbed bed;
        bed.addDevice(0x0543, 0xE034, dev);
        auto h = HidHandle::open("/dev/hidraw0#0", true);
        QVERIFY(h);
        const uint8_t report[5] = {0, 1, 2, 3, 4};
        QVERIFY(h->write(report, sizeof report));
        QVERIFY(dev->tid != 0);
        // The entry exists as long as its thread does. Finding it here keeps the later check from
        // passing on a wrong id.
        QVERIFY(QFile::exists(QString("/proc/self/task/%1").arg(dev->tid.load())));
    }
    QVERIFY2(!QFile::exists(QString("/proc/self/task/%1").arg(dev->tid.load())),
             "the thread that served the device outlived its testbed");
}

int main(int argc, char **argv)
{
    // Has to run before QCoreApplication and before the first testbed. QTEST_MAIN leaves no room
    // for it, so main is written out.
    hidsim::HidTestbed::reexecUnderWrapper(argc, argv);
    QCoreApplication app(argc, argv);
    TestHidLayer t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_hidlayer.moc"
