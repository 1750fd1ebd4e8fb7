// A simulated camera library with the nine operations of the operator's Vontra_Cap. It is
// scripted by the file named in CARDHUB_CAMERA_SCRIPT, read anew at every call, one "key=value"
// a line (op is an operation name such as capOpen):
//   log=<file>           every call appends one line: the operation and its arguments
//   <op>=<r1>,<r2>,...   results of successive calls (the last repeats; default 0)
//   <op>.msg=<text>      the message written into the buffer (default "ok")
//   frames=<f1>,<f2>,... JPEG files; each photograph copies the next one (cycling) to its path
//   delay=<ms>           each photograph takes this long
//   info<i>=<pid>|<credit code>|<vid>|<company>|<brand>|<resolution list>  record of camera i
//   info<i>.raw=<file>   the record's bytes from a file (at most the record's size)
// A call that starts while another runs logs "OVERLAP <op>" first. The script's results start
// again from the first when the script's text changes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simscript.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kRecordSize = 1024;
std::mutex g_lock;
std::string g_scriptText;
std::map<std::string, int> g_calls;
int g_frame = 0;
std::atomic<int> g_inFlight{0};

std::map<std::string, std::string> script()
{
    return simscript::read("CARDHUB_CAMERA_SCRIPT", g_scriptText, &g_lock, [] {
        g_calls.clear();
        g_frame = 0;
    });
}

using simscript::split;

struct Call {
    std::map<std::string, std::string> keys;
    std::string op;
    Call(const char *name, const std::string &args) : keys(script()), op(name)
    {
        const bool overlap = g_inFlight.fetch_add(1) > 0;
        if (keys.count("log")) {
            std::lock_guard<std::mutex> lock(g_lock);
            std::ofstream log(keys["log"], std::ios::app);
            if (overlap)
                log << "OVERLAP " << op << "\n";
            log << op << (args.empty() ? "" : " ") << args << "\n";
        }
    }
    ~Call() { g_inFlight.fetch_sub(1); }

    int finish(char *msg, size_t msgSize = 4096)
    {
        int n;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            n = g_calls[op]++;
        }
        const int result = keys.count(op) ? std::atoi(simscript::nth(keys[op], size_t(n), "0").c_str()) : 0;
        const std::string text = keys.count(op + ".msg") ? keys[op + ".msg"] : std::string("ok");
        if (msg)
            std::snprintf(msg, msgSize, "%s", text.c_str());
        return result;
    }

    void photograph(const char *path)
    {
        if (keys.count("delay"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(keys["delay"].c_str())));
        const std::vector<std::string> frames = split(keys["frames"], ',');
        if (frames.empty() || !path)
            return;
        int n;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            n = g_frame++;
        }
        std::ifstream in(frames[size_t(n) % frames.size()], std::ios::binary);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
};

std::string str(const char *s)
{
    return s ? s : "(null)";
}

} // namespace

EXPORT int capOpen(int index, char *msg)
{
    Call c("capOpen", std::to_string(index));
    return c.finish(msg);
}

EXPORT int capClose(char *msg)
{
    Call c("capClose", "");
    return c.finish(msg);
}

EXPORT int capOpenMasterVideo(int a, int cameraIndex, int b, const char *resolution, char *msg)
{
    Call c("capOpenMasterVideo",
           std::to_string(a) + " " + std::to_string(cameraIndex) + " " + std::to_string(b) + " " + str(resolution));
    return c.finish(msg);
}

EXPORT int capOpenSecondary(int a, char *msg)
{
    Call c("capOpenSecondary", std::to_string(a));
    return c.finish(msg);
}

EXPORT int capPhotograph(const char *path, char *msg)
{
    Call c("capPhotograph", str(path));
    c.photograph(path);
    return c.finish(msg);
}

EXPORT int capPhotographSecondary(const char *path, int option, char *msg)
{
    Call c("capPhotographSecondary", str(path) + " " + std::to_string(option));
    c.photograph(path);
    return c.finish(msg);
}

EXPORT int capOpenVideo(int a, char *msg, int width, int height)
{
    Call c("capOpenVideo", std::to_string(a) + " " + std::to_string(width) + " " + std::to_string(height));
    return c.finish(msg);
}

EXPORT int capGetDeviceInfo(void *record, int cameraIndex, char *msg)
{
    Call c("capGetDeviceInfo", std::to_string(cameraIndex));
    char *bytes = static_cast<char *>(record);
    const std::string key = "info" + std::to_string(cameraIndex);
    if (c.keys.count(key + ".raw")) {
        std::ifstream in(c.keys[key + ".raw"], std::ios::binary);
        in.read(bytes, kRecordSize);
    } else if (c.keys.count(key)) {
        const std::vector<std::string> f = split(c.keys[key], '|');
        const size_t offsets[] = {0, 60, 120, 180, 236, 328};
        const size_t widths[] = {60, 60, 60, 56, 92, kRecordSize - 328};
        for (size_t i = 0; i < 6 && i < f.size(); ++i)
            std::snprintf(bytes + offsets[i], widths[i], "%s", f[i].c_str());
    }
    return c.finish(msg);
}

EXPORT int capPhotographMaster(const char *path, int rotation, int option, const char *mask, char *msg)
{
    Call c("capPhotographMaster",
           str(path) + " " + std::to_string(rotation) + " " + std::to_string(option) + " " + str(mask));
    c.photograph(path);
    return c.finish(msg);
}
