/*
 * Declares the dialog with its widgets public and its message boxes and file choosers held in
 * replaceable functions, so it can be driven from code without a window waiting for an answer. The
 * private slots react to the widgets and are bound by name, not by explicit connect calls. Clicks
 * only record a selection in the private fields; the add and delete buttons act on it afterwards.
 */
#pragma once

#include <QDialog>
#include <QMessageBox>

#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSettings;
class QTableWidget;

// The sequence editor "自动录入设置": composes the auto-entry sequence (set/set, stored on
// "确认") and the formatting options (stored the moment they change).
class AutoSet : public QDialog {
    Q_OBJECT
public:
    explicit AutoSet(QWidget *parent = nullptr);

    // Message boxes and file dialogs; tests replace them.
    std::function<void(QMessageBox::Icon, const QString &title, const QString &text)> showMessage;
    // An empty result means the user cancelled, and the calling slot then returns without touching
    // a file.
    std::function<QString(QWidget *, const QString &caption, const QString &dir, const QString &filter)> getSaveFileName,
        getOpenFileName;

    QTableWidget *tableWidget, *tableWidget_set;
    QPushButton *pushButton_in, *pushButton_out, *pushButton_up, *pushButton_down, *pushButton_inset,
        *pushButton_outset, *pushButton;
    QLineEdit *lineEdit;
    QComboBox *comboBox_name, *comboBox_sex, *comboBox_nation, *comboBox_date, *comboBox_time, *comboBox_end,
        *comboBox_address, *comboBox_num, *comboBox_issue;
    QCheckBox *checkBox;

    QStringList sequence() const;

private slots:
    void on_tableWidget_clicked(const QModelIndex &index);
    void on_tableWidget_doubleClicked(const QModelIndex &index);
    void on_tableWidget_set_clicked(const QModelIndex &index);
    void on_tableWidget_set_doubleClicked(const QModelIndex &index);
    void on_pushButton_in_clicked();
    void on_pushButton_out_clicked();
    void on_pushButton_up_clicked();
    void on_pushButton_down_clicked();
    void on_comboBox_name_currentIndexChanged(int index);
    void on_comboBox_sex_currentIndexChanged(int index);
    void on_comboBox_nation_currentIndexChanged(int index);
    void on_comboBox_date_currentIndexChanged(int index);
    void on_comboBox_time_currentIndexChanged(int index);
    void on_comboBox_end_currentIndexChanged(int index);
    void on_comboBox_address_currentIndexChanged(int index);
    void on_checkBox_clicked(bool checked);
    void on_comboBox_num_currentIndexChanged(int index);
    void on_comboBox_issue_currentIndexChanged(int index);
    void on_AutoSet_finished(int result);
    void on_pushButton_inset_clicked();
    void on_pushButton_outset_clicked();
    void on_pushButton_clicked();

private:
    void appendRow(const QString &text);
    void moveRow(int from, int to);
    QComboBox *optionCombo(int field) const;

    // Obtained from appSettings() in the constructor and not deleted by this class.
    QSettings *settings;
    // Text of the row last clicked in the left table, empty until then; the add button reads it.
    QString selectedItem;
    // Row last clicked in the right table; -1 until the first click, which the delete button tests
    // for.
    int selectedRow = -1;
};
