// The main window's page painters: the card of the last read and the document of the last
// passport or pass read, gathered here and painted by desktop/output's page painters.

#include "printpages.h"

#include "carddata/idcardinfo.h"
#include "desktop/shell/cardfaces.h"
#include "desktop/shell/idcarddemomainwindow.h"

#include <QDebug>
#include <QGuiApplication>
#include <QPainter>
#include <QPrinter>
#include <QScreen>
#include <QSettings>

namespace {

double screenDpi()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInch() : 96.0;
}

} // namespace

void IDCardDemoMainWindow::printCard(QPrinter *printer)
{
    const double dpi = screenDpi();
    CardPrint c;
    if (cardInfo) {
        const CardTexts t = CardTexts::from(*cardInfo);
        c.name = t.name;
        c.sex = t.sex;
        c.nation = t.nationName;
        c.born = t.birthday;
        c.address = t.address;
        c.authority = t.authority;
        c.effect = t.effectDate;
        c.expire = t.expireDate;
        c.number = t.cardNum;
        std::string bmp;
        if (cardInfo->savePictureBuffer(bmp, "BMP", -1))
            c.photo = QImage::fromData(reinterpret_cast<const uchar *>(bmp.data()), int(bmp.size()), "BMP");
    }
    const QImage image(QStringLiteral(":/res/cardprint.jpg"));
    if (image.isNull()) {
        qWarning() << "load card back image error ";
        return;
    }
    QPainter painter(printer);
    paintCardPage(painter, dpi, c, image, settings->value(QStringLiteral("out/sy")).toString());
}

void IDCardDemoMainWindow::passportprint(QPrinter *printer)
{
    if (passPortMessageList.isEmpty()) {
        qDebug() << "";
        return;
    }
    const double dpi = screenDpi();
    DocumentPrint d;
    // A list still holding the form's three entries, or cut short, is no record to print.
    if (!documentFromMessageList(passPortMessageList, docType, &d)) {
        qDebug() << "document record incomplete:" << passPortMessageList.size() << "items";
        return;
    }
    d.photo = QImage(passPortMessageList.last());
    const QImage image(d.passport ? QStringLiteral(":/res/护照.jpg") : QStringLiteral(":/res/港澳通行证.jpg"));
    if (image.isNull()) {
        qWarning() << "load card back image error ";
        return;
    }
    QPainter painter(printer);
    paintDocumentPage(painter, dpi, d, image, settings->value(QStringLiteral("out/sy")).toString());
}
