// devsetup's window in-process: the write path against the simulated HID reader behind the real
// libusb (umockdev), the read path against the simulated vendor library sdtapi.
#include "platform/profile.h"
#include "platform/samprotocal.h"
#include "platform/zvdevice.h"
#include "settingmainwindow.h"
#include "tests/tools/widgets.h"
#include "tests/platform/usb/usbfixture.h"
#include "vendorsim.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest>

#include <chrono>
#include <memory>
#include <thread>

using readersim::Fault;
using usbtest::Bed;
using usbtest::fault;
using usbtest::toBytes;
using usbtest::toQt;
using namespace std::chrono_literals;

namespace {

// On the wire this is the byte pair 09 12, which follows the length in each set frame and also
// opens the first two scripted answers in write_data.
constexpr uint32_t kSetModuleId = 0x0912;
const char kDataError[] = "SAM模块编号数据错误，数值应小于4,294,967,295";

} // namespace

// Each case drives a real window by its widget names and then compares three things: the status
// bar's text and colour, the result label, and what the simulated reader or vendor library
// recorded. Qt Test runs the slots in the order they are declared and calls init and cleanup
// around every data row, so no window carries over from one row to the next, while bed and sdtapi
// live for the whole run.
class TestDevsetup : public QObject {
    Q_OBJECT

    Bed bed;
    vendorsim::SdtapiFixture sdtapi;
    std::unique_ptr<SettingMainWindow> window;

    // Looks in the current case's window, so a pointer from here is good only until cleanup resets
    // the window.
    template <typename T> T *child(const char *name) { return widgetNamed<T>(window.get(), name); }
    QString status() { return window->statusBar()->currentMessage(); }
    QString colour() { return window->statusBar()->styleSheet(); }
    QString result() { return child<QLabel>("label_result")->text(); }
    QLineEdit *edit() { return child<QLineEdit>("lineEdit_SAMID"); }
    void pressRead() { QTest::mouseClick(child<QPushButton>("pushButton_ReadSAMID"), Qt::LeftButton); }
    void pressSet() { QTest::mouseClick(child<QPushButton>("pushButton_SetSAMID"), Qt::LeftButton); }

    // The set commands the reader received, as whole frames.
    static QList<QByteArray> setFrames(const readersim::ReaderSimulator &sim)
    {
        // Keeps the order of arrival and drops requests with other commands, so a case can count
        // set commands whatever else the window sent.
        QList<QByteArray> frames;
        for (const readersim::Request &r : sim.requests())
            if (r.command == kSetModuleId)
                frames << toQt(r.frame);
        return frames;
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // First: the vendor library is bound by the first device that finds it.
    void readWithoutVendorLibrary();
    void form();
    void read_data();
    void read();
    void write_data();
    void write();
    void unplugs();
};

void TestDevsetup::initTestCase()
{
    initProgram(Profile::Setup);
    registerPlatformMetaTypes();
}

void TestDevsetup::init()
{
    window = std::make_unique<SettingMainWindow>();
    window->show();
}

void TestDevsetup::cleanup()
{
    // The window goes before the readers, so it is no longer there to react to the unplugging.
    window.reset();
    bed.unplugAll();
}

void TestDevsetup::readWithoutVendorLibrary()
{
    pressRead();
    QCOMPARE(status(), QStringLiteral("打开设备失败"));
    QCOMPARE(colour(), QStringLiteral("color:red"));
    // An empty call list shows that the failure came before any call into the library, unlike the
    // "port not opened" row of read, where SDT_OpenPort is called and refuses.
    QVERIFY(sdtapi.calls().isEmpty());
    // From here on the simulated library is carried as the desktop programs carry the vendor's.
    QVERIFY(vendorsim::registerResources("idcard"));
}

void TestDevsetup::form()
{
    QCOMPARE(window->objectName(), QStringLiteral("SettingMainWindow"));
    QCOMPARE(window->windowTitle(), QStringLiteral("读卡器设置程序"));
    QCOMPARE(window->size(), QSize(636, 203));
    QCOMPARE(window->font().family(), QStringLiteral("宋体"));
    QCOMPARE(window->font().pointSize(), 11);
    QCOMPARE(window->statusBar()->font().pointSize(), 14);
    QCOMPARE(child<QLabel>("label_result")->font().pointSize(), 12);
    QCOMPARE(child<QLabel>("label_result")->styleSheet(), QStringLiteral("color:green"));
    // A 0 in the mask is an optional digit and text() leaves blanks out, so an untouched field
    // reads as its four separators alone, "----".
    QCOMPARE(edit()->inputMask(), QStringLiteral("00-00-00000000-0000000000-0000000000"));
    QCOMPARE(edit()->placeholderText(), QStringLiteral("SAM模块号"));
    QCOMPARE(edit()->text(), QStringLiteral("----"));
    QCOMPARE(child<QPushButton>("pushButton_ReadSAMID")->text(), QStringLiteral("读取模块号"));
    QCOMPARE(child<QPushButton>("pushButton_SetSAMID")->text(), QStringLiteral("设置模块号"));
}

void TestDevsetup::read_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("number"); // the field's text afterwards

    // Each fixture line names a library call or value and what it yields. The three failures leave
    // the field at "----"; the first two share one message, and only the id error adds a number,
    // the 65 after the comma.
    QTest::newRow("port not opened") << "SDT_OpenPort=1\n" << "打开设备失败" << "color:red" << "----";
    QTest::newRow("SAM status") << "SDT_GetSAMStatus=0x6F\n" << "打开设备失败" << "color:red" << "----";
    QTest::newRow("id error") << "SDT_GetSAMIDToStr=0x90,65\n" << "获取SAM模块号失败 65" << "color:red"
                              << "----";
    // The library's text has a dot after the first two digits. The field's mask shows a hyphen
    // there, so 05.01-2020... is expected as 05-01-2020...
    QTest::newRow("success places the digits")
        << "samid=05.01-20200101-0000000001-0000000002\n" << "获取SAM模块号成功" << "color:green"
        << "05-01-20200101-0000000001-0000000002";
}

void TestDevsetup::read()
{
    QFETCH(QString, fixture);
    QFETCH(QString, message);
    QFETCH(QString, colour);
    QFETCH(QString, number);
    sdtapi.write(fixture);
    // Cleared before the press, so that entry 0 below belongs to this press and not to an earlier
    // row.
    sdtapi.clearCalls();
    // A leftover text makes the later check mean something: a read must empty this label, and it
    // stays empty even on success.
    child<QLabel>("label_result")->setText(QStringLiteral("old"));

    pressRead();
    QCOMPARE(status(), message);
    QCOMPARE(this->colour(), colour);
    QCOMPARE(edit()->text(), number);
    QCOMPARE(result(), QString());
    // value(0) gives an empty string when nothing was called, so a missing call fails the check
    // with a message and does not index past the end.
    QVERIFY2(sdtapi.calls().value(0).startsWith(QLatin1String("SDT_OpenPort 1001")),
             qPrintable(sdtapi.calls().join(QLatin1Char('|'))));
    // The success message goes after its 3000 ms; the failures stay.
    if (message == QStringLiteral("获取SAM模块号成功"))
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString(), 20000);
}

void TestDevsetup::write_data()
{
    QTest::addColumn<bool>("reader");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QByteArray>("answer"); // data of the reader's answer (hex); empty: built-in
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QByteArray>("frame"); // the set command as the reader received it; "-": none

    // The frame is five lead bytes, the length 0013 (19 = 2 command bytes + 16 data + 1 check
    // byte), the command 0912, the data and the check byte 09. Groups 1 and 2 take two bytes each,
    // groups 3 to 5 four each, all low byte first.
    const QByteArray example = "aaaaaa96690013091201000200030000000400000005000000" "09";
    // The rows refused for their number do have a reader plugged in, so the missing frame is due
    // to the number and not to a missing device.
    QTest::newRow("empty field") << true << "" << QByteArray() << kDataError << "color:red" << QByteArray("-");
    QTest::newRow("group 4 above 32 bits") << true << "1-2-3-4294967296-5" << QByteArray() << kDataError
                                           << "color:red" << QByteArray("-");
    QTest::newRow("group 5 zero") << true << "1-2-3-4-0" << QByteArray() << kDataError << "color:red"
                                  << QByteArray("-");
    QTest::newRow("no reader, checks passed") << false << "1-2-3-4-5" << QByteArray() << "打开设备失败"
                                              << "color:red" << QByteArray("-");
    QTest::newRow("worked example") << true << "1-2-3-4-5" << QByteArray() << "设置SAM模块号成功"
                                    << "color:green" << example;
    // The four ff bytes cancel out in the XOR, so the check byte is the worked example's 09
    // without its 04, which is 0d.
    QTest::newRow("largest group 4") << true << "1-2-3-4294967295-5" << QByteArray() << "设置SAM模块号成功"
                                     << "color:green"
                                     << QByteArray("aaaaaa9669001309120100020003000000ffffffff050000000d");
    // An empty frame column still requires exactly one set command; only its bytes go uncompared
    // here, and the module id check in write covers the data.
    QTest::newRow("zeros in groups 1 and 3") << true << "0-2-0-4-5" << QByteArray() << "设置SAM模块号成功"
                                             << "color:green" << QByteArray();
    // In this row and the two after it the command does go out, and the whole answer is echoed in
    // hex in the message. Here the answer is refused although it starts with 09 12 90.
    QTest::newRow("answer with an extra byte") << true << "1-2-3-4-5" << QByteArray("09129000")
                                               << "设置SAM模块号失败 09129000" << "color:red" << example;
    QTest::newRow("answer 09 12 6A") << true << "1-2-3-4-5" << QByteArray("09126a")
                                     << "设置SAM模块号失败 09126a" << "color:red" << example;
    QTest::newRow("answer with other command bytes") << true << "1-2-3-4-5" << QByteArray("6a82")
                                                     << "设置SAM模块号失败 6a82" << "color:red" << example;
}

void TestDevsetup::write()
{
    QFETCH(bool, reader);
    QFETCH(QString, number);
    QFETCH(QByteArray, answer);
    QFETCH(QString, message);
    QFETCH(QString, colour);
    QFETCH(QByteArray, frame);

    // Stays -1 without a reader, so h may be used only under the reader checks.
    int h = -1;
    if (reader) {
        h = bed.addReader();
        if (!answer.isEmpty())
            bed.sim(h).setAnswer(kSetModuleId, toBytes(QByteArray::fromHex(answer)));
    }
    edit()->setText(number);
    child<QLabel>("label_result")->setText(QStringLiteral("old"));

    pressSet();
    QCOMPARE(status(), message);
    QCOMPARE(this->colour(), colour);
    // Taken from the expected message, this one flag decides the label's text, the module id check
    // and the wait for the status to clear.
    const bool success = message == QStringLiteral("设置SAM模块号成功");
    QCOMPARE(result(), success ? message : QString());

    if (reader) {
        const QList<QByteArray> frames = setFrames(bed.sim(h));
        if (frame == "-") {
            QVERIFY(frames.isEmpty());
        } else {
            QCOMPARE(frames.size(), 1);
            if (!frame.isEmpty())
                QCOMPARE(frames.first().toHex(), frame);
        }
        // Data starts at byte 9, after 5 lead, 2 length and 2 command bytes, and runs for 16.
        // Taking the last request relies on the set command being the final one of the exchange.
        if (success)
            QCOMPARE(toQt(bed.sim(h).moduleId()), toQt(bed.sim(h).requests().back().frame).mid(9, 16));
    }
    if (success)
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString(), 20000);
}

// An unplug after a success clears the result; one during the exchange is a failed send.
void TestDevsetup::unplugs()
{
    const int first = bed.addReader();
    edit()->setText(QStringLiteral("1-2-3-4-5"));
    pressSet();
    QCOMPARE(result(), QStringLiteral("设置SAM模块号成功"));
    // The window learns of the unplug through its event loop, so the cleared label has to be
    // waited for.
    bed.testbed().unplug(first);
    QTRY_COMPARE_WITH_TIMEOUT(result(), QString(), 20000);

    // The field is not filled again: the second press sends the number entered for the first
    // reader.
    const int second = bed.addReader();
    Fault slow = fault(Fault::Kind::Delay, kSetModuleId);
    // The delay holds the answer back long enough for the unplug to come first; the other thread
    // looks for the command every 10 ms.
    slow.delay = 3000ms;
    bed.sim(second).addFault(slow);
    // pressSet keeps this thread busy until the exchange is over, so the unplug has to come from
    // another one. The loop gives up after 500 rounds of 10 ms, about 5 s, and unplugs anyway.
    std::thread unplugger([this, second] {
        // Once the command is out, the reader goes away before it answers.
        for (int i = 0; i < 500 && setFrames(bed.sim(second)).isEmpty(); ++i)
            std::this_thread::sleep_for(10ms);
        bed.testbed().unplug(second);
    });
    pressSet();
    // Joined before the first comparison, because a failing QCOMPARE returns at once and
    // destroying a thread that is still joinable ends the program.
    unplugger.join();
    QCOMPARE(status(), QStringLiteral("发送数据失败"));
    QCOMPARE(colour(), QStringLiteral("color:red"));
    QCOMPARE(result(), QString());
}

QTEST_MAIN(TestDevsetup)
#include "tst_devsetup.moc"
