// A register field: its position and width, declared once beside the
// register and read or written through that declaration.
#pragma once

#include <cstdint>

namespace emu {

// `width` bits from bit `shift`.
struct field {
    unsigned shift, width;
    constexpr uint32_t mask() const { return (width >= 32 ? ~0u : (1u << width) - 1) << shift; }
    constexpr uint32_t get(uint32_t reg) const { return (reg & mask()) >> shift; }
    constexpr uint32_t put(uint32_t reg, uint32_t value) const { return (reg & ~mask()) | ((value << shift) & mask()); }
    // The value alone in place, the other bits 0.
    constexpr uint32_t of(uint32_t value) const { return put(0, value); }
};
constexpr field bit(unsigned n) { return {n, 1}; }

} // namespace emu
