// Cell texts of the export on any stored value: what reaches the workbook holds no character XML
// cannot carry, fits a cell, and never ends in half a surrogate pair.
#include "desktop/output/sheetwriter.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Repeated so that short inputs also cross the cell limit.
    const QString in = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QString text = size && data[0] == 'L' ? in.repeated(40000 / qMax(1, int(in.size())) + 1) : in;
    bool cut = false;
    const QString out = SheetWriter::cellText(text, &cut);
    if (out.size() > SheetWriter::kMaxCellLength || (cut && out.size() < SheetWriter::kMaxCellLength - 1))
        abort();
    for (const QChar c : out)
        if ((c.unicode() < 0x20 && c != '\t' && c != '\n' && c != '\r') || c.unicode() == 0xFFFE || c.unicode() == 0xFFFF)
            abort();
    if (!out.isEmpty() && out.back().isHighSurrogate() && cut)
        abort();
    return 0;
}
