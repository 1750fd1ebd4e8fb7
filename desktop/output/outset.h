#pragma once

#include <QDialog>

class QCheckBox;
class QGridLayout;
class QSettings;

// "导出设置": one check box per export column; a click stores the box's state at once under its
// key of the group `xls`. There is no OK or Cancel: closing changes nothing further.
class OutSet : public QDialog {
    Q_OBJECT
public:
    explicit OutSet(QWidget *parent = nullptr);
    ~OutSet() override;

    struct Form {
        QWidget *layoutWidget;
        QGridLayout *gridLayout;
        QCheckBox *checkBox_name, *checkBox_authority, *checkBox_note3, *checkBox_sex, *checkBox_period,
            *checkBox_pic, *checkBox_nation, *checkBox_phonenum, *checkBox_time, *checkBox_born,
            *checkBox_ename, *checkBox_nation_2, *checkBox_number, *checkBox_note1, *checkBox_address,
            *checkBox_note2;
        void setupUi(QDialog *dialog);
    };

    QSettings *settings = nullptr;
    Form *ui = nullptr;

public slots:
    void on_checkBox_name_clicked(bool checked);
    void on_checkBox_period_clicked(bool checked);
    void on_checkBox_sex_clicked(bool checked);
    void on_checkBox_nation_clicked(bool checked);
    void on_checkBox_born_clicked(bool checked);
    void on_checkBox_number_clicked(bool checked);
    void on_checkBox_address_clicked(bool checked);
    void on_checkBox_authority_clicked(bool checked);
    void on_checkBox_phonenum_clicked(bool checked);
    void on_checkBox_note1_clicked(bool checked);
    void on_checkBox_note2_clicked(bool checked);
    void on_checkBox_note3_clicked(bool checked);
    void on_checkBox_pic_clicked(bool checked);
    void on_checkBox_time_clicked(bool checked);
    void on_checkBox_ename_clicked(bool checked);
    void on_checkBox_nation_2_clicked(bool checked);
};
