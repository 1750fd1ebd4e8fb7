#pragma once

// idstation's start-up: the single-instance lock, configuration and logging, the history
// database, the main window and the event loop, and the orderly end on SIGTERM or SIGINT.

#include <QMessageBox>
#include <QSqlError>
#include <QString>

#include <functional>

class QApplication;

// Opens the default connection on "cardhistory.sqlite" in the working directory and creates the
// history table when the database has none (whatever the letter case of its name). A
// default-constructed error means success. A database file it makes is its owner's alone, and so
// are the journal files SQLite keeps beside it.
QSqlError createConnection();

// Where the start-up's message boxes go; by default a modal box with one OK button. Tests record.
using StartupMessageSink = std::function<void(QMessageBox::Icon, const QString &title, const QString &text)>;
void setStartupMessageSink(StartupMessageSink sink);

// Everything of main after the application object: returns the exit code (1 for a second
// instance, else the event loop's result). SIGTERM and SIGINT close every window: the main window
// ends as when the user closes it, and a start-up message box counts as answered.
// The lock file "idstation.lock" lies in the user's runtime directory.
int runIdstation(QApplication &app);
