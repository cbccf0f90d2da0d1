// Reads a fuzzer's bytes front to back as fixed-size values, so that seed
// inputs can be written by hand (or with Python's struct module) in the same
// order. Past the end every value reads as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace fuzzing {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T take() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        if (remaining() >= sizeof(T)) {
            std::memcpy(&value, data_ + offset_, sizeof(T));
            offset_ += sizeof(T);
        } else {
            offset_ = size_;
        }
        return value;
    }

    std::size_t remaining() const { return size_ - offset_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// Ends the run with a crash report that keeps the input; used for broken
// invariants, which no sanitizer would notice.
[[noreturn]] inline void invariantBroken() { __builtin_trap(); }

inline void require(bool invariant) {
    if (!invariant) invariantBroken();
}

}  // namespace fuzzing
