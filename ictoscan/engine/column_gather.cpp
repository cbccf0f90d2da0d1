// Read one count at a time, column by column, a block is read across the
// grain: every count is a load of its own from a row far from the last, and
// the gather took as long as the detector's sweep over the same counts.
// Eight neighbouring columns of eight frames are instead loaded as eight
// rows of 16 bytes and transposed in registers (where the processor has
// SSE2, as every x86-64), which reads each row in order and writes each
// channel's row 16 bytes at a time.
#include "ictoscan/engine/column_gather.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#define ICTOSCAN_GATHER_SSE2 1
#include <emmintrin.h>
#endif

namespace ictoscan::engine {
namespace {

constexpr std::size_t kSide = 8;  // columns and frames of a transposed square
// Columns gathered together: the lines of their channel-major rows being
// written stay in the core's first-level cache.
constexpr std::size_t kColumnsTogether = 64;
// How far ahead the rows a gather will read are fetched: a block far larger
// than the caches is read from memory, and rows far apart are not fetched
// ahead by the processor on its own.
constexpr int64_t kRowsAhead = 32;
// Column `column`'s counts of frames [from, to) to into[from ..].
void gatherOne(const uint16_t* block, uint64_t rowLength, int64_t from, int64_t to, uint64_t column, uint16_t* into) {
    for (int64_t f = from; f < to; ++f) into[f] = block[static_cast<uint64_t>(f) * rowLength + column];
}

#if defined(ICTOSCAN_GATHER_SSE2)
// Whether columns[k .. k + kSide) lie side by side in the block.
bool neighbours(std::span<const uint64_t> columns, std::size_t k) {
    for (std::size_t j = 1; j < kSide; ++j)
        if (columns[k + j] != columns[k] + j) return false;
    return true;
}

// Rows [from, to) of the block between columns `first` and `last` into the
// caches.
void prefetchRows(const uint16_t* block, uint64_t rowLength, int64_t from, int64_t to, uint64_t first, uint64_t last) {
    constexpr uint64_t kLine = 64 / sizeof(uint16_t);  // counts of a cache line
    for (int64_t f = from; f < to; ++f)
        for (uint64_t c = first; c < last; c += kLine)
            _mm_prefetch(reinterpret_cast<const char*>(block + static_cast<uint64_t>(f) * rowLength + c), _MM_HINT_T0);
}

// Frames f .. f + 7 of the columns from `column` on to into[j] + f, j < 8.
void transposeSquare(const uint16_t* block, uint64_t rowLength, int64_t f, uint64_t column, uint16_t* const* into) {
    const uint16_t* first = block + static_cast<uint64_t>(f) * rowLength + column;
    __m128i row[kSide];
    for (std::size_t r = 0; r < kSide; ++r)
        row[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + r * rowLength));
    // Pairs of rows interleaved by count, then by pairs of counts, then by
    // fours: each step halves the columns a register holds and doubles its
    // rows, until a register holds one column of all eight rows.
    __m128i pairs[kSide], fours[kSide];
    for (std::size_t r = 0; r < kSide; r += 2) {
        pairs[r / 2] = _mm_unpacklo_epi16(row[r], row[r + 1]);      // columns 0-3 of rows r, r + 1
        pairs[r / 2 + 4] = _mm_unpackhi_epi16(row[r], row[r + 1]);  // columns 4-7
    }
    for (std::size_t h = 0; h < kSide; h += 4) {
        fours[h] = _mm_unpacklo_epi32(pairs[h], pairs[h + 1]);          // columns h, h + 1 of rows 0-3
        fours[h + 1] = _mm_unpackhi_epi32(pairs[h], pairs[h + 1]);      // columns h + 2, h + 3 of rows 0-3
        fours[h + 2] = _mm_unpacklo_epi32(pairs[h + 2], pairs[h + 3]);  // columns h, h + 1 of rows 4-7
        fours[h + 3] = _mm_unpackhi_epi32(pairs[h + 2], pairs[h + 3]);  // columns h + 2, h + 3 of rows 4-7
    }
    // Columns h .. h + 3 of rows 0-3 and of rows 4-7 into one register each.
    const auto store = [&](std::size_t column, __m128i counts) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(into[column] + f), counts);
    };
    for (std::size_t h = 0; h < kSide; h += 4) {
        store(h, _mm_unpacklo_epi64(fours[h], fours[h + 2]));
        store(h + 1, _mm_unpackhi_epi64(fours[h], fours[h + 2]));
        store(h + 2, _mm_unpacklo_epi64(fours[h + 1], fours[h + 3]));
        store(h + 3, _mm_unpackhi_epi64(fours[h + 1], fours[h + 3]));
    }
}
#endif

}  // namespace

void gatherColumns(const uint16_t* block, uint64_t rowLength, int64_t frames, std::span<const uint64_t> columns,
                   uint16_t* into, uint64_t intoStride) {
    const auto row = [&](std::size_t k) { return into + k * intoStride; };
    for (std::size_t together = 0; together < columns.size(); together += kColumnsTogether) {
        const std::size_t end = std::min(columns.size(), together + kColumnsTogether);
#if defined(ICTOSCAN_GATHER_SSE2)
        // Runs of eight neighbouring columns go square by square, across all
        // of them before the next eight frames; the other columns one by one.
        std::array<std::size_t, kColumnsTogether / kSide> squares;
        std::size_t squareCount = 0;
        for (std::size_t k = together; k < end;) {
            if (k + kSide <= end && neighbours(columns, k)) {
                squares[squareCount++] = k;
                k += kSide;
            } else {
                gatherOne(block, rowLength, 0, frames, columns[k], row(k));
                ++k;
            }
        }
        const int64_t squared = frames - frames % static_cast<int64_t>(kSide);
        for (int64_t f = 0; f < squared; f += kSide) {
            if (squareCount > 0) prefetchRows(block, rowLength, f + kRowsAhead, std::min(squared, f + kRowsAhead + 8),
                                              columns[squares[0]], columns[squares[squareCount - 1]] + kSide);
            for (std::size_t q = 0; q < squareCount; ++q) {
                std::array<uint16_t*, kSide> rows;
                for (std::size_t j = 0; j < kSide; ++j) rows[j] = row(squares[q] + j);
                transposeSquare(block, rowLength, f, columns[squares[q]], rows.data());
            }
        }
        for (std::size_t q = 0; q < squareCount; ++q)
            for (std::size_t k = squares[q]; k < squares[q] + kSide; ++k)
                gatherOne(block, rowLength, squared, frames, columns[k], row(k));
#else
        for (std::size_t k = together; k < end; ++k) gatherOne(block, rowLength, 0, frames, columns[k], row(k));
#endif
    }
}

}  // namespace ictoscan::engine
