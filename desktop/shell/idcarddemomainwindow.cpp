/*
 * Runs the main window: it reads cards in the background, shows and stores each one, and opens the
 * dialogs for searching, notes, fingerprints, printing and travel documents. A click or the
 * one-shot autoReadTimer starts ReadCard() on the single thread of readPool; its ReadOutcome
 * returns to onReadFininshed() on the window's thread, which fills cardInfo, draws the face,
 * inserts a row, passes the card on for output and restarts the timer if autoRead is on.
 * readRunning admits one read at a time, and readerLock guards the cardReader pointer that both
 * threads use.
 */
#include "idcarddemomainwindow.h"

#include "cardfaces.h"
#include "carddata/cardcodes.h"
#include "carddata/idcardinfo.h"
#include "desktop/autoentry/entryengine.h"
#include "desktop/autoentry/settingdialog.h"
#include "desktop/output/exceloperator.h"
#include "desktop/records/cardmodel.h"
#include "desktop/records/cardquerydialog.h"
#include "desktop/records/dialogfinger.h"
#include "desktop/records/note.h"
#include "desktop/records/passport.h"
#include "mainwindowform.h"
#include "platform/appconfig.h"
#include "platform/logsetup.h"
#include "readers/sdtcardreader.h"
#include "readers/zvcardreader.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QFileDialog>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QWebSocket>
#include <QtConcurrent>

#include <libusb.h>

#include <chrono>

// The position is the reader's identity: findKnownReader() returns it, lastReaderIndex remembers
// it and kVendorReaderIndex picks the reader class by it. Reordering therefore changes both
// priority and class, and the loop in findKnownReader() repeats the size 7.
const UsbPair readerTable[7] = {
    {0x0483, 0x5750}, {0x0483, 0x5751}, {0x5000, 0x0500}, {0x2015, 0x0008},
    {0x2015, 0x0009}, {0x0400, 0xC35A}, {0x0483, 0x5752},
};

namespace {

qint64 monotonicMs()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set; its values mean something only
    // as differences.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int setting(QSettings *s, const char *key, int fallback)
{
    return s->value(QLatin1String(key), fallback).toInt();
}

} // namespace

// Lists the USB devices present, at most kMaxScannedDevices of them. On failure the result is
// false and the list is empty, because it is cleared first; a device whose descriptor cannot be
// read is skipped.
bool scanUsbDevices(QVector<UsbPair> *found)
{
    found->clear();
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0)
        return false;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        libusb_exit(context);
        return false;
    }
    for (ssize_t i = 0; i < count && found->size() < kMaxScannedDevices; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0)
            found->append({descriptor.idVendor, descriptor.idProduct});
    }
    // The 1 also drops the reference held on each device; this has to happen before the context
    // they belong to is closed.
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return true;
}

int findKnownReader(const QVector<UsbPair> &present)
{
    // The table is the outer loop, so its order decides and not the order on the bus: with entries
    // 5 and 0 both plugged in, the result is 0.
    for (int i = 0; i < 7; ++i)
        for (const UsbPair &p : present)
            if (p.vid == readerTable[i].vid && p.pid == readerTable[i].pid)
                return i;
    return -1;
}

IDCardDemoMainWindow::IDCardDemoMainWindow(QWidget *parent) : QMainWindow(parent)
{
    // One thread that stays: the reader objects live on it from their first read to the end.
    readPool.setMaxThreadCount(1);
    readPool.setExpiryTimeout(-1);
    saveFileName = [](QWidget *w, const QString &caption, const QString &dir, const QString &filter) {
        return QFileDialog::getSaveFileName(w, caption, dir, filter);
    };

    ui = new MainWindowForm;
    ui->setupUi(this);
    settings = appSettings();
    // Setting app/about to 0 both hides and disables the menu.
    if (setting(settings, "app/about", 1) == 0) {
        ui->menu_about->menuAction()->setVisible(false);
        ui->menu_about->setEnabled(false);
        ui->menu_about->menuAction()->setEnabled(false);
    }
    cardReader = nullptr;
    clipboard = QApplication::clipboard();
    autoRead = false;
    autoReadTimer = new QTimer(this);
    // Single shot: each handler that wants another read starts the timer again, so ticks cannot
    // pile up during a slow read.
    autoReadTimer->setSingleShot(true);
    connect(autoReadTimer, &QTimer::timeout, this, &IDCardDemoMainWindow::on_actionReadCard_triggered);

    ui->statusBar->showMessage(tr("准备就绪"));
    for (int i = 0; i < 10; ++i)
        ui->numberedLabel(i)->clear();
    ui->labelPicture->clear();
    ui->labelIDCard->clear();

    // An empty record from the start, so that the actions can use cardInfo before a card has been
    // read.
    cardInfo = new IDCardInfo;
    queryDialog = new CardQueryDialog(this);
    noteDialog = new note(this);
    excelOperator = new ExcelOperator;
    // Created without a parent, like cardInfo, excelOperator and the socket, so the destructor
    // deletes them itself.
    passportForm = new passPort;
    passForm = new passPort;
    passportSocket = new QWebSocket(QString(), QWebSocketProtocol::Version13);

    // The watcher belongs to the window's thread, so the handler runs there and may touch widgets
    // and the database, which the reading job does not.
    connect(&readWatcher, &QFutureWatcher<ReadOutcome>::finished, this, &IDCardDemoMainWindow::onReadFininshed);
    connect(this, &IDCardDemoMainWindow::sendMes_huzhao, this, &IDCardDemoMainWindow::showMessage_huzhao);

    // This only starts a timer. It cannot fire before the event loop runs, so the first read finds
    // readerParams and cardModel, which are set up further down.
    if (setting(settings, "reader/startAutoRead", 1) != 0)
        setAutoRead(true);

    outputTimer = new QTimer(this);
    connect(outputTimer, &QTimer::timeout, this, &IDCardDemoMainWindow::onTimer);
    outputTimer->start(200);

    // The keys are stored without their group: "reader/continueRead" becomes "continueRead".
    // OpenReader() gives this map to each reader it creates, so the reading thread need not touch
    // settings.
    settings->beginGroup(QStringLiteral("reader"));
    for (const QString &key : settings->childKeys())
        readerParams.insert(key, settings->value(key));
    settings->endGroup();

    cardModel = new CardModel(this);
    ui->tableView_show->setModel(cardModel);
    ui->tableView_show->horizontalHeader()->hide();
    ui->tableView_show->verticalHeader()->hide();

    connect(passportForm, &passPort::sendPassPortMessage, this, &IDCardDemoMainWindow::getPassPortMessage);
    connect(passForm, &passPort::sendPassPortMessage, this, &IDCardDemoMainWindow::getPassPortMessageGA);
    connect(passportSocket, &QWebSocket::connected, this, &IDCardDemoMainWindow::onConnected);
    connect(passportSocket, &QWebSocket::disconnected, this, &IDCardDemoMainWindow::onDisconnected);
    // The signal has to be picked by its argument type because QWebSocket also has a plain error()
    // getter.
    connect(passportSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &IDCardDemoMainWindow::onError);
    connect(passportSocket, &QWebSocket::textMessageReceived, this, &IDCardDemoMainWindow::onMessageReceived);
    connect(passportSocket, &QWebSocket::binaryMessageReceived, this,
            &IDCardDemoMainWindow::onBinaryMessageReceived);
}

// Shuts down in a fixed order: key output, then the running read, then the reader on its own
// thread, and only then the form and the remaining objects. The form must last that long because
// the wait still writes to the status bar.
IDCardDemoMainWindow::~IDCardDemoMainWindow()
{
    qDebug() << "IDCardDemoMainWindow::~IDCardDemoMainWindow start";
    // A paste or key task still running would release its keys into a window that is gone.
    waitForEntryKeys();
    if (readWatcher.isRunning()) {
        ui->statusBar->showMessage(tr("读卡正在进行..."));
        readWatcher.waitForFinished();
    }
    // The reader goes on the thread it lives on.
    QtConcurrent::run(&readPool, [this] { deleteReader(); }).waitForFinished();
    readPool.waitForDone();
    delete ui;
    ui = nullptr;
    qDebug() << "IDCardDemoMainWindow::~IDCardDemoMainWindow end";
    delete cardInfo;
    delete passportForm;
    delete passForm;
    delete excelOperator;
    delete passportSocket;
}

// Runs on the pool's thread, where the reader was created. It takes readerLock itself, so callers
// must not hold it; clearing the pointer under the lock means the window's thread sees either a
// live reader or null.
void IDCardDemoMainWindow::deleteReader()
{
    QMutexLocker lock(&readerLock);
    delete cardReader;
    cardReader = nullptr;
}

// Switching off cancels only a waiting timer. A read in progress still finishes, and
// onReadFininshed() then finds autoRead false and starts no further one.
void IDCardDemoMainWindow::setAutoRead(bool on)
{
    autoRead = on;
    if (on) {
        ui->actionAutoRead->setText(tr("停止自动读卡"));
        autoReadTimer->start(100);
    } else {
        ui->actionAutoRead->setText(tr("自动读卡"));
        autoReadTimer->stop();
    }
}

// --- the read request and the reading job ------------------------------------------------------

void IDCardDemoMainWindow::on_actionReadCard_triggered()
{
    // While earlier output is still waiting, the request is put off and tried again every 200 ms,
    // so a new card does not overtake it. This holds for a click as well, even with auto read off.
    if (!pendingOutputList.isEmpty()) {
        autoReadTimer->start(200);
        return;
    }
    // tryLock() keeps the window from blocking here; a request that does not get the lock is
    // dropped.
    if (!readLock.tryLock())
        return;
    if (readRunning) {
        {
            // The pool's thread may be deleting or replacing the reader at this moment, so the
            // pointer is tested and used under the lock.
            QMutexLocker lock(&readerLock);
            if (cardReader)
                cardReader->cardState = 3;
        }
        ui->statusBar->showMessage(tr("读卡正在进行..."));
        readLock.unlock();
        return;
    }
    // Set before the job starts and cleared at the end of onReadFininshed(), so it covers the
    // handling of the result as well as the read itself.
    readRunning = true;
    // Fetched here and copied into the job, which keeps settings on the window's thread.
    const int continueRead = setting(settings, "reader/continueRead", 0);
    readWatcher.setFuture(QtConcurrent::run(&readPool, [this, continueRead] { return ReadCard(continueRead); }));
    readLock.unlock();
}

// Runs on the pool's thread at the start of each read. It reuses the reader object while the same
// table entry is found and opens again, and otherwise builds a new one; the result is 0 or an
// error code.
int IDCardDemoMainWindow::OpenReader()
{
    QVector<UsbPair> present;
    // The return value can be ignored: a failed scan leaves the list empty, which ends below as
    // DeviceNotSupport.
    scanUsbDevices(&present);
    const int i = findKnownReader(present);
    if (i == -1)
        return CardReader::DeviceNotSupport;
    // Another table entry may need another class and other ids, so the old object cannot be
    // reused.
    if (i != lastReaderIndex && cardReader)
        deleteReader();
    lastReaderIndex = i;
    if (cardReader) {
        // ReadCard() closes the device after each read but keeps the object, so this is the usual
        // path. If opening fails, the object is dropped and a new one is tried within the same
        // call.
        const int r = cardReader->openDevice(QString());
        qInfo().noquote().nospace() << "openDevice,0," << r;
        if (r == 0)
            return 0;
        deleteReader();
    }
    // The chosen reader's id, so that the reader opens what the table chose.
    const QString vp = QStringLiteral("VID_%1&PID_%2")
                           .arg(readerTable[i].vid, 4, 16, QLatin1Char('0'))
                           .arg(readerTable[i].pid, 4, 16, QLatin1Char('0'))
                           .toUpper();
    // For table entry 5 this gives {"VP":["VID_0400&PID_C35A"]}.
    const QString param = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("VP"), QJsonArray{vp}}}).toJson(QJsonDocument::Compact));
    CardReader *reader = nullptr;
    int r = 0;
    if (i == kVendorReaderIndex) {
        reader = new SDTCardReader;
        reader->setParam(readerParams);
        r = reader->openDevice(QString());
        qInfo().noquote().nospace() << "openDevice,1," << r;
    } else {
        reader = new ZVCardReader;
        reader->setParam(readerParams);
        r = reader->openDevice(param);
        const QString version = reader->getReaderVersion();
        if (version.startsWith(QLatin1String("ZV8003(G)")))
            qDebug().noquote().nospace() << "IDCardDemoMainWindow::OpenReader  version:" << version;
        qInfo().noquote().nospace() << "openDevice,2," << r;
    }
    {
        // The reader is published only after its parameters are set and opening was tried, so the
        // window's thread does not meet one half set up.
        QMutexLocker lock(&readerLock);
        cardReader = reader;
    }
    if (r == 0)
        return 0;
    // No reader is kept after a failed opening; ReadCard() then reports readerExists as false,
    // which lengthens the wait before the next automatic try.
    deleteReader();
    return r;
}

// The job on the pool's thread. Whatever the window needs is copied into the returned outcome, so
// that the window does not reach into a reader which the next read may change or delete.
ReadOutcome IDCardDemoMainWindow::ReadCard(int continueRead)
{
    ReadOutcome out;
    qInfo() << "ReadCard,opendevice,0";
    const int opened = OpenReader();
    out.readerExists = cardReader != nullptr;
    if (opened != 0) {
        out.code = opened;
        out.errorText = CardReader::errorText(opened);
        return out;
    }
    const QJsonObject param{{QStringLiteral("continueRead"), continueRead}};
    QString reply;
    // Taken after opening, so the reported time covers the reading and not the search for the
    // device.
    out.startedMs = monotonicMs();
    // An exception becomes an empty reply, which is not valid JSON and so ends below as code -1,
    // unless the card came from the cache.
    try {
        reply = cardReader->syncReadIDCard(QString::fromUtf8(QJsonDocument(param).toJson(QJsonDocument::Compact)));
    } catch (...) {
        qDebug() << "syncReadIDCard failed";
        reply.clear();
    }
    cardReader->closeDevice();
    // A cached card is complete by itself, so the reply is not parsed.
    if (cardReader->fromCache) {
        out.fromCache = true;
        out.cachedCard = cardReader->cachedCard;
        return out;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(reply.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        out.code = -1;
        out.errorText = QStringLiteral("解析错误");
        return out;
    }
    const QJsonObject o = doc.object();
    out.code = o.value(QStringLiteral("result")).toInt(0);
    if (out.code == 0) {
        out.textBlock = cardReader->textBlock;
        out.photoBlock = cardReader->photoBlock;
    } else if (out.code == 65 || out.code == 128 || out.code == 129) {
        // For these three codes the message depends on the reader's cardState and not on the
        // errorMsg in the reply.
        out.errorText = cardReader->cardState == 1 ? QStringLiteral("读卡成功") : QStringLiteral("请重新放置身份证");
    } else {
        out.errorText = o.value(QStringLiteral("errorMsg")).toString();
    }
    return out;
}

void IDCardDemoMainWindow::onReadFininshed()
{
    qInfo() << "onReadFininshed,beg";
    // Taken before anything is drawn or stored, so that this work does not count as reading time.
    const qint64 now = monotonicMs();
    const ReadOutcome outcome = readWatcher.result();
    lastErrorText = outcome.errorText;
    const int interval = setting(settings, "reader/autoReadInterval", 1000);
    if (outcome.code != 0 && outcome.code != 6) {
        // A message containing this text is kept in lastErrorText but not shown; the status bar
        // keeps what it had.
        if (!lastErrorText.contains(QStringLiteral("命令错误")))
            ui->statusBar->showMessage(lastErrorText);
        // With the default settings the next try comes after 1000 ms, or after 1000 + 2000 = 3000
        // ms when there is no reader object.
        if (autoRead)
            autoReadTimer->start(interval + (outcome.readerExists ? 0 : setting(settings, "reader/waitBootInterval", 2000)));
    } else {
        // Has to come first: the conversion, the drawing and insertCard() all work from cardInfo.
        fillCard(outcome);
        const CardTexts card = CardTexts::from(*cardInfo);
        qDebug().noquote().nospace() << "read card " << personal(card.name);
        const QString type = card.cardType;
        if (type == QLatin1String("I"))
            drawForeignerIDCardImg(cardInfo);
        else if (type == QLatin1String("J"))
            drawResidencePermitImg(cardInfo);
        else if (type == QLatin1String("Y"))
            drawNewForeignerIDCardImg(cardInfo);
        else
            drawIDCardImg(cardInfo);
        insertCard();
        if (setting(settings, "reader/showReadTime", 1) == 1) {
            // A negative start means that no start time was recorded, and 0 ms is shown.
            const qint64 ms = outcome.startedMs < 0 ? 0 : now - outcome.startedMs;
            qDebug().noquote() << "finished time:" << ms << "ms";
            const QString text = tr("读卡成功, 用时%1ms").arg(ms);
            ui->statusBar->showMessage(text);
            qDebug().noquote() << text;
        } else {
            ui->statusBar->showMessage(tr("读卡成功"));
        }
        // on_actionPrint_triggered() chooses by this list, so emptying it makes the next print
        // show this card instead of an earlier travel document.
        passPortMessageList.clear();
        ontoXls();
        // Comes after insertCard(), so the list of times includes this read.
        showReadTimes(card.cardNum);
        // After a success the pause is doubled, 2000 ms by default, which leaves time to change
        // the card.
        if (autoRead)
            autoReadTimer->start(2 * interval);
    }
    // Cleared last, so a request that comes in during the handling gets the busy message. The
    // timer started above can fire only after this method has returned to the event loop.
    readRunning = false;
    qInfo() << "onReadFininshed,end";
}

void IDCardDemoMainWindow::fillCard(const ReadOutcome &outcome)
{
    // A fresh record: a photo that does not decode shows none, never the previous holder's.
    delete cardInfo;
    cardInfo = new IDCardInfo;
    cardFromCache = outcome.fromCache;
    if (outcome.fromCache) {
        cardInfo->parseInfoFromCache(outcome.cachedCard);
    } else {
        cardInfo->parseTextInfo(outcome.textBlock.toStdString());
        cardInfo->parsePictureInfo(outcome.photoBlock.toStdString(), 10, std::string());
    }
}

// Stores the current card as one row. A failure is only logged, so the card is still shown and
// passed on. The column dt is not set here although showReadTimes() sorts by it, so the table has
// to supply it.
void IDCardDemoMainWindow::insertCard()
{
    const CardTexts card = CardTexts::from(*cardInfo);
    QTextCodec *codec = cardTextCodec();
    QSqlQuery query;
    if (!query.prepare(QStringLiteral("insert into idcard_info(number, name, english_name, sex, nation ,born, "
                                      "address, authority, period, zp_data) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"))) {
        qCritical().nospace() << "insert error " << query.lastError();
        return;
    }
    const std::string sexCode = cardInfo->getSexCode();
    const std::string pic = cardInfo->getPicData();
    // The values are bound by position and have to follow the column order of the statement; sex
    // takes the code, not the text shown on the face.
    query.addBindValue(card.cardNum);
    query.addBindValue(card.name);
    query.addBindValue(card.englishName);
    query.addBindValue(codec->toUnicode(sexCode.data(), int(sexCode.size())));
    query.addBindValue(card.nation);
    query.addBindValue(card.birthday);
    query.addBindValue(card.address);
    query.addBindValue(card.authority);
    query.addBindValue(card.validPeriod);
    // The size is given because picture data may contain zero bytes.
    query.addBindValue(QByteArray(pic.data(), int(pic.size())));
    if (!query.exec())
        qCritical().nospace() << "insert exec error " << query.lastError();
}

void IDCardDemoMainWindow::showReadTimes(QString number)
{
    QSqlQuery query;
    // The id settles the order of reads with the same dt, the later row first.
    query.prepare(QStringLiteral("select dt from idcard_info where number = ? order by dt desc, id desc limit 10"));
    query.addBindValue(number);
    if (!query.exec())
        qCritical().nospace() << "exec error " << query.lastError();
    cardModel->setQuery(query);
    cardModel->setHeaderData(0, Qt::Horizontal, tr("读证时间"));
    ui->tableView_show->resizeColumnsToContents();
}

// Clears only the display; cardInfo keeps the last card, and the note and fingerprint actions
// still work with it.
void IDCardDemoMainWindow::clearLabels()
{
    for (int i = 0; i < 10; ++i)
        ui->numberedLabel(i)->clear();
    ui->labelPicture->clear();
    ui->labelIDCard->clear();
    cardModel->clear();
}

void IDCardDemoMainWindow::showMessage_huzhao(QString) {}

// --- actions -----------------------------------------------------------------------------------

void IDCardDemoMainWindow::on_actionAutoRead_triggered()
{
    setAutoRead(!autoRead);
}

void IDCardDemoMainWindow::on_actionPrint_triggered()
{
    QPrinter printer(QPrinter::ScreenResolution);
    QPrintPreviewDialog preview(&printer, this);
    preview.resize(1127, 950);
    // A filled passPortMessageList means that a travel document was the last thing read, since
    // each successful card read empties it.
    if (passPortMessageList.isEmpty())
        connect(&preview, &QPrintPreviewDialog::paintRequested, this, &IDCardDemoMainWindow::printCard);
    else if (!socketConnected)
        connect(&preview, &QPrintPreviewDialog::paintRequested, this, &IDCardDemoMainWindow::passportprint);
    preview.exec();
}

void IDCardDemoMainWindow::on_actionSearch_triggered()
{
    queryDialog->show();
}

void IDCardDemoMainWindow::on_actionSetting_triggered()
{
    SettingDialog dialog;
    dialog.exec();
}

void IDCardDemoMainWindow::on_actionAbout_triggered()
{
    AboutDialog dialog;
    dialog.exec();
}

void IDCardDemoMainWindow::on_actionCardFP_triggered()
{
    DialogFinger dialog;
    // A failed start is only reported; the dialog still opens and receives the card's fingerprint
    // data.
    if (!dialog.initDevice(0))
        ui->statusBar->showMessage(tr("指纹读卡器初始化失败"));
    const std::string fp = cardInfo->getFingerData();
    dialog.setCardFP(QByteArray(fp.data(), int(fp.size())));
    dialog.exec();
}

void IDCardDemoMainWindow::on_pushButton_clicked()
{
    const CardTexts card = CardTexts::from(*cardInfo);
    // The number is handed over before loadNote() runs. Without a number the method stops at the
    // error message, and no note is loaded or shown.
    noteDialog->noteCardNum = card.cardNum;
    if (card.cardNum.isEmpty()) {
        QMessageBox::critical(nullptr, tr("错误"), tr("无身份证信息！"));
        return;
    }
    noteDialog->loadNote();
    noteDialog->setWindowTitle(card.name);
    qDebug().noquote().nospace() << "noteCardNum" << personal(card.cardNum);
    noteDialog->show();
}

void IDCardDemoMainWindow::on_actionReadPassPort_triggered()
{
    // A finished card read empties passPortMessageList, so automatic reading is stopped before
    // travel documents are read. Closing the form does not switch it on again here.
    if (autoRead)
        setAutoRead(false);
    passportForm->show();
}

void IDCardDemoMainWindow::on_actionReadGAPass_triggered()
{
    // Stopped for the same reason as for passports; this form reports to getPassPortMessageGA()
    // instead of getPassPortMessage().
    if (autoRead)
        setAutoRead(false);
    passForm->show();
}
