#pragma once

#include <QString>
#include <QtGlobal>

class QSettings;

// The `log` group of the configuration file.
struct LogSettings {
    QString path;                     // empty: the application directory
    int maxSeverity = 5;              // 0 none, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 verbose
    qint64 maxLogFileSize = 15000000; // bytes per file before it rolls over
    int maxBackups = 3;               // rolled-over files kept
    bool disable = false;             // true: no log file, Qt's messages stay on Qt's output

    static LogSettings read(QSettings *settings);
};

// Reads the `log` group through appSettings() and installs the logger and Qt's message handler.
void SetLogConf();

// Installs logging from explicit settings: the rolling file "<fileName>" in the log directory
// (relative paths lie below appDir) and a second output. Replaces an earlier set-up. Returns
// the log file's path, or an empty text when logging is disabled or the file could not be used
// (then the console alone carries the records, which the log says once).
QString configureLogging(const LogSettings &settings, const QString &appDir, const QString &fileName);

// Removes the handler and the logger (Qt's messages go back to Qt's default output).
void shutdownLogging();

// Qt's message handler: turns a Qt message into a log record.
void qtMessageToLog(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Severity (0..6) of a Qt message type, and its printed name.
int severityOfMessageType(QtMsgType type);
const char *severityName(int severity);

// The record's function name from a compiler's signature text:
// "int __thiscall QUsbDevice::open(void)" gives "QUsbDevice::open".
QString logFunctionName(const char *signature);

// The one way a secret (password, key, token) appears in a log line.
QString maskSecret(const QString &secret);

// A JSON text (whole or cut off) as it may appear in a log line: the values of the members
// "pwd", "passWord", "password", "to", "from" and of every member whose name ends in "token" or
// "Token" (session, device, client and terminal tokens) replaced by maskSecret's mask, at any
// depth. Works on text that does not parse, such as half a message.
QString maskSecretsInText(const QString &text);
