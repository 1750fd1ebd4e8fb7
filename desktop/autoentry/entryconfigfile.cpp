/*
 * Converts between the dialog's sequence and options and the bytes of a configuration file, with
 * the writer choosing the encoding and the reader detecting it.
 */
#include "desktop/autoentry/entryconfigfile.h"

#include <QTextCodec>

QByteArray buildEntryConfigFile(const QStringList &items, const EntryFileOptions &options)
{
    QStringList fields{items.join(QStringLiteral("###"))};
    for (int v : options)
        fields << QString::number(v);
    const QString text = fields.join(QStringLiteral("@@@"));
    QTextCodec *gbk = QTextCodec::codecForName("GBK");
    if (gbk->canEncode(text))
        return gbk->fromUnicode(text);
    return text.toUtf8();
}

EntryConfigFile parseEntryConfigFile(const QByteArray &bytes)
{
    QByteArray data = bytes;
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    EntryConfigFile f;
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    f.text = QTextCodec::codecForName("UTF-8")->toUnicode(data.constData(), data.size(), &state);
    // remainingChars catches a multi-byte character cut off at the end of the data, which
    // invalidChars alone would miss.
    if (state.invalidChars > 0 || state.remainingChars > 0)
        f.text = QTextCodec::codecForName("GBK")->toUnicode(data);
    const QStringList fields = f.text.split(QStringLiteral("@@@"));
    f.items = fields.at(0).split(QStringLiteral("###"));
    // The items and ten options make eleven fields; further ones are ignored, and with fewer the
    // options stay 0.
    if (fields.size() > 10) {
        f.hasOptions = true;
        for (int i = 0; i < 10; ++i)
            f.options[i] = fields.at(i + 1).toInt(); // a non-number reads 0
    }
    return f;
}
