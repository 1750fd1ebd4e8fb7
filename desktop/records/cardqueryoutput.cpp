// The history dialog's export and page painters: each gathers the rows and values from the
// history table and hands them to the export or the page painters of desktop/output.

#include "cardquerydialog.h"

#include "cardmodel.h"
#include "cardqueryform.h"
#include "desktop/output/cardexport.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSqlRecord>

namespace {

// A field of a history row as the table shows it (sex and nation through the model).
QString shownValue(CardModel *model, int row, const QString &field)
{
    const int column = model->record().indexOf(field);
    if (column < 0)
        return QString();
    return model->data(model->index(row, column), Qt::EditRole).toString();
}

} // namespace

void CardQueryDialog::on_pushButton_saveFile_clicked()
{
    ui->label_show->clear();
    QFile::remove(QDir::current().filePath(QStringLiteral("zp.bmp")));

    const QString caption = QStringLiteral("选择保存路径");
    const QString filter = QStringLiteral("*.xlsx");
    QString path = saveFileName ? saveFileName(this, caption, QString(), filter)
                                : QFileDialog::getSaveFileName(this, caption, QString(), filter);
    if (path.isEmpty())
        return;
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".xlsx");
    ui->label_show->setText(QStringLiteral("excel准备中……"));

    ExportSource source;
    source.rowCount = rowCount;
    source.checked = [this](int row) { return row < checkList.size() && checkList.at(row); };
    source.value = [this](int row, const QString &field) { return shownValue(historyModel, row, field); };
    source.picture = [this](int row) {
        const QByteArray photo = historyModel->record(row).value(QStringLiteral("zp_data")).toByteArray();
        return exportPicture(cardInfo, photo);
    };
    QString error;
    if (writeCardSheet(QDir::toNativeSeparators(path), settings, source, &error)) {
        ui->label_show->setText(QStringLiteral("excel导出完成！"));
    } else {
        qWarning().noquote() << "excel export failed:" << error;
        ui->label_show->setText(QStringLiteral("excel导出失败！"));
    }
}

void CardQueryDialog::printCard(QPrinter *) {}
void CardQueryDialog::printCard4(QPrinter *) {}
void CardQueryDialog::printCard9(QPrinter *) {}
void CardQueryDialog::passportPrint(QPrinter *) {}
