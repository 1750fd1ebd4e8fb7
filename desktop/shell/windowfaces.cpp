// The main window's card faces and image saving: templates and photos are prepared here, the
// painting itself is cardfaces.cpp's.

#include "cardfaces.h"
#include "carddata/idcardinfo.h"
#include "idcarddemomainwindow.h"
#include "mainwindowform.h"
#include "platform/logsetup.h"

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QImageWriter>
#include <QLabel>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QSettings>

namespace {

// The image format is recognised from the bytes themselves; bytes that cannot be decoded give a
// null image.
QImage decoded(const std::string &bytes)
{
    return QImage::fromData(reinterpret_cast<const uchar *>(bytes.data()), int(bytes.size()));
}

// The card's photo for a face: the cached card's image file, or the decoded portrait through a
// BMP round trip; `fromJpeg` starts from the JPEG copy, which stays when cached bytes do not decode.
QImage cardPhoto(IDCardInfo *info, bool fromCache, bool fromJpeg)
{
    QImage photo;
    if (fromJpeg)
        photo = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(info->getPicJpgBase64(100))));
    if (fromCache) {
        const QImage cached = decoded(info->getPicData());
        // A cached picture that does not decode replaces the photo only when there is no JPEG copy
        // to keep. In that case the result is null.
        if (!cached.isNull() || !fromJpeg)
            photo = cached;
    } else if (!fromJpeg) {
        std::string bmp;
        // When the portrait cannot be produced, photo stays null and the caller gets that null
        // image.
        if (info->savePictureBuffer(bmp, "BMP", -1))
            photo = decoded(bmp);
    }
    return photo;
}

// Returns a null image when there is no photo, and the face is then painted with that. The height
// follows the width: a picture of 102 by 126 brought to width 153 becomes 189 high. Fast scaling
// blends no neighbouring pixels, so clearBackground works on colours that were in the photo.
QImage facePhoto(IDCardInfo *info, bool fromCache, bool fromJpeg, int width)
{
    const QImage photo = cardPhoto(info, fromCache, fromJpeg);
    if (photo.isNull())
        return photo;
    return clearBackground(photo.scaledToWidth(width, Qt::FastTransformation));
}

QImage loadTemplate(const char *path)
{
    QImage image(QString::fromUtf8(path));
    if (image.isNull())
        qWarning() << "load card back image error ";
    // Gives the painters one pixel format with alpha, whatever the file holds; QPainter cannot
    // draw on an indexed image, for instance. Converting a null image gives null again, so callers
    // can test the result for a failed load.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

using CardPainter = void (*)(QPainter &, const CardTexts &, const QImage &);

// The label is touched only after the template has loaded and been painted, so a failure leaves
// the old face showing.
static bool drawCard(QLabel *label, IDCardInfo *info, const char *templatePath, const QImage &photo,
                     CardPainter paint)
{
    QImage face = loadTemplate(templatePath);
    if (face.isNull())
        return false;
    QPainter p(&face);
    paint(p, CardTexts::from(*info), photo);
    // The painter must let go of the image before it is turned into a pixmap.
    p.end();
    label->setPixmap(QPixmap::fromImage(face));
    // The label takes the template's size and keeps it, which later sets the size drawDocument
    // works at.
    label->resize(face.size());
    return true;
}

// cardFromCache tells how the photo bytes are to be decoded, so for this and the other card faces
// info must be the card that flag was set for.
bool IDCardDemoMainWindow::drawIDCardImg(IDCardInfo *info)
{
    return drawCard(ui->labelIDCard, info, ":/res/local2.png", facePhoto(info, cardFromCache, false, 153),
                    paintResidentFace);
}

bool IDCardDemoMainWindow::drawForeignerIDCardImg(IDCardInfo *info)
{
    // Starts from the JPEG copy, so a cached picture that does not decode still leaves a photo to
    // paint.
    return drawCard(ui->labelIDCard, info, ":/res/foreigner3.png", facePhoto(info, cardFromCache, true, 153),
                    paintForeignerFace);
}

bool IDCardDemoMainWindow::drawResidencePermitImg(IDCardInfo *info)
{
    // Also starts from the JPEG copy, but uses a photo 102 wide instead of 153.
    return drawCard(ui->labelIDCard, info, ":/res/empty2.jpg", facePhoto(info, cardFromCache, true, 102),
                    paintResidencePermitFace);
}

bool IDCardDemoMainWindow::drawNewForeignerIDCardImg(IDCardInfo *info)
{
    return drawCard(ui->labelIDCard, info, ":/res/empty2.jpg", facePhoto(info, cardFromCache, false, 153),
                    paintNewForeignerFace);
}

using DocumentPainter = void (*)(QPainter &, const QStringList &, const QImage &, const QImage &);

static bool drawDocument(QLabel *label, const QStringList &items, const char *templatePath, int greyWidth,
                         DocumentPainter paint)
{
    qDebug() << "读港澳通行证1";
    qDebug() << "读港澳通行证2";
    // Clearing comes before the checks, so when this returns false the label is empty. Its size
    // stays and is used below.
    label->clear();
    if (items.isEmpty())
        return false;
    // The last item is the path of the photo file. When it cannot be loaded, both photo and grey
    // stay null and the page is painted all the same.
    QImage photo(items.last());
    QImage grey;
    if (!photo.isNull()) {
        photo = photo.scaledToWidth(170);
        // The small grey copy is made from the photo already scaled to 170; greyWidth is 50 for
        // the pass and 80 for the passport.
        grey = photo.convertToFormat(QImage::Format_Grayscale8).scaledToWidth(greyWidth);
    }
    QImage page = loadTemplate(templatePath);
    if (page.isNull())
        return false;
    // Painting happens at this size, so it depends on the label's current one. With a label of 681
    // by 431, a template of 1362 by 1000 becomes 587 by 431, and the finished page is then fitted
    // into 690 by 490 as 667 by 490.
    page = page.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // value(5) gives an empty string for a shorter list, where indexing would be out of range.
    qDebug().noquote() << "中文国籍" << personal(items.value(5));
    QPainter p(&page);
    paint(p, items, photo, grey);
    p.end();
    label->setPixmap(QPixmap::fromImage(page).scaled(690, 490, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return true;
}

bool IDCardDemoMainWindow::drawHKMacaoPassImg(QStringList items)
{
    return drawDocument(ui->labelIDCard, items, ":/res/港澳通行证.jpg", 50, paintPassFace);
}

bool IDCardDemoMainWindow::drawPassportImg(QStringList items)
{
    return drawDocument(ui->labelIDCard, items, ":/res/护照.jpg", 80, paintPassportFace);
}

// --- image saving --------------------------------------------------------------------------------

void IDCardDemoMainWindow::on_actionSaveCard_triggered()
{
    // saveFileName must hold a function by now, since calling an empty std::function throws.
    const QString fileName = saveFileName(this, tr("JPG or PDF file"), QApplication::applicationDirPath(),
                                          tr("Files (*.jpg *.pdf)"));
    if (fileName.isEmpty())
        return;
    saveCardImage(fileName);
}

// The result goes to the log only; the user sees no message.
static void logSaved(bool ok, const QString &fileName)
{
    if (ok)
        qDebug().noquote() << "图片保存成功：" + fileName;
    else
        qDebug().noquote() << "图片保存失败!";
}

// With document messages present, the picture now shown in the label is saved. Otherwise the card
// is painted afresh from cardInfo on the print template, so the file differs from the face on
// screen.
void IDCardDemoMainWindow::saveCardImage(const QString &fileName)
{
    if (!passPortMessageList.isEmpty()) {
        const QPixmap shown = ui->labelIDCard->pixmap(Qt::ReturnByValue);
        bool ok = false;
        if (!shown.isNull()) {
            QSaveFile file(fileName);
            // The file name's suffix chooses the format. The steps below stop at the first that
            // fails, and without commit QSaveFile drops its temporary file.
            QImageWriter writer(&file, QFileInfo(fileName).suffix().toLatin1());
            ok = file.open(QIODevice::WriteOnly) && writer.canWrite() && writer.write(shown.toImage())
                 && file.commit();
        }
        logSaved(ok, fileName);
        return;
    }
    std::string bmp;
    QImage photo;
    if (cardInfo->savePictureBuffer(bmp, "BMP", -1))
        photo = clearBackground(QImage::fromData(reinterpret_cast<const uchar *>(bmp.data()), int(bmp.size())));
    QImage page = loadTemplate(":/res/cardprint.jpg");
    if (page.isNull())
        return;
    qDebug() << "card image" << page.width() << page.height();
    {
        // The inner block ends the painter before the page is written out.
        QPainter p(&page);
        paintCardPrint(p, CardTexts::from(*cardInfo), photo);
        // Painted last, so the watermark lies over the card.
        paintWatermark(p, page.width(), page.height(), settings->value(QStringLiteral("out/sy")).toString());
    }
    // Written to a temporary file that replaces the name only when complete: no partial file.
    QSaveFile file(fileName);
    bool ok = file.open(QIODevice::WriteOnly);
    // Only the suffix jpg, in any letter case, gives a JPEG: card.JPG does, while card.jpeg or a
    // name without a suffix becomes a PDF.
    if (ok && QFileInfo(fileName).suffix().compare(QLatin1String("jpg"), Qt::CaseInsensitive) == 0) {
        QImageWriter writer(&file, "jpg");
        writer.setQuality(100);
        ok = writer.write(page);
    } else if (ok) {
        QPdfWriter pdf(&file);
        pdf.setPageSize(QPageSize(QPageSize::A4));
        pdf.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
        QPainter p;
        ok = p.begin(&pdf);
        if (ok) {
            // The point counts in the writer's device units from the corner inside the 20 mm
            // margins.
            p.drawImage(QPoint(100, 100), page);
            // Ending the painter completes the PDF, so it must come before the commit.
            ok = p.end();
        }
    }
    // After a failure commit is skipped, and an existing file of that name stays as it was.
    ok = ok && file.commit();
    logSaved(ok, fileName);
}
