// The page painters on arbitrary field texts and list lengths: nothing may crash, hang or grow
// without bound, whatever the stored values are.
#include "desktop/output/printpages.h"

#include <QGuiApplication>
#include <QImage>
#include <QList>
#include <QPainter>

#include <cstdint>
#include <cstdlib>

namespace {

QGuiApplication *app = nullptr;

} // namespace

// Qt's font database keeps the fontconfig patterns of the fallback fonts it matched until the
// process ends; the fuzzer's fast unwinding sees only fontconfig's frame of those allocations.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app = new QGuiApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int cards = data[0] % 11;
    const int items = data[1] % 12;
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char *>(data) + 2, int(size) - 2).split('\0');
    QStringList texts;
    for (const QByteArray &p : parts)
        texts << QString::fromUtf8(p);
    auto field = [&](int i) { return texts.value(i); };

    CardPrint c;
    c.name = field(0);
    c.sex = field(1);
    c.nation = field(2);
    c.born = field(3);
    c.address = field(4);
    c.authority = field(5);
    c.setPeriod(field(6));
    c.number = field(7);
    const QString watermark = field(8).left(4096);
    const QImage cardTemplate(64, 80, QImage::Format_RGB32);

    QImage page(200, 280, QImage::Format_RGB32);
    QPainter p(&page);
    paintCardPage(p, 96, c, cardTemplate, watermark);
    p.resetTransform();
    paintCardsPage(p, 144, cards > 4, QVector<CardPrint>(cards, c), cardTemplate, QDateTime(), watermark);
    p.resetTransform();

    QStringList list;
    for (int i = 0; i < items; ++i)
        list << field(i);
    DocumentPrint d;
    if (documentFromMessageList(list, data[0] & 1 ? 0 : 1, &d)) {
        if (list.size() != (d.passport ? 9 : 10))
            abort();
        paintDocumentPage(p, 96, d, QImage(113, 65, QImage::Format_RGB32), watermark);
    }
    return 0;
}
