// Packed per-sample marks of one channel. Runs are set and searched a machine
// word at a time, so building and scanning the event masks stays cheap even
// for recordings of tens of millions of samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ictoscan {

class BitVector {
public:
    // All bits clear.
    explicit BitVector(std::size_t size);

    std::size_t size() const { return size_; }
    bool test(std::size_t position) const;
    void set(std::size_t position);
    // Sets first through last inclusive; requires first <= last < size().
    void setRun(std::size_t first, std::size_t last);
    // First set (clear) position at or after `from`; size() when there is none.
    std::size_t findNextSet(std::size_t from) const;
    std::size_t findNextClear(std::size_t from) const;

    BitVector& operator|=(const BitVector& other);
    // this = this AND NOT other; both of the same size.
    BitVector& clearWhereSet(const BitVector& other);

    bool operator==(const BitVector&) const = default;

private:
    std::size_t size_;
    // Bits beyond size_ in the last word stay clear, so searches and equality
    // never see them.
    std::vector<std::uint64_t> words_;
};

}  // namespace ictoscan
