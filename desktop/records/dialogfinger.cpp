/*
 * Runs fingerprint captures for the comparison dialog and shows what they return. initDevice must
 * have bound and opened both libraries first, and setCardFP supplies the card data that later
 * captures compare with. A button or the auto-read timer leads to startCapture, which hands
 * captureDeviceFP to the thread pool. onReadDeviceFPFinished then takes over the result on the GUI
 * thread and, while autoReadDeviceFP is set, arms the timer for the next round. The messages of a
 * capture reach the log through the showMessage signal.
 */
#include "dialogfinger.h"

#include "fingerprintlibraries.h"
#include "formwidgets.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QTime>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <vector>

namespace {

const QString kStartContinuous = QStringLiteral("开始连续读取指纹识别仪指纹信息");
const QString kStopContinuous = QStringLiteral("停止连续读取指纹识别仪指纹信息");
const QString kBusy = QStringLiteral("正在进行指纹读取");
// Two templates of 512 bytes, 1024 in all. Card data of any other size is never compared, so the
// matcher cannot read past its end.
constexpr int kCardFPBytes = 2 * fpr::kTemplateBytes;

QString now()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
}

// The scanner's text for an error code, read within its buffer whether terminated or not.
QString scannerErrorText(int code)
{
    // 256 bytes make 128 UTF-16 units. They start as zeros, so a library that writes nothing
    // yields an empty text.
    char16_t text[fpr::kErrorTextBytes / 2] = {};
    if (!FingerprintLibraries::instance().call<fpr::GetErrorInfoFn>(
            "LIVESCAN_GetErrorInfo", [&](fpr::GetErrorInfoFn fn) { fn(code, text); }))
        return QString();
    int n = 0;
    // The bound is tested before the character, so a text that fills all 128 units without a
    // terminator ends the loop at 128.
    while (n < int(std::size(text)) && text[n] != 0)
        ++n;
    return QString::fromUtf16(text, n);
}

// The similarities are floats widened to double: 0.87f is about 0.8700000048, and six significant
// digits bring it back to "0.87".
QString general(double value)
{
    // The C format %g: six significant digits, no trailing zeros.
    return QString::asprintf("%g", value);
}

} // namespace

DialogFinger::DialogFinger(QWidget *parent) : QDialog(parent)
{
    buildForm();
    connect(&watcher, &QFutureWatcher<FingerCapture>::finished, this, &DialogFinger::onReadDeviceFPFinished);
    connect(&autoReadTimer, &QTimer::timeout, this, &DialogFinger::onAutoReadFP);
    connect(this, &DialogFinger::showMessage, this, &DialogFinger::onShowMessage);
    // Single shot, because onReadDeviceFPFinished arms the timer again after each successful
    // capture; a repeating timer would keep firing while a slow capture is still running.
    autoReadTimer.setSingleShot(true);
    autoReadDeviceFP = false;
    pbReadCardFP->hide();
    pbVerifyFP->hide();
    teDeviceFP->hide();
    // Connects the on_<object name>_clicked slots by the object names given in buildForm, so it
    // must come after buildForm, and renaming a button there silently cuts it off from its slot.
    QMetaObject::connectSlotsByName(this);
}

void DialogFinger::buildForm()
{
    resize(923, 619);
    setWindowTitle(QStringLiteral("指纹比对"));
    auto *row = new QHBoxLayout(this);
    row->setObjectName(QStringLiteral("horizontalLayout"));

    auto *left = named<QGroupBox>(this, "groupBox_2");
    auto *leftColumn = new QVBoxLayout(left);
    leftColumn->setObjectName(QStringLiteral("verticalLayout_2"));
    auto *label2 = named<QLabel>(left, "label_2");
    label2->setText(QStringLiteral("身份证指纹："));
    teCardFP = named<QTextEdit>(left, "teCardFP");
    auto *label = named<QLabel>(left, "label");
    label->setText(QStringLiteral("识别仪指纹："));
    teDeviceFP = named<QTextEdit>(left, "teDeviceFP");
    auto *label3 = named<QLabel>(left, "label_3");
    label3->setText(QStringLiteral("信息:"));
    teInfo = named<QTextEdit>(left, "teInfo");
    // The casts give the list one element type, which the loop needs to deduce it; the order of
    // the list is the order on the screen.
    for (QWidget *w : {static_cast<QWidget *>(label2), static_cast<QWidget *>(teCardFP),
                       static_cast<QWidget *>(label), static_cast<QWidget *>(teDeviceFP),
                       static_cast<QWidget *>(label3), static_cast<QWidget *>(teInfo)})
        leftColumn->addWidget(w);

    auto *right = named<QGroupBox>(this, "groupBox");
    auto *rightColumn = new QVBoxLayout(right);
    rightColumn->setObjectName(QStringLiteral("verticalLayout"));
    pbReadCardFP = named<QPushButton>(right, "pbReadCardFP");
    pbReadCardFP->setText(QStringLiteral("读取身份证指纹信息"));
    pbReadDeviceFP = named<QPushButton>(right, "pbReadDeviceFP");
    pbReadDeviceFP->setText(QStringLiteral("读取指纹识别仪指纹信息"));
    pbVerifyFP = named<QPushButton>(right, "pbVerifyFP");
    pbVerifyFP->setText(QStringLiteral("比对指纹"));
    pbAutoReadDeviceFP = named<QPushButton>(right, "pbAutoReadDeviceFP");
    pbAutoReadDeviceFP->setText(kStartContinuous);
    fpImage = named<QLabel>(right, "fpImage");
    fpImage->setText(QStringLiteral("指纹照片"));
    label_qualityScore = named<QLabel>(right, "label_qualityScore");
    label_qualityScore->setText(QStringLiteral("指纹图像质量："));
    label_similarity = named<QLabel>(right, "label_similarity");
    label_similarity->setText(QStringLiteral("身份证指纹相似度："));
    for (QWidget *w : {static_cast<QWidget *>(pbReadCardFP), static_cast<QWidget *>(pbReadDeviceFP),
                       static_cast<QWidget *>(pbVerifyFP), static_cast<QWidget *>(pbAutoReadDeviceFP),
                       static_cast<QWidget *>(fpImage), static_cast<QWidget *>(label_qualityScore),
                       static_cast<QWidget *>(label_similarity)})
        rightColumn->addWidget(w);
    rightColumn->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    row->addWidget(left);
    row->addWidget(right);
}

// The timer is stopped first so that no further capture starts during the wait.
DialogFinger::~DialogFinger()
{
    autoReadTimer.stop();
    // A scanner call may block for as long as the library likes; the dialog does not wait on it
    // for ever. A capture still running owns all it uses, and the libraries stay loaded until
    // its call has left.
    const QVariant limit = property("captureWaitMs");
    QDeadlineTimer deadline(limit.isValid() ? limit.toInt() : kCaptureWaitMs);
    const QFuture<FingerCapture> running = watcher.future();
    // Polls every 5 ms, since waiting on the future itself has no time limit. With the default
    // limit the GUI thread is held up for about 5 seconds at most; a limit of 0 does not wait at
    // all.
    while (running.isRunning() && !deadline.hasExpired())
        QThread::msleep(5);
    if (running.isRunning())
        qWarning() << "fingerprint capture still running; the dialog closes without it";
    // Cuts the finished signal off from the dialog, so that the end of a capture that outlives it
    // cannot reach a slot of an object being destroyed.
    watcher.disconnect(this);
    // If the capture is between two calls at this moment, the libraries go at once and its next
    // call finds its entry point unbound, which ends it as a failure.
    FingerprintLibraries::instance().release();
}

void DialogFinger::warn(const QString &text)
{
    QMessageBox::warning(this, QStringLiteral("error"), text, QMessageBox::Ok);
}

// Binds both libraries before it opens either device, and returns true only when LIVESCAN_Init and
// FP_Begin have both been accepted. After a failure, whatever was bound stays bound until the
// destructor releases it.
bool DialogFinger::initDevice(int library)
{
    FingerprintLibraries &libs = FingerprintLibraries::instance();
    qDebug().noquote() << "Load_ID_FprCap" << FingerprintLibraries::scannerBaseName(library);
    if (!libs.bindScanner(library)) {
        hide();
        warn(QStringLiteral("load fprcap dll error!"));
        return false;
    }
    if (!libs.bindMatcher()) {
        hide();
        warn(QStringLiteral("load fpr dll error!"));
        return false;
    }
    int code = 0;
    if (!libs.call<fpr::InitFn>("LIVESCAN_Init", [&](fpr::InitFn fn) { code = fn(); }))
        code = -1; // unbound between the binding and here: another dialog released it
    // Only 1 is success. For the -1 set above the library may be gone, in which case
    // scannerErrorText gives an empty text and the box shows the code alone.
    if (code != 1) {
        warn(QStringLiteral("LIVESCAN_Init error %1 %2! ").arg(code).arg(scannerErrorText(code)));
        return false;
    }

    // The queries from here to LIVESCAN_GetContrast only feed the debug log, so their results are
    // not checked and an entry point the library lacks is simply skipped.
    libs.call<fpr::GetChannelCountFn>("LIVESCAN_GetChannelCount",
                                      [](fpr::GetChannelCountFn fn) { qDebug() << "channel count " << fn(); });
    libs.call<fpr::GetVersionFn>("LIVESCAN_GetVersion", [](fpr::GetVersionFn fn) { qDebug() << "version" << fn(); });
    libs.call<fpr::GetMaxImageSizeFn>("LIVESCAN_GetMaxImageSize", [](fpr::GetMaxImageSizeFn fn) {
        int width = 0, height = 0;
        fn(0, &width, &height);
        qDebug() << "get max image size" << width << height;
    });
    libs.call<fpr::GetCaptWindowFn>("LIVESCAN_GetCaptWindow", [](fpr::GetCaptWindowFn fn) {
        int x = 0, y = 0, w = 0, h = 0;
        fn(0, &x, &y, &w, &h);
        qDebug() << "get capt window x" << x << "y" << y << "w" << w << "h" << h;
    });
    libs.call<fpr::GetIntFn>("LIVESCAN_GetBright", [](fpr::GetIntFn fn) {
        int bright = 0;
        fn(0, &bright);
        qDebug() << "get bright" << bright;
    });
    libs.call<fpr::GetIntFn>("LIVESCAN_GetContrast", [](fpr::GetIntFn fn) {
        int contrast = 0;
        fn(0, &contrast);
        qDebug() << "contrast" << contrast;
    });

    code = 0;
    if (!libs.call<fpr::FpBeginFn>("FP_Begin", [&](fpr::FpBeginFn fn) { code = fn(); }))
        code = -1;
    // Both 1 and -9 let the dialog go on. Any other code, including the -1 for an unbound
    // FP_Begin, ends the initialisation with a warning.
    if (code != 1 && code != -9) {
        warn(QStringLiteral("FP_Begin error %1").arg(code));
        return false;
    }
    libs.call<fpr::FpGetVersionFn>("FP_GetVersion", [](fpr::FpGetVersionFn fn) {
        unsigned char version[fpr::kVersionBytes] = {};
        fn(version);
        // qstrnlen stops at the first zero or after 5 bytes, so a code that fills the whole buffer
        // is read completely and no further.
        const int n = int(qstrnlen(reinterpret_cast<const char *>(version), sizeof version));
        qDebug() << "FP verson code " << QString::fromLatin1(reinterpret_cast<const char *>(version), n);
    });
    return true;
}

// Takes effect with the next capture, as a running one has its own copy. The text box shows two
// hex digits a byte: 0A and FF appear as 0AFF, and 1024 bytes as 2048 digits.
void DialogFinger::setCardFP(const QByteArray &fingerprints)
{
    cardFP = fingerprints;
    teCardFP->setPlainText(QString::fromLatin1(fingerprints.toHex().toUpper()));
}

// Takes one image in the order begin, fetch, end, then computes the score and, with full card
// data, the two similarities. The first step that fails ends it, and every outcome is returned in
// the result, never reported from here, because this runs outside the GUI thread.
FingerCapture DialogFinger::captureDeviceFP(const QByteArray &cardFP)
{
    FingerprintLibraries &libs = FingerprintLibraries::instance();
    FingerCapture result;
    const bool compare = cardFP.size() == kCardFPBytes;
    // Leaves ok at false and returns a copy of the result. Fields filled by earlier steps, such as
    // the image, may already be set, so a reader has to test ok before using them.
    auto fail = [&](const char *step, int code, const QString &why) {
        qDebug() << step << code;
        result.code = code;
        result.messages << QStringLiteral("指纹采集图像失败 %1 %2").arg(code).arg(why);
        return result;
    };
    // An entry point that is not bound is never called: the capture fails before it starts.
    std::vector<const char *> needed{"LIVESCAN_BeginCapture", "LIVESCAN_GetFPRawData", "LIVESCAN_EndCapture",
                                     "FP_GetQualityScore"};
    if (compare)
        needed.push_back("FP_ImageMatch");
    // This check spares the scanner a capture that could not be completed. It does not replace the
    // test after each call below, since a closing dialog can release the libraries in between.
    for (const char *name : needed)
        if (!libs.isBound(name))
            return fail("not bound:", -1, QLatin1String(name));

    std::vector<unsigned char> raw(size_t(fpr::kImageBytes), 0);
    int code = -1;

    bool called = libs.call<fpr::ChannelFn>("LIVESCAN_BeginCapture", [&](fpr::ChannelFn fn) { code = fn(0); });
    if (!called)
        return fail("not bound:", -1, QStringLiteral("LIVESCAN_BeginCapture"));
    if (code != 1)
        return fail("LIVESCAN_BeginCapture error", code, scannerErrorText(code));

    code = -1;
    called = libs.call<fpr::GetFPRawDataFn>("LIVESCAN_GetFPRawData",
                                            [&](fpr::GetFPRawDataFn fn) { code = fn(0, raw.data()); });
    if (!called)
        return fail("not bound:", -1, QStringLiteral("LIVESCAN_GetFPRawData"));
    if (code != 1)
        return fail("LIVESCAN_GetFPRawData error", code, scannerErrorText(code));

    code = -1;
    called = libs.call<fpr::ChannelFn>("LIVESCAN_EndCapture", [&](fpr::ChannelFn fn) { code = fn(0); });
    if (!called)
        return fail("not bound:", -1, QStringLiteral("LIVESCAN_EndCapture"));
    if (code != 1)
        return fail("LIVESCAN_EndCapture error", code, scannerErrorText(code));

    // The scanner delivers its rows bottom-up with respect to the picture.
    QImage scanned(fpr::kImageWidth, fpr::kImageHeight, QImage::Format_Grayscale8);
    // Row y starts at byte y * 256: row 2 at 512, and the last row, 359, ends exactly at 92160,
    // the size of the buffer.
    for (int y = 0; y < fpr::kImageHeight; ++y)
        std::copy_n(raw.data() + size_t(y) * fpr::kImageWidth, fpr::kImageWidth, scanned.scanLine(y));
    // Flips top and bottom only, so raw row 0 becomes picture row 359. The score and the match
    // below work on the raw bytes, not on this flipped picture.
    result.image = scanned.mirrored(false, true);

    if (!libs.call<fpr::FpGetQualityScoreFn>("FP_GetQualityScore", [&](fpr::FpGetQualityScoreFn fn) {
            fn(raw.data(), &result.qualityScore);
        }))
        return fail("not bound:", -1, QStringLiteral("FP_GetQualityScore"));
    if (compare) {
        const auto *templates = reinterpret_cast<const unsigned char *>(cardFP.constData());
        // Both templates are matched inside one counted call, so the library cannot be unloaded
        // between the first and the second. The second template begins at byte 512.
        const bool matched = libs.call<fpr::FpImageMatchFn>("FP_ImageMatch", [&](fpr::FpImageMatchFn fn) {
            fn(raw.data(), templates, &result.similarityRight);
            fn(raw.data(), templates + fpr::kTemplateBytes, &result.similarityLeft);
        });
        if (!matched)
            return fail("not bound:", -1, QStringLiteral("FP_ImageMatch"));
        result.compared = true;
    }
    result.ok = true;
    result.code = 0;
    result.messages << QStringLiteral("%1 - 指纹采集成功 ").arg(now());
    return result;
}

// The caller must have made sure that no capture is running: setFuture makes the watcher drop the
// future it followed, and the result of that capture would never be shown. QtConcurrent::run
// copies cardFP, so the dialog may change it afterwards.
void DialogFinger::startCapture()
{
    watcher.setFuture(QtConcurrent::run(&DialogFinger::captureDeviceFP, cardFP));
}

void DialogFinger::onReadDeviceFPFinished()
{
    const FingerCapture result = watcher.result();
    for (const QString &message : result.messages)
        emit showMessage(message);
    if (!result.ok) {
        // A failure ends continuous reading and resets the button text; otherwise a scanner that
        // keeps failing would be tried again and again without a pause.
        if (autoReadDeviceFP) {
            autoReadDeviceFP = false;
            pbAutoReadDeviceFP->setText(kStartContinuous);
        }
        return;
    }
    image = result.image;
    qualityScore = result.qualityScore;
    // Without a comparison the result holds only zeros for the similarities, so the earlier values
    // are kept.
    if (result.compared) {
        similarityRight = result.similarityRight;
        similarityLeft = result.similarityLeft;
    }
    fpImage->setPixmap(QPixmap::fromImage(image));
    label_qualityScore->setText(QStringLiteral("指纹图像质量(0-100)：%1").arg(qualityScore));
    // Starts the next round 1 ms later through the event loop, which leaves the window responsive
    // between captures. If the user has switched the mode off meanwhile, the loop ends here.
    if (autoReadDeviceFP)
        autoReadTimer.start(1);
    if (cardFP.size() == kCardFPBytes)
        label_similarity->setText(QStringLiteral("身份证指纹相似度(0-1)：\n右-%1，左-%2")
                                      .arg(general(similarityRight), general(similarityLeft)));
    else
        label_similarity->setText(QStringLiteral("无身份证指纹"));
}

void DialogFinger::on_pbReadCardFP_clicked() {}

void DialogFinger::on_pbReadDeviceFP_clicked()
{
    // A click during a running capture is answered with the busy message and dropped; it is not
    // queued for later.
    if (watcher.isRunning()) {
        emit showMessage(kBusy);
        qDebug() << "last read card is running!";
        return;
    }
    autoReadCount = 0;
    emit showMessage(QStringLiteral("%1 - 开始读取指纹").arg(now()));
    startCapture();
}

void DialogFinger::on_pbVerifyFP_clicked()
{
    if (watcher.isRunning()) {
        emit showMessage(kBusy);
        qDebug() << "last read card is running!";
        return;
    }
    if (cardFP.isEmpty())
        teInfo->append(QStringLiteral("身份证指纹信息为空，请先读区身份证指纹信息"));
}

void DialogFinger::on_pbAutoReadDeviceFP_clicked()
{
    autoReadCount = 0;
    // Switching off only clears the flag. A capture already running still finishes and shows its
    // result, but does not arm the timer again.
    if (autoReadDeviceFP) {
        autoReadDeviceFP = false;
        pbAutoReadDeviceFP->setText(kStartContinuous);
    } else {
        autoReadDeviceFP = true;
        autoReadTimer.start(1);
        pbAutoReadDeviceFP->setText(kStopContinuous);
    }
}

void DialogFinger::onAutoReadFP()
{
    // Returning without arming the timer does not break the loop: the capture now running arms it
    // when it succeeds, as long as the mode is on.
    if (watcher.isRunning()) {
        emit showMessage(QStringLiteral("onAutoReadFP 正在进行指纹读取"));
        return;
    }
    startCapture();
    ++autoReadCount;
    emit showMessage(QStringLiteral("%1 - 连续读取指纹次数 %2").arg(now()).arg(autoReadCount));
}

void DialogFinger::onShowMessage(const QString &text, const QString &colour)
{
    // A new paragraph in the named colour; the text is taken as plain text, whatever a scanner's
    // error text holds.
    QTextCursor cursor(teInfo->document());
    cursor.movePosition(QTextCursor::End);
    // The first message goes into the empty block every document starts with; a new block there
    // would leave a blank line at the top.
    if (!teInfo->document()->isEmpty())
        cursor.insertBlock();
    QTextCharFormat format;
    format.setForeground(QColor(colour));
    cursor.insertText(text, format);
}
