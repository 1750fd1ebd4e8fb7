#pragma once

// Chinese characters to pinyin over GB 2312 character codes (row x 100 + cell): upper-case ASCII
// syllables without tones or separators; ü is written U. The tables are compiled in
// (pinyintable.cpp, made by scripts/gen-pinyin-table.py from Unicode's Unihan data).

#include <QString>

// The syllable of one GB 2312 code, or an empty text for a code that no table holds.
QString gbToPinyin(int code);

// The syllables of the text's characters, each encoded in GBK (never the locale codec); any
// character that is not a two-byte code with both bytes >= 0xA1 adds nothing.
QString toPinyin(const QString &text);

namespace pinyin_detail {
struct Row { short first; short last; const char *syllable; };
struct Entry { short code; const char *syllable; };
extern const Row levelOne[];
extern const int levelOneCount;
extern const Entry levelTwo[];
extern const int levelTwoCount;
}
