/*
 * Lists stored card records that match a name, number and save-time filter, shows the chosen one
 * in detail, and lets it be annotated, deleted or printed. A query refills historyModel and then
 * checkList, one flag per loaded row, and makes the first row current. A change of the current row
 * first fills the mapped fields and then runs showRecord, which sets currentRow and currentDt and
 * reads the record's number back from the field. Saving and printing rely on those values, so the
 * fields must be filled before showRecord runs.
 */
#include "cardquerydialog.h"

#include "cardmodel.h"
#include "cardqueryform.h"
#include "desktop/output/outset.h"
#include "desktop/shell/idcarddemomainwindow.h"
#include "platform/appconfig.h"
#include "platform/logsetup.h"

#include <QApplication>
#include <QCursor>
#include <QDataWidgetMapper>
#include <QDebug>
#include <QHeaderView>
#include <QImage>
#include <QImageReader>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStyledItemDelegate>

namespace {

// Indexed by column, in the order of the select list in on_btnQuery_clicked. The fifteen titles
// cover columns 0 to 14; the photo (15) and the id (16) have none because they are hidden.
const char *const kHeaders[] = {"选中", "证件号码", "姓名", "性别", "民族", "出生日期", "地址", "签发机关",
                                "有效期限", "手机号", "英文名", "备注1", "备注2", "备注3", "保存时间"};

// Draws the check mark of column 0 in the middle of its cell and toggles it on a click anywhere
// in the cell; the state itself lives in the model.
class CentredCheckDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QVariant state = index.data(Qt::CheckStateRole);
        if (!state.isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, opt.widget);
        QStyleOptionViewItem check = opt;
        const QRect box = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, opt.widget);
        // Only the size of the style's own check box is used; its place is recomputed. In a cell
        // 40 pixels wide, a 14 pixel box starts 13 pixels in.
        check.rect = QStyle::alignedRect(opt.direction, Qt::AlignCenter, box.size(), opt.rect);
        check.state = (check.state & ~(QStyle::State_On | QStyle::State_Off))
                      | (state.toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
        style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &check, painter, opt.widget);
    }

    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &,
                     const QModelIndex &index) override
    {
        if (event->type() != QEvent::MouseButtonRelease || !(index.flags() & Qt::ItemIsUserCheckable))
            return false;
        if (static_cast<QMouseEvent *>(event)->button() != Qt::LeftButton)
            return false;
        const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }
};

} // namespace

CardQueryDialog::CardQueryDialog(IDCardDemoMainWindow *parent) : QDialog(parent)
{
    ui = new CardQueryForm;
    ui->setupUi(this);
    if (!QSqlDatabase::drivers().contains(QStringLiteral("QSQLITE")))
        QMessageBox::critical(this, QStringLiteral("Unable to load database"),
                              QStringLiteral("This demo needs the SQLITE driver"));
    // setDate keeps the time part set by the form, so the default range is today from 00:00:00 to
    // 23:59:59.
    ui->queryStartDate->setDate(QDate::currentDate());
    ui->queryEndDate->setDate(QDate::currentDate());

    historyModel = new CardModel(this);
    // The model keeps only a pointer to the dialog's list, so code that changes checkList directly
    // must tell the views through dataChanged.
    historyModel->checks = &checkList;
    readTimeModel = new CardModel(this);
    settings = appSettings();

    ui->tableCardHistory->setModel(historyModel);
    ui->tableCardHistory->setItemDelegateForColumn(0, new CentredCheckDelegate(this));
    ui->tableView_readTine->setModel(readTimeModel);
    connect(ui->tableCardHistory, &QWidget::customContextMenuRequested, this, &CardQueryDialog::showContextMenu);

    mapper = new QDataWidgetMapper(this);
    mapper->setModel(historyModel);
    // Edits stay in the widgets instead of being pushed at the model when a field loses focus;
    // on_pushButton_Save_clicked writes them with its own update.
    mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    // Section numbers are positions in the select list of on_btnQuery_clicked; a column moved
    // there must be moved here, in kHeaders, in kIdColumn and in CardModel::data too.
    mapper->addMapping(ui->showNumber, 1);
    mapper->addMapping(ui->showName, 2);
    mapper->addMapping(ui->showSex, 3);
    mapper->addMapping(ui->showNation, 4);
    mapper->addMapping(ui->showBorn, 5);
    mapper->addMapping(ui->showAddress, 6);
    mapper->addMapping(ui->showIssuedAt, 7);
    mapper->addMapping(ui->showPeriod, 8);
    mapper->addMapping(ui->showPhoneNum, 9);
    mapper->addMapping(ui->showEName, 10);
    // Notes are plain text both ways: a stored "<b>x</b>" shows and saves back as those characters.
    mapper->addMapping(ui->showNote1, 11, "plainText");
    mapper->addMapping(ui->showNote2, 12, "plainText");
    mapper->addMapping(ui->showNote3, 13, "plainText");
    // The whole pane follows the current row however it moved (mouse or keys), fields first, so
    // that the read count, the photo and the saved record always belong to the row shown.
    connect(ui->tableCardHistory->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) {
                mapper->setCurrentModelIndex(current);
                showRecord(current);
            });
    // A press on the row that is already current changes no row, so this second connection
    // refreshes the pane in that case.
    connect(ui->tableCardHistory, &QAbstractItemView::pressed, this, &CardQueryDialog::showRecord);

    outSet = new OutSet;
    outSet->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
}

CardQueryDialog::~CardQueryDialog()
{
    delete outSet;
    delete ui;
}

void CardQueryDialog::on_btnQuery_clicked()
{
    rowCount = 0;
    QString sql = QStringLiteral(
        "select card_version, number, name, sex, nation, born, address, authority, period, phonenum, "
        "english_name, note1, note2, note3, dt, zp_data, id from idcard_info where dt between ? and ?");
    const QString name = ui->queryName->text();
    const QString number = ui->queryNumber->text();
    // Each optional condition adds one placeholder, and the values below are bound in the same
    // order: start, end, name, number. With only a number given there are three, and the number is
    // the third.
    if (!name.isEmpty())
        sql += QStringLiteral(" and name like ?");
    if (!number.isEmpty())
        sql += QStringLiteral(" and number like ?");
    sql += QStringLiteral(" order by dt desc");
    QSqlQuery query;
    query.prepare(sql);
    query.addBindValue(ui->queryStartDate->dateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    query.addBindValue(ui->queryEndDate->dateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    if (!name.isEmpty())
        query.addBindValue(QLatin1Char('%') + name + QLatin1Char('%'));
    if (!number.isEmpty())
        query.addBindValue(QLatin1Char('%') + number + QLatin1Char('%'));
    if (query.exec()) {
        qDebug().noquote() << query.lastQuery();
    } else {
        qDebug() << "exec error " << query.lastError();
        // An empty query clears the list, so rows of the previous search are not taken for the
        // result of this one.
        query = QSqlQuery();
    }

    // Old flags go before the new rows arrive; until a row has its flag, the model treats column 0
    // as ordinary text.
    checkList.clear();
    historyModel->setQuery(query);
    for (int c = 0; c < 15; ++c)
        historyModel->setHeaderData(c, Qt::Horizontal, QString::fromUtf8(kHeaders[c]));
    ui->tableCardHistory->setColumnHidden(15, true);
    ui->tableCardHistory->setColumnHidden(kIdColumn, true);
    // The model loads rows in batches when the driver cannot report the result size, as with
    // SQLite. Without loading all of them here, rowCount and checkList would stop at the first
    // batch and later rows would have no check box.
    while (historyModel->canFetchMore())
        historyModel->fetchMore();
    rowCount = historyModel->rowCount();

    for (int r = 0; r < rowCount; ++r) {
        // Action_Del hides rows by position, so a row hidden in the last result must be shown
        // again for the new one.
        ui->tableCardHistory->setRowHidden(r, false);
        checkList.append(false);
    }
    if (rowCount > 0)
        emit historyModel->dataChanged(historyModel->index(0, 0), historyModel->index(rowCount - 1, 0),
                                       {Qt::CheckStateRole});

    const QModelIndex first = historyModel->index(0, 0);
    ui->tableCardHistory->setCurrentIndex(first);
    if (!first.isValid())
        mapper->setCurrentModelIndex(first);
    // An empty result has no row to move to, so the direct call resets currentRow to -1.
    showRecord(first);

    ui->tableCardHistory->resizeColumnsToContents();
    ui->tableCardHistory->setColumnWidth(0, 40);
}

void CardQueryDialog::on_btnReset_clicked() {}

void CardQueryDialog::showRecord(const QModelIndex &index)
{
    qDebug() << "pressed index " << index;
    currentRow = index.isValid() ? index.row() : -1;
    qDebug() << "currentRow" << currentRow;
    const QSqlRecord record = historyModel->record(currentRow);
    const QByteArray photo = record.value(QStringLiteral("zp_data")).toByteArray();
    ui->showImage->clear();
    // The length of the number decides how zp_data is read: with nine characters it is the path of
    // an image file, otherwise picture data for cardInfo.
    if (record.value(QStringLiteral("number")).toString().size() == 9) {
        const QString path = QString::fromUtf8(photo);
        QImage image;
        if (!path.isEmpty())
            image.load(path);
        qDebug().noquote() << "照片的地址:" << personal(path) << "国家是:" << personal(record.value(QStringLiteral("address")).toString());
        if (!image.isNull())
            ui->showImage->setPixmap(QPixmap::fromImage(
                image.scaled(ui->showImage->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    } else if (cardInfo.parsePictureInfo(photo.toStdString(), 10, std::string()) == 0) {
        ui->showImage->setPixmap(QPixmap::fromImage(cardInfo.getImage()));
    }
    currentDt = record.value(QStringLiteral("dt")).toString();

    // Read from the field, not the record, so the mapper must have moved to this row already. The
    // count and the times cover the whole table, not just the dates searched for.
    const QString number = ui->showNumber->text();
    QSqlQuery count;
    if (!count.prepare(QStringLiteral("select count(*) from idcard_info where number = ?"))) {
        qDebug() << "select idcard_info error " << count.lastError();
        return;
    }
    count.addBindValue(number);
    if (!count.exec()) {
        qDebug() << "select1 idcard_info exec error " << count.lastError();
        return;
    }
    const int reads = count.next() ? count.value(0).toString().toInt() : 0;
    ui->groupBox_readTime->setTitle(QStringLiteral("读取时间（已读次数：") + QString::number(reads)
                                    + QStringLiteral("）"));

    QSqlQuery times;
    if (!times.prepare(QStringLiteral("select dt from idcard_info where number = ? order by dt desc")))
        return;
    times.addBindValue(number);
    if (times.exec()) {
        readTimeModel->setQuery(times);
        readTimeModel->setHeaderData(0, Qt::Horizontal, QStringLiteral("查询时间"));
        ui->tableView_readTine->resizeColumnsToContents();
    } else {
        qDebug() << "select2 idcard_info exec error " << times.lastError();
    }
}

void CardQueryDialog::on_pushButton_Save_clicked()
{
    const QString number = ui->showNumber->text();
    if (number.isEmpty())
        return;
    QSqlQuery query;
    query.prepare(QStringLiteral(
        "update idcard_info set phonenum = ?, note1 = ?, note2 = ?, note3 = ? where number = ? and dt = ?"));
    query.addBindValue(ui->showPhoneNum->text());
    query.addBindValue(ui->showNote1->toPlainText());
    query.addBindValue(ui->showNote2->toPlainText());
    query.addBindValue(ui->showNote3->toPlainText());
    // The update is keyed by number and save time; currentDt was set by showRecord for the row
    // whose number is in the field.
    query.addBindValue(number);
    query.addBindValue(currentDt);
    if (query.exec())
        qDebug().noquote() << query.lastQuery();
    else
        qDebug() << "exec error " << query.lastError();
    // Running the query again shows the saved values, but also clears all checks and makes the
    // first row current.
    on_btnQuery_clicked();
}

void CardQueryDialog::showContextMenu(const QPoint &pos)
{
    const QModelIndex index = ui->tableCardHistory->indexAt(pos);
    qDebug() << "t_index:" << index << (index.isValid() ? "true" : "false");
    if (!index.isValid())
        return;
    if (!contextMenu) {
        contextMenu = new QMenu(this);
        QAction *del = contextMenu->addAction(QStringLiteral("删除"));
        connect(del, &QAction::triggered, this, &CardQueryDialog::Action_Del);
    }
    contextMenu->exec(QCursor::pos());
}

void CardQueryDialog::Action_Del()
{
    // The menu passes no row; the right press has already made the clicked row the current one.
    const int row = ui->tableCardHistory->currentIndex().row();
    qDebug() << "rowi:" << row;
    if (row < 0 || row >= checkList.size())
        return;
    // By the row's own id: every record of the same second (dt) may belong to someone else.
    QSqlQuery query;
    query.prepare(QStringLiteral("delete from idcard_info where id = ?"));
    query.addBindValue(historyModel->record(row).value(QStringLiteral("id")));
    if (!query.exec()) {
        // The record is still there, so its row stays in view.
        qDebug() << "exec error " << query.lastError();
        return;
    }
    qDebug().noquote() << query.lastQuery();
    // The row is hidden, not removed, so model rows and checkList keep the same numbering. Its
    // flag is cleared so that the hidden row is not counted for printing.
    checkList[row] = false;
    ui->tableCardHistory->setRowHidden(row, true);
}

void CardQueryDialog::setAllChecks(bool on)
{
    for (int r = 0; r < checkList.size(); ++r)
        checkList[r] = on;
    if (!checkList.isEmpty())
        emit historyModel->dataChanged(historyModel->index(0, 0), historyModel->index(checkList.size() - 1, 0),
                                       {Qt::CheckStateRole});
}

void CardQueryDialog::on_pushButton_clicked()
{
    setAllChecks(true);
}

void CardQueryDialog::on_pushButton_2_clicked()
{
    setAllChecks(false);
}

void CardQueryDialog::on_pushButton_3_clicked() {}

void CardQueryDialog::on_pushButton_outSet_clicked()
{
    outSet->exec();
}

namespace {
// Page layouts for runPreview, which takes them as int because the header does not know this enum.
enum Painter { NoPainter, OneCard, FourCards, NineCards, Passport };
}

void CardQueryDialog::runPreview(int painter)
{
    // printer is declared before preview so that it is destroyed after it; the preview keeps a
    // pointer to it.
    QPrinter printer(QPrinter::ScreenResolution);
    QPrintPreviewDialog preview(&printer, this);
    preview.resize(1127, 950);
    // The slot must be connected before exec, since the preview asks for its pages when it opens
    // and again whenever the page setup changes.
    switch (painter) {
    case OneCard:
        connect(&preview, &QPrintPreviewDialog::paintRequested, this, &CardQueryDialog::printCard);
        break;
    case FourCards:
        connect(&preview, &QPrintPreviewDialog::paintRequested, this, &CardQueryDialog::printCard4);
        break;
    case NineCards:
        connect(&preview, &QPrintPreviewDialog::paintRequested, this, &CardQueryDialog::printCard9);
        break;
    case Passport:
        connect(&preview, &QPrintPreviewDialog::paintRequested, this, &CardQueryDialog::passportPrint);
        break;
    default:
        break;
    }
    preview.exec();
}

void CardQueryDialog::on_pushButton_print_clicked()
{
    const QString number = historyModel->record(currentRow).value(QStringLiteral("number")).toString();
    runPreview(number.size() == 9 ? Passport : OneCard);
}

void CardQueryDialog::on_pushButton_printSel_clicked()
{
    printnum = int(checkList.count(true));
    qDebug() << "printnum" << printnum;
    if (printnum > 9) {
        QMessageBox::critical(nullptr, QStringLiteral("错误"), QStringLiteral("不支持九张以上打印！！"));
        return;
    }
    // Zero checked rows open a preview with no painter, 2 to 4 use the four-card page and 5 to 9
    // the nine-card page. One is handled below; ten or more were refused above.
    if (printnum != 1) {
        runPreview(printnum == 0 ? NoPainter : printnum <= 4 ? FourCards : NineCards);
        return;
    }
    // The one-card page prints the record at currentRow: for the time of the preview that is the
    // checked row, which need not be the one pressed last.
    const int pressed = currentRow;
    currentRow = int(checkList.indexOf(true));
    runPreview(OneCard);
    currentRow = pressed;
}
