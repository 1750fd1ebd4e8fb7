// Simulated fingerprint libraries: built as the scanner library (FPRSIM_SCANNER: the twenty
// LIVESCAN_ entry points, as libID_FprCap.so and libID_FprCap_Driver.so) or as the matcher library
// (FPRSIM_MATCHER: the five FP_ entry points, libID_Fpr.so); FPRSIM_OMIT_<name> leaves one out.
//
// Scripted by the file named in CARDHUB_FINGERPRINT_SCRIPT, read anew at every call, one
// "key=value" a line (fn is an entry-point name such as LIVESCAN_BeginCapture):
//   log=<file>           every call appends "<library> <fn> <arguments>"; a call that starts while
//                        another call of the same library runs appends "OVERLAP <fn>" first
//   <fn>=<r1>,<r2>,...   results of successive calls (the last repeats); default 1, except
//                        LIVESCAN_GetVersion 100
//   <fn>.delay=<ms>      the call takes this long
//   image=<file>         LIVESCAN_GetFPRawData copies the file's first 92160 bytes; without it,
//                        row y of the 256 x 360 image holds the byte y * 255 / 359
//   score=<n>            FP_GetQualityScore's score (default 80)
//   similarity=<s1>,...  FP_ImageMatch's similarities of successive calls (the last repeats;
//                        default 0); "template" instead gives the template's first byte / 100
//   error<code>=<text>   LIVESCAN_GetErrorInfo's text for the code (default "error <code>"),
//                        written as UTF-16 into the 256-byte buffer; a text of 128 units or more
//                        fills it without a terminator
//   version=<text>       FP_GetVersion's code, written into at most 5 bytes without a terminator
//                        (default "12345")
// The results start again from the first when the script's text changes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

constexpr int kWidth = 256;
constexpr int kHeight = 360;

std::mutex g_lock;
std::string g_scriptText;
std::map<std::string, int> g_calls;
std::atomic<int> g_inFlight{0};

std::map<std::string, std::string> script()
{
    return simscript::read("CARDHUB_FINGERPRINT_SCRIPT", g_scriptText, &g_lock, [] { g_calls.clear(); });
}

using simscript::split;

[[maybe_unused]] std::u16string utf16(const std::string &text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const int extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + size_t(k) < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + size_t(k)]) & 0x3F);
        i += size_t(extra) + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

struct Call {
    std::map<std::string, std::string> keys;
    std::string fn;
    int index = 0;

    Call(const char *name, const std::string &args) : keys(script()), fn(name)
    {
        const bool overlap = g_inFlight.fetch_add(1) > 0;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            index = g_calls[fn]++;
            if (keys.count("log")) {
                std::ofstream log(keys["log"], std::ios::app);
                if (overlap)
                    log << "OVERLAP " << fn << "\n";
                log << FPRSIM_LIBRARY << " " << fn << (args.empty() ? "" : " ") << args << "\n";
            }
        }
        if (keys.count(fn + ".delay"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(keys[fn + ".delay"].c_str())));
    }
    ~Call() { g_inFlight.fetch_sub(1); }

    std::string nth(const std::string &key, const std::string &fallback) const
    {
        const auto it = keys.find(key);
        return it == keys.end() ? fallback : simscript::nth(it->second, size_t(index), fallback);
    }
    int result(int fallback = 1) const { return std::atoi(nth(fn, std::to_string(fallback)).c_str()); }
};

std::string n(int v)
{
    return std::to_string(v);
}

} // namespace

#ifdef FPRSIM_SCANNER

constexpr int kErrorUnits = 128;

#ifndef FPRSIM_OMIT_LIVESCAN_Init
EXPORT int LIVESCAN_Init()
{
    return Call("LIVESCAN_Init", "").result();
}
#endif

EXPORT int LIVESCAN_Close()
{
    return Call("LIVESCAN_Close", "").result();
}

EXPORT int LIVESCAN_GetChannelCount()
{
    return Call("LIVESCAN_GetChannelCount", "").result();
}

EXPORT int LIVESCAN_SetBright(int channel, int bright)
{
    return Call("LIVESCAN_SetBright", n(channel) + " " + n(bright)).result();
}

EXPORT int LIVESCAN_SetContrast(int channel, int contrast)
{
    return Call("LIVESCAN_SetContrast", n(channel) + " " + n(contrast)).result();
}

EXPORT int LIVESCAN_GetBright(int channel, int *bright)
{
    Call c("LIVESCAN_GetBright", n(channel));
    if (bright)
        *bright = 128;
    return c.result();
}

EXPORT int LIVESCAN_GetContrast(int channel, int *contrast)
{
    Call c("LIVESCAN_GetContrast", n(channel));
    if (contrast)
        *contrast = 64;
    return c.result();
}

EXPORT int LIVESCAN_GetMaxImageSize(int channel, int *width, int *height)
{
    Call c("LIVESCAN_GetMaxImageSize", n(channel));
    if (width)
        *width = kWidth;
    if (height)
        *height = kHeight;
    return c.result();
}

EXPORT int LIVESCAN_GetCaptWindow(int channel, int *x, int *y, int *width, int *height)
{
    Call c("LIVESCAN_GetCaptWindow", n(channel));
    for (int *p : {x, y})
        if (p)
            *p = 0;
    if (width)
        *width = kWidth;
    if (height)
        *height = kHeight;
    return c.result();
}

EXPORT int LIVESCAN_SetCaptWindow(int channel, int x, int y, int width, int height)
{
    return Call("LIVESCAN_SetCaptWindow", n(channel) + " " + n(x) + " " + n(y) + " " + n(width) + " " + n(height))
        .result();
}

EXPORT int LIVESCAN_Setup()
{
    return Call("LIVESCAN_Setup", "").result();
}

EXPORT int LIVESCAN_BeginCapture(int channel)
{
    return Call("LIVESCAN_BeginCapture", n(channel)).result();
}

#ifndef FPRSIM_OMIT_LIVESCAN_GetFPRawData
EXPORT int LIVESCAN_GetFPRawData(int channel, unsigned char *image)
{
    Call c("LIVESCAN_GetFPRawData", n(channel));
    if (image) {
        if (c.keys.count("image")) {
            std::ifstream in(c.keys["image"], std::ios::binary);
            in.read(reinterpret_cast<char *>(image), kWidth * kHeight);
        } else {
            for (int y = 0; y < kHeight; ++y)
                std::memset(image + y * kWidth, y * 255 / (kHeight - 1), kWidth);
        }
    }
    return c.result();
}
#endif

EXPORT int LIVESCAN_GetFPBmpData(int channel, unsigned char *)
{
    return Call("LIVESCAN_GetFPBmpData", n(channel)).result();
}

EXPORT int LIVESCAN_EndCapture(int channel)
{
    return Call("LIVESCAN_EndCapture", n(channel)).result();
}

EXPORT int LIVESCAN_IsSupportSetup()
{
    return Call("LIVESCAN_IsSupportSetup", "").result();
}

EXPORT int LIVESCAN_GetVersion()
{
    return Call("LIVESCAN_GetVersion", "").result(100);
}

EXPORT int LIVESCAN_GetDesc(char *desc)
{
    Call c("LIVESCAN_GetDesc", "");
    if (desc)
        std::strcpy(desc, "fingerprint scanner simulator");
    return c.result();
}

EXPORT int LIVESCAN_GetErrorInfo(int code, char16_t *text)
{
    Call c("LIVESCAN_GetErrorInfo", n(code));
    const std::string key = "error" + n(code);
    const std::u16string message = utf16(c.keys.count(key) ? c.keys[key] : "error " + n(code));
    if (text) {
        const size_t units = std::min<size_t>(message.size(), kErrorUnits);
        std::copy_n(message.data(), units, text);
        if (units < size_t(kErrorUnits))
            text[units] = 0;
    }
    return c.result();
}

EXPORT int LIVESCAN_SetBufferEmpty(unsigned char *image, unsigned char value)
{
    Call c("LIVESCAN_SetBufferEmpty", n(value));
    if (image)
        std::memset(image, value, kWidth * kHeight);
    return c.result();
}

#endif // FPRSIM_SCANNER

#ifdef FPRSIM_MATCHER

constexpr int kVersionBytes = 5;

#ifndef FPRSIM_OMIT_FP_Begin
EXPORT int FP_Begin()
{
    return Call("FP_Begin", "").result();
}
#endif

EXPORT int FP_End()
{
    return Call("FP_End", "").result();
}

EXPORT int FP_GetVersion(unsigned char *code)
{
    Call c("FP_GetVersion", "");
    const std::string version = c.keys.count("version") ? c.keys["version"] : "12345";
    if (code)
        std::memcpy(code, version.data(), std::min<size_t>(version.size(), kVersionBytes));
    return c.result();
}

EXPORT int FP_GetQualityScore(const unsigned char *image, unsigned char *score)
{
    Call c("FP_GetQualityScore", image ? n(image[0]) + " " + n(image[kWidth * kHeight - 1]) : "null");
    if (score)
        *score = static_cast<unsigned char>(std::atoi(c.keys.count("score") ? c.keys["score"].c_str() : "80"));
    return c.result();
}

EXPORT int FP_ImageMatch(const unsigned char *image, const unsigned char *fingerprint, float *similarity)
{
    Call c("FP_ImageMatch", fingerprint ? n(fingerprint[0]) : "null");
    (void)image;
    if (similarity) {
        const std::string value = c.nth("similarity", "0");
        *similarity = value == "template" && fingerprint ? float(fingerprint[0]) / 100.0f
                                                         : std::strtof(value.c_str(), nullptr);
    }
    return c.result();
}

#endif // FPRSIM_MATCHER
