/*
 * Converts text to pinyin by turning each character into a GB 2312 code and searching two
 * compiled-in tables. Both are binary searched, so their rows must stay sorted by code.
 */
#include "desktop/autoentry/pinyin.h"

#include <QTextCodec>

#include <algorithm>

using namespace pinyin_detail;

QString gbToPinyin(int code)
{
    if (code >= 5601 && code <= 8794) {
        const Entry *end = levelTwo + levelTwoCount;
        const Entry *e = std::lower_bound(levelTwo, end, code,
                                          [](const Entry &x, int c) { return x.code < c; });
        // A code missing here falls through to the range table.
        if (e != end && e->code == code)
            return QString::fromLatin1(e->syllable);
    }
    const Row *end = levelOne + levelOneCount;
    const Row *r = std::lower_bound(levelOne, end, code,
                                    [](const Row &x, int c) { return x.last < c; });
    // lower_bound only finds the first range ending at or after the code; checking its start
    // rejects codes in the gaps between ranges.
    if (r != end && r->first <= code && code <= r->last)
        return QString::fromLatin1(r->syllable);
    return QString();
}

QString toPinyin(const QString &text)
{
    static QTextCodec *const gbk = QTextCodec::codecForName("GBK");
    QString out;
    for (const QChar c : text) {
        // One UTF-16 unit at a time, as the conversion is defined; a lone surrogate encodes as
        // the one substitute byte and adds nothing.
        const QByteArray b = gbk->fromUnicode(QString(c));
        if (b.size() != 2)
            continue;
        const int b1 = static_cast<unsigned char>(b[0]);
        const int b2 = static_cast<unsigned char>(b[1]);
        if (b1 < 0xA1 || b2 < 0xA1)
            continue;
        // Bytes 0xB0 0xA1 give (176 - 160) * 100 + (161 - 160) = 1601.
        out += gbToPinyin((b1 - 160) * 100 + (b2 - 160));
    }
    return out;
}
