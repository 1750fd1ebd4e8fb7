// A simulated face library with the six entry points of HWFaceJudge. It is scripted by the file
// named in CARDHUB_FACE_SCRIPT, read anew at every call, one "key=value" a line:
//   log=<file>                 every call appends one line (below)
//   HWInitial=<r1>,<r2>,...    results of successive initialisations (the last repeats; default 0)
//   detect=<r1>,<r2>,...       results of successive HWDetectFaceKeyPoints calls (default 0)
//   box=<t>:<b>:<l>:<r>,...    the face box (top, bottom, left, right) of successive detections
//                              (the last repeats; default 100:300:200:400)
//   verify<code>=<r1>,...      results of successive HWVerifyFaceInstructionEx calls with that
//                              instruction code (the last repeats; default 1)
// Log lines:
//   HWInitial "<connection>" cwd=<working directory> -> <result>
//   HWDetectFaceKeyPoints <w>x<h> count=<in> fnv=<FNV-1a of the w*h grey bytes, hex> -> <result> box=<t>,<b>,<l>,<r>
//   HWVerifyFaceInstructionEx <code> -> <result>
// The counters start again from the first result when the script's text changes.

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "simscript.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_lock;
std::string g_scriptText;
std::map<std::string, int> g_calls;
int g_handle = 0;

// Called with g_lock held.
std::map<std::string, std::string> script()
{
    return simscript::read("CARDHUB_FACE_SCRIPT", g_scriptText, nullptr, [] { g_calls.clear(); });
}

using simscript::split;

// The n-th item of a scripted list (the last repeats), or `fallback` when the key is absent.
std::string nth(std::map<std::string, std::string> &keys, const std::string &key, const std::string &fallback)
{
    const int n = g_calls[key]++;
    return keys.count(key) ? simscript::nth(keys[key], size_t(n), fallback) : fallback;
}

void log(std::map<std::string, std::string> &keys, const std::string &line)
{
    if (!keys.count("log"))
        return;
    std::ofstream out(keys["log"], std::ios::app);
    out << line << "\n";
}

} // namespace

EXPORT int HWInitial(void **handle, const char *connection)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto keys = script();
    const int r = std::atoi(nth(keys, "HWInitial", "0").c_str());
    char cwd[PATH_MAX] = "?";
    if (!getcwd(cwd, sizeof cwd))
        std::strcpy(cwd, "?");
    log(keys, std::string("HWInitial \"") + (connection ? connection : "(null)") + "\" cwd=" + cwd + " -> "
                  + std::to_string(r));
    if (handle)
        *handle = r == 0 ? &g_handle : nullptr;
    return r;
}

EXPORT int HWRelease(void **handle)
{
    if (handle)
        *handle = nullptr;
    return 0;
}

EXPORT int HWDetectFaceKeyPoints(void *handle, const unsigned char *grey, int width, int height, int *count,
                                 void *record)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto keys = script();
    std::uint32_t fnv = 2166136261u;
    if (grey && width > 0 && height > 0)
        for (long i = 0; i < long(width) * height; ++i)
            fnv = (fnv ^ grey[i]) * 16777619u;
    const int r = std::atoi(nth(keys, "detect", "0").c_str());
    const std::vector<std::string> box = split(nth(keys, "box", "100:300:200:400"), ':');
    int v[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i < box.size(); ++i)
        v[i] = std::atoi(box[i].c_str());
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", fnv);
    log(keys, "HWDetectFaceKeyPoints " + std::to_string(width) + "x" + std::to_string(height) + " count="
                  + std::to_string(count ? *count : -1) + " fnv=" + hex + " -> " + std::to_string(r) + " box="
                  + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + ","
                  + std::to_string(v[3]));
    if (handle != &g_handle)
        log(keys, "BAD HANDLE");
    if (r == 0 && record)
        std::memcpy(record, v, sizeof v);
    if (count)
        *count = r == 0 ? 1 : 0;
    return r;
}

EXPORT int HWVerifyFaceInstructionEx(void *handle, const unsigned char *, int, int, const void *, int code)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto keys = script();
    const int r = std::atoi(nth(keys, "verify" + std::to_string(code), "1").c_str());
    log(keys, "HWVerifyFaceInstructionEx " + std::to_string(code) + " -> " + std::to_string(r));
    if (handle != &g_handle)
        log(keys, "BAD HANDLE");
    return r;
}

EXPORT int HWJudgeLiveness(void *, const unsigned char *, int, int, const void *)
{
    return 0;
}

EXPORT int HWGetFaceScore(void *, const unsigned char *, int, int, const void *, float *score)
{
    if (score)
        *score = 0;
    return 0;
}
