#pragma once

// The fingerprint comparison dialog ("指纹比对"): captures an image from the live-scan scanner,
// shows it with its quality score, and compares it with the two templates a card can carry
// (1024 bytes of card data: bytes 0-511 the first, 512-1023 the second).
//
// A capture runs on the global thread pool, one at a time. It works on copies only: it is handed
// the card data and returns everything it found (code, image, score, similarities, messages) as
// its future's value, which the GUI thread takes over when the watcher reports the end. So a
// capture still inside a slow scanner call when the dialog goes away touches nothing of it; the
// destructor waits for it a bounded time only, and the libraries are unloaded when that call
// has left (FingerprintLibraries).

#include <QByteArray>
#include <QDialog>
#include <QFutureWatcher>
#include <QImage>
#include <QStringList>
#include <QTimer>

class QLabel;
class QPushButton;
class QTextEdit;

// What one capture found. `ok` is success; otherwise `code` is the result of the scanner call
// that failed (-1 for an entry point that is not bound). A scanner may fail with 0, so the code
// alone cannot tell success.
struct FingerCapture {
    bool ok = false;
    int code = -1;
    QImage image;              // 256 x 360 grey, shown with the scanner's rows upside down
    quint8 qualityScore = 0;
    bool compared = false;     // the similarities below were computed (card data of 1024 bytes)
    float similarityRight = 0; // to bytes 0-511
    float similarityLeft = 0;  // to bytes 512-1023
    QStringList messages;      // for the message log, in order
};

class DialogFinger : public QDialog {
    Q_OBJECT
public:
    explicit DialogFinger(QWidget *parent = nullptr);
    ~DialogFinger() override;

    // Binds and opens scanner and matcher: `library` 1 selects the scanner library's driver
    // variant, any other value the plain one.
    bool initDevice(int library);
    void setCardFP(const QByteArray &fingerprints);

    // One capture on the calling thread (the pool's); touches no dialog.
    static FingerCapture captureDeviceFP(const QByteArray &cardFP);

    // How long the destructor waits for a running capture; the dynamic property "captureWaitMs"
    // overrides it.
    static constexpr int kCaptureWaitMs = 5000;

signals:
    void showMessage(const QString &text, const QString &colour = QStringLiteral("black"));

public slots:
    void onShowMessage(const QString &text, const QString &colour = QStringLiteral("black"));
    void onAutoReadFP();
    void onReadDeviceFPFinished();
    void on_pbReadCardFP_clicked();
    void on_pbReadDeviceFP_clicked();
    void on_pbVerifyFP_clicked();
    void on_pbAutoReadDeviceFP_clicked();

private:
    void buildForm();
    void startCapture();
    // The warning box of a failed initialisation.
    void warn(const QString &text);

    QByteArray cardFP;
    QFutureWatcher<FingerCapture> watcher;
    QImage image;
    QTimer autoReadTimer;
    bool autoReadDeviceFP = false;
    quint8 qualityScore = 0;
    float similarityRight = 0;
    float similarityLeft = 0;
    int autoReadCount = 0;

    QTextEdit *teCardFP = nullptr;
    QTextEdit *teDeviceFP = nullptr;
    QTextEdit *teInfo = nullptr;
    QPushButton *pbReadCardFP = nullptr;
    QPushButton *pbReadDeviceFP = nullptr;
    QPushButton *pbVerifyFP = nullptr;
    QPushButton *pbAutoReadDeviceFP = nullptr;
    QLabel *fpImage = nullptr;
    QLabel *label_qualityScore = nullptr;
    QLabel *label_similarity = nullptr;
};
