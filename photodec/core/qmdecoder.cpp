#include "qmdecoder.h"

namespace photodec {

QmDecoder::QmDecoder(const uint8_t *data, int64_t available, int64_t length)
    : m_data(data), m_available(data ? available : 0), m_length(length)
{
    m_consumed = 1;
    const uint8_t first = m_available > 0 ? m_data[0] : 0;
    m_valid = first == kMarker;
    if (!m_valid)
        return;
    byteIn();
    m_c <<= 8;
    byteIn();
    m_c <<= 8;
    m_ct = 0;
}

int QmDecoder::decodeRawBits(int n)
{
    if (n <= 0 || n > 30)
        return -1;
    int value = 0;
    for (int i = 0; i < n; ++i)
        value = value * 2 + decodeDecision(m_raw);
    return value;
}

} // namespace photodec
