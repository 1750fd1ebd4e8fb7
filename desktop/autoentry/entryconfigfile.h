#pragma once

// The auto-entry configuration text file: eleven fields separated by "@@@", the sequence items
// joined by "###" and then the ten option values as decimal numbers (name, sex, nation, date,
// time, end, address, newaddress, num, issue: the option grid row by row).

#include <QByteArray>
#include <QStringList>

#include <array>

using EntryFileOptions = std::array<int, 10>;

// Files larger than this are refused unread: a configuration is a few hundred bytes.
constexpr qint64 kMaxEntryConfigFile = 64 * 1024;

// The text of the file, in GBK; in UTF-8 when the text holds a character that GBK lacks (the
// reader tries UTF-8 first, so such a file reads back unchanged).
QByteArray buildEntryConfigFile(const QStringList &items, const EntryFileOptions &options);

struct EntryConfigFile {
    QString text;            // the decoded text, for the log
    QStringList items;       // field 1 split at "###", empty parts kept
    bool hasOptions = false; // more than 10 fields
    EntryFileOptions options{};
};

// Decodes as UTF-8 (a byte-order mark is skipped), or as GBK when the bytes are no valid UTF-8.
EntryConfigFile parseEntryConfigFile(const QByteArray &bytes);
