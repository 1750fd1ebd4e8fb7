#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "inlining.h"

namespace photodec {

struct QmState {
    uint16_t qe;
    uint8_t nextLps;
    uint8_t nextMps;
    uint8_t switchMps;
};

constexpr int kQmStateCount = 113;
extern const QmState kQmTable[kQmStateCount];

// One adaptive binary context: a state of the table and the sense of the more probable symbol,
// kept as one byte 2 x state + MPS, the index of its word in kQmContextTable. A new context is
// state 0 with MPS 0.
struct QmContext {
    uint8_t packed = 0;
    int state() const { return packed >> 1; }
    int mps() const { return packed & 1; }
};

// kQmTable rearranged for the decoder: for each context byte, Qe (bits 16 to 31), the context
// byte after an MPS (bits 8 to 15) and after an LPS (bits 0 to 7, the MPS already exchanged where
// the state's switch flag says so). One load gives everything a decision needs.
extern const std::array<uint32_t, 2 * kQmStateCount> kQmContextTable;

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

    // One decision (T.81 Annex D, with the decoder's conditional exchange). Written without
    // branches on the decision itself, which the processor cannot predict: both outcomes are
    // computed and selected (branchFree), and the renormalisation shifts by the count it needs at
    // once.
    PHOTODEC_ALWAYS_INLINE int decodeDecision(QmContext &cx)
    {
        const uint32_t entry = kQmContextTable[cx.packed];
        const uint32_t qe = entry >> 16;
        const uint32_t a = m_a - qe;
        // Cx >= A: the code lies in the Qe sub-interval, which becomes the interval. In either
        // sub-interval the outcome is the MPS exactly when it is the larger one (the exchange).
        const bool upper = (m_c >> 16) >= a;
        const bool isMps = (a < qe) == upper;
        // Without renormalisation (the MPS with A still at least 0x8000) the context stays.
        const bool renormalise = upper || a < 0x8000;
        const uint32_t next = branchFree<uint32_t>(isMps, uint8_t(entry >> 8), uint8_t(entry));
        const int result = cx.mps() ^ int(!isMps);
        cx.packed = uint8_t(branchFree<uint32_t>(renormalise, next, cx.packed));
        m_c -= branchFree<uint32_t>(upper, a << 16, 0);
        m_a = branchFree<uint32_t>(upper, qe, a);
        // A is Qe or A - Qe here, both at least 1 and below 0x10000.
        renormaliseBy(__builtin_clz(m_a) - 16);
        return result;
    }

    // A model of 2, 3, 4 or 8 symbols (model.symbols) with its tree spelt out; the walk of
    // decodeSymbol gives the same decisions. For callers that know their model's size.
    template <int Symbols>
    PHOTODEC_ALWAYS_INLINE int decodeSmallSymbol(SymbolModel &model)
    {
        static_assert(Symbols == 2 || Symbols == 3 || Symbols == 4 || Symbols == 8,
                      "trees spelt out for 2, 3, 4 and 8 symbols only");
        QmContext *cx = model.contexts;
        if (Symbols == 2)
            return decodeDecision(cx[0]);
        if (Symbols == 3)
            return decodeDecision(cx[0]) ? 2 : decodeDecision(cx[1]);
        if (Symbols == 4) {
            // Node 1 splits {0, 1}, node 2 {2, 3}: the first decision picks the context of the
            // second without a branch.
            const int first = decodeDecision(cx[0]);
            return 2 * first + decodeDecision(cx[1 + first]);
        }
        // Eight symbols: every leaf is three decisions deep. Node 0 splits {0-3} (node 1) from
        // {4-7} (node 4); below node 1 (or 4), its next node splits {0, 1} from {2, 3} (or the same
        // four higher), the decisions again picking the next context without a branch.
        const int high = decodeDecision(cx[0]);
        const int quarter = 1 + 3 * high;
        const int middle = decodeDecision(cx[quarter]);
        return 4 * high + 2 * middle + decodeDecision(cx[quarter + 1 + middle]);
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
        case 8:
            return decodeSmallSymbol<8>(model);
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
    // The segment's byte at the read position; zero past its present bytes, and the segment's
    // last byte reads as zero too.
    uint8_t readByte()
    {
        const int64_t at = m_consumed++;
        return at < m_readable ? m_data[at] : 0;
    }
    PHOTODEC_ALWAYS_INLINE void byteIn()
    {
        const uint8_t b = readByte();
        if (b == 0xFF) {
            // A stuffed zero stands for the data byte 0xFF; any other follower adds nothing and
            // the reading simply goes on with the next byte.
            if (readByte() == 0)
                m_c |= 0xFF00;
        } else {
            m_c += uint32_t(b) << 8;
        }
    }
    // Shifts A and C left by `shift` (the count that brings A to 0x8000 or more; 0 when it is
    // there already), taking a byte in whenever CT has run out before the next shift, as the
    // bit-by-bit renormalisation does.
    PHOTODEC_ALWAYS_INLINE void renormaliseBy(int shift)
    {
        while (shift > m_ct) {
            m_a <<= m_ct;
            m_c <<= m_ct;
            shift -= m_ct;
            byteIn();
            m_ct = 8;
        }
        m_a <<= shift;
        m_c <<= shift;
        m_ct -= shift;
    }

    const uint8_t *m_data;
    int64_t m_readable; // the bytes that read as themselves: present, and not the last one
    int64_t m_consumed = 0;
    uint32_t m_a = 0x10000;
    uint32_t m_c = 0;
    int m_ct = 0;
    bool m_valid = false;
    QmContext m_raw;
};

} // namespace photodec
