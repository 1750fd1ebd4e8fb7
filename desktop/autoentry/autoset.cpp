/*
 * Lets the user compose the auto-entry sequence and choose how its fields are formatted, and keeps
 * both in the application settings. Items are copied from the left table to the right one, which
 * holds the working sequence until on_pushButton_clicked joins it into set/set. Options take
 * another path: changing a combo box or clicking the check box writes its key at once. Import and
 * export carry both parts through the entryconfigfile functions.
 */
#include "desktop/autoentry/autoset.h"

#include "desktop/autoentry/entryconfigfile.h"
#include "platform/appconfig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QTableWidget>

Q_LOGGING_CATEGORY(lcAutoSet, "idstation.autoset")

namespace {

// Compared with the text of the clicked row, so it has to stay equal to the last entry of the
// constructor's list; otherwise the caption itself would be added instead of the content of
// lineEdit.
const QString kCustom = QStringLiteral("自定义");
const QString kCaption = QStringLiteral("TXT file");
const QString kFilter = QStringLiteral("Files (*.txt)");
const QString kError = QStringLiteral("错误");
const QString kFileError = QStringLiteral("文件操作异常，请查看权限!");
const QString kFormatError = QStringLiteral("文件格式异常，请查看文件是否正确!");

// The option keys in the file's field order (the option grid row by row); "newaddress" is the check box.
const char *const kOptionKeys[10] = {"set/name", "set/sex",        "set/nation", "set/date", "set/time",
                                     "set/end",  "set/address",    "set/newaddress", "set/num", "set/issue"};
// The one option without a combo box. optionCombo returns null for it, so the loops over the ten
// fields test for this index before using the combo.
constexpr int kNewAddressField = 7;

QTableWidget *table(QWidget *parent, const char *name, const QRect &geometry)
{
    auto *t = new QTableWidget(parent);
    t->setObjectName(QLatin1String(name));
    t->setGeometry(geometry);
    t->setColumnCount(1);
    t->setColumnWidth(0, 200);
    t->horizontalHeader()->hide();
    t->verticalHeader()->hide();
    t->setShowGrid(false);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    return t;
}

// The object name is functional: connectSlotsByName finds on_pushButton_in_clicked through the
// name pushButton_in, so a changed name leaves the button without effect.
QPushButton *button(QWidget *parent, const char *name, const QString &text, const QRect &geometry)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(geometry);
    return b;
}

// A label made without a parent gets its owner when the grid takes it in: addWidget makes it a
// child of layoutWidget.
QLabel *label(const char *name, const QString &text, QWidget *parent = nullptr)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setFont(QFont(QStringLiteral("黑体")));
    return l;
}

// The position of an entry is its stored value, so reordering entries changes the meaning of
// existing settings: in comboBox_date "YYYY.MM.DD" is index 3, and set/date then holds 3.
QComboBox *combo(const char *name, const QStringList &entries)
{
    auto *c = new QComboBox;
    c->setObjectName(QLatin1String(name));
    c->addItems(entries);
    return c;
}

} // namespace

AutoSet::AutoSet(QWidget *parent) : QDialog(parent), settings(appSettings())
{
    showMessage = [this](QMessageBox::Icon icon, const QString &title, const QString &text) {
        QMessageBox box(icon, title, text, QMessageBox::Ok, this);
        box.exec();
    };
    getSaveFileName = [](QWidget *p, const QString &c, const QString &d, const QString &f) {
        return QFileDialog::getSaveFileName(p, c, d, f);
    };
    getOpenFileName = [](QWidget *p, const QString &c, const QString &d, const QString &f) {
        return QFileDialog::getOpenFileName(p, c, d, f);
    };
    setObjectName(QStringLiteral("AutoSet"));
    setWindowTitle(QStringLiteral("自动录入设置"));
    resize(683, 651);

    tableWidget = table(this, "tableWidget", QRect(40, 20, 201, 301));
    tableWidget->setLineWidth(2);
    tableWidget->setHorizontalHeaderLabels({QStringLiteral("名称")});
    // These texts identify the items as well as caption them: a row's text goes unchanged into the
    // sequence and from there into set/set, so rewording an entry changes what is stored.
    const QStringList items = {
        "姓名",    "性别",     "民族",     "出生日期", "住址",  "证件号码", "签发机关",
        "有效生产日期", "有效结束日期", "有效期限", "通行证号码", "通行次数", "英文名", "既往版本证件号码",
        "TAB键",   "Enter键",  "PgUp键",   "PgDn键",   "↑键",   "↓键",     "←键",
        "→键",     "Home键",   "End键",    "空格键",   "F2键",  "自定义"};
    // The rows have to exist first, because setItem ignores a row outside the table.
    tableWidget->setRowCount(items.size());
    for (int i = 0; i < items.size(); ++i)
        tableWidget->setItem(i, 0, new QTableWidgetItem(items[i]));
    label(
        "label_10", QStringLiteral("双击添加"), this)
        ->setGeometry(40, 325, 201, 20);

    pushButton_in = button(this, "pushButton_in", QStringLiteral("添加"), QRect(300, 50, 71, 31));
    pushButton_out = button(this, "pushButton_out", QStringLiteral("删除"), QRect(300, 100, 71, 31));
    pushButton_up = button(this, "pushButton_up", QStringLiteral("上移"), QRect(300, 150, 71, 31));
    pushButton_down = button(this, "pushButton_down", QStringLiteral("下移"), QRect(300, 200, 71, 31));
    auto *group = new QGroupBox(QStringLiteral("自定义内容设置"), this);
    group->setObjectName(QStringLiteral("groupBox"));
    group->setGeometry(270, 260, 131, 51);
    lineEdit = new QLineEdit(group);
    lineEdit->setObjectName(QStringLiteral("lineEdit"));
    (new QHBoxLayout(group))->addWidget(lineEdit);

    tableWidget_set = table(this, "tableWidget_set", QRect(430, 20, 211, 301));
    label("label_11", QStringLiteral("双击删除"), this)->setGeometry(430, 325, 211, 20);

    auto *layoutWidget = new QWidget(this);
    layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
    layoutWidget->setGeometry(41, 367, 601, 201);
    auto *grid = new QGridLayout(layoutWidget);
    grid->setObjectName(QStringLiteral("gridLayout"));
    const QStringList width = {"不转换", "全角", "半角"};
    comboBox_name = combo("comboBox_name", {"汉字", "拼音"});
    comboBox_sex = combo("comboBox_sex",
                         {"汉字", "汉字带”性“", "国标编码", "英文简称", "英文全称", "上下键，默认空", "上下键，默认男"});
    comboBox_nation = combo("comboBox_nation", {"带“族”", "不带“族”", "国标数字编码（1-56）", "国标数字编码（01-56）",
                                                "国标字母编码", "上下键，默认空", "上下键，默认汉族"});
    comboBox_date = combo("comboBox_date", {"YYYY-MM-DD", "YYYY/MM/DD", "YYYY年MM月DD日", "YYYY.MM.DD", "YYYYMMDD"});
    comboBox_time = combo("comboBox_time", {"时间段", "有效年数"});
    comboBox_end = combo("comboBox_end", {"长期", "20991231", "29991231"});
    comboBox_address = combo("comboBox_address", width);
    comboBox_num = combo("comboBox_num", width);
    comboBox_issue = combo("comboBox_issue", width);
    checkBox = new QCheckBox(QStringLiteral("录入最新住址"));
    checkBox->setObjectName(QStringLiteral("checkBox"));
    grid->addWidget(label("label", QStringLiteral("姓    名")), 0, 0);
    grid->addWidget(comboBox_name, 0, 1);
    grid->addWidget(label("label_2", QStringLiteral("性    别")), 0, 2);
    grid->addWidget(comboBox_sex, 0, 3);
    grid->addWidget(label("label_3", QStringLiteral("民    族")), 1, 0);
    grid->addWidget(comboBox_nation, 1, 1);
    grid->addWidget(label("label_4", QStringLiteral("日期格式")), 1, 2);
    grid->addWidget(comboBox_date, 1, 3);
    grid->addWidget(label("label_5", QStringLiteral("有效期限")), 2, 0);
    grid->addWidget(comboBox_time, 2, 1);
    grid->addWidget(label("label_6", QStringLiteral("有效结束日期为“长期”时，录入：")), 3, 0, 1, 3);
    grid->addWidget(comboBox_end, 3, 3);
    grid->addWidget(label("label_7", QStringLiteral("住    址")), 4, 0);
    grid->addWidget(comboBox_address, 4, 1);
    grid->addWidget(checkBox, 4, 2, 1, 2);
    grid->addWidget(label("label_8", QStringLiteral("证件号码")), 5, 0);
    grid->addWidget(comboBox_num, 5, 1);
    grid->addWidget(label("label_9", QStringLiteral("签发机关")), 5, 2);
    grid->addWidget(comboBox_issue, 5, 3);

    pushButton_inset = button(this, "pushButton_inset", QStringLiteral("导入配置"), QRect(120, 590, 101, 31));
    pushButton_outset = button(this, "pushButton_outset", QStringLiteral("导出配置"), QRect(280, 590, 101, 31));
    pushButton = button(this, "pushButton", QStringLiteral("确认"), QRect(440, 590, 91, 31));

    // Loaded before the slots are connected, so opening the dialog stores nothing.
    for (int field = 0; field < 10; ++field) {
        const int value = settings->value(QLatin1String(kOptionKeys[field]), 0).toInt();
        if (field == kNewAddressField)
            checkBox->setChecked(value != 0);
        else
            optionCombo(field)->setCurrentIndex(value);
    }
    // 姓名###TAB键###性别 gives three rows. The split keeps empty parts, so an empty stored value gives
    // one empty row; with no stored value the default gives one row holding the two dots.
    const QString stored = settings->value(QStringLiteral("set/set"), QStringLiteral("..")).toString();
    qCInfo(lcAutoSet).noquote() << "set/set:" << stored;
    for (const QString &part : stored.split(QStringLiteral("###")))
        appendRow(part);

    pushButton_inset->hide();
    pushButton_outset->hide();
    // Pairs the slots with the widgets by object name, so it has to follow the creation and naming
    // of them all. The dialog itself counts too, which is how on_AutoSet_finished is reached.
    QMetaObject::connectSlotsByName(this);
}

// Maps a field number, 0 to 9 in the order of kOptionKeys, to its combo box; the range is not
// checked. This array and kOptionKeys have to change together.
QComboBox *AutoSet::optionCombo(int field) const
{
    QComboBox *const combos[10] = {comboBox_name, comboBox_sex,     comboBox_nation, comboBox_date, comboBox_time,
                                   comboBox_end,  comboBox_address, nullptr,         comboBox_num,  comboBox_issue};
    return combos[field];
}

// Reads the right table from top to bottom. A row without a cell item yields an empty string
// instead of being skipped, so list index and row number agree, which moveRow relies on.
QStringList AutoSet::sequence() const
{
    QStringList rows;
    for (int r = 0; r < tableWidget_set->rowCount(); ++r) {
        const QTableWidgetItem *item = tableWidget_set->item(r, 0);
        rows << (item ? item->text() : QString());
    }
    return rows;
}

// Adds at the end without looking for duplicates, so an item such as TAB键 can stand between
// several fields. The table takes ownership of the new cell item.
void AutoSet::appendRow(const QString &text)
{
    const int row = tableWidget_set->rowCount();
    tableWidget_set->insertRow(row);
    tableWidget_set->setItem(row, 0, new QTableWidgetItem(text));
}

// The text is read first because removeRow deletes the cell item. The target is the final
// position, counted after the removal: with rows A, B, C, moveRow(1, 2) leaves A, C and inserts B
// at 2, giving A, C, B. Making that row current lets repeated clicks carry it further.
void AutoSet::moveRow(int from, int to)
{
    const QString text = sequence().value(from);
    tableWidget_set->removeRow(from);
    tableWidget_set->insertRow(to);
    tableWidget_set->setItem(to, 0, new QTableWidgetItem(text));
    tableWidget_set->setCurrentCell(to, 0);
}

void AutoSet::on_tableWidget_clicked(const QModelIndex &index)
{
    selectedItem = index.data().toString();
}

// For 自定义 the content of lineEdit is copied at this moment; later edits there do not change the
// added row.
void AutoSet::on_tableWidget_doubleClicked(const QModelIndex &index)
{
    const QString name = index.data().toString();
    appendRow(name == kCustom ? lineEdit->text() : name);
}

void AutoSet::on_tableWidget_set_clicked(const QModelIndex &index)
{
    selectedRow = index.row();
}

// The first click of the double-click has already run on_tableWidget_set_clicked, so selectedRow
// is the row under the pointer.
void AutoSet::on_tableWidget_set_doubleClicked(const QModelIndex &)
{
    tableWidget_set->removeRow(selectedRow);
}

// The text is empty when nothing was clicked on the left yet, or when 自定义 is chosen and lineEdit
// is empty; both cases show the same message and add nothing.
void AutoSet::on_pushButton_in_clicked()
{
    const QString text = selectedItem == kCustom ? lineEdit->text() : selectedItem;
    if (text.isEmpty()) {
        showMessage(QMessageBox::Critical, kError, QStringLiteral("请先添加自定义内容后!"));
        return;
    }
    appendRow(text);
}

void AutoSet::on_pushButton_out_clicked()
{
    if (selectedRow == -1) {
        showMessage(QMessageBox::Critical, kError, QStringLiteral("未选中，请在右侧选择后点击删除!"));
        return;
    }
    tableWidget_set->removeRow(selectedRow);
}

// With no current row (right after opening, or after the current row was removed) the moves
// do nothing: there is nothing the user pointed at.
void AutoSet::on_pushButton_up_clicked()
{
    const int r = tableWidget_set->currentRow();
    if (r < 0)
        return;
    if (r == 0) {
        showMessage(QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("已经是第一行，无法继续上移"));
        return;
    }
    moveRow(r, r - 1);
}

void AutoSet::on_pushButton_down_clicked()
{
    const int r = tableWidget_set->currentRow();
    if (r < 0)
        return;
    // With three rows, r = 2 gives 3 >= 3 and stops, while r = 1 goes on to row 2.
    if (r + 1 >= tableWidget_set->rowCount()) {
        showMessage(QMessageBox::Information, QStringLiteral("提示"), QStringLiteral("已经是最后一行，无法继续下移"));
        return;
    }
    moveRow(r, r + 1);
}

// This slot and its siblings store the index, not the caption. They also run when the import
// changes an index through setCurrentIndex, but not while the constructor loads, as nothing is
// connected then.
void AutoSet::on_comboBox_name_currentIndexChanged(int index) { settings->setValue(QStringLiteral("set/name"), index); }
void AutoSet::on_comboBox_sex_currentIndexChanged(int index) { settings->setValue(QStringLiteral("set/sex"), index); }
void AutoSet::on_comboBox_nation_currentIndexChanged(int index)
{
    settings->setValue(QStringLiteral("set/nation"), index);
}
void AutoSet::on_comboBox_date_currentIndexChanged(int index) { settings->setValue(QStringLiteral("set/date"), index); }
void AutoSet::on_comboBox_time_currentIndexChanged(int index) { settings->setValue(QStringLiteral("set/time"), index); }
void AutoSet::on_comboBox_end_currentIndexChanged(int index) { settings->setValue(QStringLiteral("set/end"), index); }
void AutoSet::on_comboBox_address_currentIndexChanged(int index)
{
    settings->setValue(QStringLiteral("set/address"), index);
}
// Bound to clicked, which setChecked does not emit, so code that sets the box itself has to call
// this slot, as the import does.
void AutoSet::on_checkBox_clicked(bool checked)
{
    settings->setValue(QStringLiteral("set/newaddress"), checked ? 1 : 0);
}
void AutoSet::on_comboBox_num_currentIndexChanged(int index) { settings->setValue(QStringLiteral("set/num"), index); }
void AutoSet::on_comboBox_issue_currentIndexChanged(int index)
{
    settings->setValue(QStringLiteral("set/issue"), index);
}

void AutoSet::on_AutoSet_finished(int) {}

// Replaces the right table but leaves set/set alone until the user confirms, whereas imported
// options are stored straight away. Cancelling the file dialog gives an empty name and changes
// nothing.
void AutoSet::on_pushButton_inset_clicked()
{
    const QString name = getOpenFileName(this, kCaption, QCoreApplication::applicationDirPath(), kFilter);
    if (name.isEmpty())
        return;
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        showMessage(QMessageBox::Critical, kError, kFileError);
        return;
    }
    // Read one byte past the cap: the size a device or pipe reports is no bound.
    const QByteArray bytes = file.read(kMaxEntryConfigFile + 1);
    // A file of exactly 65536 bytes passes; a 65537th byte shows it is larger. The test precedes
    // the clearing of the table, so a refused file leaves the sequence as it was.
    if (bytes.size() > kMaxEntryConfigFile) {
        qCWarning(lcAutoSet).noquote() << "Configuration file too large:" << name;
        showMessage(QMessageBox::Critical, kError, kFormatError);
        return;
    }
    const EntryConfigFile config = parseEntryConfigFile(bytes);
    qCInfo(lcAutoSet).noquote() << "imported:" << config.text;
    tableWidget_set->setRowCount(0);
    for (const QString &part : config.items)
        appendRow(part);
    // The rows are already replaced here, so a file without the ten options still delivers its
    // sequence; the options keep their values.
    if (!config.hasOptions) {
        showMessage(QMessageBox::Critical, kError, kFormatError);
        return;
    }
    for (int field = 0; field < 10; ++field) {
        const int value = config.options[field];
        if (field == kNewAddressField) {
            checkBox->setChecked(value != 0);
            on_checkBox_clicked(checkBox->isChecked());
        } else {
            // Stored even when the index does not change, as if the user had chosen it.
            optionCombo(field)->setCurrentIndex(value);
            settings->setValue(QLatin1String(kOptionKeys[field]), optionCombo(field)->currentIndex());
        }
    }
}

// Exports what the dialog shows, not what the settings hold, so a sequence not yet confirmed is
// included.
void AutoSet::on_pushButton_outset_clicked()
{
    const QString name = getSaveFileName(this, kCaption, QCoreApplication::applicationDirPath(), kFilter);
    if (name.isEmpty())
        return;
    EntryFileOptions options{};
    for (int field = 0; field < 10; ++field)
        options[field] = field == kNewAddressField ? (checkBox->isChecked() ? 1 : 0) : optionCombo(field)->currentIndex();
    QSaveFile file(name);
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // open or write leaves an existing file untouched.
    if (!file.open(QIODevice::WriteOnly) || file.write(buildEntryConfigFile(sequence(), options)) < 0 || !file.commit()) {
        qCWarning(lcAutoSet).noquote() << "Cannot open file for writing: " + file.errorString();
        showMessage(QMessageBox::Critical, kError, kFileError);
    }
}

// Stores the form that the constructor and startAutoEntry split again: rows 姓名 and TAB键 become
// 姓名###TAB键.
void AutoSet::on_pushButton_clicked()
{
    const QString text = sequence().join(QStringLiteral("###"));
    settings->setValue(QStringLiteral("set/set"), text);
    qCInfo(lcAutoSet).noquote() << "set/set:" << text;
    close();
}
