#pragma once
// The "key=value" script a simulated library is driven by: a file named by an environment
// variable, read anew at every call so a test can change the library's behaviour mid-run.
// Header-only and without statics: each library keeps its own last text, counters and lock.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace simscript {

// The keys of the script named by `variable`. When its text differs from `lastText` (a new
// script, so the counted results start again), `lastText` takes it and `reset` runs. `lock`, if
// given, is held while `lastText` is compared and `reset` runs; pass nullptr when the caller
// already holds its own lock.
template <typename Reset>
std::map<std::string, std::string> read(const char *variable, std::string &lastText, std::mutex *lock, Reset reset)
{
    std::map<std::string, std::string> keys;
    const char *name = std::getenv(variable);
    std::ifstream in(name ? name : "");
    std::stringstream text;
    text << in.rdbuf();
    std::unique_lock<std::mutex> guard;
    if (lock)
        guard = std::unique_lock<std::mutex>(*lock);
    if (text.str() != lastText) {
        lastText = text.str();
        reset();
    }
    std::string line;
    std::istringstream lines(lastText);
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

inline std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

// Item `n` of a comma-separated list of successive results (the last repeats), or `fallback`
// when the list is empty.
inline std::string nth(const std::string &list, size_t n, const std::string &fallback)
{
    const std::vector<std::string> items = split(list, ',');
    return items.empty() ? fallback : items[std::min(n, items.size() - 1)];
}

} // namespace simscript
