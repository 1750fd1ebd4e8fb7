/*
 * Builds the widgets and layouts of the history dialog and stores pointers to them for the
 * dialog's code. A filter box with the result table and its buttons spans the top; below it stand
 * the record details, the editable notes and the list of read times. The buttons get object names,
 * and the last step connects the dialog's slots by those names, so renaming one here cuts it off
 * from its slot.
 */
#include "cardqueryform.h"
#include "formwidgets.h"

#include <QDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace {

QPushButton *button(QWidget *parent, const char *name, const QString &text)
{
    // The name ties the button to its slot: "btnQuery" is matched with on_btnQuery_clicked by the
    // connectSlotsByName call at the end of setupUi.
    QPushButton *b = named<QPushButton>(parent, name);
    b->setText(text);
    return b;
}

QLineEdit *readOnlyRow(QFormLayout *form, QWidget *parent, const char *name, const QString &label)
{
    QLineEdit *e = named<QLineEdit>(parent, name);
    e->setReadOnly(true);
    form->addRow(label, e);
    return e;
}

QDateTimeEdit *timeEdit(QWidget *parent, const char *name, const QTime &time)
{
    QDateTimeEdit *e = named<QDateTimeEdit>(parent, name);
    e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    e->setCalendarPopup(true);
    // Only the time is fixed here; the dialog sets the date later, which leaves the time as it is.
    // The query's two ends are thus 00:00:00 and 23:59:59 unless the user changes them.
    e->setTime(time);
    e->setCurrentSection(QDateTimeEdit::YearSection);
    return e;
}

} // namespace

void CardQueryForm::setupUi(QDialog *dialog)
{
    dialog->resize(1246, 700);
    dialog->setWindowTitle(QStringLiteral("读卡记录查询"));
    auto *grid = new QGridLayout(dialog);

    groupBox_2 = named<QGroupBox>(dialog, "groupBox_2");
    groupBox_2->setTitle(QStringLiteral("查询条件"));
    auto *queryBox = new QVBoxLayout(groupBox_2);
    auto *filters = new QHBoxLayout;
    queryName = named<QLineEdit>(groupBox_2, "queryName");
    queryNumber = named<QLineEdit>(groupBox_2, "queryNumber");
    queryStartDate = timeEdit(groupBox_2, "queryStartDate", QTime(0, 0, 0));
    queryEndDate = timeEdit(groupBox_2, "queryEndDate", QTime(23, 59, 59));
    btnQuery = button(groupBox_2, "btnQuery", QStringLiteral("查询"));
    filters->addWidget(new QLabel(QStringLiteral("姓名"), groupBox_2));
    filters->addWidget(queryName);
    filters->addWidget(new QLabel(QStringLiteral("证件号"), groupBox_2));
    filters->addWidget(queryNumber);
    filters->addWidget(new QLabel(QStringLiteral("开始："), groupBox_2));
    filters->addWidget(queryStartDate);
    filters->addWidget(new QLabel(QStringLiteral("结束："), groupBox_2));
    filters->addWidget(queryEndDate);
    filters->addWidget(btnQuery);
    queryBox->addLayout(filters);
    groupBox_4 = named<QGroupBox>(groupBox_2, "groupBox_4");
    groupBox_4->setMinimumHeight(23);
    queryBox->addWidget(groupBox_4);
    tableCardHistory = named<QTableView>(groupBox_2, "tableCardHistory");
    tableCardHistory->setMinimumSize(1196, 238);
    // One whole row at a time: the detail pane, saving and deletion each work on a single current
    // row. Marking several for print goes through the check boxes instead.
    tableCardHistory->setSelectionMode(QAbstractItemView::SingleSelection);
    tableCardHistory->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableCardHistory->verticalHeader()->hide();
    // Without this policy the table would not send customContextMenuRequested, and the dialog's
    // delete menu would not open.
    tableCardHistory->setContextMenuPolicy(Qt::CustomContextMenu);
    queryBox->addWidget(tableCardHistory);
    auto *buttons = new QHBoxLayout;
    pushButton = button(groupBox_2, "pushButton", QStringLiteral("全选"));
    pushButton_2 = button(groupBox_2, "pushButton_2", QStringLiteral("取消全选"));
    pushButton_printSel = button(groupBox_2, "pushButton_printSel", QStringLiteral("选中行打印"));
    label_show = named<QLabel>(groupBox_2, "label_show");
    pushButton_outSet = button(groupBox_2, "pushButton_outSet", QStringLiteral("导出设置"));
    pushButton_saveFile = button(groupBox_2, "pushButton_saveFile", QStringLiteral("导出到文件"));
    buttons->addWidget(pushButton);
    buttons->addWidget(pushButton_2);
    // Spare width is shared 1 to 4 between this stretch and the next: 500 spare pixels become
    // about 100 and 400.
    buttons->addStretch(1);
    buttons->addWidget(pushButton_printSel);
    buttons->addStretch(4);
    buttons->addWidget(label_show);
    buttons->addWidget(pushButton_outSet);
    buttons->addWidget(pushButton_saveFile);
    queryBox->addLayout(buttons);
    // Row 0, spanning the three columns that the boxes of row 1 fill one each.
    grid->addWidget(groupBox_2, 0, 0, 1, 3);

    groupBox = named<QGroupBox>(dialog, "groupBox");
    groupBox->setTitle(QStringLiteral("详细信息"));
    auto *details = new QVBoxLayout(groupBox);
    auto *top = new QHBoxLayout;
    auto *topFields = new QFormLayout;
    showName = readOnlyRow(topFields, groupBox, "showName", QStringLiteral("姓    名："));
    showSex = readOnlyRow(topFields, groupBox, "showSex", QStringLiteral("性    别："));
    showNation = readOnlyRow(topFields, groupBox, "showNation", QStringLiteral("民    族："));
    showBorn = readOnlyRow(topFields, groupBox, "showBorn", QStringLiteral("出生日期:"));
    top->addLayout(topFields);
    showImage = named<QLabel>(groupBox, "showImage");
    // Shown only until the first record is displayed, since showRecord clears the label before it
    // looks for a photo.
    showImage->setText(QStringLiteral("身份证照片"));
    // A photo loaded from a file is scaled to fit the label's current size, so this minimum keeps
    // it from shrinking away.
    showImage->setMinimumSize(102, 126);
    showImage->setAlignment(Qt::AlignCenter);
    top->addWidget(showImage);
    details->addLayout(top);
    // A second form below the photo gives the longer values the full width of the box.
    auto *bottomFields = new QFormLayout;
    showNumber = readOnlyRow(bottomFields, groupBox, "showNumber", QStringLiteral("证件号码:"));
    showAddress = readOnlyRow(bottomFields, groupBox, "showAddress", QStringLiteral("住    址："));
    showIssuedAt = readOnlyRow(bottomFields, groupBox, "showIssuedAt", QStringLiteral("签发机关："));
    showPeriod = readOnlyRow(bottomFields, groupBox, "showPeriod", QStringLiteral("有效期限："));
    showEName = readOnlyRow(bottomFields, groupBox, "showEName", QStringLiteral("英文名称："));
    details->addLayout(bottomFields);
    grid->addWidget(groupBox, 1, 0);

    groupBox_3 = named<QGroupBox>(dialog, "groupBox_3");
    groupBox_3->setTitle(QStringLiteral("其他信息"));
    auto *other = new QGridLayout(groupBox_3);
    // The phone number and the three notes are the editable record fields, and the ones the save
    // button writes.
    showPhoneNum = named<QLineEdit>(groupBox_3, "showPhoneNum");
    pushButton_Save = button(groupBox_3, "pushButton_Save", QStringLiteral("保存"));
    pushButton_print = button(groupBox_3, "pushButton_print", QStringLiteral("打印"));
    showNote1 = named<QTextEdit>(groupBox_3, "showNote1");
    showNote2 = named<QTextEdit>(groupBox_3, "showNote2");
    showNote3 = named<QTextEdit>(groupBox_3, "showNote3");
    other->addWidget(new QLabel(QStringLiteral("手机号：     "), groupBox_3), 0, 0);
    other->addWidget(showPhoneNum, 0, 1);
    other->addWidget(pushButton_Save, 0, 2);
    other->addWidget(new QLabel(QStringLiteral("备注1："), groupBox_3), 1, 0);
    other->addWidget(pushButton_print, 1, 2);
    other->addWidget(showNote1, 2, 0, 1, 3);
    other->addWidget(new QLabel(QStringLiteral("备注2："), groupBox_3), 3, 0);
    other->addWidget(showNote2, 4, 0, 1, 3);
    other->addWidget(new QLabel(QStringLiteral("备注3："), groupBox_3), 5, 0);
    other->addWidget(showNote3, 6, 0, 1, 3);
    grid->addWidget(groupBox_3, 1, 1);

    groupBox_readTime = named<QGroupBox>(dialog, "groupBox_readTime");
    groupBox_readTime->setTitle(QStringLiteral("读取时间"));
    auto *readTimes = new QVBoxLayout(groupBox_readTime);
    tableView_readTine = named<QTableView>(groupBox_readTime, "tableView_readTine");
    tableView_readTine->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_readTine->setSelectionBehavior(QAbstractItemView::SelectRows);
    readTimes->addWidget(tableView_readTine);
    grid->addWidget(groupBox_readTime, 1, 2);

    // Must come last: it finds only children that already exist. Called on the dialog, it links a
    // slot such as on_pushButton_Save_clicked to the child whose object name is pushButton_Save.
    QMetaObject::connectSlotsByName(dialog);
}
