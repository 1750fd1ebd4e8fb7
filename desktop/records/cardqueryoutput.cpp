// The history dialog's export and page painters: each gathers the rows and values from the
// history table and hands them to the export or the page painters of desktop/output.

#include "cardquerydialog.h"

#include "cardmodel.h"
#include "cardqueryform.h"
#include "desktop/output/cardexport.h"
#include "desktop/output/printpages.h"
#include "desktop/shell/cardfaces.h"
#include "platform/logsetup.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPrinter>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSqlRecord>

namespace {

// A field of a history row as the table shows it (sex and nation through the model).
QString shownValue(CardModel *model, int row, const QString &field)
{
    // A field the history query does not deliver has index -1 and gives an empty text, so the
    // callers need no check of their own for a missing column.
    const int column = model->record().indexOf(field);
    if (column < 0)
        return QString();
    return model->data(model->index(row, column), Qt::EditRole).toString();
}

} // namespace

// The status label is cleared and the old zp.bmp deleted before the path is asked for, so both are
// gone even when the user cancels.
void CardQueryDialog::on_pushButton_saveFile_clicked()
{
    ui->label_show->clear();
    QFile::remove(QDir::current().filePath(QStringLiteral("zp.bmp")));

    const QString caption = QStringLiteral("选择保存路径");
    const QString filter = QStringLiteral("*.xlsx");
    // A saveFileName callback, when set, takes the place of the file dialog and gets the same
    // arguments; an empty path from either one means cancelled.
    QString path = saveFileName ? saveFileName(this, caption, QString(), filter)
                                : QFileDialog::getSaveFileName(this, caption, QString(), filter);
    if (path.isEmpty())
        return;
    // Only a name without a suffix is completed: "cards" becomes "cards.xlsx", while "cards.xls"
    // stays as typed.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".xlsx");
    ui->label_show->setText(QStringLiteral("excel准备中……"));

    // The callbacks capture this and read the model and the check list when they are called, not
    // now, so neither may change while the sheet is being written.
    ExportSource source;
    source.rowCount = rowCount;
    // checkList can be shorter than rowCount; a row beyond its end counts as not checked instead
    // of being read out of range.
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
        // The detailed reason goes to the log only; the label tells the user no more than that the
        // export failed.
        qWarning().noquote() << "excel export failed:" << error;
        ui->label_show->setText(QStringLiteral("excel导出失败！"));
    }
}

namespace {

double screenDpi()
{
    // Without a primary screen the page is laid out for 96 dpi.
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInch() : 96.0;
}

QImage cardTemplate()
{
    return QImage(QStringLiteral(":/res/cardprint.jpg"));
}

// Collects the values of one history row for the card painters; printCard uses it for the current
// row and printCards for each checked one.
CardPrint printedCard(CardQueryDialog &d, int row)
{
    CardPrint c;
    c.name = shownValue(d.historyModel, row, QStringLiteral("name"));
    c.sex = shownValue(d.historyModel, row, QStringLiteral("sex"));
    c.nation = shownValue(d.historyModel, row, QStringLiteral("nation"));
    c.born = shownValue(d.historyModel, row, QStringLiteral("born"));
    c.address = shownValue(d.historyModel, row, QStringLiteral("address"));
    c.authority = shownValue(d.historyModel, row, QStringLiteral("authority"));
    c.setPeriod(shownValue(d.historyModel, row, QStringLiteral("period")));
    c.number = shownValue(d.historyModel, row, QStringLiteral("number"));
    const QByteArray photo = d.historyModel->record(row).value(QStringLiteral("zp_data")).toByteArray();
    std::string bmp;
    // Both calls work on the dialog's cardInfo: the stored photo is parsed first, then written out
    // as BMP into the string. If parsing does not return 0 the string stays empty, and fromData
    // turns that into a null image.
    if (d.cardInfo.parsePictureInfo(photo.toStdString(), 10, std::string()) == 0)
        d.cardInfo.savePictureBuffer(bmp, "BMP", -1);
    c.photo = clearBackground(QImage::fromData(reinterpret_cast<const uchar *>(bmp.data()), int(bmp.size()), "BMP"));
    return c;
}

void printCards(CardQueryDialog &d, QPrinter *printer, bool nine)
{
    const double dpi = screenDpi();
    QVector<CardPrint> cards;
    // Both bounds are needed, since the list may be shorter than the table: with rowCount 5 and 3
    // entries in checkList, only rows 0 to 2 are looked at.
    for (int r = 0; r < d.rowCount && r < d.checkList.size(); ++r)
        if (d.checkList.at(r))
            cards.append(printedCard(d, r));
    QPainter painter(printer);
    paintCardsPage(painter, dpi, nine, cards, cardTemplate(), QDateTime::currentDateTime(),
                   d.settings->value(QStringLiteral("out/sy")).toString());
}

} // namespace

void CardQueryDialog::printCard(QPrinter *printer)
{
    const double dpi = screenDpi();
    const CardPrint card = printedCard(*this, currentRow);
    const QImage image = cardTemplate();
    // Checked before the painter exists, because constructing it on the printer starts the print
    // job; a missing template thus prints nothing.
    if (image.isNull()) {
        qWarning() << "load card back image error ";
        return;
    }
    QPainter painter(printer);
    paintCardPage(painter, dpi, card, image, settings->value(QStringLiteral("out/sy")).toString());
}

void CardQueryDialog::printCard4(QPrinter *printer)
{
    printCards(*this, printer, false);
}

void CardQueryDialog::printCard9(QPrinter *printer)
{
    printCards(*this, printer, true);
}

// Prints the current row as a travel document. The form of the number decides the font size and
// the page template, so d.number has to be read first.
void CardQueryDialog::passportPrint(QPrinter *printer)
{
    const double dpi = screenDpi();
    DocumentPrint d;
    d.number = shownValue(historyModel, currentRow, QStringLiteral("number"));
    // Two leading letters make it a passport: "AB1234567" matches and gets font size 10,
    // "C12345678" does not and gets 12.
    d.passport = d.number.contains(QRegularExpression(QStringLiteral("^[A-Za-z]{2}")));
    d.fontSize = d.passport ? 10 : 12;
    d.name = shownValue(historyModel, currentRow, QStringLiteral("name"));
    d.secondName = shownValue(historyModel, currentRow, QStringLiteral("english_name"));
    d.nationality = shownValue(historyModel, currentRow, QStringLiteral("nation"));
    d.birth = shownValue(historyModel, currentRow, QStringLiteral("born"));
    d.expiry = shownValue(historyModel, currentRow, QStringLiteral("period"));
    d.countryCode = shownValue(historyModel, currentRow, QStringLiteral("authority"));
    const QString sex = shownValue(historyModel, currentRow, QStringLiteral("sex"));
    if (d.passport)
        qDebug().noquote() << "性别是:" << personal(sex);
    // "1" and "男" print as 男, and any other text, such as "2", as 女. An empty value or the text
    // "NULL" leaves the field unset.
    if (sex == QLatin1String("1") || sex == QStringLiteral("男"))
        d.sex = QStringLiteral("男");
    else if (!sex.isEmpty() && sex != QLatin1String("NULL"))
        d.sex = QStringLiteral("女");
    // For these documents zp_data is read as the UTF-8 path of an image file, whereas printedCard
    // takes the same column as the picture data itself. An empty path leaves the photo null.
    const QString path = QString::fromUtf8(historyModel->record(currentRow).value(QStringLiteral("zp_data")).toByteArray());
    if (!path.isEmpty())
        d.photo = QImage(path);
    const QImage image(d.passport ? QStringLiteral(":/res/护照.jpg") : QStringLiteral(":/res/港澳通行证.jpg"));
    if (image.isNull()) {
        qWarning() << "load card back image error ";
        return;
    }
    QPainter painter(printer);
    paintDocumentPage(painter, dpi, d, image, QString());
}
