#pragma once

#include "carddata/idcardinfo.h"

#include <QDialog>
#include <QList>
#include <QModelIndex>
#include <QString>

#include <functional>

class CardModel;
class IDCardDemoMainWindow;
class OutSet;
class QDataWidgetMapper;
class QMenu;
class QPrinter;
class QSettings;
struct CardQueryForm;

// idstation's history window over idcard_info: the query by name, number and save time, the
// checked rows, deletion from the context menu, the record detail pane and the print entries.
// It runs no query by itself; everything it shows comes from the last press of "查询".
class CardQueryDialog : public QDialog {
    Q_OBJECT
public:
    explicit CardQueryDialog(IDCardDemoMainWindow *parent);
    ~CardQueryDialog() override;

    int currentRow = 0;
    QSettings *settings = nullptr;
    int rowCount = 0;
    int printnum = 0;
    QList<bool> checkList;
    QString currentDt;
    CardQueryForm *ui = nullptr;
    CardModel *historyModel = nullptr;
    CardModel *readTimeModel = nullptr;
    IDCardInfo cardInfo;
    OutSet *outSet = nullptr;

    // Column of the record's row id: fetched with the sixteen shown columns, never shown, so a
    // delete removes exactly the row the user chose.
    static constexpr int kIdColumn = 16;

    // The export's save dialog; unset, the standard file dialog (tests choose the path here).
    std::function<QString(QWidget *, const QString &caption, const QString &dir, const QString &filter)>
        saveFileName;

public slots:
    void on_btnQuery_clicked();
    void on_btnReset_clicked();
    void on_pushButton_saveFile_clicked();
    void on_pushButton_Save_clicked();
    void on_pushButton_print_clicked();
    void printCard(QPrinter *printer);
    void printCard4(QPrinter *printer);
    void printCard9(QPrinter *printer);
    void on_pushButton_outSet_clicked();
    void on_pushButton_printSel_clicked();
    void Action_Del();
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();
    void passportPrint(QPrinter *printer);

    void showRecord(const QModelIndex &index);
    void showContextMenu(const QPoint &pos);

private:
    void setAllChecks(bool on);
    void runPreview(int painter);

    QDataWidgetMapper *mapper = nullptr;
    QMenu *contextMenu = nullptr;
};
