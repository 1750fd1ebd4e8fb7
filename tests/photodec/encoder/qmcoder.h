#pragma once

// The QM binary arithmetic coder (ITU-T T.81 Annex D) as the photo records use it: the encoder
// procedures of the standard, and a decoder that reads a coded segment the way photodec does
// (a leading 0x6F, bytes past the segment's length read as 0, a byte 0xFF followed by anything
// but 0 consumes both bytes and adds nothing). The decoder lets the encoder check where the
// decoder's stop rule ends a plane it had to cut.

#include <cstdint>
#include <vector>

namespace wltenc {

struct QmState {
    uint16_t qe;
    uint8_t nextLps;
    uint8_t nextMps;
    uint8_t switchMps;
};

// The 113 states of the probability estimation table.
extern const QmState kQmTable[113];

struct QmContext {
    uint8_t index = 0;
    uint8_t mps = 0;
};

class QmEncoder
{
public:
    void encode(QmContext &cx, int bit);
    // Which value of the final interval ends the code: the one with the most trailing zero bits
    // (T.81 FLUSH), or its lowest or highest value.
    enum class Flush { Standard, Lowest, Highest };
    // Ends the code and returns the coded bytes, final zero bytes dropped (a reader takes bytes
    // past the end as 0). The encoder starts over afterwards.
    std::vector<uint8_t> finish(Flush flush = Flush::Standard);
    // Renormalisation shifts so far; the decoder runs the same shifts for the same decisions.
    long shifts() const { return shifts_; }

private:
    void renormalise();
    void byteOut();
    void emit(uint8_t byte);
    void addCarry();

    uint32_t a_ = 0x10000;
    uint32_t c_ = 0;
    int ct_ = 11;
    int stacked_ = 0; // pending 0xFF bytes that a carry may still turn into 0x00
    long shifts_ = 0;
    std::vector<uint8_t> out_;
};

class QmDecoder
{
public:
    // A segment of `length` bytes of which the first `available` are in memory (the rest read as
    // 0); segment[0] must be 0x6F (valid() tells). At most length - 1 bytes are read.
    QmDecoder(const uint8_t *segment, int available, int length);
    bool valid() const { return valid_; }
    int decode(QmContext &cx);
    int consumed() const { return consumed_; }
    long shifts() const { return shifts_; }

private:
    int readByte();
    void byteIn();
    void renormalise();

    const uint8_t *segment_;
    int available_;
    int length_;
    int consumed_ = 0;
    bool valid_ = false;
    uint32_t a_ = 0x10000;
    uint32_t c_ = 0;
    int ct_ = 0;
    long shifts_ = 0;
};

// An adaptive model of n symbols: n - 1 binary contexts in a tree, numbered in preorder. A node
// with k symbols sends the first k - k/2 to its left child (decision 0), the rest to its right
// child (decision 1).
class QmModel
{
public:
    explicit QmModel(int symbols) : symbols_(symbols), contexts_(symbols > 1 ? symbols - 1 : 0) {}
    int symbols() const { return symbols_; }
    void encode(QmEncoder &encoder, int symbol);
    int decode(QmDecoder &decoder);

private:
    int symbols_;
    std::vector<QmContext> contexts_;
};

} // namespace wltenc
