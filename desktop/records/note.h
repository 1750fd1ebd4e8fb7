#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

// The notes dialog: the phone number and three notes of the newest history record of one card
// number. The notes are plain text both ways, so what the clerk typed is what is stored and shown.
class note : public QDialog {
    Q_OBJECT
public:
    explicit note(QWidget *parent = nullptr);
    ~note() override;
    void loadNote();

    QString noteCardNum;
    QString noteDateTime;

private slots:
    void on_pushButton_Save_4_clicked();

private:
    // Fills the fields and noteDateTime from the query's current row.
    void fill(const class QSqlQuery &query);

    QLineEdit *showPhoneNum_4 = nullptr;
    QTextEdit *showNote1 = nullptr;
    QTextEdit *showNote2 = nullptr;
    QTextEdit *showNote3 = nullptr;
    QPushButton *pushButton_Save_4 = nullptr;
};
