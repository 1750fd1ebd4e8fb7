#pragma once

#include "transform.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace photodec {

// The photo stream as the decoder reads it: strictly in order, little-endian numbers. Reads past
// the end yield zero bytes; the position still advances (and saturates far past the end).
class PhotoStream {
public:
    PhotoStream(const uint8_t *data, int64_t size) : m_data(data), m_size(data ? size : 0) {}

    int64_t position() const { return m_pos; }
    // Bytes present at the read position (0 once the position is past the end).
    int64_t available() const { return m_pos < m_size ? m_size - m_pos : 0; }
    const uint8_t *current() const { return m_data + (m_pos < m_size ? m_pos : m_size); }

    void skip(int64_t n)
    {
        if (n <= 0)
            return;
        // The stream is at most a few kilobytes; a position far past its end reads like any other.
        m_pos = n > kFarPastEnd - m_pos ? kFarPastEnd : m_pos + n;
    }
    void read(uint8_t *dst, int64_t n)
    {
        const int64_t have = n < available() ? n : available();
        if (have > 0)
            std::memcpy(dst, current(), size_t(have));
        if (n > have)
            std::memset(dst + have, 0, size_t(n - have));
        skip(n);
    }
    uint8_t readByte()
    {
        uint8_t b;
        read(&b, 1);
        return b;
    }
    uint16_t readUInt16()
    {
        uint8_t b[2];
        read(b, 2);
        return uint16_t(b[0] | (b[1] << 8));
    }
    int32_t readInt32()
    {
        uint8_t b[4];
        read(b, 4);
        return int32_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16)
                       | (uint32_t(b[3]) << 24));
    }

private:
    static constexpr int64_t kFarPastEnd = int64_t(1) << 40;
    const uint8_t *m_data;
    int64_t m_size;
    int64_t m_pos = 0;
};

struct Coordinate {
    uint16_t row;
    uint16_t column;
};

// A list of coordinates whose room is reserved before a pass, so that appending never allocates
// and a conditional append needs no branch: the entry is always written into the spare slot and
// the length grows by 0 or 1.
class CoordinateList {
public:
    // Room for n entries (and the spare slot); the entries are kept.
    void reserve(size_t n)
    {
        if (m_store.size() < n + 1)
            m_store.resize(n + 1);
    }
    void resize(size_t n)
    {
        reserve(n);
        m_size = n;
    }
    void clear() { m_size = 0; }
    size_t size() const { return m_size; }
    size_t room() const { return m_store.empty() ? 0 : m_store.size() - 1; }
    Coordinate *data() { return m_store.data(); }
    Coordinate &operator[](size_t i) { return m_store[i]; }
    const Coordinate &operator[](size_t i) const { return m_store[i]; }
    // Callers make sure that size() < room().
    void append(Coordinate c) { m_store[m_size++] = c; }
    void appendIf(Coordinate c, bool keep)
    {
        m_store[m_size] = c;
        m_size += size_t(keep);
    }
    void swap(CoordinateList &other)
    {
        m_store.swap(other.m_store);
        std::swap(m_size, other.m_size);
    }

private:
    std::vector<Coordinate> m_store;
    size_t m_size = 0;
};

// Coefficients of one colour plane and its 8-bit samples after the inverse transform.
struct Plane {
    std::vector<int32_t> coefficients; // paddedHeight x paddedWidth
    std::vector<uint8_t> outputPlane;  // paddedHeight x paddedWidth
};

struct ControlPoint {
    int x = 0;
    int y = 0;
    uint8_t colour[3] = {0, 0, 0};
};

// Everything one decode needs; created per call, so decodes never share state. Its buffers can be
// handed from one decode to the next (swapBuffers) so that their memory is reused; every decode
// initialises the contents it reads.
struct DecoderState {
    explicit DecoderState(PhotoStream s) : stream(s) {}

    PhotoStream stream;
    int width = 0;
    int height = 0;
    int levels = 0;
    int planeCount = 0;
    int paddedWidth = 0;
    int paddedHeight = 0;
    int regionCount = 0;
    int currentRegion = 1;
    // What the segment buffer holds at its position 0: a segment of length 0 or less copies
    // nothing, so its decoder finds there the first byte of the last segment that was copied.
    uint8_t segmentFirstByte = 0;
    Plane planes[3];
    std::vector<uint8_t> regionLabels; // paddedHeight x paddedWidth: 0 outside, 1 or 2 inside
    std::vector<uint8_t> bandLabels;   // regionLabels carried into the wavelet domain
    int gradientFlag = 0;
    uint8_t backgroundColour[3] = {0, 0, 0};
    ControlPoint controlPoints[4];

    // Scratch shared by the planes, which are decoded one after the other.
    // Per coefficient, for the region of the pass: first whether a descendant lies in the
    // region, then the flags every plane's coding starts from (kInside, kDescendants).
    std::vector<uint8_t> regionFlags;
    std::vector<uint8_t> coefficientFlags; // those of the plane being decoded, with kSignificant
    CoordinateList significantList;
    CoordinateList listScratch;
    std::vector<uint32_t> listMagnitudes;
    CoordinateList openLists[6]; // per band, the open coefficients of two levels
    CoordinateList coarsestLists[3]; // per band, the coarsest level's coefficients worth a visit

    // The inverse transform and the composer.
    SynthesisPlan plan;
    TransformScratch transformScratch;
    std::vector<uint8_t> gradientImage;
    std::vector<uint8_t> convertedRow; // one row converted to red, green and blue

    int planeSize() const { return paddedWidth * paddedHeight; }

    // Exchanges the buffers (not the decode's values) with another state.
    void swapBuffers(DecoderState &other)
    {
        using std::swap;
        for (int i = 0; i < 3; ++i) {
            swap(planes[i].coefficients, other.planes[i].coefficients);
            swap(planes[i].outputPlane, other.planes[i].outputPlane);
        }
        swap(regionLabels, other.regionLabels);
        swap(bandLabels, other.bandLabels);
        swap(regionFlags, other.regionFlags);
        swap(coefficientFlags, other.coefficientFlags);
        significantList.swap(other.significantList);
        listScratch.swap(other.listScratch);
        swap(listMagnitudes, other.listMagnitudes);
        for (int i = 0; i < 6; ++i)
            openLists[i].swap(other.openLists[i]);
        for (int i = 0; i < 3; ++i)
            coarsestLists[i].swap(other.coarsestLists[i]);
        swap(plan, other.plan);
        swap(transformScratch, other.transformScratch);
        swap(gradientImage, other.gradientImage);
        swap(convertedRow, other.convertedRow);
    }
};

} // namespace photodec
