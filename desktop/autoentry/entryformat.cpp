/*
 * Turns one item of an entry sequence into the text to type. entryItemText sets key items aside
 * through entryKeyOf, sends a known field label to its formatter and passes other text through
 * unchanged. Where a formatter has a document source, hasDoc() decides between the document list
 * and the card, and its five-entry minimum is what makes the fixed indexes 0 to 4 valid. The sex
 * and nation formatters can also act: they press Down through the injector and return the marker,
 * so calling them twice moves the target's selection twice.
 */
#include "desktop/autoentry/entryformat.h"

#include "carddata/cardcodes.h"
#include "carddata/idcardinfo.h"
#include "desktop/autoentry/pinyin.h"
#include "desktop/autoentry/widthconv.h"
#include "platform/logsetup.h"

#include <QLoggingCategory>
#include <QSettings>
#include <QTextCodec>

#include <algorithm>

const QString kEntryKeyMarker = QStringLiteral("key");

namespace {

Q_LOGGING_CATEGORY(lcEntry, "idstation.autoentry")

QTextCodec *gbk()
{
    // Looked up once and owned by Qt, so it must not be deleted. Naming GBK explicitly keeps the
    // byte rules of the width conversions valid in any locale.
    static QTextCodec *const c = QTextCodec::codecForName("GBK");
    return c;
}

// A nation code of a cached record can be any number; no target list holds more entries.
constexpr int kMaxPresses = 99;

// A count of 0 or less presses nothing. lastWait replaces the final wait only: two presses with
// lastWait 100 pass 10 and then 100.
void pressDown(os::KeyInjector &keys, int times, int lastWait = 10)
{
    times = std::clamp(times, 0, kMaxPresses);
    for (int i = 0; i < times; ++i)
        os::pressKey(keys, os::VkDown, 10, i + 1 == times ? lastWait : 10);
}

// Cuts by position without checking for a date: "20240131" gives "2024.01.31", and an empty text
// still gives "..".
QString dotted(const QString &d)
{
    return d.mid(0, 4) + '.' + d.mid(4, 2) + '.' + d.mid(6, 2);
}

} // namespace

EntryCard EntryCard::fromRecord(IDCardInfo &info)
{
    QTextCodec *c = cardTextCodec();
    auto t = [c](const std::string &s) { return c->toUnicode(s.data(), int(s.size())); };
    EntryCard e;
    e.name = t(info.getName());
    e.sex = t(info.getSex());
    e.sexCode = t(info.getSexCode());
    e.nationCode = t(info.getNation());
    e.nationName = t(info.getNationName());
    e.cardType = t(info.getCardType());
    e.birthDate = t(info.getBirthday());
    e.validStart = t(info.getEffectDate());
    e.validEnd = t(info.getExpireDate());
    e.address = t(info.getAddress());
    e.number = t(info.getCardNum());
    e.issuer = t(info.getAuthority());
    e.passNum = t(info.getPassNum());
    e.issueCount = t(info.getIssueCount());
    e.englishName = t(info.getEnglishName());
    e.oldCardNum = t(info.getOldCardNum());
    return e;
}

// A value that is not a number also reads 0 and so selects the plain form.
EntryOptions EntryOptions::fromSettings(QSettings &s)
{
    EntryOptions o;
    auto v = [&s](const char *key) { return s.value(QLatin1String(key), 0).toInt(); };
    o.name = v("set/name");
    o.sex = v("set/sex");
    o.nation = v("set/nation");
    o.date = v("set/date");
    o.end = v("set/end");
    o.time = v("set/time");
    o.address = v("set/address");
    o.num = v("set/num");
    o.issue = v("set/issue");
    return o;
}

// The input is taken as yyyyMMdd by position. "20240131" with format 1 gives "2024/01/31"; a
// format outside 0 to 3 returns the text untouched.
QString formatDate(const QString &d, int format)
{
    const QString y = d.mid(0, 4), m = d.mid(4, 2), day = d.mid(6, 2);
    switch (format) {
    case 0: return y + '-' + m + '-' + day;
    case 1: return y + '/' + m + '/' + day;
    case 2: return y + QStringLiteral("年") + m + QStringLiteral("月") + day + QStringLiteral("日");
    case 3: return y + '.' + m + '.' + day;
    default: return d;
    }
}

// Any option but 0 selects pinyin, where characters without a syllable, such as Latin letters,
// vanish from the result.
QString formatName(const EntryInput &in)
{
    const QString name = in.hasDoc() ? in.doc.at(0) : in.card.name;
    return in.opt.name == 0 ? name : toPinyin(name);
}

QString formatSex(const EntryInput &in, os::KeyInjector &keys)
{
    const QString s = in.hasDoc() ? in.doc.at(3) : in.card.sex;
    const bool male = s == QStringLiteral("男"), female = s == QStringLiteral("女");
    switch (in.opt.sex) {
    case 0: return s;
    case 1: return s + QStringLiteral("性");
    // The code comes from the card even when the text above came from a document.
    case 2: return in.card.sexCode;
    case 3: return male ? QStringLiteral("M") : female ? QStringLiteral("F") : s;
    case 4: return male ? QStringLiteral("Male") : female ? QStringLiteral("Female") : s;
    case 5:
        // One press for male, two for female, none for any other text; the marker is returned even
        // when nothing was pressed.
        pressDown(keys, male ? 1 : female ? 2 : 0);
        return kEntryKeyMarker;
    default:
        // Here the list is taken to start at male, so only female needs a press, followed by the
        // longer wait.
        pressDown(keys, female ? 1 : 0, 100);
        return kEntryKeyMarker;
    }
}

QString formatNation(const EntryInput &in, os::KeyInjector &keys)
{
    // hasDoc() guarantees entries 0 to 4 only; value() yields an empty text for a missing entry 5,
    // where at() would be out of range.
    if (in.hasDoc())
        return in.doc.value(5);
    const QString &n = in.card.nationName, &c = in.card.nationCode;
    bool ok = false;
    int num = c.toInt(&ok, 10);
    if (!ok)
        num = 0;
    switch (in.opt.nation) {
    case 0:
        // These card types take the name without the suffix, and the type below yields an empty
        // text.
        if (in.card.cardType == QLatin1String("I") || in.card.cardType == QLatin1String("Y"))
            return n;
        if (in.card.cardType == QLatin1String("J"))
            return QString();
        return n + QStringLiteral("族");
    case 1: return n;
    // Drops a single leading zero: "05" becomes "5", while "11" stays.
    case 2: return c.startsWith('0') ? c.mid(1) : c;
    case 3:
    case 4: return c;
    case 5:
        // Code 5 gives five presses, as if the list had an entry before the first nation. The
        // default case starts on the first nation and gives four; there, codes 0 and 1 press
        // nothing.
        pressDown(keys, num);
        return kEntryKeyMarker;
    default:
        pressDown(keys, num >= 2 ? num - 1 : 0);
        return kEntryKeyMarker;
    }
}

QString formatBirthDate(const EntryInput &in)
{
    return formatDate(in.hasDoc() ? in.doc.at(1) : in.card.birthDate, in.opt.date);
}

// Options 0 and 1 both leave the text alone. The others pass it through GBK, so characters outside
// that set do not survive, and ideographic spaces are dropped.
static QString halfWidthUnless(const QString &text, int option)
{
    if (option == 0 || option == 1)
        return text;
    return gbk()->toUnicode(toHalfWidth(gbk()->fromUnicode(text)));
}

QString formatAddress(const EntryInput &in) { return halfWidthUnless(in.card.address, in.opt.address); }
QString formatIssuer(const EntryInput &in) { return halfWidthUnless(in.card.issuer, in.opt.issue); }

QString formatNumber(const EntryInput &in)
{
    const QString v = in.hasDoc() ? in.doc.at(4) : in.card.number;
    qCDebug(lcEntry).noquote() << QStringLiteral("证件号码:") << personal(v);
    if (in.opt.num == 0)
        return v;
    if (in.opt.num == 1) {
        // Option 1 widens the digits of a card number only; a document number is returned as it
        // is.
        if (in.hasDoc()) {
            qCDebug(lcEntry).noquote() << QStringLiteral("证件号码1:") << personal(v);
            return v;
        }
        qCDebug(lcEntry).noquote() << QStringLiteral("证件号码2:") << personal(v);
        return gbk()->toUnicode(toFullWidth(gbk()->fromUnicode(in.card.number)));
    }
    qCDebug(lcEntry).noquote() << QStringLiteral("证件号码3:") << personal(v);
    return v;
}

QString formatValidStart(const EntryInput &in) { return formatDate(in.card.validStart, in.opt.date); }

// The open-ended marker is not a date, so option 0 returns it before formatDate could cut it up.
// Otherwise a far date replaces it and is shaped like any other: end 1 with date 0 gives
// "2099-12-31".
QString formatValidEnd(const EntryInput &in)
{
    QString e = in.card.validEnd;
    if (e == QStringLiteral("长期")) {
        if (in.opt.end == 0)
            return e;
        e = in.opt.end == 1 ? QStringLiteral("20991231") : QStringLiteral("29991231");
    }
    return formatDate(e, in.opt.date);
}

// A document supplies a single date instead of a range. For a card with a time option other than
// 0, the result is the difference of the years alone: 20150301 to 20350301 gives "20", and months
// and days are not considered.
QString formatValidPeriod(const EntryInput &in)
{
    if (in.hasDoc())
        return dotted(in.doc.at(2));
    const QString &s = in.card.validStart, &e = in.card.validEnd;
    if (e == QStringLiteral("长期"))
        return e;
    if (in.opt.time == 0)
        return dotted(s) + '-' + dotted(e);
    return QString::number(e.left(4).toInt() - s.left(4).toInt());
}

// Labels must match exactly. Since 0 means no key, each row of the table needs a nonzero code.
int entryKeyOf(const QString &item)
{
    static const struct { const char *name; int vk; } keys[] = {
        {"TAB键", os::VkTab},   {"Enter键", os::VkReturn}, {"PgUp键", os::VkPrior},
        {"PgDn键", os::VkNext}, {"↑键", os::VkUp},         {"↓键", os::VkDown},
        {"←键", os::VkLeft},    {"→键", os::VkRight},      {"Home键", os::VkHome},
        {"End键", os::VkEnd},   {"空格键", os::VkSpace},   {"F2键", os::VkF2},
    };
    for (const auto &k : keys)
        if (item == QString::fromUtf8(k.name))
            return k.vk;
    return 0;
}

void runEntryKey(os::KeyInjector &keys, int vk)
{
    if (vk == os::VkTab) {
        keys.sleepMs(100);
        os::pressKey(keys, vk, 0, 0);
    } else {
        keys.sleepMs(10);
        os::pressKey(keys, vk, 10, 0);
    }
}

std::optional<QString> entryItemText(const QString &item, const EntryInput &in, os::KeyInjector &keys)
{
    // Must come first: a key label matches no field below and would otherwise be typed as free
    // text.
    if (entryKeyOf(item))
        return std::nullopt;
    const auto is = [&item](const char *name) { return item == QString::fromUtf8(name); };
    if (is("姓名")) return formatName(in);
    if (is("性别")) return formatSex(in, keys);
    if (is("民族")) return formatNation(in, keys);
    if (is("出生日期")) return formatBirthDate(in);
    if (is("住址")) return formatAddress(in);
    if (is("证件号码")) return formatNumber(in);
    if (is("签发机关")) return formatIssuer(in);
    if (is("有效生产日期")) return formatValidStart(in);
    if (is("有效结束日期")) return formatValidEnd(in);
    if (is("有效期限")) return formatValidPeriod(in);
    if (is("通行证号码")) return in.card.passNum;
    if (is("通行次数")) return in.card.issueCount;
    if (is("既往版本证件号码")) return in.card.oldCardNum;
    if (is("英文名")) {
        if (!in.hasDoc())
            return in.card.englishName;
        // Type 0 reads the name from entry 0; type 1 reads entry 8, but only from a list of at
        // least ten entries, and otherwise gives an empty text, which differs from the nullopt of
        // other types.
        if (in.docType == 0)
            return in.doc.at(0);
        if (in.docType == 1)
            return in.doc.size() >= 10 ? in.doc.at(8) : QString();
        return std::nullopt;
    }
    return item;
}
