/*
 * Turns a card's fixed-position text block, or a cached JSON card, into the one private record
 * that the getters read. Both parsers work the same way: they empty the optional fields, store the
 * card-type letter, then let it choose a table that pairs record fields with text positions or
 * JSON keys, and one small loop carries the table out. Whatever a table cannot express, such as a
 * joined name or a computed number, is done after that loop. The record keeps raw text; trimming
 * and encoding happen anew in the getters, so a getter called before any parse returns empty text.
 */
#include "carddata/idcardinfo.h"

#include "carddata/cardcodes.h"
#include "carddata/idcardinfo_p.h"

#include <QDebug>
#include <QTextCodec>

#include <algorithm>

namespace {

// The furthest cut in the tables ends here: position 125 plus 3 characters is 128. A layout that
// reads further needs this limit raised, or its cuts come out short.
constexpr int kBlockChars = 128;    // code units of a full text block
constexpr int kCardTypeChar = 124;  // the card-type letter

using Field = QString IDCardInfoPrivate::*;

// One field of a text-block layout: where it starts and how many characters it has.
struct Cut {
    // A pointer to a member rather than to a string, so one constant table serves every record.
    Field field;
    int position;
    int length;
};

// The layouts by card-type letter. "Y" cuts the English name in two parts and rebuilds the
// previous number; both are done after the table.
const Cut kResidentLayout[] = {
    {&IDCardInfoPrivate::name, 0, 15},        {&IDCardInfoPrivate::sexCode, 15, 1},
    {&IDCardInfoPrivate::nation, 16, 2},      {&IDCardInfoPrivate::birthday, 18, 8},
    {&IDCardInfoPrivate::address, 26, 35},    {&IDCardInfoPrivate::cardNum, 61, 18},
    {&IDCardInfoPrivate::authority, 79, 15},  {&IDCardInfoPrivate::effectDate, 94, 8},
    {&IDCardInfoPrivate::expireDate, 102, 8},
};
const Cut kOldForeignerLayout[] = {
    {&IDCardInfoPrivate::englishName, 0, 60}, {&IDCardInfoPrivate::sexCode, 60, 1},
    {&IDCardInfoPrivate::cardNum, 61, 15},    {&IDCardInfoPrivate::nation, 76, 3},
    {&IDCardInfoPrivate::name, 79, 15},       {&IDCardInfoPrivate::effectDate, 94, 8},
    {&IDCardInfoPrivate::expireDate, 102, 8}, {&IDCardInfoPrivate::birthday, 110, 8},
    // 118-119: the card version, which the record does not keep
    {&IDCardInfoPrivate::authority, 120, 4},
};
// Positions 16 and 17 are not cut, so the nation stays as empty as resetForParse left it.
const Cut kPermitLayout[] = {
    {&IDCardInfoPrivate::name, 0, 15},        {&IDCardInfoPrivate::sexCode, 15, 1},
    {&IDCardInfoPrivate::birthday, 18, 8},    {&IDCardInfoPrivate::address, 26, 35},
    {&IDCardInfoPrivate::cardNum, 61, 18},    {&IDCardInfoPrivate::authority, 79, 15},
    {&IDCardInfoPrivate::effectDate, 94, 8},  {&IDCardInfoPrivate::expireDate, 102, 8},
    {&IDCardInfoPrivate::passNum, 110, 9},    {&IDCardInfoPrivate::issueCount, 119, 2},
};
// The nation takes 121 to 123 and the old number's part 125 to 127, leaving 124 between them for
// the card-type letter.
const Cut kNewForeignerLayout[] = {
    {&IDCardInfoPrivate::name, 0, 15},        {&IDCardInfoPrivate::sexCode, 15, 1},
    {&IDCardInfoPrivate::birthday, 18, 8},    {&IDCardInfoPrivate::cardNum, 61, 18},
    {&IDCardInfoPrivate::effectDate, 94, 8},  {&IDCardInfoPrivate::expireDate, 102, 8},
    {&IDCardInfoPrivate::nation, 121, 3},     {&IDCardInfoPrivate::oldCardNumPart, 125, 3},
};

// A cut that runs past the end of the text is shorter or empty.
template <size_t N>
void cutFields(IDCardInfoPrivate *d, const QString &text, const Cut (&layout)[N])
{
    for (const Cut &c : layout)
        d->*c.field = text.mid(c.position, c.length);
}

// The members of a cached cloud card that fill the record besides the name, by card type;
// "Y" also copies the name into the English name.
struct Member {
    Field field;
    const char *key;
};

// None of these tables lists the name, because parseInfoFromCache reads it first, with a fallback
// that a plain key lookup cannot express.
const Member kOldForeignerMembers[] = {
    {&IDCardInfoPrivate::sexCode, "sexCode"},       {&IDCardInfoPrivate::cardNum, "cardNum"},
    {&IDCardInfoPrivate::nation, "nation"},         {&IDCardInfoPrivate::effectDate, "effectDate"},
    {&IDCardInfoPrivate::expireDate, "expireDate"}, {&IDCardInfoPrivate::birthday, "birthday"},
    {&IDCardInfoPrivate::authority, "authority"},
};
const Member kPermitMembers[] = {
    {&IDCardInfoPrivate::sexCode, "sexCode"},       {&IDCardInfoPrivate::birthday, "birthday"},
    {&IDCardInfoPrivate::address, "address"},       {&IDCardInfoPrivate::cardNum, "cardNum"},
    {&IDCardInfoPrivate::authority, "authority"},   {&IDCardInfoPrivate::effectDate, "effectDate"},
    {&IDCardInfoPrivate::expireDate, "expireDate"},
};
const Member kNewForeignerMembers[] = {
    {&IDCardInfoPrivate::sexCode, "sexCode"},       {&IDCardInfoPrivate::birthday, "birthday"},
    {&IDCardInfoPrivate::englishName, "name"},      {&IDCardInfoPrivate::cardNum, "cardNum"},
    {&IDCardInfoPrivate::effectDate, "effectDate"}, {&IDCardInfoPrivate::expireDate, "expireDate"},
    {&IDCardInfoPrivate::nation, "nation"},
};
const Member kResidentMembers[] = {
    {&IDCardInfoPrivate::sexCode, "sexCode"},       {&IDCardInfoPrivate::nation, "nation"},
    {&IDCardInfoPrivate::birthday, "birthday"},     {&IDCardInfoPrivate::address, "address"},
    {&IDCardInfoPrivate::cardNum, "cardNum"},       {&IDCardInfoPrivate::authority, "authority"},
    {&IDCardInfoPrivate::effectDate, "effectDate"}, {&IDCardInfoPrivate::expireDate, "expireDate"},
};

// A member that is missing or holds no string reads as empty text.
QString memberText(const QJsonObject &card, const char *key)
{
    // An absent key gives an undefined value, which is not a string either. No conversion is
    // tried: "sexCode" holding the JSON number 1 reads as empty, while the string "1" is kept.
    const QJsonValue value = card.value(QLatin1String(key));
    return value.isString() ? value.toString() : QStringLiteral("");
}

template <size_t N>
void copyMembers(IDCardInfoPrivate *d, const QJsonObject &card, const Member (&members)[N])
{
    for (const Member &m : members)
        d->*m.field = memberText(card, m.key);
}

// What every parse empties before it fills the record.
void resetForParse(IDCardInfoPrivate *d)
{
    // Card type, name, sex code, card number, birthday and authority are not listed because every
    // branch of both parsers assigns them. A new layout that leaves one of them out must empty it
    // itself, or the previous card's value shows through.
    for (QString *text : {&d->passNum, &d->issueCount, &d->englishName, &d->address, &d->nation,
                          &d->effectDate, &d->expireDate, &d->oldCardNumPart, &d->oldCardNum})
        *text = QString();
}

// The first 128 code units of the UTF-16 little-endian block: no layout reads further, so a
// longer block costs no more than a full one. A trailing odd byte is ignored.
QString blockText(const std::string &bytes)
{
    // Capping the count before the cast also keeps the conversion to int in range, however long
    // the input is.
    const size_t units = std::min<size_t>(bytes.size() / 2, kBlockChars);
    // The characters start out undefined, so the loop has to write every one of them.
    QString text(int(units), Qt::Uninitialized);
    QChar *out = text.data();
    for (size_t i = 0; i < units; ++i) {
        // Without the unsigned cast, a byte of 0x80 or more could be sign-extended where char is
        // signed and would overwrite the high half. Bytes 0x37 0x75 give 0x7537, "男".
        const auto lo = static_cast<unsigned char>(bytes[2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        out[i] = QChar(ushort(lo | (hi << 8)));
    }
    return text;
}

std::string local8Bit(const QString &text)
{
    return cardTextCodec()->fromUnicode(text).toStdString();
}

std::string field(const QString &text)
{
    // Only blanks at the two ends go; those inside a name or address stay.
    return local8Bit(text.trimmed());
}

// The previous-format 15-character number of a "Y" card: the 14 characters taken from the
// nationality, the card number and the three characters kept for it, then their check digit.
QString previousCardNumber(const QString &nation, const QString &cardNum, const QString &part)
{
    // The part is the last cut of the block, so a block of 125 to 127 characters leaves it short,
    // and the number is then empty instead of malformed.
    const QString p = part.trimmed();
    if (p.size() < 3)
        return QStringLiteral("");
    // 3 + 2 + 2 + 6 + 1 characters make 14. Nation "FRA", card number "912345678901234567" and
    // part "456" give "FRA" "12" "45" "890123" "6", and the check digit follows as the fifteenth.
    // Only the part is trimmed, so blanks in the other two would be carried along.
    const QString s = nation + cardNum.mid(1, 2) + p.left(2) + cardNum.mid(8, 6) + p.mid(2, 1);
    QByteArray bytes = cardTextCodec()->fromUnicode(s);
    bytes.append(mrzCheckDigit(bytes));
    return cardTextCodec()->toUnicode(bytes);
}

} // namespace

IDCardInfo::IDCardInfo() : d_ptr(new IDCardInfoPrivate) {}

IDCardInfo::~IDCardInfo()
{
    qDebug("IDCardInfo::~IDCardInfo");
    delete d_ptr;
}

int IDCardInfo::parseTextInfo(const std::string &text)
{
    // 249 bytes count as 124 characters and are refused, since position 124 does not exist; 250
    // bytes are the least that pass. The test comes before the reset so that a refused block
    // leaves the record as it was.
    const size_t totalChars = text.size() / 2;
    if (totalChars <= size_t(kCardTypeChar))
        return 253;
    qDebug().noquote().nospace() << "IDCardInfo::parseTextInfo total info " << totalChars;

    IDCardInfoPrivate *d = d_ptr;
    const QString t = blockText(text);
    resetForParse(d);
    d->cardType = t.mid(kCardTypeChar, 1);

    if (d->cardType == QLatin1String("I")) {
        cutFields(d, t, kOldForeignerLayout);
    } else if (d->cardType == QLatin1String("J")) {
        qDebug("gang ao tai");
        cutFields(d, t, kPermitLayout);
    } else if (d->cardType == QLatin1String("Y")) {
        qDebug("new foreign");
        cutFields(d, t, kNewForeignerLayout);
        // The pieces are joined untrimmed, 35 + 11 characters, so a name that runs across the
        // break keeps its exact spacing.
        d->englishName = t.mid(26, 35) + t.mid(110, 11);
        d->authority = QStringLiteral("");
        // Has to follow cutFields, which supplies all three arguments.
        d->oldCardNum = previousCardNumber(d->nation, d->cardNum, d->oldCardNumPart);
    } else {
        // An unknown or blank letter is no error: it is read as a resident card, and the letter
        // itself stays available through getCardType.
        cutFields(d, t, kResidentLayout);
    }
    return 0;
}

int IDCardInfo::parseInfoFromCache(QJsonObject card)
{
    IDCardInfoPrivate *d = d_ptr;
    qDebug("parseInfoFromCache!");
    resetForParse(d);
    d->cardType = memberText(card, "cardType");

    if (d->cardType == QLatin1String("J"))
        qDebug("gang ao tai");
    else if (d->cardType == QLatin1String("Y"))
        qDebug("new foreign");
    d->name = memberText(card, "name");
    // Applies to every card type. A name made only of blanks is not empty and therefore prevents
    // the fallback.
    if (d->name.isEmpty())
        d->name = memberText(card, "englishName");

    if (d->cardType == QLatin1String("I")) {
        copyMembers(d, card, kOldForeignerMembers);
    } else if (d->cardType == QLatin1String("J")) {
        copyMembers(d, card, kPermitMembers);
        d->passNum = QStringLiteral("");
        d->issueCount = QStringLiteral("");
    } else if (d->cardType == QLatin1String("Y")) {
        copyMembers(d, card, kNewForeignerMembers);
        d->authority = QStringLiteral("");
        d->oldCardNumPart = QStringLiteral("");
        d->oldCardNum = QStringLiteral("");
    } else {
        copyMembers(d, card, kResidentMembers);
    }
    // Assigned even when the member is absent, so the previous card's photo bytes never outlive a
    // cached parse.
    d->picData = QByteArray::fromBase64(memberText(card, "imageBase64").toUtf8());
    return 0;
}

void IDCardInfo::clear()
{
    IDCardInfoPrivate *d = d_ptr;
    for (QString *text : {&d->cardType, &d->englishName, &d->sexCode, &d->cardNum, &d->nation,
                          &d->name, &d->effectDate, &d->expireDate, &d->birthday, &d->authority,
                          &d->address, &d->passNum, &d->issueCount})
        text->clear();
    d->picData.clear();
    d->fingerData.clear();
}

std::string IDCardInfo::getCardType() { return field(d_ptr->cardType); }
std::string IDCardInfo::getName() { return field(d_ptr->name); }
std::string IDCardInfo::getEnglishName() { return field(d_ptr->englishName); }
std::string IDCardInfo::getSexCode() { return field(d_ptr->sexCode); }
std::string IDCardInfo::getSex() { return local8Bit(genderText(d_ptr->sexCode)); }

// Compares the stored code exactly, without trimming: a cached " 1" counts as unknown.
std::string IDCardInfo::getSexWithEnglish()
{
    if (d_ptr->sexCode == QLatin1String("1"))
        return local8Bit(QStringLiteral("男/M"));
    if (d_ptr->sexCode == QLatin1String("2"))
        return local8Bit(QStringLiteral("女/F"));
    return local8Bit(QStringLiteral("未知"));
}

std::string IDCardInfo::getCardNum() { return field(d_ptr->cardNum); }
std::string IDCardInfo::getNation() { return field(d_ptr->nation); }
std::string IDCardInfo::getNationName() { return codeToName(local8Bit(d_ptr->nation)); }
std::string IDCardInfo::getBirthday() { return field(d_ptr->birthday); }
std::string IDCardInfo::getEffectDate() { return field(d_ptr->effectDate); }
std::string IDCardInfo::getExpireDate() { return field(d_ptr->expireDate); }

std::string IDCardInfo::getValidPeriod()
{
    // Both values go in with one arg call, so a "%2" inside the first is not taken for a
    // placeholder. Two empty dates give "-".
    return local8Bit(QStringLiteral("%1-%2").arg(d_ptr->effectDate, d_ptr->expireDate));
}

std::string IDCardInfo::getAuthority() { return field(d_ptr->authority); }
std::string IDCardInfo::getAddress() { return field(d_ptr->address); }
std::string IDCardInfo::getPassNum() { return field(d_ptr->passNum); }
std::string IDCardInfo::getIssueCount() { return field(d_ptr->issueCount); }
std::string IDCardInfo::getOldCardNum() { return field(d_ptr->oldCardNum); }
// Photo bytes are binary and go out without the trimming and encoding that text fields get.
std::string IDCardInfo::getPicData() { return d_ptr->picData.toStdString(); }
std::string IDCardInfo::getFingerData() { return d_ptr->fingerData.toStdString(); }
// The copy shares its pixels with the record until one of them is changed; it is a null image
// while no portrait has been decoded.
QImage IDCardInfo::getImage() { return d_ptr->wltImage; }
