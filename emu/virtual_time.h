// The emulated board's time: virtual picoseconds, and a line's change of
// level at one of them.
#pragma once

#include <cstdint>
#include <limits>

namespace emu {

using picos = int64_t;  // virtual time, picoseconds

constexpr picos ns(int64_t n) { return n * 1000; }
constexpr picos us(int64_t n) { return n * 1000000; }
// A time that never comes: what a stopped clock or an idle model names.
constexpr picos never = std::numeric_limits<picos>::max();

// A change of a line's level.
struct edge {
    picos time;
    bool level;
};

} // namespace emu
