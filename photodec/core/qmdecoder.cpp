/*
 * Primes the arithmetic decoder with the code bytes after a segment's marker, and builds multi-bit
 * numbers from its adaptive decisions.
 */
#include "qmdecoder.h"

#include <algorithm>

namespace photodec {

QmDecoder::QmDecoder(const uint8_t *data, int64_t available, int64_t length)
    : m_data(data), m_readable(std::max<int64_t>(0, std::min(data ? available : 0, length - 1)))
{
    m_consumed = 1;
    const uint8_t first = data && available > 0 ? m_data[0] : 0;
    m_valid = first == kMarker;
    if (!m_valid)
        return;
    byteIn();
    m_c <<= 8;
    byteIn();
    m_c <<= 8;
    // C's low half is still empty, so the first renormalising shift takes in another byte
    // beforehand.
    m_ct = 0;
}

int QmDecoder::decodeRawBits(int n)
{
    if (n <= 0 || n > 30)
        return -1;
    int value = 0;
    // Each decision also adapts m_raw, so earlier calls influence later ones.
    for (int i = 0; i < n; ++i)
        value = value * 2 + decodeDecision(m_raw);
    return value;
}

} // namespace photodec
