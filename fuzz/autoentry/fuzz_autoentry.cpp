// Width conversions, pinyin and the configuration file parser on any bytes.
#include "desktop/autoentry/entryconfigfile.h"
#include "desktop/autoentry/pinyin.h"
#include "desktop/autoentry/widthconv.h"

#include <QTextCodec>

#include <cstdint>
#include <cstdlib>

// Aborts as soon as a result breaks its rule: the size bounds of both width conversions, their
// round trip, pinyin of A to Z only, and a parsed configuration with at least one item, even from
// empty input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray in(reinterpret_cast<const char *>(data), int(size));
    const QByteArray full = toFullWidth(in);
    const QByteArray half = toHalfWidth(in);
    if (full.size() > 2 * in.size() || half.size() > in.size())
        abort();
    // Printable ASCII survives the round trip.
    const QByteArray ascii = in.left(64).replace('\0', 'a');
    bool printable = true;
    // Bytes from 0x80 up fail whether char is signed or not, and a space fails too; empty input
    // stays printable.
    for (char c : ascii)
        printable = printable && c >= 0x21 && c <= 0x7E;
    if (printable && toHalfWidth(toFullWidth(ascii)) != ascii)
        abort();
    const QString text = QTextCodec::codecForName("GBK")->toUnicode(in);
    const QString py = toPinyin(text);
    for (QChar c : py)
        if (c < 'A' || c > 'Z')
            abort();
    const EntryConfigFile f = parseEntryConfigFile(in);
    if (f.items.isEmpty())
        abort();
    return 0;
}
