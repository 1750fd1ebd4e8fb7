#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace photodec {

// Label values of the split label planes besides 0, 1 and 2: markers of samples that the split
// moved from the high half into the low half.
enum : uint8_t {
    kMovedInRow = 128,
    kMovedInColumn = 129,
    kMovedInBoth = 130,
};

// Carries a label plane (rows x columns, both multiples of 2^levels) through `levels` levels of
// the label split, in place: lone samples of label 1 at odd positions move into the low half.
void splitLabels(uint8_t *labels, int rows, int columns, int levels);

// One run of n samples of a line, from its low and high coefficients.
void inverseLifting53(int64_t *out, const int64_t *lo, const int64_t *hi, int parity, int n);

template <typename T>
struct SegmentScratch;

// Working buffers of the inverse transform, for 32-bit and 64-bit sample values; kept by the
// caller so that repeated decodes reuse them.
struct TransformScratch {
    template <typename T>
    struct Buffers {
        // The plane, a block of lines and their results, a segment's scaled and lifted values.
        std::vector<T> plane, lines, out, lifted;
    };
    Buffers<int32_t> narrow;
    Buffers<int64_t> wide;
};

// The shape-adaptive inverse transform, prepared once for a label plane: the label split and the
// runs of inside samples in every line of every level are the same for all colour planes.
class SynthesisPlan {
public:
    SynthesisPlan() = default;
    SynthesisPlan(const uint8_t *regionLabels, int rows, int columns, int levels);

    // Prepares the plan for a label plane (values above 0 are inside).
    void prepare(const uint8_t *regionLabels, int rows, int columns, int levels);
    // For a label plane of 0 and 1 only, whose split labels are the same as those of its inside:
    // splits `labels` in place, as splitLabels does, and prepares the plan on the way.
    void prepareSplitting(uint8_t *labels, int rows, int columns, int levels);

    // One plane's coefficients (rows x columns) become samples clamped to 0 .. 255 in the first
    // height rows and width columns of `samples`; samples outside every run end as 0.
    void apply(const int32_t *coefficients, int width, int height, uint8_t *samples,
               TransformScratch &scratch) const;

private:
    struct Run {
        uint16_t start;  // first sample of the run in the line; its parity tells low or high
        uint16_t length;
        uint16_t lo;     // first low coefficient of the run in the line
        uint16_t hi;     // first high coefficient of the run in the line
    };
    struct Pass {
        bool columnDirection = false;
        int lineCount = 0;
        int lineLength = 0;
        std::vector<uint32_t> runBegin; // runs of line i: runBegin[i] .. runBegin[i + 1] - 1
    };

    friend void splitLabels(uint8_t *, int, int, int);

    void reset(int rows, int columns, int levels);
    // The label split; with a plan, it records each line's runs of label 1 before the line is
    // split: merging the halves back gives that line again, so these are the runs that the
    // synthesis of the line lifts.
    static void splitAndRecord(uint8_t *labels, int rows, int columns, int levels, SynthesisPlan *plan);
    static void splitLine(const uint8_t *in, uint8_t *out, int length, bool columnDirection,
                          SynthesisPlan *plan);
    template <bool OutSlack, typename T>
    void synthesiseLine(const Pass &pass, size_t line, const T *in, T *out, const SegmentScratch<T> &scratch) const;
    // The synthesis of apply; runAvx2 is the same code compiled for processors with AVX2.
    template <typename T>
    void runAvx2(std::vector<T> &plane, int width, int height, uint8_t *samples,
                 TransformScratch::Buffers<T> &buffers) const;
    template <typename T>
    void run(std::vector<T> &plane, int width, int height, uint8_t *samples,
             TransformScratch::Buffers<T> &buffers) const;

    int m_rows = 0;
    int m_columns = 0;
    int m_levels = 0;
    std::vector<uint8_t> m_labels; // the inside of the label plane, split
    std::vector<int32_t> m_keep;   // all bits set where the split labels are above 0 (where
                                   // coefficients are kept), 0 elsewhere: a mask for them
    std::vector<Run> m_runs;
    std::vector<Pass> m_passes;    // level L columns, level L rows, ..., level 1 rows
};

// The shape-adaptive inverse transform of one plane: coefficients (rows x columns) become samples
// clamped to 0 .. 255 in the first height rows and width columns of `samples`. regionLabels tells
// which samples are inside the shape (> 0); samples outside end as 0.
void inverseTransformPlane(const int32_t *coefficients, const uint8_t *regionLabels, int rows,
                           int columns, int levels, int width, int height, uint8_t *samples);

} // namespace photodec
