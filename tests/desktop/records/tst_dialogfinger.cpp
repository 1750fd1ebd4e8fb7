// The fingerprint dialog against the simulated scanner and matcher libraries (sim/fingerprint),
// found through LD_LIBRARY_PATH; a variant lacking an entry point is put beside the program, where
// the dialog looks first.

#include "fprsimpaths.h"

#include "desktop/records/dialogfinger.h"
#include "desktop/records/fingerprintlibraries.h"
#include "desktop/shell/idcarddemomainwindow.h"
#include "recordsfixture.h"
#include "tests/tools/widgets.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// The continuous button carries one of these two texts, and the tests read from it whether a run
// is going on.
const QString kStart = QStringLiteral("开始连续读取指纹识别仪指纹信息");
const QString kStop = QStringLiteral("停止连续读取指纹识别仪指纹信息");

// The script of both simulated libraries and their call log, in a directory of their own.
class FprScript {
public:
    // Writes a script with no settings before publishing its path. Tests declare this object
    // before the dialog so that it is destroyed last: the calls made while the dialog closes then
    // still find the script and the log.
    FprScript() { write(QString()); qputenv(FPRSIM_SCRIPT_VARIABLE, path().toLocal8Bit()); }
    ~FprScript() { qunsetenv(FPRSIM_SCRIPT_VARIABLE); }
    QString path() const { return dir.filePath(QStringLiteral("script.txt")); }
    // Replaces the whole script, so settings from an earlier write are gone unless repeated. It
    // may be called while a dialog is open to change how later calls behave. The call log is a
    // separate file that this does not touch.
    void write(const QString &lines)
    {
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The log path and the lines are filled in by one arg call, so a percent sign followed by
        // a digit inside them is not taken for a placeholder.
        f.write(QStringLiteral("log=%1\n%2").arg(dir.filePath(QStringLiteral("calls.log")), lines).toUtf8());
    }
    // "<library> <function> <arguments>" for each call so far.
    QStringList calls() const
    {
        QFile f(dir.filePath(QStringLiteral("calls.log")));
        // No log file yet means no library call yet, which is an empty list and not an error.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The calls of one function (a prefix such as "LIVESCAN_BeginCapture").
    QStringList callsOf(const QString &function) const
    {
        QStringList out;
        for (const QString &c : calls())
            if (c.section(QLatin1Char(' '), 1, 1) == function)
                out << c;
        return out;
    }
    QTemporaryDir dir;
};

// A variant library beside the test program for the object's lifetime.
class BesideProgram {
public:
    explicit BesideProgram(const QString &variant)
    {
        // Without a variant the target stays empty, so the destructor removes nothing and the
        // dialog finds the ordinary libraries.
        if (variant.isEmpty())
            return;
        target = QCoreApplication::applicationDirPath() + QLatin1Char('/') + QFileInfo(variant).fileName();
        // QFile::copy refuses to overwrite, so a copy left by an interrupted run would make the
        // next line fail.
        QFile::remove(target);
        QVERIFY(QFile::copy(variant, target));
    }
    // Takes the variant away again, or later tests would load it too. The object is declared
    // before the dialog, so the file outlives the dialog's use of it.
    ~BesideProgram()
    {
        if (!target.isEmpty())
            QFile::remove(target);
    }
    QString target;
};

// Closes every message box that opens while it lives, keeping their texts.
class BoxCloser {
public:
    BoxCloser()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            // qobject_cast gives null both for no window and for a window of another kind, so a
            // modal dialog that is not a message box stays open. The timer keeps running, so
            // several boxes in a row are all recorded.
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                texts << box->windowTitle() + QLatin1Char('|') + box->text();
                box->close();
            }
        });
        timer.start(20);
    }
    QTimer timer;
    QStringList texts;
};

QStringList infoLines(DialogFinger &d)
{
    const QString text = widgetNamed<QTextEdit>(&d, "teInfo")->toPlainText();
    // Splitting an empty string gives one empty entry; returning an empty list keeps the line
    // count at 0 for an empty box.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QString labelText(DialogFinger &d, const char *name)
{
    return widgetNamed<QLabel>(&d, name)->text();
}

// Two templates of 512 bytes, each filled with a single value so that the call log shows which one
// was passed. A size of 1023 leaves the second one byte short.
QByteArray cardData(char first, char second, int size = 1024)
{
    QByteArray data(512, first);
    data += QByteArray(512, second);
    data.resize(size);
    return data;
}

// Presses the single-capture button and waits for the capture's end.
bool captureOnce(DialogFinger &d)
{
    // A capture adds a line at its start and another for its outcome, good or bad, so two new
    // lines mean it has ended. Waiting runs the event loop, and the result is false after ten
    // seconds.
    const int before = infoLines(d).size();
    d.on_pbReadDeviceFP_clicked();
    return QTest::qWaitFor([&] { return infoLines(d).size() >= before + 2; }, 10000);
}

} // namespace

// Each test starts with the script, then the dialog, then the capture. Library behaviour is set
// through the script and judged from the call log, while what the user sees is read from the
// dialog's own widgets.
class DialogFingerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(initIdstationTest()); }
    void windowAction();
    void initDevice_data();
    void initDevice();
    void form();
    void capture_data();
    void capture();
    void failedCapture_data();
    void failedCapture();
    void twoQuickPresses();
    void continuousStopsAtFailure();
    void closeDuringSlowCapture_data();
    void closeDuringSlowCapture();
};

// The main window's (hidden) action: a failed start is a status-bar text, and the dialog still runs.
void DialogFingerTest::windowAction()
{
    FprScript fpr;
    fpr.write("LIVESCAN_Init=7\n");
    HistoryDb db;
    IDCardDemoMainWindow w;
    QStringList seen;
    QTimer closer;
    // Opening the dialog blocks this test, so the timer closes each modal window from inside its
    // event loop and notes the order in which they came.
    connect(&closer, &QTimer::timeout, [&] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            seen << QString::fromLatin1(modal->metaObject()->className());
            modal->close();
        }
    });
    closer.start(20);
    // Calls the slot by name and returns after the dialog has been closed. The list below must
    // hold exactly the error box and then the dialog, which shows that the failed start did not
    // end the action.
    QVERIFY(QMetaObject::invokeMethod(&w, "on_actionCardFP_triggered"));
    QCOMPARE(seen, (QStringList{"QMessageBox", "DialogFinger"}));
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("指纹读卡器初始化失败"));
}

void DialogFingerTest::initDevice_data()
{
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QStringList>("closing"); // the calls the dialog's end makes

    // The scanner is closed before the matcher, and both are closed even when one of them reported
    // an error at start.
    const QStringList both{"ID_FprCap LIVESCAN_Close", "ID_Fpr FP_End"};
    QTest::newRow("both open") << 0 << QString() << QString() << true << QString() << both;
    QTest::newRow("FP_Begin -9 is success") << 0 << QString() << "FP_Begin=-9\n" << true << QString() << both;
    QTest::newRow("driver variant") << 1 << QString() << QString() << true << QString()
                                    << QStringList{"ID_FprCap_Driver LIVESCAN_Close", "ID_Fpr FP_End"};
    // A missing entry point fails the load before anything was started, so closing makes no call
    // at all.
    QTest::newRow("scanner lacks LIVESCAN_Init") << 0 << FPRSIM_SCANNER_NOINIT << QString() << false
                                                 << "error|load fprcap dll error!" << QStringList();
    // By now the scanner library is loaded and has to be closed; the matcher was not bound, so it
    // gets no FP_End.
    QTest::newRow("matcher lacks FP_Begin") << 0 << FPRSIM_MATCHER_NOBEGIN << QString() << false
                                            << "error|load fpr dll error!" << QStringList{"ID_FprCap LIVESCAN_Close"};
    // The reason comes from the library's own error text, and its "<b>" must reach the box
    // unchanged.
    QTest::newRow("LIVESCAN_Init fails") << 0 << QString() << "LIVESCAN_Init=-3\nerror-3=设备未连接 <b>\n" << false
                                         << "error|LIVESCAN_Init error -3 设备未连接 <b>! " << both;
    // The script offers 200 characters and 128 arrive in the message, so the text has to be cut at
    // the buffer's end without relying on a terminator. The row also shows that a result of 0
    // counts as failure.
    QTest::newRow("error text fills its buffer") << 0 << QString()
        << "LIVESCAN_Init=0\nerror0=" + QString(200, QChar(0x4E00)) + "\n" << false
        << "error|LIVESCAN_Init error 0 " + QString(128, QChar(0x4E00)) + "! " << both;
    QTest::newRow("FP_Begin fails") << 0 << QString() << "FP_Begin=-2\n" << false << "error|FP_Begin error -2" << both;
}

void DialogFingerTest::initDevice()
{
    QFETCH(int, choice);
    QFETCH(QString, variant);
    QFETCH(QString, script);
    QFETCH(bool, ok);
    QFETCH(QString, box);
    QFETCH(QStringList, closing);
    FprScript fpr;
    fpr.write(script);
    BesideProgram beside(variant);
    // Made before initDevice, because an error box would otherwise block the test there.
    BoxCloser boxes;
    int before = 0;
    {
        DialogFinger d;
        QCOMPARE(d.initDevice(choice), ok);
        QCOMPARE(boxes.texts, box.isEmpty() ? QStringList() : QStringList{box});
        if (ok) {
            // The device's figures are only logged; the version is read within its 5 bytes.
            QCOMPARE(fpr.callsOf("FP_GetVersion").size(), 1);
            QCOMPARE(fpr.callsOf("LIVESCAN_GetCaptWindow"), QStringList{
                         FingerprintLibraries::scannerBaseName(choice) + " LIVESCAN_GetCaptWindow 0"});
        }
        // Taken as the last step of the dialog's life, so that mid(before) after the block holds
        // just the calls its destructor made.
        before = fpr.calls().size();
    }
    QCOMPARE(fpr.calls().mid(before), closing);
}

void DialogFingerTest::form()
{
    DialogFinger d;
    QCOMPARE(d.windowTitle(), QStringLiteral("指纹比对"));
    QCOMPARE(d.size(), QSize(923, 619));
    // The dialog is not shown here, so isVisible would be false for every child; isHidden tells
    // apart those hidden on purpose.
    for (const char *hidden : {"pbReadCardFP", "pbVerifyFP"})
        QVERIFY(widgetNamed<QPushButton>(&d, hidden)->isHidden());
    QVERIFY(widgetNamed<QTextEdit>(&d, "teDeviceFP")->isHidden());
    QCOMPARE(widgetNamed<QPushButton>(&d, "pbAutoReadDeviceFP")->text(), kStart);
    d.setCardFP(QByteArray::fromHex("00ab10ff"));
    QCOMPARE(widgetNamed<QTextEdit>(&d, "teCardFP")->toPlainText(), QStringLiteral("00AB10FF"));
    // A message is plain text in its colour, whatever it holds.
    d.onShowMessage(QStringLiteral("<b>x</b>"), QStringLiteral("red"));
    d.onShowMessage(QStringLiteral("y"));
    QCOMPARE(infoLines(d), (QStringList{"<b>x</b>", "y"}));
}

void DialogFingerTest::capture_data()
{
    QTest::addColumn<QByteArray>("card");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("similarity");
    QTest::addColumn<QStringList>("matched"); // first bytes of the templates passed, in order

    // With similarity=template the simulated score is the template's first byte in hundredths: 50
    // gives 0.5 for the first template, labelled 右, and 25 gives 0.25 for the second, labelled 左.
    QTest::newRow("two templates") << cardData(50, 25) << "similarity=template\n"
                                   << "身份证指纹相似度(0-1)：\n右-0.5，左-0.25" << QStringList{"50", "25"};
    // Two values, one per match call. 0.123456789 is shown with six significant digits as
    // 0.123457, and 1 appears without decimals.
    QTest::newRow("six significant digits") << cardData(1, 2) << "similarity=0.123456789,1\n"
                                            << "身份证指纹相似度(0-1)：\n右-0.123457，左-1" << QStringList{"1", "2"};
    // One byte less than two whole templates counts as no card fingerprint, so the matcher is not
    // called even for the first template, which is complete.
    QTest::newRow("1023 bytes") << cardData(1, 2, 1023) << QString() << "无身份证指纹" << QStringList();
    QTest::newRow("no card data") << QByteArray() << QString() << "无身份证指纹" << QStringList();
}

void DialogFingerTest::capture()
{
    QFETCH(QByteArray, card);
    QFETCH(QString, script);
    QFETCH(QString, similarity);
    QFETCH(QStringList, matched);
    FprScript fpr;
    fpr.write(script + "score=77\n");
    DialogFinger d;
    QVERIFY(d.initDevice(0));
    d.setCardFP(card);
    QVERIFY(captureOnce(d));
    const QStringList lines = infoLines(d);
    QVERIFY2(lines.last().endsWith(QStringLiteral(" - 指纹采集成功 ")), qPrintable(lines.join('|')));
    QVERIFY(lines[lines.size() - 2].endsWith(QStringLiteral(" - 开始读取指纹")));
    QCOMPARE(labelText(d, "label_qualityScore"), QStringLiteral("指纹图像质量(0-100)：77"));
    QCOMPARE(labelText(d, "label_similarity"), similarity);
    QStringList templates;
    // Everything from the third word on is the arguments, here the first byte of the template, so
    // the list also proves the order of the two matches.
    for (const QString &c : fpr.callsOf("FP_ImageMatch"))
        templates << c.section(' ', 2);
    QCOMPARE(templates, matched);
    // The scanner's rows come upside down: its last row (all 255) is the picture's first.
    QCOMPARE(fpr.callsOf("FP_GetQualityScore"), QStringList{"ID_Fpr FP_GetQualityScore 0 255"});
    // A pixmap may hold another pixel format; after conversion to 8-bit grey each byte of a scan
    // line is one pixel, so [255] is the last pixel of a 256-wide row.
    const QImage shown = widgetNamed<QLabel>(&d, "fpImage")->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_Grayscale8);
    QCOMPARE(shown.size(), QSize(256, 360));
    QCOMPARE(int(shown.constScanLine(0)[0]), 255);
    QCOMPARE(int(shown.constScanLine(359)[255]), 0);
}

void DialogFingerTest::failedCapture_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("script"); // applies to the second capture
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("scannerCalls"); // of the second capture

    // A negative result stops the sequence at once: neither the image nor the end of the capture
    // is asked for, only the error text, which here is the default "error -5".
    QTest::newRow("begin fails") << QString() << "LIVESCAN_BeginCapture=-5\n" << "指纹采集图像失败 -5 error -5"
                                 << QStringList{"LIVESCAN_BeginCapture", "LIVESCAN_GetErrorInfo"};
    QTest::newRow("raw data fails, capture not ended") << QString() << "LIVESCAN_GetFPRawData=-6\nerror-6=无手指\n"
        << "指纹采集图像失败 -6 无手指"
        << QStringList{"LIVESCAN_BeginCapture", "LIVESCAN_GetFPRawData", "LIVESCAN_GetErrorInfo"};
    // Fails at the last scanner step with the image already fetched. The result must still be
    // dropped, so no matcher call follows.
    QTest::newRow("end fails with 0, no success") << QString() << "LIVESCAN_EndCapture=0\n" << "指纹采集图像失败 0 error 0"
        << QStringList{"LIVESCAN_BeginCapture", "LIVESCAN_GetFPRawData", "LIVESCAN_EndCapture", "LIVESCAN_GetErrorInfo"};
    // This entry point is not required at start, so initDevice succeeds and the capture itself
    // reports -1 and the missing name without calling the scanner.
    QTest::newRow("raw data not bound") << FPRSIM_SCANNER_NORAWDATA << QString()
                                        << "指纹采集图像失败 -1 LIVESCAN_GetFPRawData" << QStringList();
}

void DialogFingerTest::failedCapture()
{
    QFETCH(QString, variant);
    QFETCH(QString, script);
    QFETCH(QString, message);
    QFETCH(QStringList, scannerCalls);
    FprScript fpr;
    BesideProgram beside(variant);
    DialogFinger d;
    QVERIFY(d.initDevice(0));
    d.setCardFP(cardData(10, 20));
    fpr.write("similarity=template\nscore=60\n");
    // The variant without raw data cannot make a good capture, so for it the comparisons below
    // check that the initial labels and the empty picture stay as they are.
    const bool firstWorks = variant.isEmpty();
    if (firstWorks) {
        QVERIFY(captureOnce(d));
        QCOMPARE(labelText(d, "label_similarity"), QStringLiteral("身份证指纹相似度(0-1)：\n右-0.1，左-0.2"));
    }
    const QString quality = labelText(d, "label_qualityScore");
    const QString similarityText = labelText(d, "label_similarity");
    // A pixmap's cache key changes when another one is set, so an equal key later means the
    // picture was not replaced, even by one that looks the same.
    const qint64 pixmap = widgetNamed<QLabel>(&d, "fpImage")->pixmap(Qt::ReturnByValue).cacheKey();
    // The score differs from the first capture's 60, so a label wrongly updated by the failed
    // capture would show.
    fpr.write(script + "similarity=template\nscore=10\n");
    const int before = fpr.calls().size();
    QVERIFY(captureOnce(d));
    QCOMPARE(infoLines(d).last(), message);
    QStringList calls;
    // Calls of both libraries are kept, so an unexpected quality or match call after the failure
    // would break the comparison too.
    for (const QString &c : fpr.calls().mid(before))
        calls << c.section(' ', 1, 1);
    QCOMPARE(calls, scannerCalls);
    // What the last good capture showed stays.
    QCOMPARE(labelText(d, "label_qualityScore"), quality);
    QCOMPARE(labelText(d, "label_similarity"), similarityText);
    QCOMPARE(widgetNamed<QLabel>(&d, "fpImage")->pixmap(Qt::ReturnByValue).cacheKey(), pixmap);
}

void DialogFingerTest::twoQuickPresses()
{
    FprScript fpr;
    // The delay keeps the first capture busy well past the second press, which follows without a
    // return to the event loop. The second press should only add a busy message and start no
    // capture.
    fpr.write("LIVESCAN_GetFPRawData.delay=300\n");
    DialogFinger d;
    QVERIFY(d.initDevice(0));
    d.on_pbReadDeviceFP_clicked();
    d.on_pbReadDeviceFP_clicked();
    QTRY_VERIFY_WITH_TIMEOUT(infoLines(d).last().endsWith(QStringLiteral("指纹采集成功 ")), 10000);
    QCOMPARE(infoLines(d).count(QStringLiteral("正在进行指纹读取")), 1);
    QCOMPARE(fpr.callsOf("LIVESCAN_BeginCapture").size(), 1);
    QVERIFY(!fpr.calls().join('\n').contains("OVERLAP"));
}

void DialogFingerTest::continuousStopsAtFailure()
{
    FprScript fpr;
    // One value per call: three captures succeed and the fourth fails with -4, which gives the
    // expected four calls and ends the run without a press on the button.
    fpr.write("LIVESCAN_BeginCapture=1,1,1,-4\n");
    DialogFinger d;
    QVERIFY(d.initDevice(0));
    auto *button = widgetNamed<QPushButton>(&d, "pbAutoReadDeviceFP");
    d.on_pbAutoReadDeviceFP_clicked();
    QCOMPARE(button->text(), kStop);
    QTRY_COMPARE_WITH_TIMEOUT(button->text(), kStart, 10000);
    QCOMPARE(fpr.callsOf("LIVESCAN_BeginCapture").size(), 4);
    const QStringList lines = infoLines(d);
    QVERIFY2(lines.last() == QStringLiteral("指纹采集图像失败 -4 error -4"), qPrintable(lines.join('|')));
    QVERIFY(lines[lines.size() - 2].endsWith(QStringLiteral(" - 连续读取指纹次数 4")));
    // Allows time for a stray fifth capture, which would raise the count checked next.
    QTest::qWait(100);
    QCOMPARE(fpr.callsOf("LIVESCAN_BeginCapture").size(), 4);

    // Switched off by hand, the run ends after the capture in flight.
    fpr.write("LIVESCAN_GetFPRawData.delay=100\n");
    d.on_pbAutoReadDeviceFP_clicked();
    QTRY_VERIFY_WITH_TIMEOUT(fpr.callsOf("LIVESCAN_BeginCapture").size() >= 2, 10000);
    d.on_pbAutoReadDeviceFP_clicked();
    QCOMPARE(button->text(), kStart);
    const int started = fpr.callsOf("LIVESCAN_BeginCapture").size();
    QTest::qWait(400);
    // One more start is allowed for, since the worker may have been between two captures when the
    // button was pressed. In 400 ms a run still going at about 100 ms each would exceed that.
    QVERIFY(fpr.callsOf("LIVESCAN_BeginCapture").size() <= started + 1);
}

void DialogFingerTest::closeDuringSlowCapture_data()
{
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<QStringList>("tail"); // the calls from the slow one on

    // The wait of 5000 ms is longer than the 1000 ms call, so the capture runs to its end before
    // the libraries close. No card data was set, hence no match call.
    QTest::newRow("waits it out") << 5000 << QStringList{"LIVESCAN_GetFPRawData", "LIVESCAN_EndCapture",
                                                         "FP_GetQualityScore", "LIVESCAN_Close", "FP_End"};
    // The dialog goes at once; the libraries close when the slow call has left, and the capture
    // calls nothing after that.
    QTest::newRow("gives up") << 100 << QStringList{"LIVESCAN_GetFPRawData", "LIVESCAN_Close", "FP_End"};
}

void DialogFingerTest::closeDuringSlowCapture()
{
    QFETCH(int, waitMs);
    QFETCH(QStringList, tail);
    FprScript fpr;
    fpr.write("LIVESCAN_GetFPRawData.delay=1000\n");
    // Held by pointer so that the test chooses the moment of destruction and can time it.
    auto d = std::make_unique<DialogFinger>();
    d->setProperty("captureWaitMs", waitMs);
    QVERIFY(d->initDevice(0));
    d->on_pbReadDeviceFP_clicked();
    // Closing starts once the slow call is in the log; earlier, the capture might not have reached
    // it and the tail would differ.
    QTRY_COMPARE_WITH_TIMEOUT(fpr.callsOf("LIVESCAN_GetFPRawData").size(), 1, 5000);
    QElapsedTimer closing;
    closing.start();
    d.reset();
    // With 5000 the limit is 900 + 300 = 1200 ms, enough for the slow call to finish. With 100 it
    // is 400 ms, less than the call takes, so the destructor cannot have waited for it.
    QVERIFY(closing.elapsed() < qMin(waitMs, 900) + 300);
    // FP_End is the last call in both cases. When the dialog gave up, it comes only after the
    // dialog is gone, so the log has to be watched for it.
    QTRY_VERIFY_WITH_TIMEOUT(!fpr.callsOf("FP_End").isEmpty(), 10000);
    QTest::qWait(200);
    QStringList calls;
    for (const QString &c : fpr.calls())
        calls << c.section(' ', 1, 1);
    // Cuts off the start-up calls before the first slow one, leaving the exact order of what
    // followed.
    QCOMPARE(calls.mid(calls.indexOf("LIVESCAN_GetFPRawData")), tail);
}

QTEST_MAIN(DialogFingerTest)
#include "tst_dialogfinger.moc"
