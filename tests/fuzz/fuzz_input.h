// Reads a fuzzer's bytes as a stream of small decisions; past the end
// every read yields 0, so any input is a whole run.
#pragma once

#include <cstddef>
#include <cstdint>

class fuzz_input {
public:
    fuzz_input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    // One of `n` choices.
    template <typename T, size_t n>
    const T &pick(const T (&choices)[n])
    {
        return choices[byte() % n];
    }
    // One of `n` choices by a byte below 0x80; at or above it, the next
    // byte (four when `wide`) as it is.
    template <typename T, size_t n>
    T pick_or_raw(const T (&choices)[n], bool wide)
    {
        const uint8_t b = byte();
        if (b < 0x80)
            return choices[b % n];
        return static_cast<T>(wide ? u32() : byte());
    }
    bool done() const { return at_ >= size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};
