#pragma once

#include <QDialog>
#include <QMessageBox>

#include <functional>

class AutoSet;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;
class QLabel;

// The reading settings dialog "读卡配置": the reader keys of the group "reader", auto-entry on or
// off (out/isout) and the watermark (out/sy), loaded when built and stored on OK.
class SettingDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingDialog(QWidget *parent = nullptr);
    ~SettingDialog() override;

    // The message boxes; tests replace it.
    std::function<void(QMessageBox::Icon, const QString &title, const QString &text)> showMessage;
    // The sequence editor that "读卡信息设置" runs (built with the dialog, owned by it).
    AutoSet *autoSet = nullptr;

    QCheckBox *checkBox_continueRead, *checkBox_wltUnpack, *checkBox_startAutoRead, *checkBox_readTime,
        *checkBox_out, *checkBox_USB, *checkBox_HID;
    QSpinBox *spinBox_autoReadInterval, *spinBox_showCardTime;
    QLabel *label_showCardTime, *label_showCardTimeUnit;
    QLineEdit *lineEdit_sy;
    QPushButton *pushButton_set;

private slots:
    void on_SettingDialog_accepted();
    void on_pushButton_set_clicked();

private:
    QSettings *settings;
};
