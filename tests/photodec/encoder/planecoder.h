#pragma once

// Coding one plane in one coefficient pass: the dominant and refinement passes over the bit
// planes, in exactly the decoder's order. The walk is written once and driven by a SymbolIo:
// the encoder's side supplies the symbols that describe the target coefficients, a decoder's side
// reads them back from a coded segment. Both keep the decoder's coefficient state, so the walk
// ends with the coefficients the decoder will hold.

#include "qmcoder.h"
#include "transform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wltenc {

enum class PlaneModel { LowBand, Detail, Finest, Refinement, Descendant, Count };

class SymbolIo
{
public:
    virtual ~SymbolIo() = default;
    // One symbol of the model; `value` is the symbol that describes the target. Returns the
    // symbol the decoder gets.
    virtual int symbol(PlaneModel model, int value) = 0;
    // The decoder's stop rule, asked where the decoder asks it.
    virtual bool stopReached() = 0;
};

class PlaneCoder
{
public:
    // target: the coefficients to code; bandLabels: the split region labels; region: 1 or 2.
    PlaneCoder(const PlaneGeometry &g, const std::vector<int> &bandLabels, int region,
               const std::vector<int> &target);

    // The top bit plane K: the highest bit set in a coefficient of the region (0 when none is).
    int topBitPlane() const { return top_; }

    // Runs the pass from bit plane K down, updating `coefficients` as the decoder does.
    void run(std::vector<int> &coefficients, SymbolIo &io) const;

private:
    bool underZerotree(const std::vector<uint8_t> &symbolMap, int r, int c, int level) const;

    PlaneGeometry g_;
    const std::vector<int> &labels_;
    int region_;
    const std::vector<int> &target_;
    int top_ = 0;
    std::vector<uint32_t> descendantBits_; // bit b: an in-region descendant has its top bit at b
    std::vector<uint8_t> hasDescendant_;   // an in-region descendant exists
};

// A plane's part of a coefficient pass: the encoder codes the whole plane once, and when the
// plane's budget is too small it cuts the code at a point where the decoder's stop rule ends the
// plane exactly, checking the cut with a decoder.
class PlaneEncoder
{
public:
    PlaneEncoder(const PlaneCoder &coder, std::vector<int> coefficientsBefore);

    int top() const { return coder_.topBitPlane(); }
    // The smallest segment length (0x6F included) that holds the whole code.
    int wholeSegmentLength() const { return wholeLength_; }

    struct Coded {
        bool ok = false;
        bool cut = false;
        // The model of the symbol the decoder drops at the cut; Count when the cut comes at the
        // start of a pass or band.
        PlaneModel cutModel = PlaneModel::Count;
        std::vector<uint8_t> segment;   // exactly the segment length, 0x6F first
        std::vector<int> coefficients;  // what the decoder holds after the pass
        std::string error;
    };
    Coded encode(int segmentLength) const;

    // One point where the walk asks the stop rule.
    struct Check {
        long shifts;      // renormalisations of the coder so far
        long event;       // index of the symbol right before this check, or -1
        PlaneModel model; // that symbol's model and value
        int value;
    };

private:
    struct Run {
        std::vector<uint8_t> code;
        std::vector<int> coefficients;
        std::vector<Check> checks;
    };
    Run encodeRun(long cutCheck, long freeEvent, int freeValue, bool recordChecks,
                  QmEncoder::Flush flush = QmEncoder::Flush::Standard) const;
    bool decodesTo(const std::vector<uint8_t> &code, int segmentLength,
                   const std::vector<int> &expected, std::vector<int> *consumedAtChecks) const;
    static std::vector<uint8_t> makeSegment(const std::vector<uint8_t> &code, int segmentLength);

    const PlaneCoder &coder_;
    std::vector<int> before_;
    Run whole_;
    int wholeLength_ = -1;
};

} // namespace wltenc
