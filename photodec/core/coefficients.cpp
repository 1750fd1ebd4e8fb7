#include "coefficients.h"

#include <algorithm>
#include <cstring>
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

// What a coefficient is in the pass's region, as one byte: a band loop loads one flag byte a
// coefficient instead of three (label, descendant mark, significance).
enum : uint8_t {
    kInside = 1,      // the coefficient's band label is the region
    kDescendants = 2, // a descendant's label is the region (level 2 or coarser)
    kSignificant = 4, // significant in this plane
};

// Symbols of a coefficient in one bit plane.
enum : uint8_t {
    kPositive = 0,
    kNegative = 1,
    kZerotree = 2, // zerotree root, or insignificant
    kIsolatedZero = 3,
};

// Decodes the pass's region (the one coefficientFlags was made for) of one plane from its plane
// part.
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
    PlaneCoder(DecoderState &s, Plane &plane, int topBitPlane, int64_t budget, QmDecoder decoder)
        : m_s(s),
          m_coef(plane.coefficients.data()),
          m_flags(s.coefficientFlags.data()),
          m_wp(s.paddedWidth),
          m_levels(s.levels),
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
    using List = CoordinateList;

    // True once the decoder took more bytes than the plane's budget; it stays true, as the
    // decoder never gives bytes back. A budget of 0 or less never stops the plane.
    bool stopReached() const { return stopReached(m_dec); }
    bool stopReached(const QmDecoder &dec) const { return dec.consumed() > m_limit; }

    // Symbols 0 and 1 make the coefficient significant with the value +v or -v and append it to
    // the list; 2 and 3 leave it as it is. Applied without branching on the symbol, which the
    // processor cannot predict. Each coefficient joins the list at most once a pass, so the list
    // never outgrows its room (the plane's size).
    PHOTODEC_ALWAYS_INLINE void applySymbol(int r, int c, int idx, int symbol)
    {
        const bool significant = symbol == kPositive || symbol == kNegative;
        const int32_t v = int32_t(1) << m_bitPlane;
        const int32_t value = branchFree(symbol == kPositive, v, -v);
        m_coef[idx] = branchFree(significant, value, m_coef[idx]);
        m_flags[idx] |= uint8_t(significant) << 2; // kSignificant
        m_s.significantList.appendIf(Coordinate{uint16_t(r), uint16_t(c)}, significant);
    }

    // One coefficient of a detail band at level l that no ancestor puts under a zerotree; when
    // its own symbol does not block its children, it joins `open`. Returns false when the band
    // has to end. The cases without a symbol are settled here, in the band loops; the others
    // are kept out of line so that the loops stay small.
    PHOTODEC_ALWAYS_INLINE bool codeDetail(QmDecoder &dec, int r, int c, int l, List &open)
    {
        const int idx = r * m_wp + c;
        const uint8_t flags = m_flags[idx];
        if (!(flags & kInside)) {
            // An outside coefficient with descendants in the region: the symbol tells whether
            // one of them is significant (no stop check after this decision).
            if (l > 1 && (flags & kDescendants))
                open.appendIf(Coordinate{uint16_t(r), uint16_t(c)},
                              dec.decodeSmallSymbol<2>(m_descendantModel));
            return true;
        }
        if (flags & kSignificant) {
            if (l > 1)
                open.append(Coordinate{uint16_t(r), uint16_t(c)});
            return true;
        }
        return codeSymbol(dec, r, c, idx, l, open);
    }

    PHOTODEC_ALWAYS_INLINE bool codeSymbol(QmDecoder &dec, int r, int c, int idx, int l, List &open)
    {
        const Coordinate at{uint16_t(r), uint16_t(c)};
        const int s = l == 1 ? dec.decodeSmallSymbol<3>(m_finestModel)
                             : dec.decodeSmallSymbol<4>(m_detailModel);
        if (stopReached(dec))
            return false;
        applySymbol(r, c, idx, s);
        if (l > 1)
            open.appendIf(at, s != kZerotree);
        return true;
    }

    void dominantPass()
    {
        if (stopReached())
            return;
        if (!codeLowBand())
            return;
        for (int l = m_levels; l >= 1; --l) {
            for (int band = 0; band < 3; ++band) {
                m_open[band]->clear();
                if (!codeBand(l, band + 1, *m_parents[band], *m_open[band]))
                    return;
            }
            std::swap(m_parents, m_open);
        }
    }

    // The decoder works on a copy of its state for the length of a band: a local whose address
    // never escapes stays in registers, while the member would be stored after every decision
    // (the plane's byte stores might alias it).
    bool codeBand(int l, int band, const List &parents, List &open)
    {
        if (stopReached())
            return false;
        QmDecoder dec = m_dec;
        const bool goOn = codeBand(dec, l, band, parents, open);
        m_dec = dec;
        return goOn;
    }

    // The low band, row by row; false when the dominant pass has to end. The decoder's state is
    // a local copy here too (see codeBand).
    bool codeLowBand()
    {
        QmDecoder dec = m_dec;
        const int hl = m_s.paddedHeight >> m_levels;
        const int wl = m_wp >> m_levels;
        bool goOn = true;
        for (int r = 0; r < hl && goOn; ++r) {
            for (int c = 0; c < wl; ++c) {
                const int idx = r * m_wp + c;
                if ((m_flags[idx] & (kInside | kSignificant)) != kInside)
                    continue;
                const int s = dec.decodeSmallSymbol<3>(m_lowModel);
                if (stopReached(dec)) {
                    goOn = false;
                    break;
                }
                if (s == kZerotree)
                    m_coef[idx] = 0;
                applySymbol(r, c, idx, s);
            }
        }
        m_dec = dec;
        return goOn;
    }

    // Band 1 is scanned column by column, bands 2 and 3 row by row. At the coarsest level every
    // coefficient that can be coded is visited (the list made by listCoarsest); below it, the
    // children of the open parents, in the same order.
    PHOTODEC_ALWAYS_INLINE bool codeBand(QmDecoder &dec, int l, int band, const List &parents, List &open)
    {
        if (l == m_levels) {
            const List &coarsest = m_s.coarsestLists[band - 1];
            for (size_t i = 0; i < coarsest.size(); ++i)
                if (!codeDetail(dec, coarsest[i].row, coarsest[i].column, l, open))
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
                        if (!codeDetail(dec, r, c, l, open) || !codeDetail(dec, r + 1, c, l, open))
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
                        if (!codeDetail(dec, r, c, l, open) || !codeDetail(dec, r, c + 1, l, open))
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
        QmDecoder dec = m_dec; // a local copy, as in codeBand
        // Every decision of the pass uses this one context: as a member it was stored and loaded
        // again between one decision and the next (a coefficient store might alias it), in the
        // chain that the decisions form; as a local it stays in a register.
        QmContext cx = m_refinementModel.contexts[0];
        for (size_t i = 0; i < list.size(); ++i) {
            const int idx = list[i].row * m_wp + list[i].column;
            if ((m_flags[idx] & (kInside | kSignificant)) != (kInside | kSignificant))
                continue;
            int32_t m = m_coef[idx] < 0 ? -m_coef[idx] : m_coef[idx];
            m |= bit & -int32_t(dec.decodeDecision(cx)); // no branch on the decision
            if (stopReached(dec))
                break;
            m_coef[idx] = m_coef[idx] >= 0 ? m : -m;
        }
        m_refinementModel.contexts[0] = cx;
        m_dec = dec;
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
            // A stable partition without branching on the bit, which is as good as random: each
            // entry is written to the next free place, which advances only for the entries taken
            // (the list keeps a spare slot for the last write).
            size_t w = i;
            for (size_t k = i; k < j; ++k) {
                sorted[w] = list[k];
                w += (magnitudes[k] & bit) != 0;
            }
            for (size_t k = i; k < j; ++k) {
                sorted[w] = list[k];
                w += (magnitudes[k] & bit) == 0;
            }
            i = j;
        }
        list.swap(sorted);
    }

    DecoderState &m_s;
    int32_t *m_coef;
    uint8_t *m_flags;
    int m_wp;
    int m_levels;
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

// Parents from..to - 1 of one row: 1 when one of their four children (in the two rows below, at
// twice the column) carries the label `region` or has such a descendant. The parents' row never
// overlaps the cells of their children that are read, and the loop has no early exit, so that it
// becomes vector code.
void markParents(const uint8_t *__restrict band0, const uint8_t *__restrict band1,
                 const uint8_t *__restrict desc0, const uint8_t *__restrict desc1,
                 uint8_t *__restrict parents, int from, int to, uint8_t region)
{
    // Each pair of children is read as one 16-bit value, so that the loads are contiguous.
    auto pair = [](const uint8_t *row, int c) {
        uint16_t v;
        std::memcpy(&v, row + 2 * c, sizeof v);
        return v;
    };
    auto holds = [region](uint16_t v) { return (uint8_t(v) == region) | (uint8_t(v >> 8) == region); };
    for (int c = from; c < to; ++c)
        parents[c] = uint8_t(holds(pair(band0, c)) | holds(pair(band1, c))
                             | ((pair(desc0, c) | pair(desc1, c)) != 0));
}

// For every detail coefficient at level 2 or coarser: 1 when some descendant carries the label
// `region`. Built from level 2 upwards, each node from its four children.
void markDescendants(DecoderState &s, uint8_t region)
{
    s.regionFlags.assign(size_t(s.planeSize()), 0);
    const int wp = s.paddedWidth;
    const uint8_t *band = s.bandLabels.data();
    uint8_t *desc = s.regionFlags.data();
    for (int l = 2; l <= s.levels; ++l) {
        const int h = s.paddedHeight >> l;
        const int w = wp >> l;
        for (int r = 0; r < 2 * h; ++r) {
            const int from = r < h ? w : 0;
            const size_t children = size_t(2 * r) * size_t(wp);
            markParents(band + children, band + children + wp, desc + children, desc + children + wp,
                        desc + size_t(r) * size_t(wp), from, 2 * w, region);
        }
    }
}

// The descendant marks become the flags that every plane's coding starts from.
void flagRegion(DecoderState &s, uint8_t region)
{
    const uint8_t *band = s.bandLabels.data();
    uint8_t *flags = s.regionFlags.data();
    const size_t size = s.regionFlags.size();
    for (size_t i = 0; i < size; ++i)
        flags[i] = uint8_t((band[i] == region ? kInside : 0) | (flags[i] ? kDescendants : 0));
}

// The coarsest level's detail coefficients that a dominant pass codes in region `region`, per
// band in its scan order: those inside the region and, when there is a level below, those outside
// it with descendants inside. Nearly half of the level lies outside the shape with nothing below:
// left out here, the band loops do not branch on them in every bit plane of every plane.
void listCoarsest(DecoderState &s)
{
    const int wp = s.paddedWidth;
    const int l = s.levels;
    if (l < 1)
        return; // no detail bands
    const int h = s.paddedHeight >> l;
    const int w = wp >> l;
    auto visit = [&](CoordinateList &list, int r, int c) {
        const int idx = r * wp + c;
        const uint8_t flags = s.regionFlags[size_t(idx)];
        const bool coded = (flags & kInside) || (l > 1 && (flags & kDescendants));
        list.appendIf(Coordinate{uint16_t(r), uint16_t(c)}, coded);
    };
    for (int band = 1; band <= 3; ++band) {
        CoordinateList &list = s.coarsestLists[band - 1];
        list.clear();
        list.reserve(size_t(h) * size_t(w));
        if (band == 1) {
            for (int c = w; c < 2 * w; ++c)
                for (int r = 0; r < h; ++r)
                    visit(list, r, c);
        } else {
            const int c0 = band == 2 ? 0 : w;
            for (int r = h; r < 2 * h; ++r)
                for (int c = c0; c < c0 + w; ++c)
                    visit(list, r, c);
        }
    }
}

} // namespace

PassResult decodeCoefficientPass(DecoderState &state, int pass)
{
    state.currentRegion = pass;
    const PassBudgets budgets = passBudgets(state.stream.readInt32());
    markDescendants(state, uint8_t(pass));
    flagRegion(state, uint8_t(pass));
    listCoarsest(state);
    // Each coefficient joins these lists at most once a pass; an open list holds coefficients of
    // one detail band at level 2 or coarser (level 1 keeps none), at most a sixteenth of the plane.
    const size_t size = size_t(state.planeSize());
    state.significantList.reserve(size);
    state.listScratch.reserve(size);
    for (CoordinateList &open : state.openLists)
        open.reserve(size / 16);
    for (int i = 0; i < state.planeCount; ++i) {
        state.coefficientFlags = state.regionFlags;
        const int top = state.stream.readByte();
        if (top > kMaxTopBitPlane)
            return PassResult::BadTopBitPlane;
        const int64_t budget = budgets.plane[i] - 1;
        QmDecoder decoder = openSegment(state, budget);
        if (!decoder.valid())
            return PassResult::BadMarker;
        PlaneCoder(state, state.planes[i], top, budget, decoder).run();
    }
    return PassResult::Ok;
}

} // namespace photodec
