#pragma once

// livecheck's one window: drives cardhub's liveness detection over the reader socket and shows
// its prompts, countdown and result, and the mirrored camera frames pushed on the preview socket.
// Everything runs on the GUI thread. What a reply does is decided by handleReply; the window
// only carries out the actions it returns.

#include "replyhandling.h"

#include <QMainWindow>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Largest frame and message either socket takes; Qt closes a link that sends more (1009).
    // A 640 x 480 JPEG in Base64 is far smaller.
    static constexpr quint64 kMaxIncoming = 4 * 1024 * 1024;

    explicit MainWindow(const QUrl &readerUrl = QUrl(QStringLiteral("ws://127.0.0.1:35561")),
                        const QUrl &previewUrl = QUrl(QStringLiteral("ws://127.0.0.1:34257")),
                        QWidget *parent = nullptr);
    ~MainWindow() override;

    LiveState state() const { return m_state; }

signals:
    void sendProgress(int num);
    void showMessageTr(const QString &message, int color);
    void sendDetail(const QString &message);

private slots:
    void on_pushButton_clicked();
    void getProgress(int num);
    void showMessage(const QString &message, int color);
    void appendDetail(const QString &message);

    void onReaderConnected();
    void onReaderDisconnected();
    void onSocketError();
    void onReaderMessage(const QString &message);
    void onPreviewConnected();
    void onPreviewFrame(const QString &frame);
    void onConnectTimeout();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void sendRequest();
    void clearPreview();

    Ui::MainWindow *ui;
    QUrl m_readerUrl;
    QUrl m_previewUrl;
    QWebSocket readerSocket;
    QWebSocket previewSocket;
    QTimer connectTimer;
    LiveState m_state;
};
