// The document record made from a read_result text: the first byte picks the document type.

#include "desktop/records/passportreply.h"

#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>

// Parses the bytes after the first and aborts if an object's photo name leaves the pattern, the
// item count doesn't fit the type, or an item is empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int docType = int(data[0] % 4) - 1;
    const DocumentReply r = documentFromReply(docType, QByteArray(reinterpret_cast<const char *>(data + 1), int(size - 1)));
    static const QRegularExpression safeName(QStringLiteral("^passPortPic_[A-Za-z0-9]*\\.jpg$"));
    if (!safeName.match(r.photoFileName).hasMatch() && r.isObject)
        abort();
    // First byte 5 gives type 5 % 4 - 1 = 0, so eight items; types -1 and 2 expect none.
    const int expected = !r.isObject ? 0 : docType == 0 ? 8 : docType == 1 ? 9 : 0;
    if (r.items.size() != expected)
        abort();
    for (const QString &item : r.items)
        if (item.isEmpty())
            abort();
    return 0;
}
