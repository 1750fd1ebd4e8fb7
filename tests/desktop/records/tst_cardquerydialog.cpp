// The history dialog, its model and detail pane, and the notes dialog, offscreen on a temporary
// history database.

#include "recordsfixture.h"
#include "samplecards.h"

#include "desktop/records/cardmodel.h"
#include "desktop/records/cardquerydialog.h"
#include "desktop/records/cardqueryform.h"
#include "desktop/records/note.h"
#include "platform/profile.h"
#include "tests/tools/widgets.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPrintPreviewDialog>
#include <QSignalSpy>
#include <QTimer>

#include <functional>

namespace {

// Runs `check` on the next modal window that opens, then closes it; returns whether one opened.
class ModalCloser {
public:
    // Must be alive before the call that opens the window: a modal window blocks its caller in a
    // nested event loop, and the timer firing inside that loop is what gets the caller going
    // again. One instance serves one window, since the timer stops after the first.
    explicit ModalCloser(std::function<void(QWidget *)> check = {}) : check(std::move(check))
    {
        // The lambda captures this without a context object. That holds because the timer is a
        // member: the connection ends with it, so the lambda cannot run on a destroyed closer.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget *w = QApplication::activeModalWidget();
            if (!w)
                return;
            // Class name and check come before close(), while the window is still open and the
            // code that opened it is still waiting. A check can therefore read state that lasts
            // only as long as the window does.
            seen = w->metaObject()->className();
            if (this->check)
                this->check(w);
            if (auto *box = qobject_cast<QMessageBox *>(w))
                text = box->text();
            w->close();
            timer.stop();
        });
        timer.start(50);
    }
    std::function<void(QWidget *)> check;
    QTimer timer;
    // Stays empty when no modal window was found, so comparing it with a class name also proves
    // that a window opened.
    QString seen;
    QString text;
};

// Names from model column 2, skipping rows hidden in the view. A deleted row stays in the model
// and is merely hidden, so counting model rows alone would still include it. A position in this
// list equals a table row only while nothing is hidden.
QStringList shownNames(CardQueryDialog &d)
{
    QStringList out;
    for (int r = 0; r < d.historyModel->rowCount(); ++r)
        if (!d.ui->tableCardHistory->isRowHidden(r))
            out << d.historyModel->index(r, 2).data().toString();
    return out;
}

QByteArray samplePhoto()
{
    // The record is raw bytes; this QByteArray constructor copies them, so the result does not
    // depend on the sample's storage.
    const auto &rec = samplecards::card(QStringLiteral("resident")).photo.record;
    return QByteArray(reinterpret_cast<const char *>(rec.data()), int(rec.size()));
}

} // namespace

// Each test builds its own HistoryDb first and the dialog after it, so the dialog is destroyed
// while the default connection is still open. Tests drive the dialog through its widgets and then
// compare its fields, the view and the stored rows.
class CardQueryDialogTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before the other slots and skips them all if it fails, so no dialog is
    // made without the configuration file that turns automatic reading off.
    void initTestCase() { QVERIFY(initIdstationTest()); }
    void modelShowsCodesAsText_data();
    void modelShowsCodesAsText();
    void filtersAndBounds_data();
    void filtersAndBounds();
    void queryWithNoResult();
    void deleteRemovesOnlyTheChosenRow();
    void failedDeleteKeepsTheRow();
    void checksFollowButtonsAndClicks();
    void printSelectedByCount();
    void paneShowsPhotoAndReadCount();
    void saveAfterArrowKeysStoresTheShownRow();
    void notesArePlainTextBothWays_data();
    void notesArePlainTextBothWays();
    void noteDialogEditsTheNewestRecord();
};

void CardQueryDialogTest::modelShowsCodesAsText_data()
{
    QTest::addColumn<QString>("sex");
    QTest::addColumn<QString>("nation");
    QTest::addColumn<QString>("sexText");
    QTest::addColumn<QString>("nationText");
    QTest::newRow("man, Han") << "1" << "01" << "男" << "汉";
    QTest::newRow("woman") << "2" << "02" << "女" << "蒙古";
    // Codes map to text one by one: "0" shows the same text as "2", while an empty sex or a nation
    // code without an entry shows nothing rather than the raw code.
    QTest::newRow("zero is woman") << "0" << "" << "女" << "";
    QTest::newRow("empty sex, unknown nation") << "" << "x9" << "" << "";
}

void CardQueryDialogTest::modelShowsCodesAsText()
{
    QFETCH(QString, sex);
    QFETCH(QString, nation);
    QFETCH(QString, sexText);
    QFETCH(QString, nationText);
    // Unused by name but needed: a QSqlQuery made without a connection uses the default one, which
    // HistoryDb opens.
    HistoryDb db;
    CardModel model;
    QSqlQuery q;
    // Five constants stand in for a table row, so sex lands in column 3 and nation in column 4,
    // the two columns whose codes the model turns into text.
    q.prepare(QStringLiteral("select 'v', 'n', 'name', ?, ?"));
    q.addBindValue(sex);
    q.addBindValue(nation);
    QVERIFY(q.exec());
    model.setQuery(q);
    // Both roles have to give the text; if only the display role did, anything reading the edit
    // role would get the bare code.
    for (int role : {int(Qt::DisplayRole), int(Qt::EditRole)}) {
        QCOMPARE(model.index(0, 3).data(role).toString(), sexText);
        QCOMPARE(model.index(0, 4).data(role).toString(), nationText);
    }
    QCOMPARE(model.index(0, 2).data().toString(), QStringLiteral("name"));
    // Without the dialog's flags column 0 is an ordinary cell.
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("v"));
    QVERIFY(!model.index(0, 0).data(Qt::CheckStateRole).isValid());
}

void CardQueryDialogTest::filtersAndBounds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QStringList>("expected");
    // Rows (newest first): 王小明 23:59:59, O'Neil 12:00:00, 张_三 08:00:00, 张三 00:00:00;
    // one row yesterday at 23:59:59 and one tomorrow at 00:00:00 lie outside today's range.
    QTest::newRow("time range only, bounds included")
        << "" << "" << QStringList{"王小明", "O'Neil", "张_三", "张三"};
    QTest::newRow("name part") << "张" << "" << QStringList{"张_三", "张三"};
    // The filter text goes into a LIKE pattern unescaped, so "%" matches each name of the day. The
    // rows of yesterday and tomorrow still stay out, because the time range applies as well.
    QTest::newRow("percent is a wildcard") << "%" << "" << QStringList{"王小明", "O'Neil", "张_三", "张三"};
    // "_" stands for exactly one character: 张_三 and 张三 both have something after 张, while 王小明 has
    // no 张 at all.
    QTest::newRow("underscore is a wildcard") << "张_" << "" << QStringList{"张_三", "张三"};
    QTest::newRow("quote is literal") << "O'N" << "" << QStringList{"O'Neil"};
    QTest::newRow("quote finds no other") << "'" << "" << QStringList{"O'Neil"};
    QTest::newRow("number part") << "" << "0003" << QStringList{"张_三"};
    QTest::newRow("name and number") << "张" << "0004" << QStringList{"张三"};
    QTest::newRow("injection stays text") << "' or 1=1 --" << "" << QStringList{};
}

void CardQueryDialogTest::filtersAndBounds()
{
    QFETCH(QString, name);
    QFETCH(QString, number);
    QFETCH(QStringList, expected);
    HistoryDb db;
    // The digits in the format string are not date letters, so toString copies them through. This
    // row ends one second before today's first row at 00:00:00, and tomorrow's starts one second
    // after today's last at 23:59:59.
    const QString yesterday = QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyy-MM-dd 23:59:59"));
    const QString tomorrow = QDate::currentDate().addDays(1).toString(QStringLiteral("yyyy-MM-dd 00:00:00"));
    db.insert({"110000000000000001", "王小明", HistoryDb::today("23:59:59"), {}});
    db.insert({"110000000000000002", "O'Neil", HistoryDb::today("12:00:00"), {}});
    db.insert({"110000000000000003", "张_三", HistoryDb::today("08:00:00"), {}});
    db.insert({"110000000000000004", "张三", HistoryDb::today("00:00:00"), {}});
    db.insert({"110000000000000005", "张昨天", yesterday, {}});
    db.insert({"110000000000000006", "张明天", tomorrow, {}});

    CardQueryDialog d(nullptr);
    QCOMPARE(d.historyModel->rowCount(), 0); // no query until the button
    d.ui->queryName->setText(name);
    d.ui->queryNumber->setText(number);
    d.ui->btnQuery->click();
    QCOMPARE(shownNames(d), expected);
    QCOMPARE(d.rowCount, expected.size());
    // Built through QVector for its size-and-value constructor. There is one unchecked mark per
    // result row, and an empty result must leave an empty list.
    QCOMPARE(d.checkList, QList<bool>(QVector<bool>(expected.size(), false).toList()));
    QVERIFY(d.ui->tableCardHistory->isColumnHidden(15));
    QVERIFY(d.ui->tableCardHistory->isColumnHidden(CardQueryDialog::kIdColumn));
    // An empty result has no first row to select, and first() must not be called on an empty list.
    if (!expected.isEmpty()) {
        QCOMPARE(d.currentRow, 0);
        QCOMPARE(d.ui->showName->text(), expected.first());
    }
}

// The first query finds a row so that there is something to reset: the second one, which finds
// nothing, must not leave the earlier row selected.
void CardQueryDialogTest::queryWithNoResult()
{
    HistoryDb db;
    db.insert({"110000000000000001", "甲", HistoryDb::today("10:00:00"), {}});
    CardQueryDialog d(nullptr);
    d.ui->btnQuery->click();
    QCOMPARE(d.currentRow, 0);
    d.ui->queryName->setText(QStringLiteral("乙"));
    d.ui->btnQuery->click();
    QCOMPARE(d.rowCount, 0);
    QVERIFY(d.checkList.isEmpty());
    // -1 means no row. Keeping the old 0 would point at a record that is no longer listed.
    QCOMPARE(d.currentRow, -1);
    QVERIFY(d.currentDt.isEmpty());
    // With nothing checked, print-selected opens an empty preview.
    ModalCloser closer;
    d.ui->pushButton_printSel->click();
    QCOMPARE(closer.seen, QStringLiteral("QPrintPreviewDialog"));
}

// 甲 and 乙 share one read time, so a delete that went by time alone would take both. All rows are
// checked as well, to show that deletion follows the table's current row and not the marks.
void CardQueryDialogTest::deleteRemovesOnlyTheChosenRow()
{
    HistoryDb db;
    const QString second = HistoryDb::today("09:30:00");
    db.insert({"110000000000000001", "甲", second, {}});
    const qlonglong other = db.insert({"110000000000000002", "乙", second, {}});
    db.insert({"110000000000000003", "丙", HistoryDb::today("08:00:00"), {}});
    CardQueryDialog d(nullptr);
    d.ui->btnQuery->click();
    QCOMPARE(d.rowCount, 3);
    // The order of two rows with the same time is not assumed, so the row is looked up. Nothing is
    // hidden yet, so the list position is the table row.
    const int row = shownNames(d).indexOf(QStringLiteral("甲"));
    d.ui->pushButton->click(); // all checked
    d.ui->tableCardHistory->setCurrentIndex(d.historyModel->index(row, 1));
    d.Action_Del();
    QCOMPARE(HistoryDb::column(QStringLiteral("select name from idcard_info order by id")),
             (QStringList{"乙", "丙"}));
    QVERIFY(d.ui->tableCardHistory->isRowHidden(row));
    QVERIFY(!d.checkList[row]);
    // Three marks were set and the deleted row lost its own, leaving two; a mark left behind would
    // let print-selected include a hidden row.
    QCOMPARE(d.checkList.count(true), 2);
    QCOMPARE(d.rowCount, 3); // no new query
    d.ui->btnQuery->click();
    QCOMPARE(d.rowCount, 2);
    // After the new query, row numbers stand for other records, so a hidden flag left from the
    // deletion would hide a record that still exists.
    for (int r = 0; r < 2; ++r)
        QVERIFY(!d.ui->tableCardHistory->isRowHidden(r));
    // The surviving record must still have the id it got on insertion, not just the same name.
    QCOMPARE(HistoryDb::column(QStringLiteral("select id from idcard_info where name = '乙'")),
             QStringList{QString::number(other)});
}

void CardQueryDialogTest::failedDeleteKeepsTheRow()
{
    HistoryDb db;
    db.insert({"110000000000000001", "甲", HistoryDb::today("09:30:00"), {}});
    CardQueryDialog d(nullptr);
    d.ui->btnQuery->click();
    QSqlQuery block;
    // SQLite runs this trigger before the delete and raise(abort) makes the statement fail. The
    // dialog therefore meets a real database error while the row stays. The trigger lives in this
    // test's own database file and goes with it.
    QVERIFY(block.exec(QStringLiteral("create trigger keep before delete on idcard_info "
                                      "begin select raise(abort, 'kept'); end")));
    d.ui->pushButton->click();
    d.ui->tableCardHistory->setCurrentIndex(d.historyModel->index(0, 1));
    d.Action_Del();
    // Row and mark may change only after the database has accepted the delete; otherwise the table
    // would hide a record that is still stored.
    QVERIFY(!d.ui->tableCardHistory->isRowHidden(0));
    QVERIFY(d.checkList[0]);
    QCOMPARE(HistoryDb::column(QStringLiteral("select count(*) from idcard_info")), QStringList{"1"});
}

void CardQueryDialogTest::checksFollowButtonsAndClicks()
{
    HistoryDb db;
    // Seconds run from 10:00:00 to 10:00:02, so with the newest first 人2 is row 0 and 人0 is row 2.
    for (int i = 0; i < 3; ++i)
        db.insert({QStringLiteral("11000000000000000%1").arg(i), QStringLiteral("人%1").arg(i),
                   HistoryDb::today(QStringLiteral("10:00:0%1").arg(i).toLatin1().constData()), {}});
    CardQueryDialog d(nullptr);
    // The window is given a size and shown so that the cells have real positions for the mouse
    // clicks below.
    d.resize(1246, 700);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    d.ui->btnQuery->click();
    auto state = [&](int r) { return d.historyModel->index(r, 0).data(Qt::CheckStateRole).toInt(); };
    QCOMPARE(state(0), int(Qt::Unchecked));
    // With the dialog's marks in use, column 0 carries only a check state; the query's own value
    // must not appear beside it.
    QVERIFY(d.historyModel->index(0, 0).data().toString().isEmpty());
    d.ui->pushButton->click();
    QCOMPARE(d.checkList, (QList<bool>{true, true, true}));
    QCOMPARE(state(2), int(Qt::Checked));
    d.ui->pushButton_2->click();
    QCOMPARE(d.checkList, (QList<bool>{false, false, false}));
    QCOMPARE(state(2), int(Qt::Unchecked));

    QTableView *table = d.ui->tableCardHistory;
    // visualRect gives viewport coordinates, so the clicks go to the viewport; sent to the table
    // itself they would be off by the headers.
    const QRect cell = table->visualRect(d.historyModel->index(1, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(d.checkList, (QList<bool>{false, true, false}));
    // The same cell again: a click flips the mark, it does not merely set it, and the neighbouring
    // rows stay as they were.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(d.checkList, (QList<bool>{false, false, false}));
    // A new query clears every mark.
    d.ui->pushButton->click();
    d.ui->btnQuery->click();
    QCOMPARE(d.checkList, (QList<bool>{false, false, false}));
}

void CardQueryDialogTest::printSelectedByCount()
{
    HistoryDb db;
    for (int i = 0; i < 10; ++i)
        db.insert({QStringLiteral("1100000000000000%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("人%1").arg(i),
                   HistoryDb::today(QStringLiteral("10:00:%1").arg(i, 2, 10, QLatin1Char('0')).toLatin1().constData()),
                   {}});
    CardQueryDialog d(nullptr);
    d.ui->btnQuery->click();
    QCOMPARE(d.currentRow, 0);

    // One checked row: the page is that row's, whatever row was pressed.
    d.checkList[3] = true;
    // Neither a row number nor the -1 for no row, so a later 3 can only have been written by the
    // callback during the preview.
    int rowDuringPreview = -2;
    {
        // Reads currentRow while the preview is open. The value cannot be seen afterwards, since
        // printing moves to the checked row and then puts the old one back: 0, then 3 during the
        // preview, then 0.
        ModalCloser closer([&](QWidget *) { rowDuringPreview = d.currentRow; });
        d.ui->pushButton_printSel->click();
        QCOMPARE(closer.seen, QStringLiteral("QPrintPreviewDialog"));
    }
    QCOMPARE(d.printnum, 1);
    QCOMPARE(rowDuringPreview, 3);
    QCOMPARE(d.currentRow, 0);

    // Four is an ordinary multiple selection, and nine is the largest count that still gets a
    // preview.
    for (int n : {4, 9}) {
        // Clears the marks of the previous round first; without this, row 3 from the single print
        // or the earlier four could distort the count.
        d.ui->pushButton_2->click();
        for (int r = 0; r < n; ++r)
            d.checkList[r] = true;
        // A fresh closer each round, because one stops watching after its first window.
        ModalCloser closer;
        d.ui->pushButton_printSel->click();
        QCOMPARE(d.printnum, n);
        QCOMPARE(closer.seen, QStringLiteral("QPrintPreviewDialog"));
    }

    d.ui->pushButton->click();
    ModalCloser closer;
    d.ui->pushButton_printSel->click();
    // The count is stored before the limit is applied, so it reads 10 although a message box
    // appears in place of the preview.
    QCOMPARE(d.printnum, 10);
    QCOMPARE(closer.seen, QStringLiteral("QMessageBox"));
    QCOMPARE(closer.text, QStringLiteral("不支持九张以上打印！！"));
}

void CardQueryDialogTest::paneShowsPhotoAndReadCount()
{
    HistoryDb db;
    // The decoder is bound from the working directory (the record's empty base path).
    QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + "/libwlt.so", db.dir.filePath("libwlt.so")));
    QImage jpeg(40, 50, QImage::Format_RGB32);
    jpeg.fill(Qt::red);
    // For this row the photo column holds a file path as UTF-8 text, not picture data, so the pane
    // has to load the picture from disk.
    const QString photoFile = db.dir.filePath(QStringLiteral("E12345678.jpg"));
    QVERIFY(jpeg.save(photoFile));
    const QString number = QStringLiteral("110000000000000001");
    // A read outside the dialog's time range still counts.
    db.insert({number, "卡", QDate::currentDate().addDays(-3).toString(QStringLiteral("yyyy-MM-dd 10:00:00")), {}});
    db.insert({number, "卡", HistoryDb::today("10:00:00"), samplePhoto()});
    // Two records that yield no picture: one of full length with nothing but zero bytes, and one
    // cut to its first 1000 bytes.
    db.insert({"110000000000000002", "坏照片", HistoryDb::today("09:00:00"), QByteArray(1024, '\0')});
    db.insert({"110000000000000003", "短照片", HistoryDb::today("08:30:00"), samplePhoto().left(1000)});
    db.insert({"E12345678", "护照", HistoryDb::today("08:00:00"), photoFile.toUtf8()});
    // The four letters NULL as text, not an SQL null; they must not be taken for a picture or for
    // the path of one.
    db.insert({"E87654321", "无照片", HistoryDb::today("07:00:00"), "NULL"});
    db.insert({"H12345678", "删了照片", HistoryDb::today("06:00:00"), db.dir.filePath("gone.jpg").toUtf8()});

    CardQueryDialog d(nullptr);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    d.ui->btnQuery->click();
    // pixmap() returns a null pointer when the label has none, so the pointer is tested before the
    // pixmap.
    auto hasPhoto = [&] {
        const QPixmap *p = d.ui->showImage->pixmap();
        return p && !p->isNull();
    };
    QCOMPARE(d.ui->showNumber->text(), number);
    QVERIFY(hasPhoto());
    // Two reads of the same number: today's and the one three days ago, which the table does not
    // list.
    QCOMPARE(d.ui->groupBox_readTime->title(), QStringLiteral("读取时间（已读次数：2）"));
    QCOMPARE(d.readTimeModel->rowCount(), 2);
    QCOMPARE(d.readTimeModel->headerData(0, Qt::Horizontal).toString(), QStringLiteral("查询时间"));
    QCOMPARE(d.currentDt, HistoryDb::today("10:00:00"));

    // Entry 0 belongs to table row 1, as row 0 was checked above; hence photos[r - 1]. Only row 3,
    // 护照, has a picture, so rows 1 and 4 also show that the picture of the row before them is
    // cleared.
    const QList<bool> photos{false, false, true, false, false};
    for (int r = 1; r < d.rowCount; ++r) {
        const QModelIndex index = d.historyModel->index(r, 2);
        d.ui->tableCardHistory->setCurrentIndex(index);
        // setCurrentIndex does not emit pressed, so the signal is sent by hand, as a mouse press
        // would.
        emit d.ui->tableCardHistory->pressed(index);
        QCOMPARE(d.currentRow, r);
        QVERIFY2(hasPhoto() == photos[r - 1], qPrintable(d.ui->showName->text()));
        QCOMPARE(d.ui->groupBox_readTime->title(), QStringLiteral("读取时间（已读次数：1）"));
    }
}

// Moving by keyboard must change the row that Save writes to, not only the highlight. If
// currentRow stayed at 0, the phone number would be stored with 新 while the pane showed 旧.
void CardQueryDialogTest::saveAfterArrowKeysStoresTheShownRow()
{
    HistoryDb db;
    db.insert({"110000000000000001", "新", HistoryDb::today("10:00:00"), {}});
    db.insert({"110000000000000002", "旧", HistoryDb::today("09:00:00"), {}});
    CardQueryDialog d(nullptr);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    d.ui->btnQuery->click();
    // The key moves the table's current row, so the table takes the focus before Down is sent; the
    // selection then goes from row 0 to row 1.
    d.ui->tableCardHistory->setFocus();
    QTest::keyClick(d.ui->tableCardHistory, Qt::Key_Down);
    QCOMPARE(d.ui->showName->text(), QStringLiteral("旧"));
    QCOMPARE(d.currentRow, 1);
    d.ui->showPhoneNum->setText(QStringLiteral("13800000000"));
    d.ui->pushButton_Save->click();
    QCOMPARE(HistoryDb::column(QStringLiteral("select name from idcard_info where phonenum = '13800000000'")),
             QStringList{"旧"});
    // The refresh presses the newest row again.
    QCOMPARE(d.currentRow, 0);
    QCOMPARE(d.ui->showName->text(), QStringLiteral("新"));
}

// Each text breaks a different careless treatment: markup read as rich text, quotes and semicolons
// pasted into SQL, an empty note, and a line break lost on the way.
void CardQueryDialogTest::notesArePlainTextBothWays_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("markup") << "<b>x</b>";
    QTest::newRow("quote") << "O'Neil's";
    QTest::newRow("semicolon") << "a; drop table idcard_info;";
    QTest::newRow("empty") << "";
    QTest::newRow("lines") << "one\ntwo";
}

void CardQueryDialogTest::notesArePlainTextBothWays()
{
    QFETCH(QString, text);
    HistoryDb db;
    const QString number = QStringLiteral("110000000000000001");
    db.insert({number, "甲", HistoryDb::today("08:00:00"), {}});
    db.insert({number, "甲", HistoryDb::today("09:00:00"), {}});
    QSqlQuery seed;
    // There is no where clause, so both records get the same start values; 'old' and 'p' later
    // show which record a save left alone.
    seed.prepare(QStringLiteral("update idcard_info set note1 = ?, note2 = 'old', phonenum = 'p'"));
    seed.addBindValue(text);
    QVERIFY(seed.exec());

    // The history pane: shown as stored, saved back unchanged.
    {
        CardQueryDialog d(nullptr);
        d.ui->btnQuery->click();
        QCOMPARE(d.ui->showNote1->toPlainText(), text);
        d.ui->showNote2->setPlainText(text);
        d.ui->pushButton_Save->click();
        QCOMPARE(HistoryDb::column(QStringLiteral("select note1 from idcard_info where dt = '%1'")
                                       .arg(HistoryDb::today("09:00:00"))),
                 QStringList{text});
        // Ordered by time, the 08:00 record comes first and keeps 'old'; only the 09:00 record,
        // the one selected after the query, takes the new text.
        QCOMPARE(HistoryDb::column(QStringLiteral("select note2 from idcard_info order by dt")),
                 (QStringList{"old", text}));
    }

    // The notes dialog: the newest record of the number, likewise.
    note n;
    // The number must be set before loadNote, which looks up the newest record for it and keeps
    // that record's time in noteDateTime.
    n.noteCardNum = number;
    n.loadNote();
    QCOMPARE(n.noteDateTime, HistoryDb::today("09:00:00"));
    QCOMPARE(widgetNamed<QTextEdit>(&n, "showNote1")->toPlainText(), text);
    widgetNamed<QTextEdit>(&n, "showNote3")->setPlainText(text);
    widgetNamed<QLineEdit>(&n, "showPhoneNum_4")->setText(text);
    // Shown first so that the later isVisible check means something: a dialog never shown would be
    // invisible whether or not saving closed it.
    n.show();
    widgetNamed<QPushButton>(&n, "pushButton_Save_4")->click();
    QVERIFY(!n.isVisible());
    // In SQL, joining a null gives null, so the unset note3 of the older record is turned into an
    // empty string, giving "|p". phonenum is left bare: for the empty text the newer record must
    // read "|", which a null there would not give.
    QCOMPARE(HistoryDb::column(QStringLiteral("select ifnull(note3, '') || '|' || phonenum from idcard_info order by dt")),
             (QStringList{"|p", text + "|" + text}));
    QCOMPARE(widgetNamed<QTextEdit>(&n, "showNote3")->toPlainText(), text);
}

void CardQueryDialogTest::noteDialogEditsTheNewestRecord()
{
    HistoryDb db;
    const QString number = QStringLiteral("110000000000000001");
    db.insert({number, "甲", HistoryDb::today("08:00:00"), {}});
    db.insert({number, "甲", HistoryDb::today("09:00:00"), {}});
    // A same-second pair: both are that read's record.
    db.insert({number, "甲", HistoryDb::today("10:00:00"), {}});
    db.insert({number, "甲", HistoryDb::today("10:00:00"), {}});

    note n;
    n.noteCardNum = number;
    n.loadNote();
    widgetNamed<QTextEdit>(&n, "showNote1")->setPlainText(QStringLiteral("n"));
    widgetNamed<QPushButton>(&n, "pushButton_Save_4")->click();
    // Save writes by number and time, so both 10:00:00 records change and the two earlier ones
    // keep '-', the mark for no note.
    QCOMPARE(HistoryDb::column(QStringLiteral("select ifnull(note1, '-') from idcard_info order by id")),
             (QStringList{"-", "-", "n", "n"}));

    // A number without a record: fields emptied, nothing stored.
    n.noteCardNum = QStringLiteral("999");
    // The same dialog is used again on purpose: the time and texts of the previous number must not
    // survive, or the next save could write to that number's record.
    n.loadNote();
    QVERIFY(n.noteDateTime.isEmpty());
    QVERIFY(widgetNamed<QTextEdit>(&n, "showNote1")->toPlainText().isEmpty());
    widgetNamed<QTextEdit>(&n, "showNote1")->setPlainText(QStringLiteral("lost"));
    widgetNamed<QPushButton>(&n, "pushButton_Save_4")->click();
    QCOMPARE(HistoryDb::column(QStringLiteral("select count(*) from idcard_info where note1 = 'lost'")),
             QStringList{"0"});
}

// Creates the application object that widgets need. The moc output is included after it because
// the test class is declared in this source file.
QTEST_MAIN(CardQueryDialogTest)
#include "tst_cardquerydialog.moc"
