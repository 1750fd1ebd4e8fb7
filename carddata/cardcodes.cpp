/*
 * Turns the codes stored on cards into Chinese texts and computes check digits for
 * machine-readable-zone fields. Two constant tables are merged into one map on the first lookup,
 * and both forms of codeToName read that map. The byte-string form is a wrapper: it decodes the
 * code with the codec chosen by the program's profile, uses the QString form, and encodes the name
 * with the same codec. The gender text and the check digit depend on their argument alone.
 */
#include "carddata/cardcodes.h"

#include "platform/profile.h"

#include <QMap>
#include <QTextCodec>

#include <cstring>

namespace {

// One table row. Both members point to string literals, so the tables own nothing and the texts
// live as long as the process. They are read as UTF-8 when the map is built, so the literals must
// be compiled as UTF-8.
struct CodeName {
    const char *code;
    const char *name;
};

// GB 3304-91: the 56 ethnic groups without the suffix 族, then the further codes; there is no 58.
const CodeName kNations[] = {
    {"01", "汉"}, {"02", "蒙古"}, {"03", "回"}, {"04", "藏"},
    {"05", "维吾尔"}, {"06", "苗"}, {"07", "彝"}, {"08", "壮"},
    {"09", "布依"}, {"10", "朝鲜"}, {"11", "满"}, {"12", "侗"},
    {"13", "瑶"}, {"14", "白"}, {"15", "土家"}, {"16", "哈尼"},
    {"17", "哈萨克"}, {"18", "傣"}, {"19", "黎"}, {"20", "傈僳"},
    {"21", "佤"}, {"22", "畲"}, {"23", "高山"}, {"24", "拉祜"},
    {"25", "水"}, {"26", "东乡"}, {"27", "纳西"}, {"28", "景颇"},
    {"29", "柯尔克孜"}, {"30", "土"}, {"31", "达斡尔"}, {"32", "仫佬"},
    {"33", "羌"}, {"34", "布朗"}, {"35", "撒拉"}, {"36", "毛南"},
    {"37", "仡佬"}, {"38", "锡伯"}, {"39", "阿昌"}, {"40", "普米"},
    {"41", "塔吉克"}, {"42", "怒"}, {"43", "乌孜别克"}, {"44", "俄罗斯"},
    {"45", "鄂温克"}, {"46", "德昂"}, {"47", "保安"}, {"48", "裕固"},
    {"49", "京"}, {"50", "塔塔尔"}, {"51", "独龙"}, {"52", "鄂伦春"},
    {"53", "赫哲"}, {"54", "门巴"}, {"55", "珞巴"}, {"56", "基诺"},
    {"57", "其它"}, {"59", "穿青人"}, {"60", "家人"}, {"97", "其它"},
    {"98", "外国人入籍"}, {"99", "其它"},
};

// GB/T 2659-2000 in the order of the standard (so ROM, TMP, YUG and ANT are still there, and
// Palestine is PST).
const CodeName kCountries[] = {
    {"AFG", "阿富汗"}, {"ALB", "阿尔巴尼亚"}, {"DZA", "阿尔及利亚"}, {"ASM", "美属萨摩亚"},
    {"AND", "安道尔"}, {"AGO", "安哥拉"}, {"AIA", "安圭拉"}, {"ATA", "南极洲"},
    {"ATG", "安提瓜和巴布达"}, {"ARG", "阿根廷"}, {"ARM", "亚美尼亚"}, {"ABW", "阿鲁巴"},
    {"AUS", "澳大利亚"}, {"AUT", "奥地利"}, {"AZE", "阿塞拜疆"}, {"BHS", "巴哈马"},
    {"BHR", "巴林"}, {"BGD", "孟加拉国"}, {"BRB", "巴巴多斯"}, {"BLR", "白俄罗斯"},
    {"BEL", "比利时"}, {"BLZ", "伯利兹"}, {"BEN", "贝宁"}, {"BMU", "百慕大"},
    {"BTN", "不丹"}, {"BOL", "玻利维亚"}, {"BIH", "波黑"}, {"BWA", "博茨瓦纳"},
    {"BVT", "布维岛"}, {"BRA", "巴西"}, {"IOT", "英属印度洋领土"}, {"BRN", "文莱"},
    {"BGR", "保加利亚"}, {"BFA", "布基纳法索"}, {"BDI", "布隆迪"}, {"KHM", "柬埔寨"},
    {"CMR", "喀麦隆"}, {"CAN", "加拿大"}, {"CPV", "佛得角"}, {"CYM", "开曼群岛"},
    {"CAF", "中非"}, {"TCD", "乍得"}, {"CHL", "智利"}, {"CHN", "中国"},
    {"HKG", "香港"}, {"MAC", "澳门"}, {"TWN", "台湾"}, {"CXR", "圣诞岛"},
    {"CCK", "科科斯(基林)群岛"}, {"COL", "哥伦比亚"}, {"COM", "科摩罗"}, {"COG", "刚果（布）"},
    {"COD", "刚果（金）"}, {"COK", "库克群岛"}, {"CRI", "哥斯达黎加"}, {"CIV", "科特迪瓦"},
    {"HRV", "克罗地亚"}, {"CUB", "古巴"}, {"CYP", "塞浦路斯"}, {"CZE", "捷克"},
    {"DNK", "丹麦"}, {"DJI", "吉布提"}, {"DMA", "多米尼克"}, {"DOM", "多米尼加共和国"},
    {"TMP", "东帝汶"}, {"ECU", "厄瓜多尔"}, {"EGY", "埃及"}, {"SLV", "萨尔瓦多"},
    {"GNQ", "赤道几内亚"}, {"ERI", "厄立特里亚"}, {"EST", "爱沙尼亚"}, {"ETH", "埃塞俄比亚"},
    {"FLK", "福克兰群岛（马尔维纳斯）"}, {"FRO", "法罗群岛"}, {"FJI", "斐济"}, {"FIN", "芬兰"},
    {"FRA", "法国"}, {"GUF", "法属圭亚那"}, {"PYF", "法属波利尼西亚"}, {"ATF", "法属南部领土"},
    {"GAB", "加蓬"}, {"GMB", "冈比亚"}, {"GEO", "格鲁吉亚"}, {"DEU", "德国"},
    {"GHA", "加纳"}, {"GIB", "直布罗陀"}, {"GRC", "希腊"}, {"GRL", "格陵兰"},
    {"GRD", "格林纳达"}, {"GLP", "瓜德罗普"}, {"GUM", "关岛"}, {"GTM", "危地马拉"},
    {"GIN", "几内亚"}, {"GNB", "几内亚比绍"}, {"GUY", "圭亚那"}, {"HTI", "海地"},
    {"HMD", "赫德岛和麦克唐纳岛"}, {"HND", "洪都拉斯"}, {"HUN", "匈牙利"}, {"ISL", "冰岛"},
    {"IND", "印度"}, {"IDN", "印度尼西亚"}, {"IRN", "伊朗"}, {"IRQ", "伊拉克"},
    {"IRL", "爱尔兰"}, {"ISR", "以色列"}, {"ITA", "意大利"}, {"JAM", "牙买加"},
    {"JPN", "日本"}, {"JOR", "约旦"}, {"KAZ", "哈萨克斯坦"}, {"KEN", "肯尼亚"},
    {"KIR", "基里巴斯"}, {"PRK", "朝鲜"}, {"KOR", "韩国"}, {"KWT", "科威特"},
    {"KGZ", "吉尔吉斯斯坦"}, {"LAO", "老挝"}, {"LVA", "拉脱维亚"}, {"LBN", "黎巴嫩"},
    {"LSO", "莱索托"}, {"LBR", "利比里亚"}, {"LBY", "利比亚"}, {"LIE", "列支敦士登"},
    {"LTU", "立陶宛"}, {"LUX", "卢森堡"}, {"MKD", "前南马其顿"}, {"MDG", "马达加斯加"},
    {"MWI", "马拉维"}, {"MYS", "马来西亚"}, {"MDV", "马尔代夫"}, {"MLI", "马里"},
    {"MLT", "马耳他"}, {"MHL", "马绍尔群岛"}, {"MTQ", "马提尼克"}, {"MRT", "毛里塔尼亚"},
    {"MUS", "毛里求斯"}, {"MYT", "马约特"}, {"MEX", "墨西哥"}, {"FSM", "密克罗尼西亚联邦"},
    {"MDA", "摩尔多瓦"}, {"MCO", "摩纳哥"}, {"MNG", "蒙古"}, {"MSR", "蒙特塞拉特"},
    {"MAR", "摩洛哥"}, {"MOZ", "莫桑比克"}, {"MMR", "缅甸"}, {"NAM", "纳米比亚"},
    {"NRU", "瑙鲁"}, {"NPL", "尼泊尔"}, {"NLD", "荷兰"}, {"ANT", "荷属安的列斯"},
    {"NCL", "新喀里多尼亚"}, {"NZL", "新西兰"}, {"NIC", "尼加拉瓜"}, {"NER", "尼日尔"},
    {"NGA", "尼日利亚"}, {"NIU", "纽埃"}, {"NFK", "诺福克岛"}, {"MNP", "北马里亚纳"},
    {"NOR", "挪威"}, {"OMN", "阿曼"}, {"PAK", "巴基斯坦"}, {"PLW", "帕劳"},
    {"PST", "巴勒斯坦"}, {"PAN", "巴拿马"}, {"PNG", "巴布亚新几内亚"}, {"PRY", "巴拉圭"},
    {"PER", "秘鲁"}, {"PHL", "菲律宾"}, {"PCN", "皮特凯恩群岛"}, {"POL", "波兰"},
    {"PRT", "葡萄牙"}, {"PRI", "波多黎各"}, {"QAT", "卡塔尔"}, {"REU", "留尼汪"},
    {"ROM", "罗马尼亚"}, {"RUS", "俄罗斯联邦"}, {"RWA", "卢旺达"}, {"SHN", "圣赫勒拿"},
    {"KNA", "圣基茨和尼维斯"}, {"LCA", "圣卢西亚"}, {"SPM", "圣皮埃尔和密克隆"}, {"VCT", "圣文森特和格林纳丁斯"},
    {"WSM", "萨摩亚"}, {"SMR", "圣马力诺"}, {"STP", "圣多美和普林西比"}, {"SAU", "沙特阿拉伯"},
    {"SEN", "塞内加尔"}, {"SYC", "塞舌尔"}, {"SLE", "塞拉利昂"}, {"SGP", "新加坡"},
    {"SVK", "斯洛伐克"}, {"SVN", "斯洛文尼亚"}, {"SLB", "所罗门群岛"}, {"SOM", "索马里"},
    {"ZAF", "南非"}, {"SGS", "南乔治亚岛和南桑德韦奇岛"}, {"ESP", "西班牙"}, {"LKA", "斯里兰卡"},
    {"SDN", "苏丹"}, {"SUR", "苏里南"}, {"SJM", "斯瓦尔巴群岛"}, {"SWZ", "斯威士兰"},
    {"SWE", "瑞典"}, {"CHE", "瑞士"}, {"SYR", "叙利亚"}, {"TJK", "塔吉克斯坦"},
    {"TZA", "坦桑尼亚"}, {"THA", "泰国"}, {"TGO", "多哥"}, {"TKL", "托克劳"},
    {"TON", "汤加"}, {"TTO", "特立尼达和多巴哥"}, {"TUN", "突尼斯"}, {"TUR", "土耳其"},
    {"TKM", "土库曼斯坦"}, {"TCA", "特克斯科斯群岛"}, {"TUV", "图瓦卢"}, {"UGA", "乌干达"},
    {"UKR", "乌克兰"}, {"ARE", "阿联酋"}, {"GBR", "英国"}, {"USA", "美国"},
    {"UMI", "美国本土外小岛屿"}, {"URY", "乌拉圭"}, {"UZB", "乌兹别克斯坦"}, {"VUT", "瓦努阿图"},
    {"VAT", "梵蒂冈"}, {"VEN", "委内瑞拉"}, {"VNM", "越南"}, {"VGB", "英属维尔京群岛"},
    {"VIR", "美属维尔京群岛"}, {"WLF", "瓦利斯和富图纳"}, {"ESH", "西撒哈拉"}, {"YEM", "也门"},
    {"YUG", "南斯拉夫"}, {"ZMB", "赞比亚"}, {"ZWE", "津巴布韦"},
};

// The one map behind every lookup. It is handed out as a const reference, so callers cannot alter
// it and concurrent readers need no lock.
const QMap<QString, QString> &codeNames()
{
    // Built by the first lookup; a function-local static is initialised exactly once even when
    // several threads ask at the same time, and is only read afterwards.
    static const QMap<QString, QString> map = [] {
        QMap<QString, QString> m;
        for (const CodeName &row : kNations)
            m.insert(QString::fromUtf8(row.code), QString::fromUtf8(row.name));
        // Both tables can share one key space because nation codes are two digits and country
        // codes three letters. QMap::insert overwrites, so a row added with a code already present
        // would silently replace the earlier name.
        for (const CodeName &row : kCountries)
            m.insert(QString::fromUtf8(row.code), QString::fromUtf8(row.name));
        return m;
    }();
    return map;
}

} // namespace

QString codeToName(const QString &code)
{
    if (code.isEmpty())
        return QString();
    // value() returns a default-constructed QString for a missing key and does not add it to the
    // map. "01" gives 汉 and "CHN" gives 中国, while "1", "chn" and "58" give an empty text.
    return codeNames().value(code);
}

std::string codeToName(const std::string &code)
{
    // One codec serves both directions, so the caller gets the name in the same encoding in which
    // it passed the code.
    QTextCodec *codec = cardTextCodec();
    // strnlen stops at the first zero byte but never reads past the string's own size. A four-byte
    // field holding "01" and two zero bytes is thus looked up as "01"; with the padding left in,
    // the key would not match.
    const QString text = codec->toUnicode(code.c_str(), int(strnlen(code.c_str(), code.size())));
    if (text.isEmpty())
        return std::string();
    // An unknown code passes through as an empty text and comes back as an empty string, just like
    // an empty code. A found name has a length that depends on the codec: 中国 takes four bytes in
    // GBK and six in UTF-8.
    return codec->fromUnicode(codeToName(text)).toStdString();
}

// Both codecs are looked up once and cached; Qt owns them, so callers must not delete the result.
// The profile is read on each call, so it has to be set before the first card text is converted,
// or texts from before and after would differ in encoding.
QTextCodec *cardTextCodec()
{
    static QTextCodec *const gbk = QTextCodec::codecForName("GBK");
    static QTextCodec *const utf8 = QTextCodec::codecForName("UTF-8");
    return profile() == Profile::Desktop ? gbk : utf8;
}

// The comparison is exact: "01", "1 " and an empty code all fall through to 未知.
QString genderText(const QString &code)
{
    if (code == QLatin1String("1"))
        return QStringLiteral("男");
    if (code == QLatin1String("2"))
        return QStringLiteral("女");
    return QStringLiteral("未知");
}

// Multiplies each character's value by the repeating weights 7, 3, 1 and returns the last digit of
// the sum as a character. For "AB2" that is 10*7 + 11*3 + 2*1 = 105, so the result is '5'. An
// empty field gives '0'.
char mrzCheckDigit(const QByteArray &field)
{
    static const int weights[3] = {7, 3, 1};
    // Wide enough that a long field cannot overflow the sum.
    qint64 sum = 0;
    for (int i = 0; i < field.size(); ++i) {
        const char c = field[i];
        // Digits count 0 to 9, capitals 10 to 35 and the filler 0. Any other byte counts as its
        // unsigned code minus 48, so 'a' is 49 and a space is -16; the unsigned cast keeps bytes
        // above 127 from becoming negative where char is signed.
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'A' && c <= 'Z')
            value = c - 'A' + 10;
        else if (c == '<')
            value = 0;
        else
            value = quint8(c) - 48;
        sum += qint64(value) * weights[i % 3];
    }
    // A byte below '0' can make the sum negative; the check character stays a digit.
    const int digit = int(((sum % 10) + 10) % 10);
    // The remainder in C++ keeps the sign of the sum, hence the added ten. A field of one space
    // sums to -16*7 = -112, whose remainder is -2; plus ten that is 8, and the result is '8'.
    return char('0' + digit);
}
