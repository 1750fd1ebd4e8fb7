/*
 * Builds the reading settings dialog in code, fills its controls from the application settings and
 * writes them back when it is accepted. Cancel stores nothing. The slots are wired by object name,
 * so the names given to the dialog and its widgets are part of the control flow: renaming one
 * silently cuts its handler off. The sequence editor is created along with the dialog and run from
 * its button.
 */
#include "desktop/autoentry/settingdialog.h"

#include "desktop/autoentry/autoset.h"

#include "platform/appconfig.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// The widget has no parent yet; the layout it is added to hands it to its group box, which then
// owns it.
QCheckBox *check(const QString &text, const char *name)
{
    auto *c = new QCheckBox(text);
    c->setObjectName(QLatin1String(name));
    return c;
}

// The range starts at 1, so a stored value of 0 or less shows as 1 and one above max shows as max.
// The next OK then stores that bounded value.
QSpinBox *spin(const char *name, int max, int step)
{
    auto *s = new QSpinBox;
    s->setObjectName(QLatin1String(name));
    s->setRange(1, max);
    s->setSingleStep(step);
    return s;
}

} // namespace

SettingDialog::SettingDialog(QWidget *parent) : QDialog(parent), settings(appSettings())
{
    // Kept as a replaceable function so that a test can run the slot without a modal box blocking
    // it.
    showMessage = [this](QMessageBox::Icon icon, const QString &title, const QString &text) {
        QMessageBox box(icon, title, text, QMessageBox::Ok, this);
        box.exec();
    };
    // on_SettingDialog_accepted is matched against this name, so the two must change together.
    setObjectName(QStringLiteral("SettingDialog"));
    setWindowTitle(QStringLiteral("读卡配置"));
    resize(654, 450);
    auto *grid = new QGridLayout(this);

    auto *reading = new QGroupBox(QStringLiteral("读卡配置"));
    auto *readingGrid = new QGridLayout(reading);
    checkBox_continueRead = check(QStringLiteral("连续读卡"), "checkBox_continueRead");
    checkBox_wltUnpack = check(QStringLiteral("图片解码"), "checkBox_wltUnpack");
    // Shown ticked and locked; its state is neither loaded nor stored.
    checkBox_wltUnpack->setChecked(true);
    checkBox_wltUnpack->setEnabled(false);
    spinBox_autoReadInterval = spin("spinBox_autoReadInterval", 90000, 100);
    checkBox_startAutoRead = check(QStringLiteral("程序开启自动读卡"), "checkBox_startAutoRead");
    spinBox_showCardTime = spin("spinBox_showCardTime", 900000, 1000);
    label_showCardTime = new QLabel(QStringLiteral("身份证信息显示时间："));
    label_showCardTimeUnit = new QLabel(QStringLiteral("ms"));
    checkBox_readTime = check(QStringLiteral("显示读卡时间"), "checkBox_readTime");
    auto *interval = new QHBoxLayout;
    interval->addWidget(new QLabel(QStringLiteral("连续读卡间隔：")));
    interval->addWidget(spinBox_autoReadInterval);
    interval->addWidget(new QLabel(QStringLiteral("ms")));
    auto *showTime = new QHBoxLayout;
    showTime->addWidget(label_showCardTime);
    showTime->addWidget(spinBox_showCardTime);
    showTime->addWidget(label_showCardTimeUnit);
    readingGrid->addWidget(checkBox_continueRead, 0, 0);
    readingGrid->addWidget(checkBox_wltUnpack, 0, 1);
    readingGrid->addLayout(interval, 1, 0);
    readingGrid->addWidget(checkBox_startAutoRead, 1, 1);
    readingGrid->addLayout(showTime, 2, 0);
    readingGrid->addWidget(checkBox_readTime, 2, 1);
    grid->addWidget(reading, 0, 0, 1, 2);

    auto *output = new QGroupBox(QStringLiteral("输出设置"));
    output->setMinimumHeight(120);
    auto *outputBox = new QVBoxLayout(output);
    checkBox_out = check(QStringLiteral("读卡信息输出"), "checkBox_out");
    pushButton_set = new QPushButton(QStringLiteral("读卡信息设置"));
    pushButton_set->setObjectName(QStringLiteral("pushButton_set"));
    outputBox->addWidget(checkBox_out);
    outputBox->addWidget(pushButton_set);
    grid->addWidget(output, 1, 0);

    auto *mark = new QGroupBox(QStringLiteral("水印内容设置(字数不少于4字)"));
    auto *markBox = new QVBoxLayout(mark);
    lineEdit_sy = new QLineEdit;
    lineEdit_sy->setObjectName(QStringLiteral("lineEdit_sy"));
    markBox->addWidget(lineEdit_sy);
    grid->addWidget(mark, 1, 1);

    auto *devices = new QGroupBox(QStringLiteral("打开设备"));
    // Disabling the group disables both boxes in it. Their ticks are fixed and have no settings
    // key.
    devices->setEnabled(false);
    auto *devicesBox = new QHBoxLayout(devices);
    checkBox_USB = check(QStringLiteral("密码键盘设备"), "checkBox_USB");
    checkBox_HID = check(QStringLiteral("HID设备"), "checkBox_HID");
    checkBox_USB->setChecked(true);
    checkBox_HID->setChecked(true);
    devicesBox->addWidget(checkBox_USB);
    devicesBox->addWidget(checkBox_HID);
    grid->addWidget(devices, 2, 0, 1, 2);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // accept() makes the dialog emit accepted(), which starts the saving slot.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(buttons);
    grid->addLayout(bottom, 3, 0, 1, 2);

    // The second argument is the value for a missing key: without stored settings, automatic
    // reading and the reading time are on, while continuous reading and output are off.
    auto intKey = [this](const char *key, int missing) { return settings->value(QLatin1String(key), missing).toInt(); };
    checkBox_continueRead->setChecked(intKey("reader/continueRead", 0) != 0);
    spinBox_autoReadInterval->setValue(intKey("reader/autoReadInterval", 100));
    checkBox_startAutoRead->setChecked(intKey("reader/startAutoRead", 1) != 0);
    checkBox_readTime->setChecked(intKey("reader/showReadTime", 1) != 0);
    checkBox_out->setChecked(intKey("out/isout", 0) != 0);

    // The sequence editor: a window of its own, kept (rows and controls) between openings.
    autoSet = new AutoSet;

    spinBox_showCardTime->setValue(intKey("reader/showCardTime", 600000));
    lineEdit_sy->setText(settings->value(QStringLiteral("out/sy"), QString()).toString());
    // The display time is hidden but still loaded above and stored on OK, so a value within the
    // spin box's range passes through unchanged.
    spinBox_showCardTime->hide();
    label_showCardTime->hide();
    label_showCardTimeUnit->hide();

    // Must follow the building of the widgets: it connects only children that already exist under
    // the dialog and carry their names.
    QMetaObject::connectSlotsByName(this);
}

SettingDialog::~SettingDialog()
{
    // The editor was created without a parent, so Qt's parent-child cleanup does not reach it.
    delete autoSet;
}

// The watermark is checked last and on its own: a refused one leaves the old out/sy in place while
// the other values are stored all the same.
void SettingDialog::on_SettingDialog_accepted()
{
    settings->setValue(QStringLiteral("reader/continueRead"), checkBox_continueRead->isChecked() ? 1 : 0);
    settings->setValue(QStringLiteral("reader/startAutoRead"), checkBox_startAutoRead->isChecked() ? 1 : 0);
    settings->setValue(QStringLiteral("reader/showReadTime"), checkBox_readTime->isChecked() ? 1 : 0);
    settings->setValue(QStringLiteral("out/isout"), checkBox_out->isChecked() ? 1 : 0);
    settings->setValue(QStringLiteral("reader/autoReadInterval"), spinBox_autoReadInterval->value());
    settings->setValue(QStringLiteral("reader/showCardTime"), spinBox_showCardTime->value());
    const QString text = lineEdit_sy->text();
    // Blanks do not count towards the length but are kept in what is stored: "ab c" counts 3 and
    // is refused, "ab cd" counts 4 and is saved with its blank.
    if (QString(text).remove(QLatin1Char(' ')).trimmed().size() > 3)
        settings->setValue(QStringLiteral("out/sy"), text);
    else
        showMessage(QMessageBox::Critical, QStringLiteral("错误"), QStringLiteral("水印字数不少于4字!"));
    // Writes the values out now instead of leaving that to a later event loop pass.
    settings->sync();
}

void SettingDialog::on_pushButton_set_clicked()
{
    // Runs modally on the same editor object each time, so its controls keep their state between
    // openings.
    autoSet->exec();
}
