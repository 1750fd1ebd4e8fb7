#pragma once

#include <QString>
#include <QStringList>

namespace os {

// Base address of the executable or shared library that holds this code: the module that
// contains the function's own address, as the programs' "module handle".
void *moduleHandle();

// Absolute directory of that module's file.
QString moduleDirectory();

// Absolute directory of the running program's file (/proc/self/exe), whatever the working
// directory is.
QString programDirectory();

// Where a library that a program binds at run time by file name is taken from, in this order:
// the program's own directory (the build tree, and programs copied together with their
// libraries), then the package's private library directory fixed when the program was built.
// Never the working directory: a library taken from wherever the user stands would run foreign
// code.
QStringList libraryDirectories();

// The absolute path of `fileName` in the first of libraryDirectories() that holds it, or an
// empty text when none does.
QString findLibrary(const QString &fileName);

// Whether the running program is an installed one: its directory is the program directory the
// package installs into (fixed when it was built). Installed programs never write below it.
bool installedProgram();

// Where a program keeps the files that the Windows programs kept in their own directory (log,
// photos, recordings, signatures, exchange files): the program's directory in the build tree;
// for an installed program the state directory systemd gave the service ($STATE_DIRECTORY);
// for the installed service run by root without systemd, the service's own state directory
// (/var/lib/cardhub, the unit's StateDirectory, which the package makes); else the user's
// state directory ($XDG_STATE_HOME or ~/.local/state) followed by `programName`. The directory
// is not created here.
QString programDataDirectory(const QString &programName);

// What programDataDirectory decides from, as this process finds it.
struct DataDirectoryContext {
    bool installed = false;   // installedProgram()
    QString programDirectory; // programDirectory()
    QString stateDirectory;   // $STATE_DIRECTORY: systemd's colon-separated list
    bool root = false;        // the effective user is root
    QString xdgStateHome;     // $XDG_STATE_HOME
    QString home;             // the user's home directory
    static DataDirectoryContext current();
};
QString programDataDirectory(const QString &programName, const DataDirectoryContext &context);

} // namespace os
