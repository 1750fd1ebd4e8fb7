/*
 * Builds a dialog of sixteen check boxes and ties each to a boolean under `xls/` in the
 * application settings, which the export reads to choose its columns. The constructor creates the
 * widgets, then fetches the settings, then sets each box from its stored value. From there a click
 * runs the slot matched to the box by name, which stores the new state straight away. A box's key
 * is written twice, once in the constructor's load call and once in its slot, and the two must
 * stay equal.
 */
#include "outset.h"

#include "platform/appconfig.h"

#include <QCheckBox>
#include <QDebug>
#include <QGridLayout>
#include <QMetaObject>
#include <QSettings>

namespace {

// The object name given here is what connectSlotsByName later matches, so it has to equal the
// middle part of the slot's name. `text` is read as UTF-8.
QCheckBox *box(QWidget *parent, QGridLayout *grid, const char *name, const char *text, int row, int column)
{
    auto *b = new QCheckBox(parent);
    b->setObjectName(QLatin1String(name));
    b->setText(QString::fromUtf8(text));
    grid->addWidget(b, row, column, 1, 1);
    return b;
}

} // namespace

void OutSet::Form::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("OutSet"));
    dialog->resize(405, 206);
    dialog->setWindowTitle(QStringLiteral("导出设置"));
    layoutWidget = new QWidget(dialog);
    layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
    // The geometry is fixed, so the grid does not follow a resized dialog. It ends at x = 30 + 341
    // = 371 and y = 10 + 177 = 187, inside the 405 x 206 set above.
    layoutWidget->setGeometry(30, 10, 341, 177);
    gridLayout = new QGridLayout(layoutWidget);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setContentsMargins(0, 0, 0, 0);
    QWidget *w = layoutWidget;
    QGridLayout *g = gridLayout;
    checkBox_name = box(w, g, "checkBox_name", "姓名", 0, 0);
    checkBox_authority = box(w, g, "checkBox_authority", "签发机关", 0, 1);
    checkBox_note3 = box(w, g, "checkBox_note3", "备注3", 0, 2);
    checkBox_sex = box(w, g, "checkBox_sex", "性别", 1, 0);
    checkBox_period = box(w, g, "checkBox_period", "有效期限", 1, 1);
    checkBox_pic = box(w, g, "checkBox_pic", "照片", 1, 2);
    checkBox_nation = box(w, g, "checkBox_nation", "民族", 2, 0);
    checkBox_phonenum = box(w, g, "checkBox_phonenum", "手机号", 2, 1);
    checkBox_time = box(w, g, "checkBox_time", "保存时间", 2, 2);
    checkBox_born = box(w, g, "checkBox_born", "出生日期", 3, 0);
    checkBox_ename = box(w, g, "checkBox_ename", "英文名", 3, 1);
    checkBox_nation_2 = box(w, g, "checkBox_nation_2", "国家", 3, 2);
    checkBox_number = box(w, g, "checkBox_number", "身份证号", 4, 0);
    checkBox_note1 = box(w, g, "checkBox_note1", "备注1", 4, 1);
    checkBox_address = box(w, g, "checkBox_address", "住址", 5, 0);
    checkBox_note2 = box(w, g, "checkBox_note2", "备注2", 5, 1);
    // Has to come after the boxes exist and are named, since it searches the dialog's children:
    // `checkBox_sex` and its signal `clicked(bool)` find `on_checkBox_sex_clicked(bool)`. No
    // explicit connect backs this up, so renaming only the box or only the slot still compiles but
    // leaves clicks unstored.
    QMetaObject::connectSlotsByName(dialog);
}

OutSet::OutSet(QWidget *parent) : QDialog(parent)
{
    // The form's pointers are indeterminate until setupUi fills them, so it must run before any
    // load below.
    ui = new Form;
    ui->setupUi(this);
    settings = appSettings();
    // Setting a box emits no clicked signal, so loading writes nothing back.
    const auto load = [this](QCheckBox *b, const char *key) {
        // A key that was never stored shows as unchecked, the same default the export's column
        // table states.
        b->setChecked(settings->value(QLatin1String(key), false).toBool());
    };
    load(ui->checkBox_name, "xls/name");
    load(ui->checkBox_sex, "xls/sex");
    load(ui->checkBox_nation, "xls/nation");
    load(ui->checkBox_born, "xls/born");
    load(ui->checkBox_address, "xls/address");
    load(ui->checkBox_number, "xls/number");
    load(ui->checkBox_authority, "xls/authority");
    load(ui->checkBox_period, "xls/period");
    load(ui->checkBox_pic, "xls/pic");
    load(ui->checkBox_phonenum, "xls/phonenum");
    load(ui->checkBox_note1, "xls/note1");
    load(ui->checkBox_note2, "xls/note2");
    load(ui->checkBox_note3, "xls/note3");
    load(ui->checkBox_time, "xls/time");
    load(ui->checkBox_ename, "xls/ename");
    // This key has no underscore before the 2, unlike the box's name.
    load(ui->checkBox_nation_2, "xls/nation2");
}

OutSet::~OutSet()
{
    // Frees only the struct of pointers; the widgets are children of the dialog and go with it.
    delete ui;
}

// `checked` is the state after the click, so each slot stores it as it comes.
void OutSet::on_checkBox_name_clicked(bool checked) { settings->setValue(QStringLiteral("xls/name"), checked); }
void OutSet::on_checkBox_period_clicked(bool checked) { settings->setValue(QStringLiteral("xls/period"), checked); }
void OutSet::on_checkBox_sex_clicked(bool checked) { settings->setValue(QStringLiteral("xls/sex"), checked); }
void OutSet::on_checkBox_nation_clicked(bool checked) { settings->setValue(QStringLiteral("xls/nation"), checked); }
void OutSet::on_checkBox_born_clicked(bool checked) { settings->setValue(QStringLiteral("xls/born"), checked); }
void OutSet::on_checkBox_number_clicked(bool checked) { settings->setValue(QStringLiteral("xls/number"), checked); }
void OutSet::on_checkBox_address_clicked(bool checked) { settings->setValue(QStringLiteral("xls/address"), checked); }
void OutSet::on_checkBox_authority_clicked(bool checked)
{
    settings->setValue(QStringLiteral("xls/authority"), checked);
}
void OutSet::on_checkBox_phonenum_clicked(bool checked)
{
    settings->setValue(QStringLiteral("xls/phonenum"), checked);
}
void OutSet::on_checkBox_note1_clicked(bool checked) { settings->setValue(QStringLiteral("xls/note1"), checked); }
void OutSet::on_checkBox_note2_clicked(bool checked) { settings->setValue(QStringLiteral("xls/note2"), checked); }
void OutSet::on_checkBox_note3_clicked(bool checked) { settings->setValue(QStringLiteral("xls/note3"), checked); }
void OutSet::on_checkBox_pic_clicked(bool checked) { settings->setValue(QStringLiteral("xls/pic"), checked); }
void OutSet::on_checkBox_time_clicked(bool checked) { settings->setValue(QStringLiteral("xls/time"), checked); }
void OutSet::on_checkBox_ename_clicked(bool checked) { settings->setValue(QStringLiteral("xls/ename"), checked); }
void OutSet::on_checkBox_nation_2_clicked(bool checked)
{
    qDebug() << (checked ? "true" : "false");
    settings->setValue(QStringLiteral("xls/nation2"), checked);
}
