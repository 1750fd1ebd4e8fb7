/*
 * Turns a printf-style call into one time-stamped line appended to a private file. WriteLog and
 * WriteSdkLog differ only in the LogFile they hand to write, which formats the message before it
 * takes the lock and does the file work under it. The file is opened and closed again for each
 * line, so no descriptor outlives a call. Failures are not reported to the caller.
 */
#include "inklog.h"

#include "os/logline/logline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace inkpad {

namespace {

constexpr long kRotateSize = 1048576;

struct LogFile {
    const char *folder;
    std::mutex mutex;
};

LogFile g_api{"vonsignlog", {}};
LogFile g_sdk{"marvoklog", {}};

bool makeDirs(const std::string &path)
{
    // Tries each prefix in turn: /a/b makes /a, then /a/b. Starting at 1 skips the root slash. A
    // folder that exists counts as made and keeps its mode.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

std::string stateHome()
{
    const char *xdg = std::getenv("XDG_STATE_HOME");
    // A relative value is ignored, as the XDG base directory rules ask.
    if (xdg && *xdg == '/')
        return xdg;
    const char *home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state";
}

// A log file, opened with the given mode ("a" or "w"), readable and writable by its owner only
// from the moment it exists.
FILE *openPrivate(const std::string &path, bool append)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0)
        return nullptr;
    ::fchmod(fd, 0600);
    FILE *f = ::fdopen(fd, append ? "a" : "w");
    if (!f)
        ::close(fd);
    return f;
}

void copyFile(const std::string &from, const std::string &to)
{
    FILE *in = std::fopen(from.c_str(), "rb");
    if (!in)
        return;
    FILE *out = openPrivate(to, false);
    if (out) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
            std::fwrite(buf, 1, n, out);
        std::fclose(out);
    }
    std::fclose(in);
}

void write(LogFile &log, const char *format, va_list args)
{
    // The whole message is formatted, so that the record can say how long it was.
    va_list measure;
    // The measuring pass uses up its va_list, so it gets a copy and args stays fresh for the
    // second pass.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string whole(length > 0 ? size_t(length) + 1 : 1, '\0');
    std::vsnprintf(&whole[0], whole.size(), format, args);
    whole.resize(length > 0 ? size_t(length) : 0);
    const std::string message = oslog::logText(whole);
    std::lock_guard<std::mutex> lock(log.mutex);
    const std::string folder = stateHome() + "/" + log.folder;
    if (!makeDirs(folder))
        return;
    const std::string file = folder + "/marvok.log";
    FILE *f = openPrivate(file, true);
    if (!f)
        return;
    struct stat st {};
    // The size is taken before the line is added, so a file can pass 1 MiB by one line. f was
    // opened for appending, so after the truncation the line lands at offset 0.
    if (stat(file.c_str(), &st) == 0 && st.st_size >= kRotateSize) {
        copyFile(file, file + ".1");
        if (truncate(file.c_str(), 0) != 0) {
            std::fclose(f);
            return;
        }
    }
    char stamp[80];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(f, "%s %s\n", stamp, message.c_str());
    std::fclose(f);
}

}  // namespace

void WriteLog(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write(g_api, format, args);
    va_end(args);
}

void WriteSdkLog(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write(g_sdk, format, args);
    va_end(args);
}

}  // namespace inkpad
