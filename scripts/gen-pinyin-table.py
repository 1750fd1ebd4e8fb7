#!/usr/bin/env python3
"""Writes desktop/autoentry/pinyintable.cpp from Unicode's Unihan data (Debian's unicode-data).

Level one (GB 2312 codes 1601-5589): the characters, in code order, are aligned monotonically to
the 392 syllables of the level-one rows, one row per syllable, so that the sum of the characters'
scores is highest. A character scores 1 for each of kXHC1983, kHanyuPinyin and kTGHZ2013 that
gives it the row's syllable and 2 for kMandarin. The characters of the syllables that have no
level-one row (ER, COU, GA) stay out of the alignment and get rows of their own.

Level two (5601-8794): each code gets its first kXHC1983 reading, else kMandarin's. Characters that
EquivalentUnifiedIdeograph.txt names as the unified form of a radical (such as U+4E28 and U+4EBB) get
no entry when neither kXHC1983 nor kTGHZ2013 (the two dictionaries of modern words) reads them:
such radical forms are components rather than words, and no name is typed with them.

The script checks the rows and entries that are known to hold and fails when one does not.
Usage: gen-pinyin-table.py [unicode-data folder] > desktop/autoentry/pinyintable.cpp
"""
import bz2
import sys
import unicodedata

SYLLABLES = """A AI AN ANG AO BA BAI BAN BANG BAO BEI BEN BENG BI BIAN BIAO BIE BIN BING BO BU CA CAI
CAN CANG CAO CE CENG CHA CHAI CHAN CHANG CHAO CHE CHEN CHENG CHI CHONG CHOU CHU CHUAI CHUAN CHUANG
CHUI CHUN CHUO CI CONG CU CUAN CUI CUN CUO DA DAI DAN DANG DAO DE DENG DI DIAN DIAO DIE DING DIU DONG
DOU DU DUAN DUI DUN DUO E EN FA FAN FANG FEI FEN FENG FO FOU FU GAI GAN GANG GAO GE GEI GEN GENG GONG
GOU GU GUA GUAI GUAN GUANG GUI GUN GUO HA HAI HAN HANG HAO HE HEI HEN HENG HONG HOU HU HUA HUAI HUAN
HUANG HUI HUN HUO JI JIA JIAN JIANG JIAO JIE JIN JING JIONG JIU JU JUAN JUE JUN KA KAI KAN KANG KAO KE
KEN KENG KONG KOU KU KUA KUAI KUAN KUANG KUI KUN KUO LA LAI LAN LANG LAO LE LEI LENG LI LIA LIAN LIANG
LIAO LIE LIN LING LIU LONG LOU LU LUAN LUE LUN LUO MA MAI MAN MANG MAO ME MEI MEN MENG MI MIAN MIAO MIE
MIN MING MIU MO MOU MU NA NAI NAN NANG NAO NE NEI NEN NENG NI NIAN NIANG NIAO NIE NIN NING NIU NONG NU
NUAN NUE NUO O OU PA PAI PAN PANG PAO PEI PEN PENG PI PIAN PIAO PIE PIN PING PO POU PU QI QIA QIAN
QIANG QIAO QIE QIN QING QIONG QIU QU QUAN QUE QUN RAN RANG RAO RE REN RENG RI RONG ROU RU RUAN RUI RUN
RUO SA SAI SAN SANG SAO SE SEN SENG SHA SHAI SHAN SHANG SHAO SHE SHEN SHENG SHI SHOU SHU SHUA SHUAI
SHUAN SHUANG SHUI SHUN SHUO SI SONG SOU SU SUAN SUI SUN SUO TA TAI TAN TANG TAO TE TENG TI TIAN TIAO
TIE TING TONG TOU TU TUAN TUI TUN TUO WA WAI WAN WANG WEI WEN WENG WO WU XI XIA XIAN XIANG XIAO XIE XIN
XING XIONG XIU XU XUAN XUE XUN YA YAN YANG YAO YE YI YIN YING YO YONG YOU YU YUAN YUE YUN ZA ZAI ZAN
ZANG ZAO ZE ZEI ZEN ZENG ZHA ZHAI ZHAN ZHANG ZHAO ZHE ZHEN ZHENG ZHI ZHONG ZHOU ZHU ZHUA ZHUAI ZHUAN
ZHUANG ZHUI ZHUN ZHUO ZI ZONG ZOU ZU ZUAN ZUI ZUN ZUO""".split()

# Level-one characters whose syllable has no level-one row: rows of their own.
OWN_ROWS = [(2053, 2053, "COU"), (2288, 2294, "ER"), (2301, 2301, "ER"), (2433, 2434, "GA")]

ROWS_KNOWN = [(1601, 1602, "A"), (1603, 1615, "AI"), (1690, 1712, "BAO"), (1788, 1802, "BING"),
              (3269, 3308, "LI"), (3593, 3593, "MIU"), (3711, 3714, "NU"), (5582, 5589, "ZUO")]
CODES_KNOWN = {5601: "CHU", 5603: "WU", 5604: "GAI", 5706: "ER", 6328: "M", 6437: "N", 6439: "DIA",
               6515: "CEN", 6825: "CEN", 8181: "NOU", 8794: "ZHA", 5613: "", 5673: "",
               1738: "BI", 2101: "DAI", 4808: "XIE", 5337: "ZHANG", 4093: "SAN", 3278: "LI",
               5590: "", 1601: "A", 5589: "ZUO"}
SOURCES = {"kMandarin": 2, "kXHC1983": 1, "kHanyuPinyin": 1, "kTGHZ2013": 1}


def plain(syllable):
    """A toned syllable as upper-case ASCII; ü is U."""
    s = unicodedata.normalize("NFD", syllable)
    return "".join(c for c in s if not unicodedata.combining(c)).upper()


def readings_of(field, value):
    """The syllables of one reading field, in order."""
    out = []
    for part in value.split():
        syl = part.split(":", 1)[1] if ":" in part else part
        out.extend(plain(s) for s in syl.split(",") if s)
    return out


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    gb = {}
    with bz2.open(base + "/Unihan_OtherMappings.txt.bz2", "rt", encoding="utf-8") as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) == 3 and p[1] == "kGB0":
                gb[int(p[2])] = int(p[0][2:], 16)
    readings = {}
    with bz2.open(base + "/Unihan_Readings.txt.bz2", "rt", encoding="utf-8") as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) == 3 and p[1] in SOURCES:
                readings.setdefault(int(p[0][2:], 16), {})[p[1]] = readings_of(p[1], p[2])
    radicals = set()
    with open(base + "/EquivalentUnifiedIdeograph.txt", encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                radicals.add(int(line.split(";")[-1].strip(), 16))

    # Level one: a monotone alignment of the characters to the syllables by dynamic programming.
    own = {c for a, b, _ in OWN_ROWS for c in range(a, b + 1)}
    chars = [c for c in sorted(gb) if 1601 <= c <= 5589 and c not in own]
    n, m = len(chars), len(SYLLABLES)
    index = {s: j for j, s in enumerate(SYLLABLES)}
    scores = []
    for c in chars:
        sc = {}
        for src, syls in readings.get(gb[c], {}).items():
            for s in set(syls):
                if s in index:
                    sc[index[s]] = sc.get(index[s], 0) + SOURCES[src]
        scores.append(sc)
    neg = float("-inf")
    best = [[neg] * m for _ in range(n)]
    step = [[0] * m for _ in range(n)]  # 1 when the character begins a new row
    best[0][0] = scores[0].get(0, 0)
    for i in range(1, n):
        prev, cur, st, sc = best[i - 1], best[i], step[i], scores[i]
        lo, hi = max(0, m - (n - i)), min(m - 1, i)
        for j in range(lo, hi + 1):
            stay, move = prev[j], prev[j - 1] if j else neg
            # On a tie the row boundary goes as late as possible.
            if stay >= move:
                cur[j], st[j] = stay + sc.get(j, 0), 0
            else:
                cur[j], st[j] = move + sc.get(j, 0), 1
    assign = [0] * n
    j = m - 1
    for i in range(n - 1, -1, -1):
        assign[i] = j
        if i and step[i][j]:
            j -= 1
    assert j == 0
    rows = []
    for c, j in zip(chars, assign):
        if rows and rows[-1][2] == SYLLABLES[j]:
            rows[-1][1] = c
        else:
            rows.append([c, c, SYLLABLES[j]])
    rows = sorted([tuple(r) for r in rows] + OWN_ROWS)
    for a, b in zip(rows, rows[1:]):
        assert a[1] < b[0], (a, b)
    for r in ROWS_KNOWN:
        assert r in rows, ("row", r, [x for x in rows if x[2] == r[2]])

    # Level two.
    entries = []
    for c in sorted(gb):
        if not 5601 <= c <= 8794:
            continue
        r = readings.get(gb[c], {})
        if gb[c] in radicals and not r.get("kXHC1983") and not r.get("kTGHZ2013"):
            continue
        syl = (r.get("kXHC1983") or r.get("kMandarin") or [None])[0]
        if syl:
            entries.append((c, syl))

    def lookup(code):
        if 5601 <= code <= 8794:
            for c, s in entries:
                if c == code:
                    return s
        for a, b, s in rows:
            if a <= code <= b:
                return s
        return ""
    for code, syl in CODES_KNOWN.items():
        assert lookup(code) == syl, ("code", code, lookup(code), syl)
    assert all(s.isascii() and s.isalpha() and s.isupper() for _, s in entries)

    w = sys.stdout.write
    w("// Generated by scripts/gen-pinyin-table.py from Unicode's Unihan data; do not edit.\n")
    w('#include "desktop/autoentry/pinyin.h"\n\nnamespace pinyin_detail {\n\n')
    w("const Row levelOne[] = {\n")
    for a, b, s in rows:
        w('    {%d, %d, "%s"},\n' % (a, b, s))
    w("};\nconst int levelOneCount = %d;\n\n" % len(rows))
    w("const Entry levelTwo[] = {\n")
    for c, s in entries:
        w('    {%d, "%s"},\n' % (c, s))
    w("};\nconst int levelTwoCount = %d;\n\n} // namespace pinyin_detail\n" % len(entries))
    print("level one: %d rows, level two: %d entries" % (len(rows), len(entries)), file=sys.stderr)


if __name__ == "__main__":
    main()
