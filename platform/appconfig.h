#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

// The twelve directories searched for "<appName>.ini", in order. appDir is the application
// directory, root the file-system root the system folders hang from ("/" on Linux).
QStringList configDirCandidates(const QString &appDir, const QString &appName,
                                const QString &orgName, const QString &root = QStringLiteral("/"));

// The first candidate that holds "<appName>.ini", or an empty text. Writes the search's lines
// ("configFile=" for each candidate in idstation, "Using config file %s" on success).
QString searchConfigDir(const QStringList &candidates, const QString &appName);

// The search of findConfigDir without its ending: the directory, or, when no candidate holds the
// file, an empty text after the warning "%s/%s not found" for each candidate in order.
QString lookForConfigDir();

// The directory of the program's configuration file, searched once per process and remembered;
// without one the program ends with "Cannot find config file %s".
QString findConfigDir();

// "%1/%2.ini": the configuration file in findConfigDir().
QString configFilePath();

// The configuration file the program found at start, for settings that are read afresh at each
// use (the Windows programs opened "etc/<name>.ini" relative to the working directory, which is
// the same file only when the program runs from its own directory). Searched quietly when no
// search has run yet; an empty text when there is no file: then nothing is read, and nothing
// may be written anywhere else.
QString foundConfigFile();

// Writes `value` under `key` (of the current group) into `settings` when the file is that of a
// configuration, as a default that was missing; a file that does not take it (read-only, as an
// installed configuration may be) is logged, not an error.
void writeBackSetting(QSettings &settings, const QString &key, const QVariant &value);

// For tests that run parts of a program in-process: takes `dir` as the directory the search
// found, as if it had.
void setConfigDirForTests(const QString &dir);

// The process-wide settings object on configFilePath(), created on first use.
QSettings *appSettings();

// The file name of the module (program or library) that holds this code, and its directory.
void *moduleHandle();
QString moduleDirectory();
