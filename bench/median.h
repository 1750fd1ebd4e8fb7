#pragma once

// The median of a benchmark's samples (0 for none): the benchmarks report medians of short,
// interleaved rounds, since single long windows swing with the machine's load.

#include <algorithm>
#include <vector>

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
