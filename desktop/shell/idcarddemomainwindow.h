#pragma once

#include <QAbstractSocket>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QMainWindow>
#include <QMutex>
#include <QStringList>
#include <QThreadPool>
#include <QVariantMap>

#include <functional>

class CardModel;
class CardQueryDialog;
class CardReader;
class ExcelOperator;
class IDCardInfo;
class QClipboard;
class QPrinter;
class QSettings;
class QTimer;
class QWebSocket;
class note;
class passPort;
struct MainWindowForm;

// What one reading job hands back to the GUI thread: the result code and status text, the card's
// blocks (or the cloud cache's card) copied out of the reader, when the read began on the
// monotonic clock, and whether a reader object stands after the job.
struct ReadOutcome {
    int code = 0;
    QString errorText;
    QByteArray textBlock;
    QByteArray photoBlock;
    bool fromCache = false;
    QJsonObject cachedCard;
    qint64 startedMs = -1;
    bool readerExists = false;
};

// The reader table of the reading job, in order of preference: the first pair present on the bus
// is the reader used, whatever the order of the bus's devices. Index 5 is the vendor-SDK reader.
struct UsbPair {
    quint16 vid;
    quint16 pid;
};
extern const UsbPair readerTable[7];
constexpr int kVendorReaderIndex = 5;
constexpr int kMaxScannedDevices = 100;
// The devices on the bus (at most 100, in the bus's order); false when libusb could not list them.
bool scanUsbDevices(QVector<UsbPair> *found);
// The first readerTable index whose pair is in `present`; -1 for none.
int findKnownReader(const QVector<UsbPair> &present);

// idstation's main window: the card display, the read-time list, the history and notes dialogs,
// the document forms with their connection to the local reader service, and the reading job.
//
// The reading job runs on one long-lived thread of a private pool: the reader objects are made,
// used and deleted there only, since their timers and the USB signals they wait on belong to the
// thread that made them. A read runs from the request until onReadFininshed has returned; the job
// returns its whole outcome as the future's value and never waits on the GUI thread. The one
// thing the GUI thread touches during a read is the reader's cardState (atomic), under readerLock,
// which the job also holds while it replaces or deletes the reader object.
class IDCardDemoMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit IDCardDemoMainWindow(QWidget *parent = nullptr);
    ~IDCardDemoMainWindow() override;

    // The card faces: each loads its template, paints it and shows it in labelIDCard; false when
    // the template did not load (the display stays as it was).
    bool drawIDCardImg(IDCardInfo *info);
    bool drawForeignerIDCardImg(IDCardInfo *info);
    bool drawResidencePermitImg(IDCardInfo *info);
    bool drawNewForeignerIDCardImg(IDCardInfo *info);
    bool drawHKMacaoPassImg(QStringList items);
    bool drawPassportImg(QStringList items);

    // The last ten read times of a number, newest first, into the read-time list.
    void showReadTimes(QString number);
    // Auto-entry of the card just read.
    void ontoXls();

    // The save dialog of image saving; tests replace it.
    std::function<QString(QWidget *, const QString &caption, const QString &dir, const QString &filter)>
        saveFileName;

    QStringList pendingOutputList;
    MainWindowForm *ui = nullptr;
    IDCardInfo *cardInfo = nullptr;
    CardQueryDialog *queryDialog = nullptr;
    QFutureWatcher<ReadOutcome> readWatcher;
    QString lastErrorText;
    QTimer *autoReadTimer = nullptr;
    bool autoRead = false;
    // Lives on the job's thread; the GUI thread only sets its cardState, under readerLock.
    CardReader *cardReader = nullptr;
    QSettings *settings = nullptr;
    QVariantMap readerParams;
    CardModel *cardModel = nullptr;
    ExcelOperator *excelOperator = nullptr;
    QClipboard *clipboard = nullptr;
    note *noteDialog = nullptr;
    QTimer *outputTimer = nullptr;
    passPort *passportForm = nullptr;
    passPort *passForm = nullptr;
    QWebSocket *passportSocket = nullptr;
    QStringList passPortMessageList;
    bool socketConnected = false;
    int docType = -1;

    // The job's state: touched on the job's thread only (lastReaderIndex, the reader object),
    // or under readerLock.
    int lastReaderIndex = -1;
    QMutex readerLock;
    QMutex readLock;
    // A read was requested and its completion has not yet returned.
    bool readRunning = false;
    // The last identity card came from the cloud card cache (its photo bytes are an image file).
    bool cardFromCache = false;

public slots:
    int OpenReader();
    ReadOutcome ReadCard(int continueRead);
    void printCard(QPrinter *printer);
    void passportprint(QPrinter *printer);
    void clearLabels();
    void getPassPortMessage(QStringList entries);
    void getPassPortMessageGA(QStringList entries);
    void showMessage_huzhao(QString text);

signals:
    void toXls();
    void sendMes_huzhao(QString text);

private slots:
    void ontoRight();
    void onTimer();
    void onReadFininshed();
    void on_actionReadCard_triggered();
    void on_actionCardFP_triggered();
    void on_actionPrint_triggered();
    void on_actionSearch_triggered();
    void on_actionAutoRead_triggered();
    void on_actionSetting_triggered();
    void on_actionAbout_triggered();
    void on_pushButton_clicked();
    void on_actionSaveCard_triggered();
    void on_actionReadPassPort_triggered();
    void on_actionReadGAPass_triggered();
    void onConnected();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void onMessageReceived(QString message);
    void onBinaryMessageReceived(QByteArray message);
    void insertIntoDataBase();

private:
    void setAutoRead(bool on);
    void fillCard(const ReadOutcome &outcome);
    void insertCard();
    void saveCardImage(const QString &fileName);
    void deleteReader();

    // The job's one thread; declared last so it goes first, after the reader was deleted on it.
    QThreadPool readPool;
};
