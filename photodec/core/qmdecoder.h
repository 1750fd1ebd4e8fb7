#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define PHOTODEC_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define PHOTODEC_ALWAYS_INLINE inline
#endif

namespace photodec {

struct QmState {
    uint16_t qe;
    uint8_t nextLps;
    uint8_t nextMps;
    uint8_t switchMps;
};

constexpr int kQmStateCount = 113;
extern const QmState kQmTable[kQmStateCount];

// One adaptive binary context: a state of the table and the sense of the more probable symbol.
struct QmContext {
    uint8_t index = 0;
    uint8_t mps = 0;
};

// Adaptive model of 2 to 8 symbols: a binary tree of contexts. A node holding k symbols gives its
// left child the first k - k/2 of them; internal nodes are numbered in preorder.
struct SymbolModel {
    explicit SymbolModel(int symbolCount = 2) : symbols(symbolCount) {}
    int symbols;
    QmContext contexts[7];
};

// Binary arithmetic decoder (QM coder) over one coded segment. The segment is `length` bytes of
// which the first `available` are present at `data` (the rest reads as zeros): the photo stream
// may end before a segment does. The first byte must be the segment marker 0x6F.
class QmDecoder {
public:
    static constexpr uint8_t kMarker = 0x6F;

    QmDecoder(const uint8_t *data, int64_t available, int64_t length);

    // False when the segment does not start with the marker; such a segment is not decoded.
    bool valid() const { return m_valid; }
    // Bytes taken from the segment so far, its first byte included (zero bytes past the end count).
    int64_t consumed() const { return m_consumed; }

    PHOTODEC_ALWAYS_INLINE int decodeDecision(QmContext &cx)
    {
        const QmState &st = kQmTable[cx.index];
        const uint32_t qe = st.qe;
        m_a -= qe;
        int result;
        if ((m_c >> 16) >= m_a) {
            if (m_a < qe) {
                result = cx.mps;
                cx.index = st.nextMps;
            } else {
                result = 1 - cx.mps;
                if (st.switchMps)
                    cx.mps = uint8_t(1 - cx.mps);
                cx.index = st.nextLps;
            }
            m_c -= m_a << 16;
            m_a = qe;
        } else if (m_a >= 0x8000) {
            return cx.mps;
        } else if (m_a < qe) {
            result = 1 - cx.mps;
            if (st.switchMps)
                cx.mps = uint8_t(1 - cx.mps);
            cx.index = st.nextLps;
        } else {
            result = cx.mps;
            cx.index = st.nextMps;
        }
        renormalise();
        return result;
    }

    // A model of 2, 3 or 4 symbols (model.symbols) with its tree spelt out; the walk of
    // decodeSymbol gives the same decisions. For callers that know their model's size.
    template <int Symbols>
    PHOTODEC_ALWAYS_INLINE int decodeSmallSymbol(SymbolModel &model)
    {
        static_assert(Symbols >= 2 && Symbols <= 4, "trees spelt out for 2 to 4 symbols only");
        QmContext *cx = model.contexts;
        if (Symbols == 2)
            return decodeDecision(cx[0]);
        if (Symbols == 3)
            return decodeDecision(cx[0]) ? 2 : decodeDecision(cx[1]);
        return decodeDecision(cx[0]) ? 2 + decodeDecision(cx[2]) : decodeDecision(cx[1]);
    }

    int decodeSymbol(SymbolModel &model)
    {
        switch (model.symbols) {
        case 2:
            return decodeSmallSymbol<2>(model);
        case 3:
            return decodeSmallSymbol<3>(model);
        case 4:
            return decodeSmallSymbol<4>(model);
        default:
            break;
        }
        int node = 0;
        int first = 0;
        int count = model.symbols;
        while (count > 1) {
            const int left = count - count / 2;
            if (decodeDecision(model.contexts[node])) {
                node += left;
                first += left;
                count /= 2;
            } else {
                node += 1;
                count = left;
            }
        }
        return first;
    }

    // n bits (1 to 30), most significant first, from the decoder's own raw-bit context; -1 otherwise.
    int decodeRawBits(int n);

private:
    uint8_t readByte()
    {
        ++m_consumed;
        if (m_consumed >= m_length)
            return 0;
        const int64_t at = m_consumed - 1;
        return at < m_available ? m_data[at] : 0;
    }
    void byteIn();
    void renormalise()
    {
        do {
            if (m_ct == 0) {
                byteIn();
                m_ct = 8;
            }
            m_a <<= 1;
            m_c <<= 1;
            --m_ct;
        } while (m_a < 0x8000);
    }

    const uint8_t *m_data;
    int64_t m_available;
    int64_t m_length;
    int64_t m_consumed = 0;
    uint32_t m_a = 0x10000;
    uint32_t m_c = 0;
    int m_ct = 0;
    bool m_valid = false;
    QmContext m_raw;
};

} // namespace photodec
