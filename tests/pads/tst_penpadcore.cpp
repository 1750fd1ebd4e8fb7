// penpad's core: the report decoder as tables per kind, and the manager with short delays
// against the pen pads of the simulator on the hidraw testbed (the worker, the reconnection, the
// callback lists and the pad information).

#include "hidtestbed.h"
#include "padsim.h"
#include "pads/penpad/hiddevmgr.h"
#include "workerthreads.h"

#include <QTextCodec>
#include <QtTest>


#include <atomic>
#include <cstdio>
#include <string>
#include <cstring>
#include <mutex>
#include <thread>

using namespace penpad;
using namespace std::chrono_literals;

namespace {

// The answer wait stays long: it ends when the answer is decoded, and a loaded machine may hold
// the worker back.
const PenpadDelays kShort{10ms, 50ms, 100ms, 20ms, 1ms, 2000ms};

// What the callbacks saw; plain functions, as the host's are.
std::mutex g_mutex;
// Guarded by g_mutex, because the callbacks append on the worker thread while the test reads.
// Touches and statuses share this one list, so its order is the order of the calls, which
// callbackLists compares entry by entry.
std::vector<QString> g_seen;  // "a:x,y,p,s", "b:...", "status:N"
// What touchA returns. With 0 the sample goes to no later callback in the list, with 1 it goes on
// to touchB. It is atomic because the test changes it while the worker runs.
std::atomic<int> g_aResult{1};
// Set by the test while the worker may be calling back.
std::atomic<CDevInterface *> g_interface{nullptr};
// Takes effect only while g_interface is set as well; touchB checks both.
std::atomic<bool> g_removeSelf{false};

// The lock is held for the append alone, so a callback that then sleeps or unregisters itself does
// not block seen().
void note(const QString &what)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_seen.push_back(what);
}

// The order x, y, pressure, state is the one the sample columns of the tables use, so a decoded
// sample can be compared as one string.
QString text(const TouchInfo &t)
{
    return QStringLiteral("%1,%2,%3,%4").arg(t.x).arg(t.y).arg(t.pressure).arg(t.state);
}

// Records the sample before it returns, so a sample whose delivery it ends with 0 still appears
// once, under "a:".
int32_t touchA(TouchInfo t)
{
    note("a:" + text(t));
    return g_aResult;
}

// Records first and unregisters afterwards, so the sample during which it removes itself is still
// seen. The removal is made from inside the running callback, so it must not wait for that same
// call to end, or the worker would block on itself.
int32_t touchB(TouchInfo t)
{
    note("b:" + text(t));
    // Loaded once, so that the null check and the call use the same pointer even if the test
    // clears g_interface in between.
    CDevInterface *callbacks = g_interface;
    if (g_removeSelf && callbacks)
        callbacks->UnregisterTouchInfoCallBack(touchB);
    return 1;
}

int32_t onStatus(int32_t status)
{
    note("status:" + QString::number(status));
    return 0;
}

// Neither this flag nor the counter is cleared by resetSeen(); the test that uses them compares
// the counter with a value it took itself.
std::atomic<bool> g_inSlow{false};
std::atomic<int> g_slowCalls{0};

// The flag falls only after the sleep, just before the return. A removal that waits for the
// running call therefore finds it false, and one that returns too early finds it true.
int32_t touchSlow(TouchInfo)
{
    g_inSlow = true;
    ++g_slowCalls;
    std::this_thread::sleep_for(100ms);
    g_inSlow = false;
    return 1;
}

// Returns a filtered copy taken under the lock, so the polling QTRY macros get a fresh and
// consistent list at each evaluation. The default empty prefix matches every entry.
QStringList seen(const QString &prefix = QString())
{
    std::lock_guard<std::mutex> l(g_mutex);
    QStringList out;
    for (const QString &s : g_seen)
        if (s.startsWith(prefix))
            out << s;
    return out;
}

// Runs before each test through init(). callbackLists also calls it halfway, where it switches
// g_removeSelf off again, so that touchB stays registered the second time.
void resetSeen()
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_seen.clear();
    g_aResult = 1;
    g_removeSelf = false;
}

std::shared_ptr<padsim::PadSimulator> makePen(const std::string &name)
{
    padsim::PadModel m;
    padsim::findModel(name, m);
    return std::make_shared<padsim::PadSimulator>(m);
}

// The first pen kind with a string of 29 bytes (30 announced): three chunk requests.
padsim::PadModel longStringPen()
{
    padsim::PadModel m;
    padsim::findModel("pen1", m);
    // 26 letters and 3 digits. The serial area of DeviceInfo shows only the first 19 of them and a
    // closing zero, so the tests compare up to 'S'.
    m.padString = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012";
    return m;
}

// Obtains the pad description through MatchKind, as for a real path, so the decoder gets the same
// limits and ids. A fragment of the path is enough for the match. The valid range is 1 to 4; entry
// 0 only makes the kind the index.
PadKind kindFor(int kind)
{
    static const char *const paths[] = {"", "#vid_ff01&pid_0001&col02", "#vid_ff01&pid_0002&col02",
                                        "#vid_ff01&pid_0003&col02", "#vid_ff01&pid_0004&col02"};
    PadKind pad;
    MatchKind(paths[kind], pad);
    return pad;
}

// Decodes one report without a device or worker by filling the read buffer directly. fromHex skips
// the blanks, so the tables may group the digits freely. In those tables 2 stands for a completed
// sample, 3 for an accepted answer and 0 for a report that yields neither.
int feed(CHIDDevMgr &mgr, const QByteArray &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    // Many reports in the tables are shorter than the buffer. Without the clearing, the decoder
    // could read bytes left by the previous report of the same row.
    std::memset(mgr.ReadBuffer(), 0, CHIDDevMgr::kReadBufferSize);
    std::memcpy(mgr.ReadBuffer(), bytes.constData(), size_t(std::min<int>(bytes.size(), CHIDDevMgr::kReadBufferSize)));
    return mgr.ParseReport();
}


}  // namespace

// Qt Test runs the slots in the order of their declaration, and a slot ending in _data supplies
// the rows for the slot of the same name. The first groups push bytes through feed() and need no
// worker; from padInformationPerKind on, a manager with a running worker talks to a simulated pad.
class TestPenpadCore : public QObject {
    Q_OBJECT

private slots:
    void init() { resetSeen(); }
    void kindsByPath_data();
    void kindsByPath();
    void parseReport_data();
    void parseReport();
    void kind1Answers();
    void padStringStaysInTheSerialArea_data();
    void padStringStaysInTheSerialArea();
    void padInformationPerKind_data();
    void padInformationPerKind();
    void thirtyByteStringTakesThreeChunkRequests();
    void stringAnswersLateOrMissing_data();
    void stringAnswersLateOrMissing();
    void noPadThenPlugged();
    void unpluggedDuringAStroke();
    void callbackLists();
    void unregisterWaitsForTheRunningCall();
    void identityRefusal_data();
    void identityRefusal();
    void twoFirstCallersStartOneWorker();
};

void TestPenpadCore::kindsByPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("pid");
    // The same ending for each path, so that the rows differ only in the ids and the collection or
    // interface, which decide the match.
    const QString tail = "#hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    QTest::newRow("kind 1") << "\\\\?\\hid#vid_ff01&pid_0001&col02" + tail << 1 << 0x0161;
    QTest::newRow("kind 2") << "\\\\?\\hid#vid_ff01&pid_0002&col02" + tail << 2 << 0x9003;
    QTest::newRow("kind 3") << "\\\\?\\hid#vid_ff01&pid_0003&col02" + tail << 3 << 0xB061;
    // Kind 3 is reached by two different paths, and each brings its own pid. The pid column is the
    // one stored in the table and need not equal the one in the path: pid_a62f gives 0xA600.
    QTest::newRow("kind 3, composite device") << "\\\\?\\hid#vid_2f52&pid_a62f&mi_00" + tail << 3 << 0xA600;
    QTest::newRow("kind 4") << "\\\\?\\hid#vid_ff01&pid_0004&col02" + tail << 4 << 0x0061;
    QTest::newRow("first collection") << "\\\\?\\hid#vid_ff01&pid_0001&col01" + tail << 0 << 0;
    // The match is case-sensitive: the same path as kind 1 in capitals is not recognised.
    QTest::newRow("upper case") << "\\\\?\\HID#VID_FF01&PID_0001&COL02" + tail << 0 << 0;
    QTest::newRow("other interface") << "\\\\?\\hid#vid_2f52&pid_a62f&mi_01" + tail << 0 << 0;
}

void TestPenpadCore::kindsByPath()
{
    QFETCH(QString, path);
    QFETCH(int, kind);
    QFETCH(int, pid);
    PadKind pad;
    // Without a match the PadKind must keep kind 0 and pid 0, which the next two comparisons check
    // for the rows that expect nothing.
    QCOMPARE(MatchKind(path.toStdString(), pad), kind != 0);
    QCOMPARE(pad.kind, kind);
    QCOMPARE(int(pad.pid), pid);
}

void TestPenpadCore::parseReport_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QList<QByteArray>>("reports");
    QTest::addColumn<QList<int>>("results");
    QTest::addColumn<QString>("sample");
    using L = QList<QByteArray>;
    using R = QList<int>;
    QTest::newRow("kind 3: seven-bit packed") << 3 << L{"07c103810112 3456"} << R{2} << "4800,32820,342,-1";
    QTest::newRow("kind 3: pressure capped") << 3 << L{"07 81 fe 00 00 00 00 ff"} << R{2} << "0,0,1023,-1";
    // The same bytes as in the first row except for R1, 0x80 in place of 0xc1: the position stays
    // the same and only the pressure becomes 0.
    QTest::newRow("kind 3: pen up") << 3 << L{"07 80 03 81 01 12 34 56"} << R{2} << "4800,32820,0,-1";
    // X and y have the high byte first: 12 34 is 4660 and 05 06 is 1286. The pressure agrees with
    // R6 * 8, plus the top two bits of R7 * 2, plus bit 0 of R1: 2040 + 6 + 1 = 2047. In the next
    // row only bit 6 of R7 is set, which gives 2.
    QTest::newRow("kind 2: pressure 2047") << 2 << L{"02 01 12 34 05 06 ff c0"} << R{2} << "4660,1286,2047,1";
    QTest::newRow("kind 2: bits of R7 and R1") << 2 << L{"02 00 00 01 00 02 00 40"} << R{2} << "1,2,2,1";
    QTest::newRow("kind 4: R1 0x80, no pressure") << 4 << L{"07 80 10 00 20 00 ff 03"} << R{2} << "16,32,0,-1";
    // Here the low byte comes first: 10 27 is 0x2710 = 10000 and 20 4e is 0x4e20 = 20000. The
    // pressure bytes ff 07 make 2047, which is cut to 1023.
    QTest::newRow("kind 4: pressure capped") << 4 << L{"07 c1 10 27 20 4e ff 07"} << R{2} << "10000,20000,1023,-1";
    QTest::newRow("foreign report id") << 4 << L{"03 c1 10 00 20 00 ff 03"} << R{0} << "";
    // The first report carries the position but returns 0, and the sample counts as complete only
    // with the report whose R10 is not 0. The sample then holds the first report's values, not the
    // zeros of the second, so both must go through the same manager.
    QTest::newRow("kind 1: R10 0 then 1")
        << 1 << L{"03 08 00 11 34 12 78 56 ff 00 00", "03 08 00 00 00 00 00 00 00 00 01"} << R{0, 2} << "4660,22136,255,-1";
    QTest::newRow("kind 1: pen up") << 1 << L{"03 08 00 10 01 00 02 00 ff 00 00", "03 08 00 00 00 00 00 00 00 00 01"}
                                    << R{0, 2} << "1,2,0,-1";
    QTest::newRow("kind 1: pressure capped") << 1 << L{"03 08 00 11 01 00 02 00 ff 7f 00", "03 08 00 00 00 00 00 00 00 00 02"}
                                             << R{0, 2} << "1,2,1023,-1";
    QTest::newRow("kind 1: other R1") << 1 << L{"03 09 00 11 01 00 02 00 ff 00 01"} << R{0} << "";
    QTest::newRow("kind 1: acknowledgements")
        << 1 << L{"03 bf 90 f0 01", "03 bf 90 f0 02", "03 bf c0", "03 bf c1", "03 bf d0", "03 bf 77", "03 bf a0 04"}
        << R{3, 0, 3, 3, 3, 0, 0} << "";
    // Of the f1 answers, parts 01 and 02 are accepted and 03 is not; an unknown code such as f3
    // also gives 0.
    QTest::newRow("kind 1: string parts") << 1 << L{"03 bf a2 01 f1 0a 05", "03 bf a2 03 f1", "03 bf a2 02 f1", "03 bf a2 00 f3"}
                                          << R{3, 0, 3, 0} << "";
}

void TestPenpadCore::parseReport()
{
    QFETCH(int, kind);
    QFETCH(QList<QByteArray>, reports);
    QFETCH(QList<int>, results);
    QFETCH(QString, sample);
    CDevInterface callbacks;
    // EnsureRunning is not called, so no worker reads into the buffer while feed() fills it. One
    // manager serves the whole row, because kind 1 spreads a sample over two reports.
    CHIDDevMgr mgr(callbacks, kShort);
    mgr.SetPad(kindFor(kind));
    QList<int> got;
    for (const QByteArray &r : reports)
        got << feed(mgr, r);
    QCOMPARE(got, results);
    if (!sample.isEmpty())
        QCOMPARE(text(mgr.LastSample()), sample);
}

void TestPenpadCore::kind1Answers()
{
    CDevInterface callbacks;
    CHIDDevMgr mgr(callbacks, kShort);
    mgr.SetPad(kindFor(1));
    // The words have the low byte first: 52 2f is vendor 0x2f52, 61 01 is product 0x0161, 34 12 is
    // the kept value 0x1234, 20 4e is 20000 and e0 2e is 12000.
    QCOMPARE(feed(mgr, "03 bf a0 01 00 00 52 2f 61 01 34 12 20 4e e0 2e"), 3);
    // ff 07 is the maximum pressure 2047. The eight letters after it begin the serial and the
    // third answer adds ten more, so 18 letters are followed by two zeros.
    QCOMPARE(feed(mgr, "03 bf a0 02 00 00 ff 07 41 42 43 44 45 46 47 48"), 3);
    QCOMPARE(feed(mgr, "03 bf a0 03 00 00 49 4a 4b 4c 4d 4e 4f 50 51 52"), 3);
    const PadKind pad = mgr.Pad();
    QCOMPARE(pad.maxX, 20000);
    QCOMPARE(pad.maxY, 12000);
    QCOMPARE(pad.maxPressure, 2047);
    QCOMPARE(int(pad.keptValue), 0x1234);
    char serial[CHIDDevMgr::kSerialSize];
    mgr.Serial(serial);
    QCOMPARE(QByteArray(serial, 20), QByteArray("ABCDEFGHIJKLMNOPQR\0\0", 20));
}

void TestPenpadCore::padStringStaysInTheSerialArea_data()
{
    QTest::addColumn<QList<QByteArray>>("reports");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<int>("count");
    const QByteArray chunk = "03 bf a2 00 f2 00 41 42 43 44 45 46 47 48 49 4a";
    // 2c 01 is 0x012c = 300, low byte first. The length is far beyond the 20 bytes of the serial,
    // so the row shows that the writing stops at the area's end.
    QList<QByteArray> many{"03 bf a2 01 f1 00 2c 01"};  // 300 announced
    for (int i = 0; i < 40; ++i)
        many << chunk;
    // Eight letters of each chunk are taken: 8 + 8 + 3 fill 19 bytes and byte 20 stays zero. The
    // count comes from the announcement, not from what was stored: 300 gives 299 and 5 gives 4,
    // while 1 stays 1.
    QTest::newRow("300 announced, 40 chunks") << many << QByteArray("ABCDEFGHABCDEFGHABC\0", 20) << 299;
    // Without a start there is no announced length, so chunks are dropped and the serial stays
    // empty.
    QTest::newRow("chunks without a start") << QList<QByteArray>{chunk, chunk} << QByteArray(20, '\0') << 0;
    QTest::newRow("short string")
        << QList<QByteArray>{"03 bf a2 01 f1 00 05 00", chunk} << QByteArray("ABCD\0", 5) + QByteArray(15, '\0') << 4;
    QTest::newRow("announced 1 stays 1") << QList<QByteArray>{"03 bf a2 01 f1 00 01 00", chunk}
                                         << QByteArray("A", 1) + QByteArray(19, '\0') << 1;
}

void TestPenpadCore::padStringStaysInTheSerialArea()
{
    QFETCH(QList<QByteArray>, reports);
    QFETCH(QByteArray, serial);
    QFETCH(int, count);
    CDevInterface callbacks;
    CHIDDevMgr mgr(callbacks, kShort);
    mgr.SetPad(kindFor(1));
    for (const QByteArray &r : reports)
        feed(mgr, r);
    char got[CHIDDevMgr::kSerialSize];
    mgr.Serial(got);
    QCOMPARE(QByteArray(got, 20), serial);
    QCOMPARE(mgr.StringCount(), count);
}

void TestPenpadCore::padInformationPerKind_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("ids");
    QTest::addColumn<QString>("limits");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("sample");
    // kind 1 from its answers, then its string over the serial bytes; kinds 3 and 4 from the USB
    // strings; kind 2 the table's and no serial
    QTest::newRow("kind 1") << "pen1" << "2f52:0161" << "20000,12000,1023" << "QNB50-0001-ABC" << "100,200,300,-1";
    QTest::newRow("kind 2") << "pen2" << "0b57:9003" << "10206,7422,2048" << "" << "100,200,300,1";
    QTest::newRow("kind 3") << "pen3" << "2f52:b061" << "30000,20000,2047" << "PEN3-0000042" << "100,200,300,-1";
    // Nine characters of two bytes each in GBK take 18 bytes. A tenth would take bytes 19 and 20
    // and leave no room for the closing zero, so the cut falls between characters and not at byte
    // 19.
    QTest::newRow("kind 3, composite; serial cut at a character") << "pen3a" << "2f52:a600" << "21691,13563,1023"
                                                                   << QString::fromUtf8("中文序列号中文序列") << "100,200,300,-1";
    QTest::newRow("kind 4; serial cut at '?'") << "pen4" << "05af:0061" << "30000,20000,2047" << "PEN4-0000042"
                                               << "100,200,300,-1";
}

void TestPenpadCore::padInformationPerKind()
{
    QFETCH(QString, model);
    QFETCH(QString, ids);
    QFETCH(QString, limits);
    QFETCH(QString, serial);
    QFETCH(QString, sample);
    hidsim::HidTestbed bed;
    auto pad = makePen(model.toStdString());
    bed.addDevice(pad->model().vendorId, pad->model().productId, pad);
    CDevInterface callbacks;
    callbacks.RegisterTouchInfoCallBack(touchA);
    {
        // The inner block ends the manager, and with it the worker, before the callback lists and
        // the testbed are destroyed.
        CHIDDevMgr mgr(callbacks, kShort);
        mgr.EnsureRunning();
        QCOMPARE(mgr.Status(), 0);
        DeviceInfo info;
        std::memset(&info, 0, sizeof info);
        QCOMPARE(mgr.GetDeviceInfo(&info), 0);
        QCOMPARE(QStringLiteral("%1:%2").arg(info.VID, 4, 16, QChar('0')).arg(info.PID, 4, 16, QChar('0')), ids);
        QCOMPARE(QStringLiteral("%1,%2,%3").arg(info.maxX).arg(info.maxY).arg(info.maxPressure), limits);
        // The serial bytes are GBK text, and strnlen bounds the read at the 20 bytes of the field.
        // For plain ASCII serials the decoding changes nothing.
        QCOMPARE(QTextCodec::codecForName("GBK")->toUnicode(info.serial, int(strnlen(info.serial, 20))), serial);
        QVERIFY(mgr.InfoRead());
        // A point sent after the information was read shows that the worker goes on from answers
        // to samples. The pressure 300 lies below each kind's limit, so no cap hides a decoding
        // error.
        pad->queuePoint({100, 200, 300});
        QTRY_COMPARE_WITH_TIMEOUT(seen("a:"), QStringList{"a:" + sample}, 10000);
    }
}

void TestPenpadCore::thirtyByteStringTakesThreeChunkRequests()
{
    hidsim::HidTestbed bed;
    const padsim::PadModel m = longStringPen();
    auto pad = std::make_shared<padsim::PadSimulator>(m);
    bed.addDevice(m.vendorId, m.productId, pad);
    CDevInterface callbacks;
    CHIDDevMgr mgr(callbacks, kShort);
    mgr.EnsureRunning();
    DeviceInfo info{};
    QCOMPARE(mgr.GetDeviceInfo(&info), 0);
    QCOMPARE(QByteArray(info.serial, 20), QByteArray("ABCDEFGHIJKLMNOPQRS\0", 20));
    QStringList requests;
    // Each request is padded to 16 bytes with a fixed last byte. The text skips byte 0, the report
    // id, and keeps the five bytes that tell the requests apart.
    for (const hidsim::Bytes &r : pad->outputReports()) {
        QCOMPARE(int(r.size()), 16);
        QCOMPARE(int(r[15]), 0x20);
        requests << QByteArray(reinterpret_cast<const char *>(r.data()) + 1, 5).toHex(' ');
    }
    // The order matters: the three information answers, the string's start, its chunks numbered 0
    // to 2, and then the end. A missing, repeated or reordered request changes the list.
    QCOMPARE(requests, QStringList({"bf a0 01 00 0a", "bf a0 02 00 0a", "bf a0 03 00 0a", "bf a2 01 f1 0a", "bf a2 00 f2 0a",
                                    "bf a2 01 f2 0a", "bf a2 02 f2 0a", "bf a2 02 f1 0a"}));
    QVERIFY(!mgr.AnswerAwaited());
}

void TestPenpadCore::stringAnswersLateOrMissing_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("unansweredChunk");
    QTest::addColumn<int>("firstResult");
    // the length comes after the host's gap: the chunks follow it, not a length not yet known
    QTest::newRow("every answer later than the gap") << 100 << -1 << 0;
    // chunk 2's bytes never take chunk 1's place: the read fails and the next call reads it whole
    QTest::newRow("chunk 1 unanswered") << 0 << 1 << -1;
}

void TestPenpadCore::stringAnswersLateOrMissing()
{
    QFETCH(int, delayMs);
    QFETCH(int, unansweredChunk);
    QFETCH(int, firstResult);
    hidsim::HidTestbed bed;
    padsim::PadModel m = longStringPen();
    m.answerDelay = std::chrono::milliseconds(delayMs);
    m.unansweredChunk = unansweredChunk;
    auto pad = std::make_shared<padsim::PadSimulator>(m);
    bed.addDevice(m.vendorId, m.productId, pad);
    CDevInterface callbacks;
    CHIDDevMgr mgr(callbacks, kShort);
    mgr.EnsureRunning();
    DeviceInfo info{};
    QCOMPARE(mgr.GetDeviceInfo(&info), firstResult);
    // A failed read must leave nothing of the chunks that did arrive in the caller's structure,
    // and must not count as done. Otherwise the second call would have no reason to ask again.
    if (firstResult != 0) {
        QCOMPARE(QByteArray(info.serial, 20), QByteArray(20, '\0'));
        QVERIFY(!mgr.InfoRead());
        QCOMPARE(mgr.GetDeviceInfo(&info), 0);
    }
    QCOMPARE(QByteArray(info.serial, 20), QByteArray("ABCDEFGHIJKLMNOPQRS\0", 20));
    QCOMPARE(info.maxPressure, m.maxPressure);
    QVERIFY(!mgr.AnswerAwaited());
}

void TestPenpadCore::noPadThenPlugged()
{
    hidsim::HidTestbed bed;
    CDevInterface callbacks;
    callbacks.RegisterDeviceStatusCallBack(onStatus);
    CHIDDevMgr mgr(callbacks, kShort);
    mgr.EnsureRunning();
    // Having no pad at the start is reported by Status() alone. The later comparison of the whole
    // list with "status:0" shows that no callback was made for it.
    QCOMPARE(mgr.Status(), 431006);
    DeviceInfo info{};
    QCOMPARE(mgr.GetDeviceInfo(&info), -1);
    auto pad = makePen("pen4");
    bed.addDevice(0xFF01, 0x0004, pad);
    // The status and its callback are awaited separately, since the new status may be visible
    // before the callback has run.
    QTRY_COMPARE_WITH_TIMEOUT(mgr.Status(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(seen(), QStringList{"status:0"}, 10000);
    QCOMPARE(mgr.GetDeviceInfo(&info), 0);
    QCOMPARE(mgr.GetDeviceInfo(nullptr), -2);
}

void TestPenpadCore::unpluggedDuringAStroke()
{
    hidsim::HidTestbed bed;
    auto pad = makePen("pen4");
    const int node = bed.addDevice(0xFF01, 0x0004, pad);
    CDevInterface callbacks;
    callbacks.RegisterDeviceStatusCallBack(onStatus);
    callbacks.RegisterTouchInfoCallBack(touchA);
    CHIDDevMgr mgr(callbacks, kShort);
    mgr.EnsureRunning();
    DeviceInfo info{};
    QCOMPARE(mgr.GetDeviceInfo(&info), 0);
    pad->queuePoint({1, 1, 1});
    QTRY_COMPARE_WITH_TIMEOUT(seen("a:").size(), 1, 10000);
    // The delay of five seconds keeps this point in the queue while the pad is unplugged, so the
    // loss falls into the middle of a stroke.
    pad->queuePoint({2, 2, 2}, 5000ms);  // still pending when the pad goes
    bed.unplug(node);
    QTRY_COMPARE_WITH_TIMEOUT(seen("status:"), QStringList{"status:431001"}, 10000);
    QCOMPARE(mgr.Status(), 431001);
    QCOMPARE(mgr.GetDeviceInfo(&info), -1);
    QVERIFY(!mgr.Ready());
    QVERIFY(!mgr.InfoRead());
    bed.replug(node);
    // The exact list shows one report for the loss and one for the return, with none for the
    // attempts in between.
    QTRY_COMPARE_WITH_TIMEOUT(seen("status:"), QStringList({"status:431001", "status:0"}), 10000);
    // Cleared so that the serial compared below can only come from the second read.
    std::memset(&info, 0, sizeof info);
    QCOMPARE(mgr.GetDeviceInfo(&info), 0);  // read again after the reopening
    QCOMPARE(QString(info.serial), QStringLiteral("PEN4-0000042"));
    pad->queuePoint({3, 3, 3});
    // Only the new point is looked for; whether the pending second point still arrives is left
    // open.
    QTRY_VERIFY_WITH_TIMEOUT(seen("a:").contains("a:3,3,3,-1"), 10000);
}

void TestPenpadCore::callbackLists()
{
    hidsim::HidTestbed bed;
    auto pad = makePen("pen4");
    bed.addDevice(0xFF01, 0x0004, pad);
    CDevInterface callbacks;
    // touchB needs the interface to remove itself. It is set before touchB is registered and
    // cleared at the end, because callbacks is a local object.
    g_interface = &callbacks;
    CHIDDevMgr mgr(callbacks, kShort);
    mgr.EnsureRunning();
    // the same function twice: each sample twice, and once after one removal
    QCOMPARE(callbacks.RegisterTouchInfoCallBack(touchA), 0);
    QCOMPARE(callbacks.RegisterTouchInfoCallBack(touchA), 0);
    pad->queuePoint({1, 0, 0});
    QTRY_COMPARE_WITH_TIMEOUT(seen(), QStringList({"a:1,0,0,-1", "a:1,0,0,-1"}), 10000);
    QCOMPARE(callbacks.UnregisterTouchInfoCallBack(touchA), 0);
    // the first returning 0 ends the delivery of the sample
    callbacks.RegisterTouchInfoCallBack(touchB);
    g_aResult = 0;
    pad->queuePoint({2, 0, 0});
    // Two entries from the first sample and one from the second make three. If touchB were called
    // in spite of the 0, its entry would show up in the full comparison below.
    QTRY_COMPARE_WITH_TIMEOUT(seen().size(), 3, 10000);
    g_aResult = 1;
    pad->queuePoint({3, 0, 0});
    QTRY_COMPARE_WITH_TIMEOUT(seen().size(), 5, 10000);
    QCOMPARE(seen(), QStringList({"a:1,0,0,-1", "a:1,0,0,-1", "a:2,0,0,-1", "a:3,0,0,-1", "b:3,0,0,-1"}));
    // b removes itself during its call: it gets that sample and no later one
    g_removeSelf = true;
    pad->queuePoint({4, 0, 0});
    pad->queuePoint({5, 0, 0}, 50ms);
    QTRY_VERIFY_WITH_TIMEOUT(seen().contains("a:5,0,0,-1"), 10000);
    // Skips the five entries already compared. touchB has the fourth sample, during which it
    // removed itself, and not the fifth.
    QCOMPARE(seen().mid(5), QStringList({"a:4,0,0,-1", "b:4,0,0,-1", "a:5,0,0,-1"}));
    // added while samples flow: it gets what is delivered after it was appended
    resetSeen();
    for (int i = 0; i < 40; ++i)
        pad->queuePoint({10 + i, 0, 0}, 5ms);
    // Waits until samples are flowing, so that touchB is added in the middle of the points 10 to
    // 49 and not before the first.
    QTRY_VERIFY_WITH_TIMEOUT(seen().size() >= 5, 10000);
    callbacks.RegisterTouchInfoCallBack(touchB);
    QTRY_VERIFY_WITH_TIMEOUT(seen().contains("a:49,0,0,-1") && seen().contains("b:49,0,0,-1"), 10000);
    const QStringList b = seen("b:");
    QVERIFY(!b.contains("b:10,0,0,-1"));
    // b got every sample from its first one on
    const int first = b.first().mid(2).section(',', 0, 0).toInt();
    // If touchB's first sample were 15, it would need 49 - 15 + 1 = 35 entries; a lost or doubled
    // sample changes the number.
    QCOMPARE(b.size(), 49 - first + 1);
    QCOMPARE(callbacks.RegisterTouchInfoCallBack(nullptr), -2);
    QCOMPARE(callbacks.UnregisterTouchInfoCallBack(nullptr), -2);
    QCOMPARE(callbacks.RegisterDeviceStatusCallBack(nullptr), -2);
    QCOMPARE(callbacks.UnregisterDeviceStatusCallBack(nullptr), -2);
    QCOMPARE(callbacks.UnregisterDeviceStatusCallBack(onStatus), 0);  // not registered
    g_interface = nullptr;
}

void TestPenpadCore::unregisterWaitsForTheRunningCall()
{
    hidsim::HidTestbed bed;
    auto pad = makePen("pen4");
    bed.addDevice(0xFF01, 0x0004, pad);
    CDevInterface callbacks;
    // Registered before touchA, so each sample spends 100 ms here first and the test has time to
    // remove it during a call.
    callbacks.RegisterTouchInfoCallBack(touchSlow);
    callbacks.RegisterTouchInfoCallBack(touchA);
    CHIDDevMgr mgr(callbacks, kShort);
    mgr.EnsureRunning();
    for (int i = 0; i < 20; ++i)
        pad->queuePoint({i, 0, 0});
    QTRY_VERIFY_WITH_TIMEOUT(g_inSlow, 10000);
    // removed while it runs on the worker: the removal returns after the call, and no call follows
    QCOMPARE(callbacks.UnregisterTouchInfoCallBack(touchSlow), 0);
    QVERIFY(!g_inSlow);
    // Taken after the removal. Sample 19 reaching touchA then shows that the rest of the queue was
    // delivered, and the counter must not have moved.
    const int calls = g_slowCalls;
    QTRY_VERIFY_WITH_TIMEOUT(seen().contains("a:19,0,0,-1"), 10000);
    QCOMPARE(int(g_slowCalls), calls);
}

void TestPenpadCore::identityRefusal_data()
{
    QTest::addColumn<bool>("answers");
    QTest::addColumn<int>("refusals");
    QTest::addColumn<bool>("suppressed");
    QTest::newRow("other ids: refused for good") << true << 1 << true;
    QTest::newRow("no answer: asked again") << false << 0 << false;
}

void TestPenpadCore::identityRefusal()
{
    QFETCH(bool, answers);
    QFETCH(int, refusals);
    QFETCH(bool, suppressed);
    hidsim::HidTestbed bed;
    padsim::PadModel m;
    padsim::findModel("pen1", m);
    // The path of the first kind expects 0x0161, so this answer names a different pad.
    m.identityPid = 0x0162;
    m.answers = answers;
    auto pad = std::make_shared<padsim::PadSimulator>(m);
    bed.addDevice(m.vendorId, m.productId, pad);
    CDevInterface callbacks;
    callbacks.RegisterTouchInfoCallBack(touchA);
    PenpadDelays delays = kShort;
    if (!answers)
        delays.answerWait = 100ms;  // no answer will come, however long the wait
    CHIDDevMgr mgr(callbacks, delays);
    mgr.EnsureRunning();
    DeviceInfo info{};
    QCOMPARE(mgr.GetDeviceInfo(&info), -1);
    QCOMPARE(mgr.GetDeviceInfo(&info), -1);
    QCOMPARE(pad->refusals(), refusals);
    QCOMPARE(mgr.Suppressed(), suppressed);
    int identityRequests = 0;
    // The comparison adds 1 for each first information request and 0 for any other report; byte 0
    // is the report id.
    for (const hidsim::Bytes &r : pad->outputReports())
        identityRequests += r[1] == 0xBF && r[2] == 0xA0 && r[3] == 0x01;
    QCOMPARE(identityRequests, 2);  // each call asks
    pad->queuePoint({7, 7, 7});
    pad->queuePoint({8, 8, 8}, 20ms);
    if (suppressed) {
        // Waits until the simulator has sent both points and then gives the worker 100 ms to
        // deliver them, as an empty list proves nothing earlier.
        QTRY_VERIFY_WITH_TIMEOUT(pad->pointsSent() == 2, 10000);
        std::this_thread::sleep_for(100ms);
        QCOMPARE(seen(), QStringList());
    } else {
        // A pad that merely stays silent is not suppressed: its samples arrive although the
        // information could not be read.
        QTRY_COMPARE_WITH_TIMEOUT(seen().size(), 2, 10000);
    }
}

void TestPenpadCore::twoFirstCallersStartOneWorker()
{
    hidsim::HidTestbed bed;
    bed.addDevice(0xFF01, 0x0004, makePen("pen4"));
    CDevInterface callbacks;
    const int before = penpadWorkerThreads();
    {
        CHIDDevMgr mgr(callbacks, kShort);
        // Both threads may find no worker yet, so the check and the start must be one step. The
        // third call comes after both have finished and must not start another.
        std::thread a([&] { mgr.EnsureRunning(); }), b([&] { mgr.EnsureRunning(); });
        a.join();
        b.join();
        mgr.EnsureRunning();
        QCOMPARE(penpadWorkerThreads(), before + 1);
        QVERIFY(mgr.IsRunning());
    }
    // the manager's end stops the worker blocked in its read
    QCOMPARE(penpadWorkerThreads(), before);
}

int main(int argc, char **argv)
{
    // Gets the arguments as the process received them, before QCoreApplication, which may take its
    // own options out of argv.
    hidsim::HidTestbed::reexecUnderWrapper(argc, argv);
    QCoreApplication app(argc, argv);
    TestPenpadCore t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_penpadcore.moc"
