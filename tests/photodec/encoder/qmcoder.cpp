/*
 * Adaptive binary arithmetic coder with its matching decoder, and a layer that turns symbols of
 * small alphabets into binary decisions. QmModel walks a tree of contexts and passes each decision
 * to QmEncoder or QmDecoder, which narrows the interval, moves the context along kQmTable and
 * renormalises. The two sides stay in step only if they use the same contexts in the same order
 * from the same states. Bytes gather in the encoder until finish() returns them and resets its
 * registers. The decoder counts the bytes it asks for, even past the end of the segment, so
 * callers can limit it.
 */
#include "qmcoder.h"

#include <cassert>

namespace wltenc {

// Each qe is below 0x8000, the largest being 0x5B12, so coding an LPS always leaves a_ in need of
// renormalising. The next-state entries stay within 0 .. 112.
const QmState kQmTable[113] = {
    {0x5A1D, 1, 1, 1}, {0x2586, 14, 2, 0}, {0x1114, 16, 3, 0}, {0x080B, 18, 4, 0},
    {0x03D8, 20, 5, 0}, {0x01DA, 23, 6, 0}, {0x00E5, 25, 7, 0}, {0x006F, 28, 8, 0},
    {0x0036, 30, 9, 0}, {0x001A, 33, 10, 0}, {0x000D, 35, 11, 0}, {0x0006, 9, 12, 0},
    {0x0003, 10, 13, 0}, {0x0001, 12, 13, 0}, {0x5A7F, 15, 15, 1}, {0x3F25, 36, 16, 0},
    {0x2CF2, 38, 17, 0}, {0x207C, 39, 18, 0}, {0x17B9, 40, 19, 0}, {0x1182, 42, 20, 0},
    {0x0CEF, 43, 21, 0}, {0x09A1, 45, 22, 0}, {0x072F, 46, 23, 0}, {0x055C, 48, 24, 0},
    {0x0406, 49, 25, 0}, {0x0303, 51, 26, 0}, {0x0240, 52, 27, 0}, {0x01B1, 54, 28, 0},
    {0x0144, 56, 29, 0}, {0x00F5, 57, 30, 0}, {0x00B7, 59, 31, 0}, {0x008A, 60, 32, 0},
    {0x0068, 62, 33, 0}, {0x004E, 63, 34, 0}, {0x003B, 32, 35, 0}, {0x002C, 33, 9, 0},
    {0x5AE1, 37, 37, 1}, {0x484C, 64, 38, 0}, {0x3A0D, 65, 39, 0}, {0x2EF1, 67, 40, 0},
    {0x261F, 68, 41, 0}, {0x1F33, 69, 42, 0}, {0x19A8, 70, 43, 0}, {0x1518, 72, 44, 0},
    {0x1177, 73, 45, 0}, {0x0E74, 74, 46, 0}, {0x0BFB, 75, 47, 0}, {0x09F8, 77, 48, 0},
    {0x0861, 78, 49, 0}, {0x0706, 79, 50, 0}, {0x05CD, 48, 51, 0}, {0x04DE, 50, 52, 0},
    {0x040F, 50, 53, 0}, {0x0363, 51, 54, 0}, {0x02D4, 52, 55, 0}, {0x025C, 53, 56, 0},
    {0x01F8, 54, 57, 0}, {0x01A4, 55, 58, 0}, {0x0160, 56, 59, 0}, {0x0125, 57, 60, 0},
    {0x00F6, 58, 61, 0}, {0x00CB, 59, 62, 0}, {0x00AB, 61, 63, 0}, {0x008F, 61, 32, 0},
    {0x5B12, 65, 65, 1}, {0x4D04, 80, 66, 0}, {0x412C, 81, 67, 0}, {0x37D8, 82, 68, 0},
    {0x2FE8, 83, 69, 0}, {0x293C, 84, 70, 0}, {0x2379, 86, 71, 0}, {0x1EDF, 87, 72, 0},
    {0x1AA9, 87, 73, 0}, {0x174E, 72, 74, 0}, {0x1424, 72, 75, 0}, {0x119C, 74, 76, 0},
    {0x0F6B, 74, 77, 0}, {0x0D51, 75, 78, 0}, {0x0BB6, 77, 79, 0}, {0x0A40, 77, 48, 0},
    {0x5832, 80, 81, 1}, {0x4D1C, 88, 82, 0}, {0x438E, 89, 83, 0}, {0x3BDD, 90, 84, 0},
    {0x34EE, 91, 85, 0}, {0x2EAE, 92, 86, 0}, {0x299A, 93, 87, 0}, {0x2516, 86, 71, 0},
    {0x5570, 88, 89, 1}, {0x4CA9, 95, 90, 0}, {0x44D9, 96, 91, 0}, {0x3E22, 97, 92, 0},
    {0x3824, 99, 93, 0}, {0x32B4, 99, 94, 0}, {0x2E17, 93, 86, 0}, {0x56A8, 95, 96, 1},
    {0x4F46, 101, 97, 0}, {0x47E5, 102, 98, 0}, {0x41CF, 103, 99, 0}, {0x3C3D, 104, 100, 0},
    {0x375E, 99, 93, 0}, {0x5231, 105, 102, 0}, {0x4C0F, 106, 103, 0}, {0x4639, 107, 104, 0},
    {0x415E, 103, 99, 0}, {0x5627, 105, 106, 1}, {0x50E7, 108, 107, 0}, {0x4B85, 109, 103, 0},
    {0x5597, 110, 109, 0}, {0x504F, 111, 107, 0}, {0x5A10, 110, 111, 1}, {0x5522, 112, 109, 0},
    {0x59EB, 112, 111, 1},
};

// ---- encoder (T.81 D.1: CODE_LPS, CODE_MPS, RENORME, BYTE_OUT, FLUSH) ----
//
// C register: bit 27 carry, bits 19 .. 26 the next output byte, bits 16 .. 18 spacer bits,
// bits 0 .. 15 aligned with A. The last written byte stays open for a carry; 0xFF bytes are held
// back (stacked) until it is known whether a carry turns them into 0x00.

void QmEncoder::encode(QmContext &cx, int bit)
{
    const QmState &st = kQmTable[cx.index];
    const uint32_t qe = st.qe;
    // From a_ = 0x10000 in state 0, a first MPS leaves 0xA5E3 and changes nothing else. A second
    // leaves 0x4BC6, which is less than qe, so c_ grows by 0x4BC6, a_ becomes 0x5A1D and one shift
    // makes it 0xB43A in state 1.
    a_ -= qe;
    if (bit != cx.mps) {
        // LPS: the upper sub-interval of size Qe, unless the conditional exchange gives the LPS
        // the lower one.
        if (a_ >= qe) {
            c_ += a_;
            a_ = qe;
        }
        if (st.switchMps)
            cx.mps ^= 1;
        cx.index = st.nextLps;
        // A context changes state only together with a renormalisation. An MPS that leaves a_ at
        // 0x8000 or more keeps its state, and the decoder follows the same rule.
        renormalise();
    } else if (a_ < 0x8000) {
        if (a_ < qe) {
            c_ += a_;
            a_ = qe;
        }
        cx.index = st.nextMps;
        renormalise();
    }
}

void QmEncoder::renormalise()
{
    do {
        a_ <<= 1;
        c_ <<= 1;
        ++shifts_;
        if (--ct_ == 0) {
            byteOut();
            ct_ = 8;
        }
    } while (a_ < 0x8000);
}

void QmEncoder::emit(uint8_t byte)
{
    out_.push_back(byte);
}

void QmEncoder::addCarry()
{
    // The interval never leaves [0, 1), so the first byte never receives a carry.
    assert(!out_.empty());
    if (out_.empty())
        return;
    // byteOut() stacks 0xFF instead of writing it, so the open byte is at most 0xFE and the
    // increment can't wrap.
    uint8_t &b = out_.back();
    assert(b != 0xFF);
    ++b;
    if (b == 0xFF)
        emit(0x00); // stuffed zero
}

void QmEncoder::byteOut()
{
    // With c_ >> 19 equal to 0x1A3, a last byte 0x4F and one stacked 0xFF, the carry gives 0x50,
    // the stacked byte becomes 0x00, and 0xA3 follows.
    uint32_t t = c_ >> 19;
    if (t > 0xFF) {
        addCarry();
        // Stacked 0xFF bytes overflow into 0x00 (no stuffing needed after them).
        for (; stacked_ > 0; --stacked_)
            emit(0x00);
        t &= 0xFF;
    }
    if (t == 0xFF) {
        ++stacked_;
    } else {
        for (; stacked_ > 0; --stacked_) {
            emit(0xFF);
            emit(0x00);
        }
        emit(uint8_t(t));
    }
    c_ &= 0x7FFFF;
}

std::vector<uint8_t> QmEncoder::finish(Flush flush)
{
    uint32_t t;
    if (flush == Flush::Standard) {
        // Clear_final_bits: the value in [C, C + A) with the most trailing zero bits.
        t = (c_ + a_ - 1) & 0xFFFF0000u;
        // For c_ = 0x12345 and a_ = 0x9000, the mask gives 0x10000, which lies below the interval;
        // adding 0x8000 gives 0x18000, inside it.
        if (t < c_)
            t += 0x8000;
    } else {
        t = flush == Flush::Lowest ? c_ : c_ + a_ - 1;
    }
    // Makes up the shifts still due before the next byte, so that byteOut() finds its bits in
    // place.
    c_ = t << ct_;
    byteOut();
    c_ <<= 8;
    byteOut();
    // The standard value ends here, as in T.81; the others may need their last bits written.
    while ((c_ & 0x7FFFF) != 0) {
        c_ <<= 8;
        byteOut();
    }
    for (; stacked_ > 0; --stacked_) {
        emit(0xFF);
        emit(0x00);
    }
    // Trailing zeros can go because the decoder reads zeros past the end. That also covers the
    // stuffed zero after a final 0xFF.
    while (!out_.empty() && out_.back() == 0)
        out_.pop_back();
    std::vector<uint8_t> result;
    result.swap(out_);
    a_ = 0x10000;
    c_ = 0;
    // Eleven shifts bring bit 15 of c_, the top bit aligned with A, to bit 26, the top of the
    // first output byte.
    ct_ = 11;
    shifts_ = 0;
    return result;
}

// ---- decoder, reading a segment as photodec does ----

QmDecoder::QmDecoder(const uint8_t *segment, int available, int length)
    : segment_(segment), available_(available), length_(length)
{
    // The count starts at 1 for the leading 0x6F. With ct_ at 0, the first renormalisation fetches
    // a third code byte before it shifts.
    consumed_ = 1;
    valid_ = length > 0 && available > 0 && segment[0] == 0x6F;
    if (!valid_)
        return;
    byteIn();
    c_ <<= 8;
    byteIn();
    c_ <<= 8;
    ct_ = 0;
}

int QmDecoder::readByte()
{
    ++consumed_;
    // The count goes up even when there is nothing left to read. With length 5, only indices 1 ..
    // 3 are read; the request that brings the count to 5 already gets 0.
    if (consumed_ >= length_ || consumed_ > available_)
        return 0;
    return segment_[consumed_ - 1];
}

void QmDecoder::byteIn()
{
    const int b = readByte();
    if (b == 0xFF) {
        // A 0xFF costs two bytes of the count. If anything but 0 follows, neither byte enters c_,
        // and the decoder goes on as if it had read zeros.
        if (readByte() == 0)
            c_ |= 0xFF00;
    } else {
        c_ += uint32_t(b) << 8;
    }
}

void QmDecoder::renormalise()
{
    do {
        if (ct_ == 0) {
            byteIn();
            ct_ = 8;
        }
        a_ <<= 1;
        c_ <<= 1;
        --ct_;
        ++shifts_;
    } while (a_ < 0x8000);
}

int QmDecoder::decode(QmContext &cx)
{
    const QmState &st = kQmTable[cx.index];
    const uint32_t qe = st.qe;
    a_ -= qe;
    int d;
    // Mirrors the encoder's choice: at or above a_ lies the upper sub-interval, which belongs to
    // the LPS unless a_ < qe has swapped the two.
    if ((c_ >> 16) >= a_) {
        if (a_ < qe) {
            d = cx.mps;
            cx.index = st.nextMps;
        } else {
            d = 1 - cx.mps;
            if (st.switchMps)
                cx.mps ^= 1;
            cx.index = st.nextLps;
        }
        // Must come before a_ is replaced, since it takes off the size of the lower sub-interval.
        c_ -= a_ << 16;
        a_ = qe;
        renormalise();
    } else if (a_ >= 0x8000) {
        d = cx.mps;
    } else {
        if (a_ < qe) {
            d = 1 - cx.mps;
            if (st.switchMps)
                cx.mps ^= 1;
            cx.index = st.nextLps;
        } else {
            d = cx.mps;
            cx.index = st.nextMps;
        }
        renormalise();
    }
    return d;
}

// ---- multi-symbol models ----

void QmModel::encode(QmEncoder &encoder, int symbol)
{
    int node = 0;
    int low = 0;
    int count = symbols_;
    while (count > 1) {
        // The left half gets the extra symbol when count is odd. Nodes are numbered root first,
        // then the left subtree. With 4 symbols, symbol 2 codes 1 in context 0 and 0 in context 2;
        // with 3 symbols, symbol 2 needs only the 1 in context 0.
        const int left = count - count / 2;
        if (symbol < low + left) {
            encoder.encode(contexts_[node], 0);
            node += 1;
            count = left;
        } else {
            encoder.encode(contexts_[node], 1);
            node += 1 + (left - 1); // skip the left subtree's internal nodes
            low += left;
            count -= left;
        }
    }
}

int QmModel::decode(QmDecoder &decoder)
{
    int node = 0;
    int low = 0;
    int count = symbols_;
    // Must split and number nodes exactly as encode() does, or the contexts adapt to different
    // decisions. When one symbol remains, low is that symbol.
    while (count > 1) {
        const int left = count - count / 2;
        if (decoder.decode(contexts_[node]) == 0) {
            node += 1;
            count = left;
        } else {
            node += 1 + (left - 1);
            low += left;
            count -= left;
        }
    }
    return low;
}

} // namespace wltenc
