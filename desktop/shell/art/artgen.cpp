// Draws idstation's own card templates, icons and logo into a directory: plain pictures of the
// sizes the card faces and the saved card expect, with the printed captions in their places.
//
//   artgen OUTDIR

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

// Paints the blank face of a card: a top-to-bottom gradient over the whole image, then a rounded
// border set 3 pixels in. A new QImage holds undefined pixels, so the fill has to cover all of it.
QImage card(int w, int h, QColor top, QColor bottom)
{
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(img.rect(), g);
    p.setPen(QPen(QColor(120, 140, 170), 2));
    p.drawRoundedRect(QRectF(3, 3, w - 6, h - 6), 18, 18);
    return img;
}

// Draws each text with its point as the left end of the baseline, not the top corner. The size is
// in pixels, so the captions keep their places whatever the screen's resolution.
void captions(QImage &img, int size, const QVector<QPair<QPoint, QString>> &items)
{
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont f(QStringLiteral("Noto Sans CJK SC"));
    f.setPixelSize(size);
    p.setFont(f);
    p.setPen(QColor(40, 90, 170));
    for (const auto &i : items)
        p.drawText(i.first, i.second);
}

// Draws a white mark on a rounded square, all scaled from the size: at 48 the square is 44 wide,
// the corner radius 8 and the letter 24 pixels high. The transparent fill comes first because the
// corners are never painted.
QImage icon(int size, QColor colour, const QString &mark)
{
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(2, 2, size - 4, size - 4), size / 6.0, size / 6.0);
    QFont f(QStringLiteral("Noto Sans CJK SC"));
    f.setPixelSize(size / 2);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(img.rect(), Qt::AlignCenter, mark);
    return img;
}

bool save(const QImage &img, const QString &dir, const char *name)
{
    const QString path = dir + "/" + QLatin1String(name);
    // With no format given, Qt takes it from the file name's suffix, so the .png or .jpg in the
    // name decides what is written.
    if (img.save(path, nullptr, 95))
        return true;
    std::fprintf(stderr, "artgen: cannot write %s\n", qPrintable(path));
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    // Must be set before the application object is built, which is when Qt picks its platform
    // plugin. With it the tool runs without a display, while drawing text still has its
    // QGuiApplication.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: artgen OUTDIR\n", stderr);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // The result is not looked at here; a directory that could not be made shows up as a failure
    // of the first save.
    QDir().mkpath(out);
    const QColor paleBlue(225, 236, 246), paleRose(246, 233, 236), paleGreen(230, 244, 234);

    QImage local2 = card(680, 432, paleBlue, paleRose);
    captions(local2, 15, {{{60, 62}, "姓名"}, {{60, 115}, "性别"}, {{220, 115}, "民族"},
                          {{60, 170}, "出生"}, {{200, 170}, "年"}, {{270, 170}, "月"}, {{330, 170}, "日"},
                          {{60, 220}, "住址"}, {{60, 315}, "公民身份号码"}, {{140, 370}, "签发机关"},
                          {{140, 414}, "有效期限"}});
    QImage foreigner3 = card(680, 432, paleGreen, paleBlue);
    captions(foreigner3, 11, {{{55, 150}, "性别/Sex"}, {{205, 150}, "出生日期/Date of Birth"},
                              {{55, 205}, "国籍/Nationality"}, {{55, 260}, "有效期限/Period of Validity"},
                              {{55, 320}, "签发机关/Issuing Authority"}, {{55, 375}, "证件号码/Card No."}});
    // The one 680 by 432 template without captions.
    const QImage empty2 = card(680, 432, paleBlue, QColor(240, 244, 250));
    QImage pass = card(756, 502, paleGreen, paleRose);
    captions(pass, 14, {{{230, 30}, "往来港澳通行证"}});
    QImage passport = card(1134, 652, QColor(236, 230, 246), paleBlue);
    captions(passport, 18, {{{210, 40}, "护照 PASSPORT"}});
    QImage cardprint(1019, 1294, QImage::Format_RGB32);
    cardprint.fill(Qt::white);
    {
        // The block ends this painter before captions opens its own, since an image can have only
        // one active painter. The faces take rows 60 to 630 and 680 to 1250 of 1294, leaving a gap
        // of 50 between them.
        QPainter p(&cardprint);
        p.drawImage(QRect(60, 60, 900, 570), card(900, 570, paleRose, paleBlue));
        p.drawImage(QRect(60, 680, 900, 570), card(900, 570, paleBlue, paleRose));
    }
    captions(cardprint, 21, {{{300, 495}, "签发机关"}, {{300, 560}, "有效期限"}, {{110, 800}, "姓名"},
                             {{110, 870}, "性别"}, {{330, 870}, "民族"}, {{110, 930}, "出生"},
                             {{320, 930}, "年"}, {{440, 930}, "月"}, {{540, 930}, "日"},
                             {{110, 1000}, "住址"}, {{110, 1210}, "公民身份号码"}});
    QImage logo(240, 130, QImage::Format_RGB32);
    logo.fill(QColor(7, 201, 255));
    captions(logo, 40, {{{40, 80}, "Quildo"}});

    // The chain stops at the first file that cannot be written; ok is then false and the icon loop
    // writes nothing either.
    bool ok = save(local2, out, "local2.png") && save(foreigner3, out, "foreigner3.png")
              && save(empty2, out, "empty2.jpg") && save(pass, out, "hkmacaopass.jpg")
              && save(passport, out, "passport.jpg") && save(cardprint, out, "cardprint.jpg")
              && save(logo, out, "Quildo.jpg");
    const struct {
        const char *name;
        QColor colour;
        const char *mark;
    } icons[] = {
        {"read.png", QColor(7, 130, 220), "读"},     {"id_card.png", QColor(7, 160, 230), "证"},
        {"fingerprint.png", QColor(120, 90, 200), "指"}, {"print.png", QColor(60, 150, 90), "印"},
        {"query.png", QColor(230, 150, 30), "查"},   {"tool.png", QColor(110, 110, 120), "设"},
        {"save.png", QColor(40, 120, 200), "存"},    {"remark.png", QColor(7, 201, 255), "注"},
    };
    for (const auto &i : icons)
        ok = ok && save(icon(48, i.colour, QString::fromUtf8(i.mark)), out, i.name);
    // Exit codes: 0 when every picture was written, 1 after a failed write, 2 above for wrong
    // arguments.
    return ok ? 0 : 1;
}
