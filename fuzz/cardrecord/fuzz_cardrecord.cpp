// Arbitrary bytes as a card's text block and as a cached cloud card object: the card record must
// take any of them without reading outside the input, and its getters must answer afterwards.
#include "carddata/idcardinfo.h"
#include "platform/profile.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static const bool init = [] {
        qInstallMessageHandler(quiet);
        return true;
    }();
    (void)init;
    // The first byte chooses the program's encoding, so GBK conversions are driven too.
    initProgram(size > 0 && (bytes[0] & 1) ? Profile::Desktop : Profile::Service);
    const std::string text(reinterpret_cast<const char *>(bytes), size);

    IDCardInfo card;
    const int result = card.parseTextInfo(text);
    if (result != (size / 2 > 124 ? 0 : 253))
        std::abort();
    card.parseInfoFromCache(QJsonDocument::fromJson(QByteArray::fromStdString(text)).object());
    for (auto getter : {&IDCardInfo::getCardType, &IDCardInfo::getName, &IDCardInfo::getEnglishName,
                        &IDCardInfo::getSex, &IDCardInfo::getNationName, &IDCardInfo::getValidPeriod,
                        &IDCardInfo::getOldCardNum, &IDCardInfo::getPicData})
        (card.*getter)();
    return 0;
}
