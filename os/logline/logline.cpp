#include "os/logline/logline.h"

#include <cstdio>

namespace oslog {

namespace {

// The length of the UTF-8 sequence at `p` (at most `left` bytes), or 0 when the bytes there are
// not a well-formed one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8Length(const unsigned char *p, std::size_t left, unsigned *codePoint)
{
    const unsigned char b = p[0];
    std::size_t n;
    unsigned cp;
    unsigned min;
    if (b < 0x80) {
        *codePoint = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n > left)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *codePoint = cp;
    return n;
}

// The escape a control character or a stray byte is written as; empty for text that stays.
std::string escapeOf(unsigned codePoint, bool strayByte)
{
    char buf[8];
    if (strayByte) {
        std::snprintf(buf, sizeof buf, "\\x%02x", codePoint);
        return buf;
    }
    switch (codePoint) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
    }
    if (codePoint < 0x20 || codePoint == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", codePoint);
        return buf;
    }
    if (codePoint >= 0x80 && codePoint <= 0x9F) {
        std::snprintf(buf, sizeof buf, "\\u%04x", codePoint);
        return buf;
    }
    return std::string();
}

}  // namespace

void appendLogText(std::string &out, const char *text, std::size_t size)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t written = 0;
    std::size_t at = 0;
    while (at < size) {
        unsigned cp = 0;
        std::size_t n = utf8Length(p + at, size - at, &cp);
        const bool stray = n == 0;
        if (stray) {
            n = 1;
            cp = p[at];
        }
        const std::string escape = escapeOf(cp, stray);
        const std::size_t length = escape.empty() ? n : escape.size();
        if (written + length > kLogTextLimit) {
            out += " ...(" + std::to_string(size) + " bytes in all)";
            return;
        }
        if (escape.empty())
            out.append(text + at, n);
        else
            out += escape;
        written += length;
        at += n;
    }
}

}  // namespace oslog
