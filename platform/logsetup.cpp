#include "platform/logsetup.h"

#include "os/consolelog.h"
#include "os/logline/logline.h"
#include "os/module.h"
#include "os/privatefiles.h"
#include "platform/appconfig.h"
#include "platform/profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>
#include <QUrlQuery>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::shared_ptr<spdlog::logger> g_logger; // reached with std::atomic_load/atomic_store only
std::atomic<int> g_maxSeverity{0};

spdlog::level::level_enum levelOfSeverity(int severity)
{
    switch (severity) {
    case 1: return spdlog::level::critical;
    case 2: return spdlog::level::err;
    case 3: return spdlog::level::warn;
    case 4: return spdlog::level::info;
    case 5: return spdlog::level::debug;
    default: return severity <= 0 ? spdlog::level::off : spdlog::level::trace;
    }
}

int severityOfLevel(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::critical: return 1;
    case spdlog::level::err: return 2;
    case spdlog::level::warn: return 3;
    case spdlog::level::info: return 4;
    case spdlog::level::debug: return 5;
    case spdlog::level::trace: return 6;
    default: return 0;
    }
}

// "2026-12-17 02:13:06.123 INFO  [4711] [QUsbInfo::checkDevices@0] message\r\n"
class RecordFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest) override
    {
        using namespace std::chrono;
        const auto since = msg.time.time_since_epoch();
        const std::time_t secs = duration_cast<seconds>(since).count();
        const int millis = int(duration_cast<milliseconds>(since).count() % 1000);
        std::tm tm{};
        localtime_r(&secs, &tm);
        char head[64];
        const int n = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d ",
                                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                    tm.tm_min, tm.tm_sec, millis);
        dest.append(head, head + n);
        char sev[8];
        std::snprintf(sev, sizeof sev, "%-5s", severityName(severityOfLevel(msg.level)));
        msg.color_range_start = dest.size();
        dest.append(sev, sev + std::strlen(sev));
        msg.color_range_end = dest.size();
        char tid[48];
        const int t = std::snprintf(tid, sizeof tid, " [%zu] [", msg.thread_id);
        dest.append(tid, tid + t);
        if (msg.source.funcname)
            dest.append(msg.source.funcname, msg.source.funcname + std::strlen(msg.source.funcname));
        char line[24];
        const int l = std::snprintf(line, sizeof line, "@%d] ", msg.source.line);
        dest.append(line, line + l);
        // Whatever the call site handed over, the record stays one line of bounded size.
        std::string text;
        oslog::appendLogText(text, msg.payload.data(), msg.payload.size());
        dest.append(text.data(), text.data() + text.size());
        dest.push_back('\r');
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override
    {
        return std::make_unique<RecordFormatter>();
    }
};

// Standard output or error when it is not a terminal (a service's journal, a pipe, a file):
// records are written without a flush each, like the file's; the logger flushes them.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StreamSink(std::FILE *stream) : m_stream(stream) {}

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), m_stream);
    }
    void flush_() override { std::fflush(m_stream); }

private:
    std::FILE *m_stream;
};

spdlog::sink_ptr secondOutput()
{
    spdlog::sink_ptr sink;
    // idstation's second output is a debugging channel, which on Linux is standard error.
    const bool desktop = profile() == Profile::Desktop;
    std::FILE *stream = desktop ? stderr : stdout;
    if (!::isatty(::fileno(stream)))
        sink = std::make_shared<StreamSink>(stream);
    else if (desktop)
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    else
        sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    sink->set_formatter(std::make_unique<RecordFormatter>());
    return sink;
}

// Log files hold personal data at level 6 and what support needs below it: readable and
// writable by their owner only, from the moment they exist, and after each roll-over.
spdlog::file_event_handlers privateFileHandlers()
{
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t &name) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    };
    handlers.after_open = [](const spdlog::filename_t &, std::FILE *file) {
        // A file an older version left readable to others is closed to them too.
        ::fchmod(::fileno(file), 0600);
    };
    return handlers;
}

constexpr char kLoggerName[] = "log";

void writeRecord(int severity, const QByteArray &function, int line, const char *file,
                 const QByteArray &text)
{
    const auto logger = std::atomic_load(&g_logger);
    if (!logger || g_maxSeverity.load() < severity)
        return;
    const spdlog::source_loc where{file ? file : "", line, function.constData()};
    logger->log(where, levelOfSeverity(severity),
                spdlog::string_view_t(text.constData(), size_t(text.size())));
}

} // namespace

LogSettings LogSettings::read(QSettings *settings)
{
    LogSettings s;
    s.path = settings->value("log/path", s.path).toString();
    bool ok = false;
    const int sev = settings->value("log/maxSeverity", s.maxSeverity).toInt(&ok);
    if (ok)
        s.maxSeverity = sev;
    const qint64 size = settings->value("log/maxLogFileSize", s.maxLogFileSize).toLongLong(&ok);
    if (ok && size > 0)
        s.maxLogFileSize = size;
    const int backups = settings->value("log/maxBackups", s.maxBackups).toInt(&ok);
    if (ok && backups >= 0)
        s.maxBackups = backups;
    s.disable = settings->value("log/disable", s.disable).toBool();
    return s;
}

int severityOfMessageType(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return 5;
    case QtWarningMsg: return 3;
    case QtCriticalMsg: return 2;
    case QtFatalMsg: return 1;
    default: return 4;
    }
}

const char *severityName(int severity)
{
    switch (severity) {
    case 1: return "FATAL";
    case 2: return "ERROR";
    case 3: return "WARN";
    case 4: return "INFO";
    case 5: return "DEBUG";
    case 6: return "VERB";
    default: return "NONE";
    }
}

QString logFunctionName(const char *signature)
{
    QString text = QString::fromUtf8(signature ? signature : "");
    if (text.isEmpty())
        return text;
    text = text.left(text.indexOf(QLatin1Char('('))).trimmed();
    if (text.isEmpty())
        return text;
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.isEmpty() ? QString() : words.last();
}

bool isSecretName(const QString &name)
{
    const QString n = name.toLower();
    if (n == QLatin1String("to") || n == QLatin1String("from") || n == QLatin1String("pin")
        || n.endsWith(QLatin1String("-sign")) || n.endsWith(QLatin1String("_sign")))
        return true;
    for (const char *part : {"pass", "pwd", "token", "secret", "key"})
        if (n.contains(QLatin1String(part)))
            return true;
    return false;
}

QString maskSecret(const QString &secret)
{
    return secret.isEmpty() ? QString() : QStringLiteral("******");
}

static QString maskSecretsInEmbeddedJson(const QString &text);

namespace {

// A JSON string's content (between its quotes) with its escapes decoded; the text itself when it
// is not one (a cut-off escape).
QString jsonStringContent(const QString &literal)
{
    if (!literal.contains(QLatin1Char('\\')))
        return literal;
    const QJsonArray decoded = QJsonDocument::fromJson(("[\"" + literal + "\"]").toUtf8()).array();
    return decoded.size() == 1 && decoded.at(0).isString() ? decoded.at(0).toString() : literal;
}

// The end of the JSON value that starts at `at`: past a string's closing quote, an object's or
// array's closing bracket, or a literal's last character; the text's end when it is cut off.
int jsonValueEnd(const QString &text, int at)
{
    const int n = text.size();
    int depth = 0;
    int i = at;
    while (i < n) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"')) {
            ++i;
            while (i < n && text.at(i) != QLatin1Char('"'))
                i += text.at(i) == QLatin1Char('\\') ? 2 : 1;
            i = qMin(i + 1, n);
            if (depth == 0)
                return i;
            continue;
        }
        if (c == QLatin1Char('{') || c == QLatin1Char('[')) {
            ++depth;
        } else if (c == QLatin1Char('}') || c == QLatin1Char(']')) {
            if (depth == 0)
                return i;
            if (--depth == 0)
                return i + 1;
        } else if (depth == 0 && (c == QLatin1Char(',') || c.isSpace())) {
            return i;
        }
        ++i;
    }
    return n;
}

QString jsonStringLiteral(const QString &text)
{
    const QByteArray doc = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(doc.mid(1, doc.size() - 2));
}

} // namespace

// A string value that holds a JSON text of its own (reading parameters are often sent so) is
// masked as one, and written back as a string.
static QString maskSecretsInEmbeddedJson(const QString &text)
{
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    QString out;
    int copied = 0;
    auto it = literal.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        const QString content = jsonStringContent(m.captured(1));
        if (content == m.captured(1) || !(content.startsWith(QLatin1Char('{')) || content.startsWith(QLatin1Char('['))))
            continue;
        const QString masked = maskSecretsInText(content);
        if (masked == content)
            continue;
        out += text.midRef(copied, m.capturedStart() - copied) + jsonStringLiteral(masked);
        copied = m.capturedEnd();
    }
    if (copied == 0)
        return text;
    return out + text.midRef(copied);
}

bool isApduListName(const QString &name)
{
    return name.compare(QLatin1String("APDU"), Qt::CaseInsensitive) == 0
           || name.compare(QLatin1String("cmdlist"), Qt::CaseInsensitive) == 0;
}

QString maskSecretsInText(const QString &text)
{
    // A quoted member name and the colon; the value after it is found by jsonValueEnd. Names and
    // APDUs are compared as the JSON means them, whatever escapes the text writes them with.
    static const QRegularExpression member(QStringLiteral(R"re("((?:[^"\\]|\\.)*)"\s*:\s*)re"));
    QString out;
    out.reserve(text.size());
    int done = 0;
    auto it = member.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedStart() < done)
            continue; // inside a value masked whole
        const QString name = jsonStringContent(m.captured(1));
        const bool apdu = isApduListName(name);
        if (!apdu && !isSecretName(name))
            continue;
        const int start = m.capturedEnd();
        const int end = jsonValueEnd(text, start);
        const QString value = text.mid(start, end - start);
        out += text.midRef(done, start - done);
        if (apdu && (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('[')))) {
            // APDUs keep what they are; only the PINs that CHV commands carry are secrets. Each
            // text of the value (one, or a list) is masked as the JSON means it.
            static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\]|\\.)*)("?))re"));
            int copied = 0;
            auto lit = literal.globalMatch(value);
            while (lit.hasNext()) {
                const auto l = lit.next();
                out += value.midRef(copied, l.capturedStart() - copied);
                out += QLatin1Char('"') + maskChvApduText(jsonStringContent(l.captured(1))) + l.captured(2);
                copied = l.capturedEnd();
            }
            out += value.midRef(copied);
        } else if (!value.isEmpty()) {
            out += QLatin1String("\"******\"");
        }
        done = end;
    }
    out += text.midRef(done);
    return maskSecretsInEmbeddedJson(out);
}

bool personalDataLogged()
{
    return g_maxSeverity.load() >= 6;
}

QString personal(const QString &value)
{
    if (personalDataLogged())
        return value;
    return QStringLiteral("<%1 chars>").arg(value.size());
}

QString personal(const QByteArray &bytes)
{
    if (personalDataLogged())
        return QString::fromUtf8(bytes);
    return QStringLiteral("<%1 bytes>").arg(bytes.size());
}

namespace {

bool isChvInstruction(quint8 ins)
{
    return ins == 0x20 || ins == 0x24 || ins == 0x26 || ins == 0x28 || ins == 0x2C;
}

bool isApduPayloadCommand(const QByteArray &bytes, int at)
{
    return quint8(bytes[at]) == 0x08
           && (quint8(bytes[at + 1]) == 0x10 || quint8(bytes[at + 1]) == 0x62 || quint8(bytes[at + 1]) == 0x63);
}

} // namespace

int chvDataOffset(const QByteArray &bytes)
{
    // A reader frame (preamble, two bytes of length) around a payload.
    static const QByteArray preamble = QByteArray::fromHex("aaaaaa9669");
    int payload = bytes.startsWith(preamble) ? 7 : 0;
    // The payload: the APDU command 08 10 (or 08 62, 08 63) and the APDU.
    if (bytes.size() > payload + 7 && isApduPayloadCommand(bytes, payload)
        && isChvInstruction(quint8(bytes[payload + 3])))
        return payload + 7;
    // A bare APDU whose Lc counts the rest.
    if (payload == 0 && bytes.size() > 5 && isChvInstruction(quint8(bytes[1])) && quint8(bytes[4]) == bytes.size() - 5)
        return 5;
    return -1;
}

int secretDataOffset(const QByteArray &bytes)
{
    const int chv = chvDataOffset(bytes);
    if (chv >= 0)
        return chv;
    // The passport's access seed (06 0A) and the network identity's signed head (09 40) carry
    // secrets from their third byte; the reader's answers to them (status 90 alone) do not.
    static const QByteArray preamble = QByteArray::fromHex("aaaaaa9669");
    const int payload = bytes.startsWith(preamble) ? 7 : 0;
    const int tail = payload ? 1 : 0; // a frame's checksum
    if (bytes.size() <= payload + 2)
        return -1;
    const quint8 a = quint8(bytes[payload]), b = quint8(bytes[payload + 1]);
    if (!((a == 0x06 && b == 0x0A) || (a == 0x09 && b == 0x40)))
        return -1;
    const bool statusOnly = bytes.size() <= payload + 3 + tail && quint8(bytes[payload + 2]) == 0x90;
    return statusOnly ? -1 : payload + 2;
}

QString logUrl(const QUrl &url)
{
    if (!url.isValid())
        return QStringLiteral("<%1 chars, not a URL>").arg(url.toString().size());
    QUrl shown = url;
    if (shown.hasQuery()) {
        QUrlQuery query(shown);
        auto items = query.queryItems(QUrl::FullyEncoded);
        for (auto &item : items)
            if (isSecretName(QUrl::fromPercentEncoding(item.first.toUtf8())))
                item.second = maskSecret(QStringLiteral("x"));
        query.setQueryItems(items);
        shown.setQuery(query);
    }
    return shown.toDisplayString(QUrl::RemoveUserInfo);
}

QString logUrl(const QString &urls)
{
    QStringList shown;
    for (const QString &url : urls.split(QLatin1Char('|')))
        shown << (url.isEmpty() ? url : logUrl(QUrl(url)));
    return shown.join(QLatin1Char('|'));
}

QString maskChvApduText(const QString &apdus)
{
    QStringList items = apdus.split(QLatin1Char(','));
    for (QString &item : items) {
        QString hex;
        for (QChar c : item)
            if (c.isLetterOrNumber())
                hex += c;
        bool ok = false;
        const uint ins = hex.mid(2, 2).toUInt(&ok, 16);
        if (hex.size() > 10 && ok && isChvInstruction(quint8(ins)))
            item = hex.left(10) + maskSecret(QStringLiteral("x"));
    }
    return items.join(QLatin1Char(','));
}

QString personalHex(const QByteArray &bytes, int shownHead, HexSpelling spelling)
{
    const bool spaced = spelling == HexSpelling::Spaced;
    const auto hex = [spaced](const QByteArray &b) {
        return QString::fromLatin1(spaced ? b.toHex(' ').toUpper() : b.toHex());
    };
    const auto followedBy = [spaced](const QString &shown, const QString &mark) {
        return shown.isEmpty() || !spaced ? shown + mark : shown + QLatin1Char(' ') + mark;
    };
    const int chv = secretDataOffset(bytes);
    if (chv >= 0)
        return followedBy(hex(bytes.left(chv)), maskSecret(QStringLiteral("x")));
    if (personalDataLogged())
        return hex(bytes);
    static const QByteArray preamble = QByteArray::fromHex("aaaaaa9669");
    const int head = shownHead >= 7 && !bytes.startsWith(preamble) ? 0 : qBound(0, shownHead, int(bytes.size()));
    return followedBy(hex(bytes.left(head)), QStringLiteral("<%1 bytes>").arg(bytes.size()));
}

namespace {

// Members whose string values say what happened, never who was served.
bool isPlainMember(const QString &name)
{
    static const char *const plain[] = {"cmd", "errorMsg", "retMsg", "errMsg", "result", "resultFalg",
                                        "readerVersion", "version", "action", "type", "code",
                                        "statuCode", "status", "method", "msgType", "err_code",
                                        "resultFlag", "len", "length", "count", "index"};
    for (const char *p : plain)
        if (name == QLatin1String(p))
            return true;
    return false;
}

// Every string value of a JSON text replaced by its length, member names and the rest kept.
// A plain scan, so that cut-off and malformed text is handled as well as a whole document.
QString maskJsonValues(const QString &text)
{
    QString out;
    out.reserve(qMin(text.size(), 4096));
    QString pendingName; // the member whose value comes next
    bool afterColon = false;
    int i = 0;
    const int n = text.size();
    while (i < n) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('-') || c.isDigit()) {
            // A number: shown only as the value of a plain member.
            int end = i + 1;
            while (end < n && (text.at(end).isDigit() || QStringLiteral(".eE+-").contains(text.at(end))))
                ++end;
            if (afterColon && isPlainMember(pendingName))
                out += text.midRef(i, end - i);
            else
                out += QStringLiteral("<%1 digits>").arg(end - i);
            afterColon = false;
            pendingName.clear();
            i = end;
            continue;
        }
        static const QString structural = QStringLiteral("{}[]:,\"");
        const auto bare = [&](QChar x) { return !x.isSpace() && !structural.contains(x); };
        if (bare(c)) {
            // A bare word: true, false and null are kept; anything else is text outside quotes
            // (a message that only starts like JSON) and is masked as a string would be.
            int end = i + 1;
            while (end < n && bare(text.at(end)))
                ++end;
            const QStringRef word = text.midRef(i, end - i);
            if (word == QLatin1String("true") || word == QLatin1String("false") || word == QLatin1String("null"))
                out += word;
            else
                out += QStringLiteral("<%1 chars>").arg(end - i);
            afterColon = false;
            pendingName.clear();
            i = end;
            continue;
        }
        if (c != QLatin1Char('"')) {
            if (c == QLatin1Char(':'))
                afterColon = true;
            else if (!c.isSpace() && afterColon && c != QLatin1Char('"')) {
                // A number, a boolean, null, an object or an array: the pending name is used up.
                afterColon = false;
                pendingName.clear();
            }
            out += c;
            ++i;
            continue;
        }
        int end = i + 1;
        while (end < n && text.at(end) != QLatin1Char('"'))
            end += text.at(end) == QLatin1Char('\\') ? 2 : 1;
        const int contentLength = qMin(end, n) - i - 1;
        int next = end + 1;
        while (next < n && text.at(next).isSpace())
            ++next;
        const bool isName = !afterColon && next < n && text.at(next) == QLatin1Char(':');
        const QStringRef literal = text.midRef(i, qMin(end + 1, n) - i);
        if (isName) {
            out += literal;
            pendingName = text.mid(i + 1, contentLength);
        } else {
            if (afterColon && isSecretName(pendingName))
                out += QLatin1String("\"******\""); // masked already
            else if (afterColon && isPlainMember(pendingName))
                out += literal;
            else
                out += QStringLiteral("\"<%1 chars>\"").arg(contentLength);
            pendingName.clear();
            afterColon = false;
        }
        i = end + 1;
    }
    return out;
}

bool looksLikeJson(const QString &text)
{
    for (QChar c : text) {
        if (c.isSpace())
            continue;
        return c == QLatin1Char('{') || c == QLatin1Char('[');
    }
    return false;
}

constexpr int kClientTextShown = 1024;

} // namespace

QString personalJson(const QString &text)
{
    const QString masked = maskSecretsInText(text);
    return personalDataLogged() ? masked : maskJsonValues(masked);
}

QString apduForLog(const QByteArray &apdu)
{
    if (apdu.size() > 5 && isChvInstruction(quint8(apdu[1])))
        return QString::fromLatin1(apdu.left(5).toHex()) + maskSecret(QStringLiteral("x"));
    return personalHex(apdu, 5);
}

QString requestTargetForLog(const QByteArray &target)
{
    const int q = target.indexOf('?');
    if (q < 0)
        return QString::fromUtf8(target);
    QString out = QString::fromUtf8(target.left(q + 1));
    const QList<QByteArray> items = target.mid(q + 1).split('&');
    const bool showValues = personalDataLogged();
    for (int i = 0; i < items.size(); ++i) {
        const QByteArray &item = items.at(i);
        const int eq = item.indexOf('=');
        const QByteArray name = eq < 0 ? item : item.left(eq);
        if (i > 0)
            out += QLatin1Char('&');
        out += QString::fromUtf8(name);
        if (!showValues || eq < 0)
            continue;
        const QString decodedName = QString::fromUtf8(QByteArray::fromPercentEncoding(name));
        out += QLatin1Char('=');
        // A value may itself be a JSON text with secret members (the reading parameters).
        const QByteArray value = QByteArray::fromPercentEncoding(item.mid(eq + 1));
        if (isSecretName(decodedName))
            out += maskSecret(QStringLiteral("x"));
        else if (isApduListName(decodedName))
            out += clientMessage(maskChvApduText(QString::fromUtf8(value)));
        else
            out += clientMessage(value);
    }
    return out;
}

QString requestLineForLog(const QByteArray &line)
{
    const int first = line.indexOf(' ');
    const int last = line.lastIndexOf(' ');
    // A long line is still taken apart: its query's values are masked whatever its length (the
    // sink cuts the record).
    if (first <= 0 || last <= first)
        return clientMessage(line);
    return QString::fromUtf8(line.left(first + 1)) + requestTargetForLog(line.mid(first + 1, last - first - 1))
           + QString::fromUtf8(line.mid(last));
}

namespace {

// The first part of a client's message as a log line shows it; empty when the line shows only
// the total length.
QString shownClientText(const QString &head)
{
    if (looksLikeJson(head))
        return personalJson(head);
    return personalDataLogged() ? maskSecretsInText(head) : QString();
}

} // namespace

QString clientMessage(const QString &text)
{
    const QString shown = shownClientText(text.left(kClientTextShown));
    if (shown.isEmpty() && !text.isEmpty())
        return QStringLiteral("<%1 chars>").arg(text.size());
    if (text.size() > kClientTextShown)
        return shown + QStringLiteral(" ...(%1 chars in all)").arg(text.size());
    return shown;
}

QString clientMessage(const QByteArray &bytes)
{
    const QString shown = shownClientText(QString::fromUtf8(bytes.left(kClientTextShown)));
    if (shown.isEmpty() && !bytes.isEmpty())
        return QStringLiteral("<%1 bytes>").arg(bytes.size());
    if (bytes.size() > kClientTextShown)
        return shown + QStringLiteral(" ...(%1 bytes in all)").arg(bytes.size());
    return shown;
}

void qtMessageToLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const int severity = severityOfMessageType(type);
    writeRecord(severity, logFunctionName(context.function).toLocal8Bit(), context.line,
                context.file, message.toLocal8Bit());
    if (type == QtFatalMsg) {
        if (const auto logger = std::atomic_load(&g_logger))
            logger->flush();
    }
}

QString configureLogging(const LogSettings &s, const QString &appDir, const QString &fileName)
{
    shutdownLogging();
    QString dir = appDir;
    bool dirOk = true;
    if (!s.path.isEmpty()) {
        dir = QDir::isAbsolutePath(s.path) ? s.path : appDir + "/" + s.path;
        // The folder below the program is the log's own (an older version made it open to all);
        // a folder named by an absolute path may be shared and is left as it is.
        dirOk = os::makePrivateDirectory(dir, QDir::isAbsolutePath(s.path) ? os::ExistingFolder::Keep
                                                                          : os::ExistingFolder::Close);
    }
    QString file = QDir::cleanPath(dir + "/" + fileName);
    qDebug("log file name %s, log max severity %d , log disable %s", qUtf8Printable(file),
           s.maxSeverity, s.disable ? "true" : "false");
    if (s.disable) {
        // No log file: Qt's messages go to the console, as every program's records do.
        os::installConsoleLog();
        return QString();
    }

    std::vector<spdlog::sink_ptr> sinks;
    QString failure;
    if (dirOk) {
        try {
            auto rolling = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                file.toLocal8Bit().toStdString(), size_t(s.maxLogFileSize),
                size_t(qBound(0, s.maxBackups, 1000)), false, privateFileHandlers());
            rolling->set_formatter(std::make_unique<RecordFormatter>());
            sinks.push_back(rolling);
        } catch (const std::exception &e) {
            failure = QString::fromLocal8Bit(e.what());
        }
    } else {
        failure = QStringLiteral("cannot create the directory");
    }
    if (!failure.isEmpty())
        file.clear();
    sinks.push_back(secondOutput());

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    logger->set_level(levelOfSeverity(s.maxSeverity));
    // Records are written in batches: flushed at least every second, and at once from a
    // warning up, so the lead-up to an error or a fatal end is on disk.
    logger->flush_on(spdlog::level::warn);
    g_maxSeverity.store(s.maxSeverity);
    std::atomic_store(&g_logger, logger);
    spdlog::drop(kLoggerName);
    spdlog::register_logger(logger);
    spdlog::flush_every(std::chrono::seconds(1));
    qInstallMessageHandler(qtMessageToLog);
    if (!failure.isEmpty())
        qWarning("log file %s cannot be used (%s); logging to the console only",
                 qUtf8Printable(dir + "/" + fileName), qUtf8Printable(failure));
    return file;
}

void shutdownLogging()
{
    qInstallMessageHandler(nullptr);
    auto logger = std::atomic_exchange(&g_logger, std::shared_ptr<spdlog::logger>());
    g_maxSeverity.store(0);
    spdlog::drop(kLoggerName);
    if (logger)
        logger->flush();
}

void flushLog()
{
    if (const auto logger = std::atomic_load(&g_logger))
        logger->flush();
}

void SetLogConf()
{
    const LogSettings s = LogSettings::read(appSettings());
    const QString app = QCoreApplication::applicationName();
    const QString fileName = profile() == Profile::Service ? QStringLiteral("cardhub.log")
                                                           : app + ".log";
    // The program's directory, as the Windows programs had it; an installed program never writes
    // below its directory, and logs relative to its state directory instead.
    const QString base = os::programDataDirectory(app);
    if (os::installedProgram() && !os::makeProgramDataDirectory(app))
        qWarning("cannot create the directory %s", qUtf8Printable(base));
    configureLogging(s, base, fileName);
    if (profile() == Profile::Desktop)
        qDebug("SetLogConf ");
    else
        qDebug("SetLogConf end");
}
