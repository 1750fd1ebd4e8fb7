/*
 * Gathers the widgets of the history dialog in one struct of plain pointers, with setupUi as the
 * one function that takes the dialog they are meant for.
 */
#pragma once

// The history dialog's form, built in code with the object names, texts and sizes of its design.

#include <QDateTimeEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>

class QDialog;

// The pointers have no default values, so in a default-initialised object they are indeterminate;
// none may be used before it has been assigned.
struct CardQueryForm {
    QGroupBox *groupBox_2, *groupBox, *groupBox_3, *groupBox_readTime, *groupBox_4;
    QLineEdit *queryName, *queryNumber;
    QDateTimeEdit *queryStartDate, *queryEndDate;
    QPushButton *btnQuery;
    QTableView *tableCardHistory, *tableView_readTine;
    QPushButton *pushButton, *pushButton_2, *pushButton_printSel, *pushButton_outSet, *pushButton_saveFile;
    QLabel *label_show, *showImage;
    QLineEdit *showName, *showSex, *showNation, *showBorn, *showNumber, *showAddress, *showIssuedAt,
        *showPeriod, *showEName, *showPhoneNum;
    QPushButton *pushButton_Save, *pushButton_print;
    QTextEdit *showNote1, *showNote2, *showNote3;

    void setupUi(QDialog *dialog);
};
