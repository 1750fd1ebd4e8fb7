#include "platform/logsetup.h"

#include "os/module.h"
#include "platform/appconfig.h"
#include "platform/profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <ctime>
#include <memory>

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
        dest.append(msg.payload.begin(), msg.payload.end());
        dest.push_back('\r');
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override
    {
        return std::make_unique<RecordFormatter>();
    }
};

spdlog::sink_ptr secondOutput()
{
    spdlog::sink_ptr sink;
    // idstation's second output is a debugging channel, which on Linux is standard error.
    if (profile() == Profile::Desktop)
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    else
        sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    sink->set_formatter(std::make_unique<RecordFormatter>());
    return sink;
}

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

QString maskSecret(const QString &secret)
{
    return secret.isEmpty() ? QString() : QStringLiteral("******");
}

QString maskSecretsInText(const QString &text)
{
    // A quoted member name, the colon, and its string value up to the closing quote (or to the
    // end of a cut-off text).
    static const QRegularExpression secretMember(QStringLiteral(
        R"re(("(?:pwd|passWord|password|to|from|[A-Za-z_]*[Tt]oken)"\s*:\s*)"(?:[^"\\]|\\.)*"?)re"));
    QString out = text;
    out.replace(secretMember, QStringLiteral("\\1\"******\""));
    return out;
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
        dirOk = QDir().mkpath(dir);
    }
    QString file = QDir::cleanPath(dir + "/" + fileName);
    qDebug("log file name %s, log max severity %d , log disable %s", qUtf8Printable(file),
           s.maxSeverity, s.disable ? "true" : "false");
    if (s.disable)
        return QString();

    std::vector<spdlog::sink_ptr> sinks;
    QString failure;
    if (dirOk) {
        try {
            auto rolling = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                file.toLocal8Bit().toStdString(), size_t(s.maxLogFileSize),
                size_t(qBound(0, s.maxBackups, 1000)));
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

    auto logger = std::make_shared<spdlog::logger>("log", sinks.begin(), sinks.end());
    logger->set_level(levelOfSeverity(s.maxSeverity));
    // Every record reaches the file as it is written, so nothing is lost when the program aborts.
    logger->flush_on(spdlog::level::trace);
    g_maxSeverity.store(s.maxSeverity);
    std::atomic_store(&g_logger, logger);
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
    if (logger)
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
    if (os::installedProgram() && !QDir().mkpath(base))
        qWarning("cannot create the directory %s", qUtf8Printable(base));
    configureLogging(s, base, fileName);
    if (profile() == Profile::Desktop)
        qDebug("SetLogConf ");
    else
        qDebug("SetLogConf end");
}
