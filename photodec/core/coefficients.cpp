#include "coefficients.h"

#include <algorithm>
#include <limits>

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

// Symbols of a coefficient in one bit plane.
enum : uint8_t {
    kPositive = 0,
    kNegative = 1,
    kZerotree = 2, // zerotree root, or insignificant
    kIsolatedZero = 3,
};

// Decodes region `region` of one plane from its plane part.
//
// A detail coefficient is coded in a bit plane unless an ancestor puts it under a zerotree:
// walking up, ancestors not coded in this bit plane are passed and the first coded one decides
// (a zerotree root, or an outside node without significant descendants in the region, blocks
// its subtree). So the coefficients of a level worth visiting are exactly the children of the
// coefficients of the level above that do not block; each band keeps them as a list in its scan
// order, and a bit plane costs what it visits rather than the whole plane. Outside nodes without
// any descendant in the region are left out too: nothing below them is ever coded.
class PlaneCoder {
public:
    PlaneCoder(DecoderState &s, Plane &plane, int region, int topBitPlane, int64_t budget,
               QmDecoder decoder)
        : m_s(s),
          m_coef(plane.coefficients.data()),
          m_sig(s.significant.data()),
          m_band(s.bandLabels.data()),
          m_desc(s.descendantInRegion.data()),
          m_wp(s.paddedWidth),
          m_levels(s.levels),
          m_region(uint8_t(region)),
          m_top(topBitPlane),
          m_limit(budget > 0 ? budget : std::numeric_limits<int64_t>::max()),
          m_dec(decoder),
          m_parents{&s.openLists[0], &s.openLists[1], &s.openLists[2]},
          m_open{&s.openLists[3], &s.openLists[4], &s.openLists[5]}
    {
    }

    void run()
    {
        m_s.significantList.clear();
        for (m_bitPlane = m_top; m_bitPlane >= 0; --m_bitPlane) {
            dominantPass();
            refinementPass();
            if (m_bitPlane > 0)
                reorderList();
            if (stopReached())
                break;
        }
    }

private:
    using List = std::vector<Coordinate>;

    // True once the decoder took more bytes than the plane's budget; it stays true, as the
    // decoder never gives bytes back. A budget of 0 or less never stops the plane.
    bool stopReached() const { return m_dec.consumed() > m_limit; }

    void makeSignificant(int r, int c, int idx, int symbol)
    {
        m_coef[idx] = symbol == kPositive ? (int32_t(1) << m_bitPlane) : -(int32_t(1) << m_bitPlane);
        m_sig[idx] = 1;
        // Each coefficient joins at most once a pass, so the list never outgrows the plane.
        auto &list = m_s.significantList;
        if (list.size() < m_s.significant.size())
            list.push_back(Coordinate{uint16_t(r), uint16_t(c)});
    }

    // One coefficient of a detail band at level l that no ancestor puts under a zerotree; when
    // its own symbol does not block its children, it joins `open`. Returns false when the band
    // has to end. The cases without a symbol are settled here, in the band loops; the others
    // are kept out of line so that the loops stay small.
    PHOTODEC_ALWAYS_INLINE bool codeDetail(int r, int c, int l, List &open)
    {
        const int idx = r * m_wp + c;
        if (m_band[idx] != m_region) {
            if (l > 1 && m_desc[idx])
                codeDescendants(r, c, open);
            return true;
        }
        if (m_sig[idx]) {
            if (l > 1)
                open.push_back(Coordinate{uint16_t(r), uint16_t(c)});
            return true;
        }
        return codeSymbol(r, c, idx, l, open);
    }

    // An outside coefficient with descendants in the region: the symbol tells whether one of
    // them is significant (no stop check after this decision).
    void codeDescendants(int r, int c, List &open)
    {
        if (m_dec.decodeSmallSymbol<2>(m_descendantModel))
            open.push_back(Coordinate{uint16_t(r), uint16_t(c)});
    }

    bool codeSymbol(int r, int c, int idx, int l, List &open)
    {
        const Coordinate at{uint16_t(r), uint16_t(c)};
        const int s = l == 1 ? m_dec.decodeSmallSymbol<3>(m_finestModel)
                             : m_dec.decodeSmallSymbol<4>(m_detailModel);
        if (stopReached())
            return false;
        if (s == kPositive || s == kNegative)
            makeSignificant(r, c, idx, s);
        if (s != kZerotree && l > 1)
            open.push_back(at);
        return true;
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
                const int s = m_dec.decodeSmallSymbol<3>(m_lowModel);
                if (stopReached())
                    return;
                if (s == kPositive || s == kNegative)
                    makeSignificant(r, c, idx, s);
                else
                    m_coef[idx] = 0;
            }
        }
        for (int l = m_levels; l >= 1; --l) {
            for (int band = 0; band < 3; ++band) {
                m_open[band]->clear();
                if (!codeBand(l, band + 1, *m_parents[band], *m_open[band]))
                    return;
            }
            std::swap(m_parents, m_open);
        }
    }

    // Band 1 is scanned column by column, bands 2 and 3 row by row. At the coarsest level every
    // coefficient is visited; below it, the children of the open parents, in the same order.
    bool codeBand(int l, int band, const List &parents, List &open)
    {
        if (stopReached())
            return false;
        const int h = m_s.paddedHeight >> l;
        const int w = m_wp >> l;
        if (l == m_levels) {
            if (band == 1) {
                for (int c = w; c < 2 * w; ++c)
                    for (int r = 0; r < h; ++r)
                        if (!codeDetail(r, c, l, open))
                            return false;
                return true;
            }
            const int c0 = band == 2 ? 0 : w;
            for (int r = h; r < 2 * h; ++r)
                for (int c = c0; c < c0 + w; ++c)
                    if (!codeDetail(r, c, l, open))
                        return false;
            return true;
        }
        const size_t count = parents.size();
        size_t i = 0;
        while (i < count) {
            // The parents sharing a column (band 1) or a row (bands 2 and 3).
            size_t j = i + 1;
            if (band == 1) {
                while (j < count && parents[j].column == parents[i].column)
                    ++j;
                for (int dc = 0; dc < 2; ++dc) {
                    const int c = 2 * parents[i].column + dc;
                    for (size_t k = i; k < j; ++k) {
                        const int r = 2 * parents[k].row;
                        if (!codeDetail(r, c, l, open) || !codeDetail(r + 1, c, l, open))
                            return false;
                    }
                }
            } else {
                while (j < count && parents[j].row == parents[i].row)
                    ++j;
                for (int dr = 0; dr < 2; ++dr) {
                    const int r = 2 * parents[i].row + dr;
                    for (size_t k = i; k < j; ++k) {
                        const int c = 2 * parents[k].column;
                        if (!codeDetail(r, c, l, open) || !codeDetail(r, c + 1, l, open))
                            return false;
                    }
                }
            }
            i = j;
        }
        return true;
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
        auto &sorted = m_s.listScratch;
        auto &magnitudes = m_s.listMagnitudes;
        const size_t n = list.size();
        magnitudes.resize(n);
        for (size_t k = 0; k < n; ++k) {
            const int32_t v = m_coef[list[k].row * m_wp + list[k].column];
            magnitudes[k] = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
        }
        const int b = m_bitPlane;
        const uint32_t runMask = uint32_t((uint64_t(1) << (m_top + 1)) - (uint64_t(1) << b));
        const uint32_t bit = uint32_t(1) << (b - 1);
        sorted.resize(n);
        size_t i = 0;
        while (i < n) {
            const uint32_t key = magnitudes[i] & runMask;
            size_t j = i + 1;
            while (j < n && (magnitudes[j] & runMask) == key)
                ++j;
            size_t w = i;
            for (size_t k = i; k < j; ++k)
                if (magnitudes[k] & bit)
                    sorted[w++] = list[k];
            for (size_t k = i; k < j; ++k)
                if (!(magnitudes[k] & bit))
                    sorted[w++] = list[k];
            i = j;
        }
        list.swap(sorted);
    }

    DecoderState &m_s;
    int32_t *m_coef;
    uint8_t *m_sig;
    const uint8_t *m_band;
    const uint8_t *m_desc;
    int m_wp;
    int m_levels;
    uint8_t m_region;
    int m_top;
    int64_t m_limit; // the budget, or no limit
    QmDecoder m_dec;
    int m_bitPlane = 0;
    // Their sizes are the ones the decodeSmallSymbol calls above name.
    SymbolModel m_lowModel{3};
    SymbolModel m_detailModel{4};
    SymbolModel m_finestModel{3};
    SymbolModel m_refinementModel{2};
    SymbolModel m_descendantModel{2};
    // Per band: the open coefficients of the level just coded, and those being collected.
    List *m_parents[3];
    List *m_open[3];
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
