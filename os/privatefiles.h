#pragma once

#include <QByteArray>
#include <QString>

namespace os {

// Files that hold someone's data (the last portrait, the history, passport photos, the state
// folders around them) belong to the account that runs the program: files 0600 in folders 0700,
// whatever the umask says. Every place that makes one goes through these, so the mode is decided
// here and nowhere else. A file or folder that already exists is closed to others too, since an
// older version made them with the umask's modes, and keeps its owner's rights as they were (one
// kept read-only stays so); what this account does not own, and what is no regular file or
// folder (a device a link leads to), is left as it is and used as before, also when root runs
// the program.

// What makePrivateDirectory does with a `dir` that already exists.
enum class ExistingFolder {
    Close, // closed to others, as above
    Keep,  // left as it is: a folder the user named may be shared with others (a log folder)
};

// Makes `dir` with its missing parents, each one made 0700, and treats an existing `dir` as
// `existing` says. True when `dir` is a directory afterwards.
bool makePrivateDirectory(const QString &dir, ExistingFolder existing = ExistingFolder::Close);

// Creates `path` empty and 0600 when it is missing, before anything is written to it
// (the history database, which SQLite then fills: its journal takes the database's mode). The
// folder must exist. False, with the reason in `error`, when no such file can be had (also when
// something other than a file stands at the name).
bool makePrivateFile(const QString &path, QString *error = nullptr);

// Replaces the whole content of `path` with `data`: written to a new file in the same folder
// that is 0600 before its first byte, then renamed over `path`, so that a reader sees the old
// content or the new, and a link placed at `path` is replaced rather than followed. The folder
// must exist. False, with the reason in `error` and `path` as it was, on any failure.
bool writePrivateFile(const QString &path, const QByteArray &data, QString *error = nullptr);

} // namespace os
