#pragma once

#include <QString>
#include <QtGlobal>

class QSettings;
class QUrl;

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

// Writes out the records not yet written (they are otherwise flushed every second, and at once
// from a warning up).
void flushLog();

// Qt's message handler: turns a Qt message into a log record.
void qtMessageToLog(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Severity (0..6) of a Qt message type, and its printed name.
int severityOfMessageType(QtMsgType type);
const char *severityName(int severity);

// The record's function name from a compiler's signature text:
// "int __thiscall QUsbDevice::open(void)" gives "QUsbDevice::open".
QString logFunctionName(const char *signature);

// What log lines may show. Secrets (passwords, keys, tokens, PINs) never appear, at any level.
// Personal data (card text and its fields, names, numbers, addresses, MRZ, ICCID and IMSI,
// portraits, signatures, pictures, and frames or APDUs that carry them) appears only when the
// log is verbose (level 6); below that a line shows a mark in its place that keeps what helps
// support: the length, the member names, the result. Every log line that carries such a value
// goes through the helpers below, so the choice is made here once.

// True when personal data may be shown: logging is set up at level 6. Programs without a log
// set-up (devsetup) mask on their console.
bool personalDataLogged();

// Personal text: the value at level 6, else "<N chars>".
QString personal(const QString &value);
// Personal bytes that are text (UTF-8): the text at level 6, else "<N bytes>".
QString personal(const QByteArray &bytes);
// How personalHex spells bytes: "aa bb" run together ("aabb"), or upper case with a blank between
// bytes ("AA BB"), as frames are shown in log lines.
enum class HexSpelling { Compact, Spaced };
// Personal bytes shown in hexadecimal: the hex at level 6, else "<N bytes>"; the first
// `shownHead` bytes (a frame's header and command, no personal data) are shown at every level,
// and where a head of 7 bytes or more is asked for, only when the bytes start a frame (the piece
// of a frame that a packet continues with is card data from its first byte). A frame or APDU of a
// CHV command shows its header and command up to the data, then a mask, at every level.
QString personalHex(const QByteArray &bytes, int shownHead = 0, HexSpelling spelling = HexSpelling::Compact);
// A JSON text (whole or cut off) that carries personal values: at level 6 the text with its
// secrets masked; below, member names, structure, booleans and the values of a few plain members
// ("cmd", "errorMsg", "result", codes, lengths, counts) are kept, every other string becomes
// "<N chars>" and every other number "<N digits>".
QString personalJson(const QString &text);
// A command APDU in hexadecimal: the data of the CHV commands (VERIFY 20, CHANGE 24, DISABLE 26,
// ENABLE 28, UNBLOCK 2C) is masked at every level; the header is always shown, other data is
// personal.
QString apduForLog(const QByteArray &apdu);
// Where the secret data of a CHV command starts in a reader frame, its payload (08 10, 08 62 or
// 08 63 and an APDU) or a bare APDU; -1 when the bytes carry none.
int chvDataOffset(const QByteArray &bytes);
// Where secret data starts in a reader frame, its payload or a bare APDU: a CHV command's PIN,
// the passport's access seed, the network identity's signature; -1 when the bytes carry none.
// Every hex form of frames and APDUs in log lines masks from there, at every level.
int secretDataOffset(const QByteArray &bytes);
// A comma-separated list of APDUs in hexadecimal with the data of its CHV commands masked.
QString maskChvApduText(const QString &apdus);
// True for names whose values are lists of APDUs ("APDU", "cmdlist"): shown through
// maskChvApduText.
bool isApduListName(const QString &name);
// A URL (or several separated by "|") as a log line shows it: without user name and password,
// the values of secret-named query items ("token", "access_token", ...) masked.
QString logUrl(const QUrl &url);
QString logUrl(const QString &urls);
// A request target ("/path?query"): the path and the names of the query's parameters, their
// values only at level 6, secret-named ones never.
QString requestTargetForLog(const QByteArray &target);
// An HTTP request line ("GET /path?query HTTP/1.1") with its target shown as above; a line of
// another form as a client's message.
QString requestLineForLog(const QByteArray &line);
// A client's message or body as a log line may hold it: at most its first 1 KiB (personalJson
// applied), followed by the total length when it was cut.
QString clientMessage(const QString &text);
QString clientMessage(const QByteArray &bytes);

// True for names whose values are secrets: passwords, keys, tokens, PINs, signing secrets.
bool isSecretName(const QString &name);

// The one way a secret (password, key, token) appears in a log line.
QString maskSecret(const QString &secret);

// A JSON text (whole or cut off) as it may appear in a log line: the values of the members whose
// names isSecretName takes ("pwd", "passWord", "to", "from", "...Token", ...) replaced by
// maskSecret's mask, at any depth, and the CHV data of APDU lists masked. A whole text is masked
// on its parsed value (names and values as the JSON means them, whatever its escapes; shown
// compact); text that does not parse, such as half a message, is scanned.
QString maskSecretsInText(const QString &text);
