/*
 * Exports a set of SDT_ entry points whose results and data come from a text fixture instead of a
 * device. Each entry point goes through call(), which rereads the fixture named by the environment
 * variable SDTSIM_FIXTURE_VARIABLE, logs the call, and then throws or picks the scripted result.
 * The data-returning functions get a copy of that fixture and fill the caller's buffers or files
 * from it. The port and ifOpen arguments only reach the log, and no order of calls is enforced.
 * The only state kept between calls is the last fixture content and a call count per entry point,
 * both under g_mutex.
 */
#include "sdtapisim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#define SDT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<unsigned char>;

// Upper bounds on what is copied into the caller's buffers. The entry points get no buffer size,
// so a caller must provide this much room or know that the fixture's block is shorter.
constexpr size_t kSamIdBuffer = 128;
constexpr size_t kTextBuffer = 256;
constexpr size_t kPhotoBuffer = 1024;

// The parsed script for one call, rebuilt each time, so every field starts from its default unless
// the current fixture sets it.
struct Fixture {
    // Result sequence per entry point name; see call() for how it is stepped through.
    std::map<std::string, std::vector<long>> results;
    std::string samId = "05.01-20200101-0000000001-0000000002";
    bool samIdRaw = false;
    Bytes samIdBytes;
    Bytes text;
    Bytes photo;
    // Negative means not scripted: the block's real size is reported. A scripted 0 does count and
    // is reported as 0.
    long textLength = -1;
    long photoLength = -1;
    std::vector<std::string> throwing;
    std::string log;
};

std::mutex g_mutex;
std::string g_lastContent;
// Calls per entry point since the fixture content last changed; this is the position in its result
// sequence.
std::map<std::string, size_t> g_calls;

// Reproducible filler: seed 1 gives 1, 14, 27 and so on, wrapping at 256, so index 20 yields 261 &
// 0xFF = 5. Text and photo use different seeds and so differ at every index, which shows up
// swapped buffers.
Bytes pattern(size_t n, int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>((i * 13 + seed) & 0xFF);
    return b;
}

// Characters that are not hex digits are skipped, even between the two digits of a byte, so "41 4
// 2" gives 0x41 0x42. A last digit without a partner is dropped.
Bytes fromHex(const std::string &hex)
{
    Bytes b;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            b.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    return b;
}

// A file that cannot be opened yields an empty block, not an error.
Bytes fromFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trim(const std::string &s)
{
    // Carriage return is stripped as well, so a fixture with CRLF line ends parses the same.
    const size_t b = s.find_first_not_of(" \t\r");
    const size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads the fixture; the caller holds g_mutex. A changed fixture starts the sequences over.
Fixture readFixture()
{
    Fixture f;
    f.text = pattern(kTextBuffer, 1);
    f.photo = pattern(kPhotoBuffer, 2);
    std::string content;
    // With the variable unset or the file unreadable, content stays empty and the defaults apply.
    if (const char *path = std::getenv(SDTSIM_FIXTURE_VARIABLE)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        content = s.str();
    }
    // The comparison is by content, so rewriting the file with identical text does not restart the
    // sequences.
    if (content != g_lastContent) {
        g_lastContent = content;
        g_calls.clear();
    }
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        line = trim(line);
        // The split is at the first '=', so a value may itself contain that character.
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key.compare(0, 4, "SDT_") == 0) {
            std::vector<long> seq;
            std::istringstream items(value);
            std::string item;
            while (std::getline(items, item, ','))
                seq.push_back(std::strtol(trim(item).c_str(), nullptr, 0));
            // A later line for the same entry point replaces the earlier sequence, whereas "throw"
            // lines accumulate. An empty value stores an empty sequence, which call() treats as
            // unscripted.
            f.results[key] = seq;
        } else if (key == "samid") {
            f.samId = value;
        } else if (key == "samid.raw") {
            f.samIdRaw = true;
            f.samIdBytes = fromHex(value);
        } else if (key == "text") {
            f.text = fromHex(value);
        } else if (key == "text.file") {
            f.text = fromFile(value);
        } else if (key == "photo") {
            f.photo = fromHex(value);
        } else if (key == "photo.file") {
            f.photo = fromFile(value);
        } else if (key == "text.length") {
            f.textLength = std::strtol(value.c_str(), nullptr, 0);
        } else if (key == "photo.length") {
            f.photoLength = std::strtol(value.c_str(), nullptr, 0);
        } else if (key == "throw") {
            f.throwing.push_back(value);
        } else if (key == "log") {
            f.log = value;
        }
    }
    return f;
}

// One call of an entry point: logs it, raises when scripted to, and gives its scripted result.
int call(const char *name, std::initializer_list<long> args, Fixture *out = nullptr)
{
    // Held for the whole call, so the fixture check, the count and the log line of one call cannot
    // interleave with another's.
    std::lock_guard<std::mutex> lock(g_mutex);
    Fixture f = readFixture();
    // Logging comes before the throw, so a call scripted to fail still appears in the log.
    if (!f.log.empty()) {
        if (FILE *log = std::fopen(f.log.c_str(), "a")) {
            std::fputs(name, log);
            for (long a : args)
                std::fprintf(log, " %ld", a);
            std::fputc('\n', log);
            std::fclose(log);
        }
    }
    if (std::find(f.throwing.begin(), f.throwing.end(), name) != f.throwing.end())
        throw std::runtime_error(std::string(name) + " failed in the simulator");
    // A call that throws never gets here and so uses up no step of its sequence.
    const size_t n = g_calls[name]++;
    // Unscripted calls give 0x90, the value the data functions below require before handing out
    // data; only the find call defaults to 0x9F.
    int result = std::strcmp(name, "SDT_StartFindIDCard") == 0 ? 0x9F : 0x90;
    const auto it = f.results.find(name);
    // The last value repeats once the sequence runs out: with "SDT_SelectIDCard=0x81,0x90" the
    // first call returns 0x81, the second and all later ones 0x90.
    if (it != f.results.end() && !it->second.empty())
        result = int(it->second[std::min(n, it->second.size() - 1)]);
    if (out)
        *out = f;
    return result;
}

// Writes at most `capacity` bytes of `block` and reports the scripted length.
void deliver(const Bytes &block, long scripted, unsigned char *buffer, size_t capacity, unsigned int *length)
{
    if (buffer)
        std::memcpy(buffer, block.data(), std::min(block.size(), capacity));
    // The reported length is independent of the bytes copied: a 300-byte text block copies 256
    // bytes but reports 300 unless a length is scripted.
    if (length)
        *length = static_cast<unsigned int>(scripted >= 0 ? scripted : long(block.size()));
}

} // namespace

SDT_EXPORT int SDT_OpenPort(int port)
{
    return call("SDT_OpenPort", {port});
}

SDT_EXPORT int SDT_ClosePort(int port)
{
    return call("SDT_ClosePort", {port});
}

SDT_EXPORT int SDT_GetSAMStatus(int port, int ifOpen)
{
    return call("SDT_GetSAMStatus", {port, ifOpen});
}

SDT_EXPORT int SDT_ResetSAM(int port, int ifOpen)
{
    return call("SDT_ResetSAM", {port, ifOpen});
}

SDT_EXPORT int SDT_GetSAMID(int port, unsigned char *samId, int ifOpen)
{
    Fixture f;
    const int r = call("SDT_GetSAMID", {port, ifOpen}, &f);
    if (r == 0x90 && samId)
        std::memset(samId, 0, 16);
    return r;
}

SDT_EXPORT int SDT_GetSAMIDToStr(int port, char *samId, int ifOpen)
{
    Fixture f;
    const int r = call("SDT_GetSAMIDToStr", {port, ifOpen}, &f);
    if (r == 0x90 && samId) {
        // Raw bytes are copied as they are, with no terminator added. The string form includes its
        // terminating zero, 37 bytes for the default id, unless the id has 128 or more characters
        // and is cut at the limit.
        if (f.samIdRaw)
            std::memcpy(samId, f.samIdBytes.data(), std::min(f.samIdBytes.size(), kSamIdBuffer));
        else
            std::memcpy(samId, f.samId.c_str(), std::min(f.samId.size() + 1, kSamIdBuffer));
    }
    return r;
}

SDT_EXPORT int SDT_StartFindIDCard(int port, unsigned char *manageInfo, int ifOpen)
{
    Fixture f;
    const int r = call("SDT_StartFindIDCard", {port, ifOpen}, &f);
    // Cleared whatever the result, unlike the card data, which is written only on 0x90.
    if (manageInfo)
        std::memset(manageInfo, 0, 4);
    return r;
}

SDT_EXPORT int SDT_SelectIDCard(int port, unsigned char *manageInfo, int ifOpen)
{
    Fixture f;
    const int r = call("SDT_SelectIDCard", {port, ifOpen}, &f);
    if (manageInfo)
        std::memset(manageInfo, 0, 8);
    return r;
}

// On a result other than 0x90 the buffers and both lengths are left untouched.
SDT_EXPORT int SDT_ReadBaseMsg(int port, unsigned char *text, unsigned int *textLength,
                               unsigned char *photo, unsigned int *photoLength, int ifOpen)
{
    Fixture f;
    const int r = call("SDT_ReadBaseMsg", {port, ifOpen}, &f);
    if (r == 0x90) {
        deliver(f.text, f.textLength, text, kTextBuffer, textLength);
        deliver(f.photo, f.photoLength, photo, kPhotoBuffer, photoLength);
    }
    return r;
}

#ifndef SDTSIM_OMIT_SDT_ReadBaseFPMsg
SDT_EXPORT int SDT_ReadBaseFPMsg(int port, unsigned char *text, unsigned int *textLength,
                                 unsigned char *photo, unsigned int *photoLength,
                                 unsigned char *fingerprint, unsigned int *fingerprintLength, int ifOpen)
{
    Fixture f;
    const int r = call("SDT_ReadBaseFPMsg", {port, ifOpen}, &f);
    if (r == 0x90) {
        deliver(f.text, f.textLength, text, kTextBuffer, textLength);
        deliver(f.photo, f.photoLength, photo, kPhotoBuffer, photoLength);
        // No fingerprint data is simulated: the length is 0 and the buffer is not written.
        if (fingerprintLength)
            *fingerprintLength = 0;
    }
    (void)fingerprint;
    return r;
}
#endif

namespace {
// The ...ToFile entry points write the blocks to the files the caller names.
int toFile(const char *name, int port, int ifOpen, const char *textFile, unsigned int *textLength,
           const char *photoFile, unsigned int *photoLength)
{
    Fixture f;
    const int r = call(name, {port, ifOpen}, &f);
    if (r != 0x90)
        return r;
    // Files receive the whole block, without the capacity limits of the buffer variants. A null
    // name or a file that cannot be opened is passed over and the result stays 0x90.
    for (auto [file, block] : {std::make_pair(textFile, &f.text), std::make_pair(photoFile, &f.photo)}) {
        if (!file)
            continue;
        if (FILE *out = std::fopen(file, "wb")) {
            std::fwrite(block->data(), 1, block->size(), out);
            std::fclose(out);
        }
    }
    // The null buffer makes deliver() report the length only.
    deliver(f.text, f.textLength, nullptr, 0, textLength);
    deliver(f.photo, f.photoLength, nullptr, 0, photoLength);
    return r;
}
} // namespace

#ifndef SDTSIM_OMIT_SDT_ReadBaseMsgToFile
SDT_EXPORT int SDT_ReadBaseMsgToFile(int port, char *textFile, unsigned int *textLength,
                                     char *photoFile, unsigned int *photoLength, int ifOpen)
{
    return toFile("SDT_ReadBaseMsgToFile", port, ifOpen, textFile, textLength, photoFile, photoLength);
}
#endif

SDT_EXPORT int SDT_ReadBaseFPMsgToFile(int port, char *textFile, unsigned int *textLength,
                                       char *photoFile, unsigned int *photoLength,
                                       char *fingerprintFile, unsigned int *fingerprintLength, int ifOpen)
{
    // Set before the call, so it is 0 even when the scripted result is a failure or the call
    // throws.
    if (fingerprintLength)
        *fingerprintLength = 0;
    (void)fingerprintFile;
    return toFile("SDT_ReadBaseFPMsgToFile", port, ifOpen, textFile, textLength, photoFile, photoLength);
}
