#include "coefficients.h"

#include <algorithm>

namespace photodec {

PassBudgets passBudgets(int32_t m)
{
    const int64_t n = int64_t(m) - 4;
    PassBudgets b;
    b.plane[0] = n * 85 / 100 + 10;
    b.plane[1] = n * 8 / 100 + 10;
    b.plane[2] = n - b.plane[1] - b.plane[0] + 30;
    return b;
}

QmDecoder openSegment(DecoderState &state, int64_t length)
{
    if (length <= 0)
        return QmDecoder(&state.segmentFirstByte, 1, length);
    const uint8_t *data = state.stream.current();
    const int64_t available = std::min(state.stream.available(), length);
    state.segmentFirstByte = available > 0 ? data[0] : 0;
    state.stream.skip(length);
    return QmDecoder(data, available, length);
}

namespace {

// Symbols of the symbol map.
enum : uint8_t {
    kPositive = 0,
    kNegative = 1,
    kZerotree = 2, // zerotree root, or insignificant
    kIsolatedZero = 3,
    kOutsideNoDescendant = 4,
    kOutsideWithDescendant = 5,
    kNotCoded = 255,
};

// Decodes region `region` of one plane from its plane part.
class PlaneCoder {
public:
    PlaneCoder(DecoderState &s, Plane &plane, int region, int topBitPlane, int64_t budget,
               QmDecoder decoder)
        : m_s(s),
          m_coef(plane.coefficients.data()),
          m_sym(s.symbolMap.data()),
          m_sig(s.significant.data()),
          m_band(s.bandLabels.data()),
          m_desc(s.descendantInRegion.data()),
          m_below(s.zerotreeBelow.data()),
          m_wp(s.paddedWidth),
          m_levels(s.levels),
          m_region(uint8_t(region)),
          m_top(topBitPlane),
          m_budget(budget),
          m_dec(decoder)
    {
    }

    void run()
    {
        m_s.significantList.clear();
        for (m_bitPlane = m_top; m_bitPlane >= 0; --m_bitPlane) {
            std::fill(m_s.symbolMap.begin(), m_s.symbolMap.end(), kNotCoded);
            dominantPass();
            refinementPass();
            if (m_bitPlane > 0)
                reorderList();
            if (stopReached())
                break;
        }
    }

private:
    // Sticky: true from the first time it is asked after the decoder took more bytes than the
    // plane's budget. A budget of 0 or less never stops the plane.
    bool stopReached()
    {
        if (!m_stopped && m_budget > 0 && m_dec.consumed() > m_budget)
            m_stopped = true;
        return m_stopped;
    }

    void makeSignificant(int r, int c, int idx, int symbol)
    {
        m_coef[idx] = symbol == kPositive ? (int32_t(1) << m_bitPlane) : -(int32_t(1) << m_bitPlane);
        m_sig[idx] = 1;
        // Each coefficient joins at most once a pass, so the list never outgrows the plane.
        auto &list = m_s.significantList;
        if (list.size() < m_s.symbolMap.size())
            list.push_back(Coordinate{uint16_t(r), uint16_t(c)});
    }

    // One coefficient of a detail band at level l whose ancestors do not put it under a zerotree.
    // Returns false when the band has to end.
    bool codeDetail(int r, int c, int l)
    {
        const int idx = r * m_wp + c;
        if (m_band[idx] != m_region) {
            if (l > 1 && m_desc[idx])
                m_sym[idx] = m_dec.decodeSymbol(m_descendantModel) ? kOutsideWithDescendant
                                                                  : kOutsideNoDescendant;
            return true;
        }
        if (m_sig[idx])
            return true;
        const int s = m_dec.decodeSymbol(l == 1 ? m_finestModel : m_detailModel);
        if (stopReached())
            return false;
        m_sym[idx] = uint8_t(s);
        if (s == kPositive || s == kNegative)
            makeSignificant(r, c, idx, s);
        return true;
    }

    // The zerotree ancestor test for the children of every coefficient of level l, once level l
    // is coded: walking up from a child, ancestors not coded in this bit plane are passed, and
    // the first coded one decides; a zerotree root or an outside node without significant
    // descendants in the region puts the child under a zerotree. Reaching the coarsest level
    // without a decision does not.
    void markZerotrees(int l)
    {
        const int h = m_s.paddedHeight >> l;
        const int w = m_wp >> l;
        for (int r = 0; r < 2 * h; ++r) {
            for (int c = r < h ? w : 0; c < 2 * w; ++c) {
                const int idx = r * m_wp + c;
                const uint8_t s = m_sym[idx];
                uint8_t below;
                if (s == kNotCoded)
                    below = l < m_levels ? m_below[(r >> 1) * m_wp + (c >> 1)] : 0;
                else
                    below = s == kZerotree || s == kOutsideNoDescendant;
                m_below[idx] = below;
            }
        }
    }

    void dominantPass()
    {
        if (stopReached())
            return;
        const int hl = m_s.paddedHeight >> m_levels;
        const int wl = m_wp >> m_levels;
        for (int r = 0; r < hl; ++r) {
            for (int c = 0; c < wl; ++c) {
                const int idx = r * m_wp + c;
                if (m_band[idx] != m_region || m_sig[idx])
                    continue;
                const int s = m_dec.decodeSymbol(m_lowModel);
                if (stopReached())
                    return;
                if (s == kPositive || s == kNegative) {
                    m_sym[idx] = uint8_t(s);
                    makeSignificant(r, c, idx, s);
                } else {
                    m_sym[idx] = kZerotree;
                    m_coef[idx] = 0;
                }
            }
        }
        for (int l = m_levels; l >= 1; --l) {
            for (int band = 1; band <= 3; ++band)
                codeBand(l, band);
            if (l > 1 && !stopReached())
                markZerotrees(l);
        }
    }

    // Band 1 is scanned column by column, bands 2 and 3 row by row. Below the coarsest level the
    // bands have even sizes and two neighbours along the scan share their parent.
    void codeBand(int l, int band)
    {
        if (stopReached())
            return;
        const int h = m_s.paddedHeight >> l;
        const int w = m_wp >> l;
        const uint8_t *below = l < m_levels ? m_below : nullptr;
        if (band == 1) {
            for (int c = w; c < 2 * w; ++c) {
                if (!below) {
                    for (int r = 0; r < h; ++r)
                        if (!codeDetail(r, c, l))
                            return;
                    continue;
                }
                const uint8_t *parents = below + (c >> 1);
                for (int r = 0; r < h; r += 2) {
                    if (parents[(r >> 1) * m_wp])
                        continue;
                    if (!codeDetail(r, c, l) || !codeDetail(r + 1, c, l))
                        return;
                }
            }
            return;
        }
        const int c0 = band == 2 ? 0 : w;
        for (int r = h; r < 2 * h; ++r) {
            if (!below) {
                for (int c = c0; c < c0 + w; ++c)
                    if (!codeDetail(r, c, l))
                        return;
                continue;
            }
            const uint8_t *parents = below + (r >> 1) * m_wp;
            for (int c = c0; c < c0 + w; c += 2) {
                if (parents[c >> 1])
                    continue;
                if (!codeDetail(r, c, l) || !codeDetail(r, c + 1, l))
                    return;
            }
        }
    }

    void refinementPass()
    {
        if (stopReached() || m_bitPlane <= 0)
            return;
        const int32_t bit = int32_t(1) << (m_bitPlane - 1);
        const auto &list = m_s.significantList;
        for (size_t i = 0; i < list.size(); ++i) {
            const int idx = list[i].row * m_wp + list[i].column;
            if (!m_sig[idx] || m_band[idx] != m_region)
                continue;
            int32_t m = m_coef[idx] < 0 ? -m_coef[idx] : m_coef[idx];
            if (m_dec.decodeDecision(m_refinementModel.contexts[0]))
                m |= bit;
            if (stopReached())
                return;
            m_coef[idx] = m_coef[idx] >= 0 ? m : -m;
        }
    }

    // Within each run of entries whose magnitudes agree in the bits b .. K, the entries with bit
    // b - 1 set move ahead of the others; both groups keep their order.
    void reorderList()
    {
        auto &list = m_s.significantList;
        auto &tmp = m_s.listScratch;
        const int b = m_bitPlane;
        const uint32_t runMask = uint32_t((uint64_t(1) << (m_top + 1)) - (uint64_t(1) << b));
        const uint32_t bit = uint32_t(1) << (b - 1);
        auto magnitude = [&](const Coordinate &e) {
            const int32_t v = m_coef[e.row * m_wp + e.column];
            return uint32_t(v < 0 ? -int64_t(v) : int64_t(v));
        };
        size_t i = 0;
        while (i < list.size()) {
            const uint32_t key = magnitude(list[i]) & runMask;
            size_t j = i + 1;
            while (j < list.size() && (magnitude(list[j]) & runMask) == key)
                ++j;
            tmp.clear();
            for (size_t k = i; k < j; ++k)
                if (magnitude(list[k]) & bit)
                    tmp.push_back(list[k]);
            for (size_t k = i; k < j; ++k)
                if (!(magnitude(list[k]) & bit))
                    tmp.push_back(list[k]);
            std::copy(tmp.begin(), tmp.end(), list.begin() + std::ptrdiff_t(i));
            i = j;
        }
    }

    DecoderState &m_s;
    int32_t *m_coef;
    uint8_t *m_sym;
    uint8_t *m_sig;
    const uint8_t *m_band;
    const uint8_t *m_desc;
    uint8_t *m_below;
    int m_wp;
    int m_levels;
    uint8_t m_region;
    int m_top;
    int64_t m_budget;
    QmDecoder m_dec;
    int m_bitPlane = 0;
    bool m_stopped = false;
    SymbolModel m_lowModel{3};
    SymbolModel m_detailModel{4};
    SymbolModel m_finestModel{3};
    SymbolModel m_refinementModel{2};
    SymbolModel m_descendantModel{2};
};

// For every detail coefficient at level 2 or coarser: 1 when some descendant carries the label
// `region`. Built from level 2 upwards, each node from its four children.
void markDescendants(DecoderState &s, uint8_t region)
{
    std::fill(s.descendantInRegion.begin(), s.descendantInRegion.end(), uint8_t(0));
    const int wp = s.paddedWidth;
    const uint8_t *band = s.bandLabels.data();
    uint8_t *desc = s.descendantInRegion.data();
    for (int l = 2; l <= s.levels; ++l) {
        const int h = s.paddedHeight >> l;
        const int w = wp >> l;
        for (int r = 0; r < 2 * h; ++r) {
            for (int c = r < h ? w : 0; c < 2 * w; ++c) {
                uint8_t any = 0;
                for (int dr = 0; dr < 2 && !any; ++dr) {
                    for (int dc = 0; dc < 2; ++dc) {
                        const int child = (2 * r + dr) * wp + 2 * c + dc;
                        if (band[child] == region || desc[child]) {
                            any = 1;
                            break;
                        }
                    }
                }
                desc[r * wp + c] = any;
            }
        }
    }
}

} // namespace

PassResult decodeCoefficientPass(DecoderState &state, int pass)
{
    state.currentRegion = pass;
    const PassBudgets budgets = passBudgets(state.stream.readInt32());
    markDescendants(state, uint8_t(pass));
    for (int i = 0; i < state.planeCount; ++i) {
        std::fill(state.significant.begin(), state.significant.end(), uint8_t(0));
        const int top = state.stream.readByte();
        if (top > kMaxTopBitPlane)
            return PassResult::BadTopBitPlane;
        const int64_t budget = budgets.plane[i] - 1;
        QmDecoder decoder = openSegment(state, budget);
        if (!decoder.valid())
            return PassResult::BadMarker;
        PlaneCoder(state, state.planes[i], pass, top, budget, decoder).run();
    }
    return PassResult::Ok;
}

} // namespace photodec
