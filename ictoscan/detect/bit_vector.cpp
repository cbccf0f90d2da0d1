/*
 * Stores one bit per position in 64-bit words, bit p at bit p % 64 of word p / 64. Single bits and
 * inclusive runs are set by masking. Both searches share findNext, which skips whole zero words
 * and counts the trailing zeros of the first nonzero one.
 */
#include "ictoscan/detect/bit_vector.hpp"

#include <algorithm>
#include <bit>

namespace ictoscan {
namespace {

constexpr std::size_t kWordBits = 64;
constexpr std::uint64_t kAllSet = ~std::uint64_t{0};

// bitsFrom gives bits offset through 63, and bitsThrough gives bits 0 through offset. Offset must
// stay below 64, since a shift by 64 is undefined. In bitsThrough, offset 0 shifts by 63 and keeps
// bit 0 only, and offset 63 shifts by 0 and keeps all 64.
std::uint64_t bitsFrom(std::size_t offset) { return kAllSet << offset; }
std::uint64_t bitsThrough(std::size_t offset) { return kAllSet >> (kWordBits - 1 - offset); }

// First position at or after `from` whose bit in the words produced by
// `wordAt` is set; `limit` when there is none.
template <typename WordAt>
std::size_t findNext(std::size_t from, std::size_t limit, std::size_t wordCount, WordAt wordAt) {
    if (from >= limit) return limit;
    std::size_t index = from / kWordBits;
    // Masks off the bits of the first word below `from`, so a search from 70 starts at bit 6 of
    // word 1.
    std::uint64_t word = wordAt(index) & bitsFrom(from % kWordBits);
    while (word == 0) {
        if (++index == wordCount) return limit;
        word = wordAt(index);
    }
    // The clamp to the limit matters for inverted words, whose padding bits read as set.
    return std::min(index * kWordBits + static_cast<std::size_t>(std::countr_zero(word)), limit);
}

}  // namespace

// Rounds up to whole words: 65 positions take 2 words, and 0 positions take none.
BitVector::BitVector(std::size_t size) : size_(size), words_((size + kWordBits - 1) / kWordBits, 0) {}

bool BitVector::test(std::size_t position) const {
    return (words_[position / kWordBits] >> (position % kWordBits)) & 1u;
}

void BitVector::set(std::size_t position) {
    words_[position / kWordBits] |= std::uint64_t{1} << (position % kWordBits);
}

void BitVector::setRun(std::size_t first, std::size_t last) {
    const std::size_t firstWord = first / kWordBits;
    const std::size_t lastWord = last / kWordBits;
    const std::uint64_t head = bitsFrom(first % kWordBits);
    const std::uint64_t tail = bitsThrough(last % kWordBits);
    // When both ends fall in one word, only the overlap of the two masks is set; first 3 and last
    // 5 set bits 3 to 5.
    if (firstWord == lastWord) {
        words_[firstWord] |= head & tail;
        return;
    }
    words_[firstWord] |= head;
    std::fill(words_.begin() + static_cast<std::ptrdiff_t>(firstWord + 1),
              words_.begin() + static_cast<std::ptrdiff_t>(lastWord), kAllSet);
    words_[lastWord] |= tail;
}

std::size_t BitVector::findNextSet(std::size_t from) const {
    return findNext(from, size_, words_.size(), [this](std::size_t i) { return words_[i]; });
}

std::size_t BitVector::findNextClear(std::size_t from) const {
    // The padding bits of the last word read as clear; the limit hides them.
    return findNext(from, size_, words_.size(), [this](std::size_t i) { return ~words_[i]; });
}

// Walks this vector's words and indexes other's the same way, so other must have at least as many.
// With both paddings clear, the result's padding stays clear.
BitVector& BitVector::operator|=(const BitVector& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
    return *this;
}

BitVector& BitVector::clearWhereSet(const BitVector& other) {
    // Only clears bits, so the padding stays clear.
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= ~other.words_[i];
    return *this;
}

}  // namespace ictoscan
