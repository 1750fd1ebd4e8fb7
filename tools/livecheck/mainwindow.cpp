#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QDebug>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

namespace {

// The preview area the frames are fitted into.
const QSize kPreviewSize(541, 400);

// Frames are 640 x 480; a header that promises far more than any camera picture is refused
// before the decoder allocates for it.
constexpr qint64 kMaxFramePixels = 4096 * 4096;

// The frame's picture, or a null image when the text is no Base64 of a picture we take.
QImage decodeFrame(const QString &frame)
{
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        frame.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return QImage();
    QBuffer buffer;
    buffer.setData(decoded.decoded);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > kMaxFramePixels)
        return QImage();
    return reader.read();
}

} // namespace

MainWindow::MainWindow(const QUrl &readerUrl, const QUrl &previewUrl, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , m_readerUrl(readerUrl)
    , m_previewUrl(previewUrl)
    , readerSocket(QString(), QWebSocketProtocol::Version13)
    , previewSocket(QString(), QWebSocketProtocol::Version13)
{
    ui->setupUi(this);
    ui->progressBar->setRange(0, 10);
    ui->progressBar->setValue(0);
    ui->progressBar->setFormat(QStringLiteral("%v秒"));

    for (QWebSocket *socket : {&readerSocket, &previewSocket}) {
        socket->setMaxAllowedIncomingFrameSize(kMaxIncoming);
        socket->setMaxAllowedIncomingMessageSize(kMaxIncoming);
        connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                &MainWindow::onSocketError);
    }
    connect(&readerSocket, &QWebSocket::connected, this, &MainWindow::onReaderConnected);
    connect(&readerSocket, &QWebSocket::disconnected, this, &MainWindow::onReaderDisconnected);
    connect(&readerSocket, &QWebSocket::textMessageReceived, this, &MainWindow::onReaderMessage);
    connect(&previewSocket, &QWebSocket::connected, this, &MainWindow::onPreviewConnected);
    connect(&previewSocket, &QWebSocket::textMessageReceived, this, &MainWindow::onPreviewFrame);
    connect(&connectTimer, &QTimer::timeout, this, &MainWindow::onConnectTimeout);

    connect(this, &MainWindow::sendProgress, this, &MainWindow::getProgress);
    connect(this, &MainWindow::showMessageTr, this, &MainWindow::showMessage);
    connect(this, &MainWindow::sendDetail, this, &MainWindow::appendDetail);
}

MainWindow::~MainWindow()
{
    // The sockets outlive this body and may still report their closing: not to a torn-down form.
    readerSocket.disconnect(this);
    previewSocket.disconnect(this);
    connectTimer.disconnect(this);
    delete ui;
}

void MainWindow::on_pushButton_clicked()
{
    if (m_state.running)
        return;
    qDebug() << "111";
    m_state.running = true;
    if (m_state.connected) {
        qDebug() << "已连接";
        statusBar()->showMessage(QStringLiteral("活体检测中..."));
        sendRequest();
        return;
    }
    connectTimer.start(3000);
    readerSocket.open(m_readerUrl);
}

void MainWindow::getProgress(int num)
{
    ui->progressBar->setValue(num);
    ui->progressBar->show();
}

void MainWindow::showMessage(const QString &message, int color)
{
    const QString tmpl = QStringLiteral(
        "<font color='green'>%1</font><font color='red' size='5'>%2</font>");
    ui->label->setText(color == 0 ? tmpl.arg(message, QString()) : tmpl.arg(QString(), message));
}

void MainWindow::appendDetail(const QString &message)
{
    ui->textEdit->append(message);
}

void MainWindow::onReaderConnected()
{
    m_state.connected = true;
    statusBar()->showMessage(QStringLiteral("活体检测中..."));
    qDebug() << "WebSocket connected!";
    m_state.running = true;
    statusBar()->showMessage(QStringLiteral("活体检测中..."));
    sendRequest();
}

void MainWindow::onReaderDisconnected()
{
    qDebug() << "连接失败";
    ui->label->setText(QStringLiteral("连接错误!请检查服务与端口！"));
    m_state.connected = false;
}

void MainWindow::onSocketError()
{
    qDebug() << "连接错误！";
    m_state.connected = false;
}

void MainWindow::onReaderMessage(const QString &message)
{
    const ReplyOutcome outcome = handleReply(m_state, message);
    m_state = outcome.state;
    for (const ReplyAction &a : outcome.actions) {
        switch (a.kind) {
        case ReplyAction::Status:
            statusBar()->showMessage(a.text);
            break;
        case ReplyAction::Debug:
            qDebug().noquote() << a.text;
            break;
        case ReplyAction::Detail:
            emit sendDetail(a.text);
            break;
        case ReplyAction::Progress:
            emit sendProgress(a.value);
            break;
        case ReplyAction::Message:
            emit showMessageTr(a.text, a.value);
            break;
        case ReplyAction::ClearPreview:
            clearPreview();
            break;
        case ReplyAction::OpenPreview:
            previewSocket.open(m_previewUrl);
            break;
        }
    }
}

void MainWindow::onPreviewConnected()
{
    qDebug() << "onConnectedP 11111";
}

void MainWindow::onPreviewFrame(const QString &frame)
{
    const QImage image = decodeFrame(frame);
    if (image.isNull()) {
        qDebug() << "Failed to load image from base64 data";
        return;
    }
    const QImage mirrored = image.mirrored(true, false);
    ui->label_2->setFixedSize(kPreviewSize);
    ui->label_2->setPixmap(QPixmap::fromImage(mirrored).scaled(
        kPreviewSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    ui->label_2->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    ui->label_2->show();
    if (m_state.finished)
        clearPreview();
    qDebug() << "22222";
}

void MainWindow::onConnectTimeout()
{
    if (m_state.connected)
        return;
    m_state.running = false;
    connectTimer.stop();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    readerSocket.close(QWebSocketProtocol::CloseCodeNormal, QString());
    previewSocket.close(QWebSocketProtocol::CloseCodeNormal, QString());
    QMainWindow::closeEvent(event);
}

void MainWindow::sendRequest()
{
    readerSocket.sendTextMessage(QString::fromUtf8(kLivenessRequest));
}

void MainWindow::clearPreview()
{
    ui->label_2->clear();
}
