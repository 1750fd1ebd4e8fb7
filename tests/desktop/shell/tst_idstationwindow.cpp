// idstation's main window in-process on the USB testbed: the reading job against simulated
// readers (the maker's HID readers, and the vendor-SDK reader through the sdtapi simulator),
// status texts, re-arming, requests during a read or with auto-entry items pending (also while the
// engine types a read's sequence), the window waiting for the last keyboard task, the reader
// choice and switch, the history rows, image saving, and the form.

#include "carddata/idcardinfo.h"
#include "desktop/records/cardmodel.h"
#include "desktop/records/passport.h"
#include "desktop/autoentry/entryengine.h"
#include "desktop/shell/idcarddemomainwindow.h"
#include "desktop/shell/mainwindowform.h"
#include "desktop/shell/startup.h"
#include "platform/appconfig.h"
#include "platform/profile.h"
#include "platform/zvdevice.h"
#include "readers/sdtcardreader.h"
#include "readers/zvcardreader.h"
#include "tests/desktop/autoentry/recordinginjector.h"
#include "tests/platform/usb/usbfixture.h"
#include "tests/tools/widgets.h"
#include "vendorsim.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSqlQuery>
#include <QStatusBar>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

using usbtest::Bed;
using namespace std::chrono_literals;

namespace {

QStringList g_log;
QMutex g_logLock;

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&g_logLock);
    g_log << message;
}

bool logged(const QString &text)
{
    QMutexLocker lock(&g_logLock);
    for (const QString &line : g_log)
        if (line.contains(text))
            return true;
    return false;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const QString kCards = QStringLiteral(SAMPLE_CARDS);

// Records the keys auto-entry presses; with `slowMs` each of its waits takes that long.
class KeyRecorder : public RecordingInjector {
public:
    std::atomic<int> slowMs{0};
    void sleepMs(int ms) override
    {
        RecordingInjector::sleepMs(ms);
        QThread::msleep(ulong(slowMs.load()));
    }
};

} // namespace

class TestIdstationWindow : public QObject {
    Q_OBJECT

    Bed bed;
    vendorsim::SdtapiFixture sdtapi;
    QTemporaryDir workDir;
    std::unique_ptr<IDCardDemoMainWindow> window;
    KeyRecorder keys;

    QString status() const { return window->statusBar()->currentMessage(); }
    void request() { window->ui->actionReadCard->trigger(); }
    // Waits until the read that is running (if any) has been shown.
    bool waitIdle() { return QTest::qWaitFor([this] { return !window->readRunning; }, 60000); }
    bool readOnce()
    {
        request();
        return waitIdle();
    }
    int reader(const char *folder = "resident", quint16 vid = 0x0483, quint16 pid = 0x5752)
    {
        const int h = bed.addReader(vid, pid);
        if (folder)
            bed.sim(h).loadCard((kCards + "/" + folder).toStdString());
        return h;
    }
    static int rows(const QString &number)
    {
        QSqlQuery q;
        q.prepare("select count(*) from idcard_info where number = ?");
        q.addBindValue(number);
        q.exec();
        return q.next() ? q.value(0).toInt() : -1;
    }
    QString readerClass()
    {
        QMutexLocker lock(&window->readerLock);
        return window->cardReader ? QString::fromLatin1(window->cardReader->metaObject()->className()) : QString();
    }
    QByteArray lastPhoto()
    {
        QSqlQuery q("select zp_data from idcard_info order by id desc limit 1");
        return q.next() ? q.value(0).toByteArray() : QByteArray();
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void noReader();
    void readCard();
    void noCardKeepsThePreviousCard();
    void requestDuringRead();
    void requestWithItemsPending();
    void readsWaitWhileTheSequenceIsTyped();
    void closingWaitsForTheLastKeyTask();
    void twoReaders();
    void readerSwitch();
    void readerOfTheSecondModel();
    void sameCardOnVendorReader();
    void readerThrows();
    void readAfterPause();
    void continueReadSetting();
    void lostAnswer_data();
    void lostAnswer();
    void saving_data();
    void saving();
    void savingDocumentFace();
    void form();
    void featureMenu();
    void aboutHidden();
    void notesWithoutCard();
};

void TestIdstationWindow::initTestCase()
{
    initProgram(Profile::Desktop);
    registerPlatformMetaTypes();
    ZVCardReader::registerMetaTypes();
    QCoreApplication::setApplicationName(QStringLiteral("idstation"));
    QFile ini(QCoreApplication::applicationDirPath() + "/idstation.ini");
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write("[reader]\nstartAutoRead=0\n");
    ini.close();
    configFilePath();
    QVERIFY(QDir::setCurrent(workDir.path()));
    QVERIFY(createConnection().type() == QSqlError::NoError);
    QVERIFY(vendorsim::registerResources("idcard"));
    sdtapi.write(QStringLiteral("text.file=%1/resident/text.bin\nphoto.file=%1/resident/photo.bin\n").arg(kCards));
    qInstallMessageHandler(recordMessage);
}

void TestIdstationWindow::init()
{
    g_log.clear();
    keys.events.clear();
    keys.slowMs = 0;
    setEntryInjector(&keys);
    window = std::make_unique<IDCardDemoMainWindow>();
    window->show();
}

void TestIdstationWindow::cleanup()
{
    window.reset();
    setEntryInjector(nullptr);
    bed.unplugAll();
    appSettings()->remove("reader/continueRead");
    appSettings()->remove("out/isout");
    appSettings()->remove("set/set");
}

void TestIdstationWindow::noReader()
{
    window->ui->actionAutoRead->trigger();
    QCOMPARE(window->ui->actionAutoRead->text(), QStringLiteral("停止自动读卡"));
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("等待设备插入"), 30000);
    QVERIFY(waitIdle());
    // No reader object: the interval and the time a reader needs to come up.
    QCOMPARE(window->autoReadTimer->interval(), 3000);
    QVERIFY(window->autoReadTimer->isActive());
    window->ui->actionAutoRead->trigger();
    QCOMPARE(window->ui->actionAutoRead->text(), QStringLiteral("自动读卡"));
    QVERIFY(!window->autoReadTimer->isActive());
}

void TestIdstationWindow::readCard()
{
    reader();
    window->ui->actionAutoRead->trigger();
    QVERIFY(waitIdle());
    QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(QStringLiteral("读卡成功, 用时")), 30000);
    QVERIFY(waitIdle());
    QVERIFY(QRegularExpression(QStringLiteral("^读卡成功, 用时\\d+ms$")).match(status()).hasMatch());
    QCOMPARE(window->autoReadTimer->interval(), 2000);
    window->ui->actionAutoRead->trigger();
    QCOMPARE(rows("110101198001010017"), 1);
    QCOMPARE(lastPhoto(), fileBytes(kCards + "/resident/photo.bin"));
    // The working directory is not the program's: the decoder is found beside the program all
    // the same, and the face carries the portrait.
    QVERIFY(QDir::currentPath() != QCoreApplication::applicationDirPath());
    QCOMPARE(window->cardInfo->getImage().size(), QSize(102, 126));
    QCOMPARE(window->ui->labelIDCard->pixmap(Qt::ReturnByValue).size(), QSize(680, 432));
    QCOMPARE(window->cardModel->rowCount(), 1);
    QCOMPARE(window->cardModel->headerData(0, Qt::Horizontal).toString(), QStringLiteral("读证时间"));
    // The name is a person's data: its length only below verbose logging, and the reader
    // parameters never.
    QVERIFY(logged(QStringLiteral("read card <3 chars>")));
    QVERIFY(!logged(QStringLiteral("张小明")));

    // A second read lists both times; the list is newest first.
    QVERIFY(readOnce());
    QCOMPARE(rows("110101198001010017"), 2);
    QCOMPARE(window->cardModel->rowCount(), 2);
    QSqlQuery q("select max(id) from idcard_info");
    QVERIFY(q.next());
    QSqlQuery newest("select dt from idcard_info order by dt desc, id desc limit 1");
    QVERIFY(newest.next());
    QCOMPARE(window->cardModel->data(window->cardModel->index(0, 0)).toString(), newest.value(0).toString());
}

void TestIdstationWindow::noCardKeepsThePreviousCard()
{
    const int h = reader();
    QVERIFY(readOnce());
    QVERIFY(status().startsWith(QStringLiteral("读卡成功")));
    const qint64 face = window->ui->labelIDCard->pixmap(Qt::ReturnByValue).cacheKey();
    const int before = rows("110101198001010017");
    bed.sim(h).removeCard();
    window->ui->actionAutoRead->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("请重新放置身份证"), 30000);
    QVERIFY(waitIdle());
    // The reader object stays: the interval alone.
    QCOMPARE(window->autoReadTimer->interval(), 1000);
    window->ui->actionAutoRead->trigger();
    QCOMPARE(window->ui->labelIDCard->pixmap(Qt::ReturnByValue).cacheKey(), face);
    QCOMPARE(rows("110101198001010017"), before);
    QCOMPARE(QString::fromStdString(window->cardInfo->getCardNum()), QStringLiteral("110101198001010017"));
}

void TestIdstationWindow::requestDuringRead()
{
    const int h = reader();
    const int before = rows("110101198001010017");
    readersim::Fault slow = usbtest::fault(readersim::Fault::Kind::Delay, 0x3001);
    slow.delay = 400ms;
    bed.sim(h).addFault(slow);
    request();
    QVERIFY(window->readRunning);
    QTest::qWait(100);
    request();
    QCOMPARE(status(), QStringLiteral("读卡正在进行..."));
    QVERIFY(waitIdle());
    QVERIFY2(status().startsWith(QStringLiteral("读卡成功")), qPrintable(status()));
    QCOMPARE(rows("110101198001010017"), before + 1);
}

void TestIdstationWindow::requestWithItemsPending()
{
    reader();
    const int before = rows("110101198001010017");
    // The item stays pending until this test clears it: the auto-entry tick would type it away
    // on its own timer, and the request would then read whenever that tick came first.
    window->outputTimer->stop();
    window->pendingOutputList = QStringList{QStringLiteral("item")};
    request();
    QVERIFY(!window->readRunning);
    QVERIFY(window->autoReadTimer->isActive());
    QCOMPARE(window->autoReadTimer->interval(), 200);
    // The waiting request looks again twice and still does not read.
    QSignalSpy retries(window->autoReadTimer, &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(retries.size() >= 2, 30000);
    QVERIFY(!window->readRunning);
    QVERIFY(window->autoReadTimer->isActive());
    QCOMPARE(rows("110101198001010017"), before);
    // Once typing has ended, the waiting request reads.
    window->pendingOutputList.clear();
    QTRY_COMPARE_WITH_TIMEOUT(rows("110101198001010017"), before + 1, 30000);
}

void TestIdstationWindow::readsWaitWhileTheSequenceIsTyped()
{
    reader();
    const int before = rows("110101198001010017");
    appSettings()->setValue("out/isout", 1);
    appSettings()->setValue("set/set", QStringLiteral("证件号码###TAB键###姓名"));
    QVERIFY(readOnce());
    QCOMPARE(rows("110101198001010017"), before + 1);
    QVERIFY(!window->pendingOutputList.isEmpty());
    appSettings()->setValue("out/isout", 0);
    // A request while the read's sequence is typed waits for the last item.
    request();
    QVERIFY(!window->readRunning);
    QCOMPARE(window->autoReadTimer->interval(), 200);
    QTRY_VERIFY_WITH_TIMEOUT(window->pendingOutputList.isEmpty(), 10000);
    QCOMPARE(rows("110101198001010017"), before + 1);
    QTRY_COMPARE_WITH_TIMEOUT(rows("110101198001010017"), before + 2, 30000);
    QVERIFY(waitIdle());
    waitForEntryKeys();
    QCOMPARE(keys.events.count("down 17"), 2);
    QCOMPARE(keys.events.count("down 9"), 1);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("张小明"));
}

void TestIdstationWindow::closingWaitsForTheLastKeyTask()
{
    // A task still pressing keys when the window goes would leave them to a window that is gone.
    keys.slowMs = 150;
    window->pendingOutputList = QStringList{QStringLiteral("Enter键")};
    QTRY_VERIFY(window->pendingOutputList.isEmpty());
    window.reset();
    QCOMPARE(keys.events, (QStringList{"wait 10", "down 13", "wait 10", "up 13"}));
}

void TestIdstationWindow::twoReaders()
{
    const int later = reader("resident", 0x0483, 0x5752);
    const int earlier = reader("J", 0x0483, 0x5750);
    QVERIFY(readOnce());
    QCOMPARE(window->lastReaderIndex, 0);
    QVERIFY(!bed.sim(earlier).requests().empty());
    QVERIFY(bed.sim(later).requests().empty());
    QCOMPARE(QString::fromStdString(window->cardInfo->getCardType()), QStringLiteral("J"));
}

void TestIdstationWindow::readerSwitch()
{
    const int h = reader("resident", 0x0483, 0x5751);
    QVERIFY(readOnce());
    QCOMPARE(readerClass(), QStringLiteral("ZVCardReader"));
    bed.testbed().unplug(h);
    reader(nullptr, 0x0400, 0xC35A);
    QVERIFY(readOnce());
    QCOMPARE(window->lastReaderIndex, kVendorReaderIndex);
    QCOMPARE(readerClass(), QStringLiteral("SDTCardReader"));
    QVERIFY2(status().startsWith(QStringLiteral("读卡成功")), qPrintable(status()));
}

void TestIdstationWindow::readerOfTheSecondModel()
{
    // 2015:0009 stands in the table but in no default id list of the reader: the table's choice
    // is what opens.
    reader("I", 0x2015, 0x0009);
    QVERIFY(readOnce());
    QCOMPARE(window->lastReaderIndex, 4);
    QVERIFY2(status().startsWith(QStringLiteral("读卡成功")), qPrintable(status()));
    QCOMPARE(QString::fromStdString(window->cardInfo->getCardType()), QStringLiteral("I"));
}

void TestIdstationWindow::sameCardOnVendorReader()
{
    reader(nullptr, 0x0400, 0xC35A);
    const int before = rows("110101198001010017");
    QVERIFY(readOnce());
    QVERIFY(status().startsWith(QStringLiteral("读卡成功, 用时")));
    QCOMPARE(rows("110101198001010017"), before + 1);
    // The card still lies there: answered as the same card, no new row.
    QVERIFY(readOnce());
    QCOMPARE(status(), QStringLiteral("读卡成功"));
    QCOMPARE(rows("110101198001010017"), before + 1);
}

void TestIdstationWindow::readerThrows()
{
    // An exception out of the vendor library ends the read as a failed one; the job's thread
    // goes on, and the next read succeeds.
    reader(nullptr, 0x0400, 0xC35A);
    sdtapi.write(QStringLiteral("throw=SDT_StartFindIDCard\n"));
    const int before = rows("110101198001010017");
    QVERIFY(readOnce());
    sdtapi.write(QStringLiteral("text.file=%1/resident/text.bin\nphoto.file=%1/resident/photo.bin\n").arg(kCards));
    QVERIFY2(!status().startsWith(QStringLiteral("读卡成功")), qPrintable(status()));
    QCOMPARE(rows("110101198001010017"), before);
    QVERIFY(readOnce());
    QVERIFY2(status().startsWith(QStringLiteral("读卡成功")), qPrintable(status()));
}

void TestIdstationWindow::readAfterPause()
{
    // The global pool's threads expire quickly; the job's thread is its own and stays.
    const int expiry = QThreadPool::globalInstance()->expiryTimeout();
    QThreadPool::globalInstance()->setExpiryTimeout(10);
    reader();
    QVERIFY(readOnce());
    QVERIFY2(status().startsWith(QStringLiteral("读卡成功")), qPrintable(status()));
    QTest::qWait(300);
    QVERIFY(readOnce());
    QVERIFY2(status().startsWith(QStringLiteral("读卡成功")), qPrintable(status()));
    QThreadPool::globalInstance()->setExpiryTimeout(expiry);
}

void TestIdstationWindow::continueReadSetting()
{
    // Read before every read, on the window's thread, and handed to the reader as an integer
    // (a number, which the reading parameters' log line shows as its count of digits below level 6).
    appSettings()->setValue("reader/continueRead", 1);
    reader();
    QVERIFY(readOnce());
    QVERIFY(logged(QStringLiteral("{\"continueRead\":<1 digits>}")));
}

void TestIdstationWindow::lostAnswer_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("no answer") << int(readersim::Fault::Kind::Drop);
    QTest::newRow("garbled answer") << int(readersim::Fault::Kind::Garble);
    QTest::newRow("frame cut short") << int(readersim::Fault::Kind::ShortReport);
}

void TestIdstationWindow::lostAnswer()
{
    // The card read's answer is lost or damaged: the read fails with a status text, and nothing
    // of a card is shown or stored.
    QFETCH(int, kind);
    const int h = reader();
    const int before = rows("110101198001010017");
    bed.sim(h).addFault(usbtest::fault(readersim::Fault::Kind(kind), 0x3001, -1));
    QVERIFY(readOnce());
    QVERIFY(!status().startsWith(QStringLiteral("读卡成功")));
    QVERIFY(!status().isEmpty());
    QCOMPARE(rows("110101198001010017"), before);
    QVERIFY(window->ui->labelIDCard->pixmap(Qt::ReturnByValue).isNull());
}

void TestIdstationWindow::saving_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("magic");
    QTest::newRow("JPG in capitals") << "card.JPG" << QByteArray("\xFF\xD8\xFF");
    QTest::newRow("no suffix: PDF") << "card" << QByteArray("%PDF");
    QTest::newRow("jpg inside the name: PDF") << "card.jpg.pdf" << QByteArray("%PDF");
}

void TestIdstationWindow::saving()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, magic);
    appSettings()->setValue("out/sy", QStringLiteral("内部资料"));
    reader();
    QVERIFY(readOnce());
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    window->saveFileName = [&](QWidget *, const QString &caption, const QString &, const QString &filter) {
        [&] {
            QCOMPARE(caption, QStringLiteral("JPG or PDF file"));
            QCOMPARE(filter, QStringLiteral("Files (*.jpg *.pdf)"));
        }();
        return path;
    };
    window->ui->actionSaveCard->trigger();
    appSettings()->remove("out/sy");
    const QByteArray bytes = fileBytes(path);
    QVERIFY2(bytes.startsWith(magic), qPrintable(path));
    if (magic.startsWith('\xFF'))
        QCOMPARE(QImage::fromData(bytes).size(), QSize(1019, 1294));
    QVERIFY(logged(QStringLiteral("图片保存成功：") + path));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{name});

    // Below a regular file nothing can be written: logged, and no file left anywhere.
    const QString blocked = dir.filePath(name + "/inner.jpg");
    window->saveFileName = [&](QWidget *, const QString &, const QString &, const QString &) { return blocked; };
    window->ui->actionSaveCard->trigger();
    QVERIFY(logged(QStringLiteral("图片保存失败!")));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{name});

    // Cancelled: nothing.
    g_log.clear();
    window->saveFileName = [](QWidget *, const QString &, const QString &, const QString &) { return QString(); };
    window->ui->actionSaveCard->trigger();
    QVERIFY(!logged(QStringLiteral("图片保存")));
}

void TestIdstationWindow::savingDocumentFace()
{
    QTemporaryDir dir;
    QImage photo(120, 160, QImage::Format_RGB32);
    photo.fill(Qt::gray);
    QVERIFY(photo.save(dir.filePath("photo.png")));
    window->passPortMessageList = QStringList{"LI SI", "19900101", "20300101", "M", "E1", "CHN", "156", "",
                                              dir.filePath("photo.png")};
    QVERIFY(window->drawPassportImg(window->passPortMessageList));
    const QSize shown = window->ui->labelIDCard->pixmap(Qt::ReturnByValue).size();
    QVERIFY(shown.width() <= 690 && shown.height() <= 490);
    window->saveFileName = [&](QWidget *, const QString &, const QString &, const QString &) {
        return dir.filePath("page.png");
    };
    window->ui->actionSaveCard->trigger();
    QCOMPARE(QImage(dir.filePath("page.png")).size(), shown);
    // No picture writer makes PDF.
    window->saveFileName = [&](QWidget *, const QString &, const QString &, const QString &) {
        return dir.filePath("page.pdf");
    };
    window->ui->actionSaveCard->trigger();
    QVERIFY(logged(QStringLiteral("图片保存失败!")));
    QVERIFY(!QFileInfo::exists(dir.filePath("page.pdf")));
}

void TestIdstationWindow::form()
{
    QCOMPARE(window->objectName(), QStringLiteral("IDCardDemoMainWindow"));
    QCOMPARE(window->windowTitle(), QStringLiteral("二代证读卡演示程序"));
    QCOMPARE(window->size(), QSize(892, 552));
    QCOMPARE(status(), QStringLiteral("准备就绪"));
    QVERIFY(widgetNamed<QLabel>(window.get(), "label_1")->text().isEmpty());
    QVERIFY(widgetNamed<QLabel>(window.get(), "labelIDCard")->text().isEmpty());
    QCOMPARE(widgetNamed<QWidget>(window.get(), "pushButton")->property("text").toString(),
             QStringLiteral("   信息备注"));
    QCOMPARE(widgetNamed<QLabel>(window.get(), "label_show")->text(), QStringLiteral("读取时间"));
}

void TestIdstationWindow::featureMenu()
{
    // The 功能 menu offers the passport, pass and fingerprint forms besides the card read, the
    // history and the settings; a click on each opens its form.
    MainWindowForm *ui = window->ui;
    auto *menu = widgetNamed<QMenu>(window.get(), "menu_2");
    QCOMPARE(menu->title(), QStringLiteral("功能"));
    QCOMPARE(menu->actions(), (QList<QAction *>{ui->actionReadCard, ui->actionReadPassPort, ui->actionReadGAPass,
                                                ui->actionCardFP, ui->actionSearch, ui->actionSetting}));
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto choose = [&](QAction *action) {
        QVERIFY(action->isVisible() && action->isEnabled());
        QTest::mouseClick(ui->menuBar, Qt::LeftButton, {}, ui->menuBar->actionGeometry(menu->menuAction()).center());
        QTRY_VERIFY(menu->isVisible());
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    };

    choose(ui->actionReadPassPort);
    QTRY_VERIFY(window->passportForm->isVisible());
    QVERIFY(!window->passForm->isVisible());
    window->passportForm->hide();
    choose(ui->actionReadGAPass);
    QTRY_VERIFY(window->passForm->isVisible());
    window->passForm->hide();

    // The fingerprint dialog runs modally; without a scanner library its start fails, which a
    // warning and the status bar say, and the dialog opens all the same.
    QStringList seen;
    QTimer closer;
    connect(&closer, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isVisible())
                continue;
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                seen << box->text();
                box->accept();
            } else if (auto *dialog = qobject_cast<QDialog *>(w); dialog && w->inherits("DialogFinger")) {
                seen << dialog->windowTitle();
                dialog->reject();
            }
        }
    });
    closer.start(50);
    choose(ui->actionCardFP);
    closer.stop();
    QCOMPARE(seen, (QStringList{QStringLiteral("load fprcap dll error!"), QStringLiteral("指纹比对")}));
    QCOMPARE(status(), QStringLiteral("指纹读卡器初始化失败"));

    // Alt+R still reads a card, and only that: no other action shares the shortcut.
    for (QAction *a : window->findChildren<QAction *>())
        QVERIFY2(a == ui->actionReadCard || a->shortcut() != QKeySequence(QStringLiteral("Alt+R")),
                 qPrintable(a->objectName()));
    QSignalSpy card(ui->actionReadCard, &QAction::triggered);
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_R, Qt::AltModifier);
    QCOMPARE(card.count(), 1);
    QVERIFY(window->readRunning);
    QVERIFY(waitIdle());
}

void TestIdstationWindow::aboutHidden()
{
    QVERIFY(window->ui->menu_about->menuAction()->isVisible());
    window.reset();
    appSettings()->setValue("app/about", 0);
    window = std::make_unique<IDCardDemoMainWindow>();
    appSettings()->remove("app/about");
    QVERIFY(!window->ui->menu_about->menuAction()->isVisible());
    QVERIFY(!window->ui->menu_about->menuAction()->isEnabled());
}

void TestIdstationWindow::notesWithoutCard()
{
    QString title, text;
    QTimer::singleShot(100, [&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                title = box->windowTitle();
                text = box->text();
                box->accept();
            }
    });
    QTest::mouseClick(widgetNamed<QWidget>(window.get(), "pushButton"), Qt::LeftButton);
    QCOMPARE(title, QStringLiteral("错误"));
    QCOMPARE(text, QStringLiteral("无身份证信息！"));
}

QTEST_MAIN(TestIdstationWindow)
#include "tst_idstationwindow.moc"
