#pragma once

// What a log record's message may hold, decided in one place for every program and library that
// logs (cardhub, idstation, the tools, inkpad): whatever a call site hands over, and whoever chose
// the bytes (a page, a WebSocket client, a card), one call is one line of readable size.
//
// - Control characters are written as escapes: CR, LF and TAB as `\r`, `\n`, `\t`, the other C0
//   controls and DEL as `\x1b` and the like, the C1 controls (the characters U+0080..U+009F) as
//   `\u0085` and the like. Bytes that are not UTF-8 are written as `\xNN`, so that the record
//   stays valid UTF-8 and no terminal takes a stray byte for a control. Everything else is kept.
// - A message whose text so written is longer than kLogTextLimit bytes is cut on a character
//   boundary (never inside an escape) at that size, and " ...(N bytes in all)" is added, N being
//   the length of the message as handed over.

#include <cstddef>
#include <string>

namespace oslog {

constexpr std::size_t kLogTextLimit = 1024;

// Appends the message `text` (`size` bytes) to `out` as a log record carries it.
void appendLogText(std::string &out, const char *text, std::size_t size);

inline std::string logText(const std::string &text)
{
    std::string out;
    appendLogText(out, text.data(), text.size());
    return out;
}

}  // namespace oslog
