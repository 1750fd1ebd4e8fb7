/*
 * Codes one plane's subband coefficients bit plane by bit plane with zerotree symbols, and fits
 * the result into a segment of given length. PlaneCoder::run is the single walk; it gets its
 * symbols and its stop rule from a SymbolIo, so EncodeIo and DecodeIo must meet both in the same
 * order. PlaneEncoder codes the plane whole first. For a length too short for that, it codes again
 * with the walk cut at candidate checks, and accepts a cut only if a DecodeIo run ends with equal
 * coefficients. Runs start from before_ and fresh models, so up to the cut an index names the same
 * point in each.
 */
#include "planecoder.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>

namespace wltenc {

namespace {

// Indexed by PlaneModel, so the order must follow the enum. Only Detail has a fourth symbol: the
// low band and level 1 never code an isolated zero.
constexpr int kModelSymbols[int(PlaneModel::Count)] = {3, 4, 3, 2, 2};

// Symbols of the dominant pass.
constexpr int kPositive = 0;
constexpr int kNegative = 1;
constexpr int kZerotreeRoot = 2; // also "insignificant" in the low band and at level 1
constexpr int kIsolatedZero = 3;
// This value and the two below are marks for symbolMap and are never coded. They must stay clear
// of 0 .. 3, because the map holds coded symbols as well.
constexpr uint8_t kNotCoded = 255;
constexpr uint8_t kOutsideNoDescendant = 4;
constexpr uint8_t kOutsideWithDescendant = 5;

// Index of the highest set bit, 5 giving 2. Zero gives -1, which matches no bit plane, and has to
// be caught first because __builtin_clz is undefined for 0.
int topBit(unsigned v)
{
    return v ? 31 - __builtin_clz(v) : -1;
}

std::vector<QmModel> newModels()
{
    std::vector<QmModel> models;
    for (int n : kModelSymbols)
        models.emplace_back(n);
    return models;
}

// Encoder side of the walk. It numbers symbols and checks from 0, so a later run can name the
// point where it wants a cut or a replaced symbol.
class EncodeIo : public SymbolIo
{
public:
    // With -1, cutCheck and freeEvent are off, since neither counter ever takes that value.
    long cutCheck = -1;
    long freeEvent = -1;
    int freeValue = 0;
    std::vector<PlaneEncoder::Check> *checks = nullptr;

    int symbol(PlaneModel model, int value) override
    {
        const long e = events_++;
        // The replacement is returned as well as coded, so the walk continues with what the
        // decoder will read, not with the target's symbol.
        if (e == freeEvent)
            value = freeValue;
        models_[int(model)].encode(encoder_, value);
        pending_ = true;
        lastModel_ = model;
        lastValue_ = value;
        return value;
    }

    bool stopReached() override
    {
        const long c = checkCount_++;
        // The event is -1 when no symbol was coded since the previous check; encode() then has
        // nothing to replace at that cut.
        if (checks)
            checks->push_back({encoder_.shifts(), pending_ ? events_ - 1 : -1, lastModel_, lastValue_});
        pending_ = false;
        // The stop has to be sticky: after it, the walk still asks once for each remaining band
        // and must keep getting true.
        if (c == cutCheck)
            stopped_ = true;
        return stopped_;
    }

    std::vector<uint8_t> finish(QmEncoder::Flush flush) { return encoder_.finish(flush); }

private:
    QmEncoder encoder_;
    std::vector<QmModel> models_ = newModels();
    long events_ = 0;
    long checkCount_ = 0;
    bool pending_ = false;
    PlaneModel lastModel_ = PlaneModel::LowBand;
    int lastValue_ = 0;
    bool stopped_ = false;
};

// Decoder side of the walk: the wanted value is ignored and symbols come from the segment. The
// decoder keeps a pointer into that vector, so the vector must outlive this object.
class DecodeIo : public SymbolIo
{
public:
    DecodeIo(const std::vector<uint8_t> &segment, int length, int budget)
        : decoder_(segment.data(), int(segment.size()), length), budget_(budget)
    {
    }
    std::vector<int> *consumed = nullptr;

    int symbol(PlaneModel model, int) override { return models_[int(model)].decode(decoder_); }

    bool stopReached() override
    {
        if (consumed)
            consumed->push_back(decoder_.consumed());
        // Using the budget up exactly does not stop the walk. With a budget of 5, the stop comes
        // at the first check that finds 6 or more bytes consumed.
        if (!stopped_ && budget_ > 0 && decoder_.consumed() > budget_)
            stopped_ = true;
        return stopped_;
    }

private:
    QmDecoder decoder_;
    std::vector<QmModel> models_ = newModels();
    int budget_;
    bool stopped_ = false;
};

} // namespace

// ---- the walk ----

PlaneCoder::PlaneCoder(const PlaneGeometry &g, const std::vector<int> &bandLabels, int region,
                       const std::vector<int> &target)
    : g_(g), labels_(bandLabels), region_(region), target_(target)
{
    // labels_ and target_ are references to the caller's vectors, which must outlive this object
    // and hold a value for each of the n positions.
    const int n = g.size();
    int highest = -1;
    for (int i = 0; i < n; ++i)
        if (labels_[i] == region_)
            highest = std::max(highest, topBit(unsigned(std::abs(target_[i]))));
    // A region whose coefficients are all zero has highest == -1; the clamp still gives run() bit
    // plane 0 to walk.
    top_ = std::max(highest, 0);

    descendantBits_.assign(n, 0);
    hasDescendant_.assign(n, 0);
    const int wp = g.paddedWidth;
    // Level 1 has no children and keeps its zeros. Going up from level 2 means the children's own
    // entries are finished before a parent merges them.
    for (int l = 2; l <= g.levels; ++l) {
        const int hl = g.paddedHeight >> l;
        const int wl = g.paddedWidth >> l;
        for (int r = 0; r < 2 * hl; ++r) {
            for (int c = 0; c < 2 * wl; ++c) {
                if (r < hl && c < wl)
                    continue; // low band of level l
                uint32_t bits = 0;
                uint8_t has = 0;
                for (int dr = 0; dr < 2; ++dr) {
                    for (int dc = 0; dc < 2; ++dc) {
                        // Children sit at doubled coordinates, one level finer. In an 8 x 8 plane,
                        // (0, 2) at level 2 has the children (0, 4), (0, 5), (1, 4) and (1, 5).
                        const int child = (2 * r + dr) * wp + 2 * c + dc;
                        const bool inside = labels_[child] == region_;
                        const int tb = topBit(unsigned(std::abs(target_[child])));
                        // Only the top bit counts, because a coefficient becomes significant in
                        // just that one plane. A child of magnitude 5 adds bit 2 and nothing for
                        // bit 0.
                        if (inside && tb >= 0)
                            bits |= 1u << tb;
                        bits |= descendantBits_[child];
                        // Membership of the region is enough here, even for a zero coefficient, so
                        // this flag can't be derived from descendantBits_.
                        has |= uint8_t(inside || hasDescendant_[child]);
                    }
                }
                descendantBits_[r * wp + c] = bits;
                hasDescendant_[r * wp + c] = has;
            }
        }
    }
}

// Climbs towards the coarsest level and lets the nearest ancestor with a mark in this plane
// decide. Ancestors without one, such as those significant since an earlier plane, are passed
// over. At the coarsest level the loop doesn't run and the answer is false.
bool PlaneCoder::underZerotree(const std::vector<uint8_t> &symbolMap, int r, int c, int level) const
{
    while (level < g_.levels) {
        r >>= 1;
        c >>= 1;
        ++level;
        const uint8_t s = symbolMap[r * g_.paddedWidth + c];
        if (s == kNotCoded)
            continue;
        return s == kZerotreeRoot || s == kOutsideNoDescendant;
    }
    return false;
}

// Each round of the loop does a dominant pass, a refinement pass and a reordering of the list. A
// symbol followed by a stop is read but not applied, except for Descendant symbols, which take
// effect without a check of their own.
void PlaneCoder::run(std::vector<int> &coef, SymbolIo &io) const
{
    const int n = g_.size();
    const int wp = g_.paddedWidth;
    const int levels = g_.levels;
    std::vector<uint8_t> significant(n, 0);
    std::vector<uint8_t> symbolMap(n, kNotCoded);
    std::vector<int> list;
    list.reserve(n);

    auto inRegion = [&](int i) { return labels_[i] == region_; };
    auto magnitude = [&](int i) { return unsigned(std::abs(target_[i])); };
    auto signSymbol = [&](int i) { return target_[i] > 0 ? kPositive : kNegative; };
    // Only the top bit is set here; refinement adds the lower ones. Magnitude 5 becomes 4 in plane
    // 2, whose refinement finds bit 1 clear, and then 5 in the refinement of plane 1.
    auto makeSignificant = [&](int i, int s, int v) {
        coef[i] = s == kPositive ? v : -v;
        significant[i] = 1;
        if (int(list.size()) < n)
            list.push_back(i);
    };

    for (int bitPlane = top_; bitPlane >= 0;) {
        // Marks speak for one bit plane only. A root of the last plane may have a descendant that
        // becomes significant in this one.
        std::fill(symbolMap.begin(), symbolMap.end(), kNotCoded);
        const int v = 1 << bitPlane;

        // Dominant pass.
        [&] {
            if (io.stopReached())
                return;
            const int hL = g_.paddedHeight >> levels;
            const int wL = g_.paddedWidth >> levels;
            for (int r = 0; r < hL; ++r) {
                for (int c = 0; c < wL; ++c) {
                    const int i = r * wp + c;
                    if (!inRegion(i) || significant[i])
                        continue;
                    // Testing for equality is enough: a coefficient with a higher top bit became
                    // significant in an earlier plane and was skipped above.
                    const int want = topBit(magnitude(i)) == bitPlane ? signSymbol(i) : kZerotreeRoot;
                    const int s = io.symbol(PlaneModel::LowBand, want);
                    if (io.stopReached())
                        return;
                    if (s == kPositive || s == kNegative) {
                        symbolMap[i] = uint8_t(s);
                        makeSignificant(i, s, v);
                    } else {
                        symbolMap[i] = kZerotreeRoot;
                        // An insignificant low-band coefficient loses the value it had before the
                        // pass. Insignificant coefficients of the detail bands keep theirs.
                        coef[i] = 0;
                    }
                }
            }
            for (int l = levels; l >= 1; --l) {
                const int hl = g_.paddedHeight >> l;
                const int wl = g_.paddedWidth >> l;
                // One coefficient; false when the stop rule ends the band.
                auto visit = [&](int r, int c) {
                    const int i = r * wp + c;
                    if (!inRegion(i)) {
                        // Outside the region there is no coefficient to code, only whether its
                        // tree holds something new in this plane. A 0 closes the tree just as a
                        // zerotree root does. No check follows directly, so the next check reports
                        // this symbol as the one before it.
                        if (l > 1 && hasDescendant_[i] && !underZerotree(symbolMap, r, c, l)) {
                            const int want = (descendantBits_[i] >> bitPlane) & 1;
                            const int d = io.symbol(PlaneModel::Descendant, want);
                            symbolMap[i] = d ? kOutsideWithDescendant : kOutsideNoDescendant;
                        }
                        return true;
                    }
                    // A coefficient that is already significant gets no mark in this plane, so its
                    // descendants look past it to a higher ancestor.
                    if (underZerotree(symbolMap, r, c, l) || significant[i])
                        return true;
                    int want;
                    // A coefficient's own significance comes first and says nothing about its
                    // descendants, which are then visited as usual. Otherwise a descendant with
                    // its top bit in this plane makes the zero isolated, and without one the whole
                    // tree is closed.
                    if (topBit(magnitude(i)) == bitPlane)
                        want = signSymbol(i);
                    else if (l == 1 || !((descendantBits_[i] >> bitPlane) & 1))
                        want = kZerotreeRoot;
                    else
                        want = kIsolatedZero;
                    const int s = io.symbol(l == 1 ? PlaneModel::Finest : PlaneModel::Detail, want);
                    if (io.stopReached())
                        return false;
                    symbolMap[i] = uint8_t(s);
                    if (s == kPositive || s == kNegative)
                        makeSignificant(i, s, v);
                    return true;
                };
                for (int band = 1; band <= 3; ++band) {
                    // After a stop, the remaining bands still ask once each. These calls are
                    // counted as checks on both sides, so dropping them on one side would shift
                    // the numbering.
                    if (io.stopReached())
                        continue;
                    if (band == 1) {
                        // Band 1 is scanned column by column, the other two row by row. The order
                        // decides the sequence of symbols and the order in which the list fills.
                        [&] {
                            for (int c = wl; c < 2 * wl; ++c)
                                for (int r = 0; r < hl; ++r)
                                    if (!visit(r, c))
                                        return;
                        }();
                    } else {
                        const int c0 = band == 2 ? 0 : wl;
                        [&] {
                            for (int r = hl; r < 2 * hl; ++r)
                                for (int c = c0; c < c0 + wl; ++c)
                                    if (!visit(r, c))
                                        return;
                        }();
                    }
                }
            }
        }();

        // Refinement pass.
        [&] {
            // The stop rule is asked before the plane is tested, so plane 0 adds a check too
            // although it has no lower bit to refine.
            if (io.stopReached() || bitPlane <= 0)
                return;
            const int bit = 1 << (bitPlane - 1);
            // The list already holds the coefficients found in this plane's dominant pass, so they
            // get their next bit at once.
            for (size_t k = 0; k < list.size(); ++k) {
                const int i = list[k];
                if (!significant[i] || !inRegion(i))
                    continue;
                int m = std::abs(coef[i]);
                const int want = (magnitude(i) & unsigned(bit)) ? 1 : 0;
                if (io.symbol(PlaneModel::Refinement, want))
                    m |= bit;
                // The refined magnitude is still only in m, so a stop here leaves coef[i] without
                // the bit just read.
                if (io.stopReached())
                    return;
                coef[i] = coef[i] >= 0 ? m : -m;
            }
        }();

        // Reorder the list: runs that agree in bits bitPlane .. K, those with bit bitPlane - 1
        // set first, each group keeping its order.
        if (bitPlane > 0) {
            // With top_ 3 and bitPlane 2, high is 16 - 4 = 12 and next is 2. Magnitudes 12, 8, 10,
            // 4, 6 form the runs 12 | 8, 10 | 4, 6 and become 12, 10, 8, 6, 4. The 64-bit type
            // keeps the shift by top_ + 1 defined when top_ is 31.
            const uint64_t high = (uint64_t(1) << (top_ + 1)) - (uint64_t(1) << bitPlane);
            const unsigned next = 1u << (bitPlane - 1);
            auto key = [&](int i) { return uint64_t(std::abs(coef[i])) & high; };
            for (size_t a = 0; a < list.size();) {
                size_t b = a + 1;
                while (b < list.size() && key(list[b]) == key(list[a]))
                    ++b;
                std::stable_partition(list.begin() + a, list.begin() + b,
                                      [&](int i) { return (unsigned(std::abs(coef[i])) & next) != 0; });
                a = b;
            }
        }
        --bitPlane;
        if (io.stopReached())
            break;
    }
}

// ---- fitting a plane into its budget ----

PlaneEncoder::PlaneEncoder(const PlaneCoder &coder, std::vector<int> coefficientsBefore)
    : coder_(coder), before_(std::move(coefficientsBefore))
{
    whole_ = encodeRun(-1, -1, 0, true);
    // One byte for the leading 0x6F and one at the end, because QmDecoder reads the last byte of a
    // segment as 0. Reading ahead can use up more, so longer lengths are tried; wholeLength_ stays
    // -1 if none of the 64 works.
    const int shortest = int(whole_.code.size()) + 2;
    for (int length = shortest; length < shortest + 64; ++length) {
        if (decodesTo(whole_.code, length, whole_.coefficients, nullptr)) {
            wholeLength_ = length;
            break;
        }
    }
}

// A new EncodeIo and a copy of before_ make each run independent. The returned coefficients are
// those at the cut and serve as the expected result for decodesTo().
PlaneEncoder::Run PlaneEncoder::encodeRun(long cutCheck, long freeEvent, int freeValue,
                                          bool recordChecks, QmEncoder::Flush flush) const
{
    Run run;
    EncodeIo io;
    io.cutCheck = cutCheck;
    io.freeEvent = freeEvent;
    io.freeValue = freeValue;
    if (recordChecks)
        io.checks = &run.checks;
    run.coefficients = before_;
    coder_.run(run.coefficients, io);
    run.code = io.finish(flush);
    return run;
}

// Code that doesn't fit is dropped at the end and a short code is padded with zeros. The size is
// at least 1, so the first byte can always be written.
std::vector<uint8_t> PlaneEncoder::makeSegment(const std::vector<uint8_t> &code, int length)
{
    std::vector<uint8_t> segment(size_t(std::max(length, 1)), 0);
    segment[0] = 0x6F;
    const size_t n = std::min(code.size(), segment.size() - 1);
    std::copy(code.begin(), code.begin() + long(n), segment.begin() + 1);
    return segment;
}

bool PlaneEncoder::decodesTo(const std::vector<uint8_t> &code, int length,
                             const std::vector<int> &expected, std::vector<int> *consumed) const
{
    std::vector<uint8_t> segment;
    // INT_MAX means no budget: the segment is just the code with its first byte, and the decoder
    // supplies zeros after it.
    if (length == INT_MAX) {
        segment = code;
        segment.insert(segment.begin(), 0x6F);
    } else {
        segment = makeSegment(code, length);
    }
    DecodeIo io(segment, length, length);
    io.consumed = consumed;
    std::vector<int> coefficients = before_;
    coder_.run(coefficients, io);
    return coefficients == expected;
}

PlaneEncoder::Coded PlaneEncoder::encode(int length) const
{
    Coded result;
    if (wholeLength_ > 0 && length >= wholeLength_) {
        result.ok = true;
        result.segment = makeSegment(whole_.code, length);
        result.coefficients = whole_.coefficients;
        return result;
    }
    // Where the decoder, reading the whole code, first finds its budget used up.
    std::vector<int> consumed;
    // Only the consumed counts matter here, so the result is ignored. Both walks make the same
    // checks, which lets entry c be compared with whole_.checks[c].
    decodesTo(whole_.code, INT_MAX, whole_.coefficients, &consumed);
    const long checks = long(std::min(consumed.size(), whole_.checks.size()));
    long first = checks - 1;
    for (long c = 0; c < checks; ++c) {
        if (consumed[c] > length) {
            first = c;
            break;
        }
    }
    // Candidate cut points around it; the symbol just before a cut is not applied by the decoder,
    // so any of its values may be written (one with fewer renormalisations may fit better).
    std::vector<long> order{first};
    // Tries first, first + 1, first - 1 and so on; beyond 8 steps only earlier cuts are tried,
    // down to first - 48.
    for (long k = 1; k <= 48; ++k) {
        if (k <= 8)
            order.push_back(first + k);
        order.push_back(first - k);
    }
    int attempts = 0;
    for (long c : order) {
        if (c < 0 || c >= checks)
            continue;
        const Check &info = whole_.checks[c];
        // The value -1 stands for coding the plane's own symbol. It is the only choice when no
        // symbol precedes the check, or when a Descendant symbol does, since that one has already
        // been applied.
        std::vector<int> values{-1};
        if (info.event >= 0 && info.model != PlaneModel::Descendant) {
            // A dropped symbol that would change the picture if it were applied comes first (a
            // significance or a refinement bit 1), so that a decoder applying it shows.
            values = info.model == PlaneModel::Refinement ? std::vector<int>{1, 0}
                                                          : std::vector<int>{kPositive, kNegative};
            for (int v = 0; v < kModelSymbols[int(info.model)]; ++v)
                if (std::find(values.begin(), values.end(), v) == values.end())
                    values.push_back(v);
        }
        for (int v : values) {
            // The value that ends the code decides its last bytes, and so how far the decoder has
            // read (0xFF bytes take two) when it reaches the cut.
            for (QmEncoder::Flush flush : {QmEncoder::Flush::Standard, QmEncoder::Flush::Highest,
                                           QmEncoder::Flush::Lowest}) {
                // The break leaves only the flush loop, but the counter stays above 300, so no
                // later candidate is encoded either.
                if (++attempts > 300)
                    break;
                const Run run = encodeRun(c, v >= 0 ? info.event : -1, v, false, flush);
                // Equal coefficients are the whole test. They show that the decoder, given just
                // this length, ended where the cut run did.
                if (decodesTo(run.code, length, run.coefficients, nullptr)) {
                    result.ok = true;
                    result.cut = true;
                    result.segment = makeSegment(run.code, length);
                    result.coefficients = run.coefficients;
                    result.cutModel = v >= 0 ? info.model : PlaneModel::Count;
                    return result;
                }
            }
        }
    }
    result.error = "no cut point of the plane fits a segment of " + std::to_string(length) + " bytes";
    return result;
}

} // namespace wltenc
