// Drives a pin as a serialiser clocked at 2.4 MHz would: one symbol per bit
// time, a data bit as three symbols. Symbol n starts at n / 2.4 MHz exactly,
// rounded to the picosecond, so rounding never accumulates.
#pragma once

#include "pin.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class symbol_wire {
public:
    // Starts at the first symbol time not before the pin's present time.
    explicit symbol_wire(emu::pin &p) : pin_(p), next_((p.now() * 12 + 5'000'000 - 1) / 5'000'000) {}

    // n * 1e12 ps / 2.4e6, rounded to the nearest picosecond.
    static emu::picos time_of(int64_t n) { return (n * 5'000'000 + 6) / 12; }

    int64_t symbol() const { return next_; }
    emu::picos now() const { return time_of(next_); }

    // '1' drives the pin high for one symbol, '0' low.
    symbol_wire &symbols(std::string_view pattern)
    {
        for (char c : pattern)
            pin_.drive(time_of(next_++), c == '1');
        return *this;
    }

    // Every bit of `bytes`, most significant first, as `one` or `zero`.
    symbol_wire &bytes(const std::vector<uint8_t> &bytes, std::string_view one = "110",
                       std::string_view zero = "100")
    {
        for (uint8_t b : bytes)
            for (int bit = 7; bit >= 0; bit--)
                symbols((b >> bit) & 1 ? one : zero);
        return *this;
    }

    // Low for at least `duration`, then time moves on to the end of it.
    symbol_wire &low(emu::picos duration)
    {
        const int64_t count = (duration * 12 + 5'000'000 - 1) / 5'000'000;
        symbols(std::string(static_cast<size_t>(count), '0'));
        pin_.advance(now());
        return *this;
    }

private:
    emu::pin &pin_;
    int64_t next_;
};
