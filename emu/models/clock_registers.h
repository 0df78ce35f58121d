// The clock manager's registers and their fields, as the model, the board
// and the tests name them (offsets within the block at 0x101000).
#pragma once

#include "register_field.h"

#include <cstdint>

namespace emu::clock_registers {

// Offsets within the clock manager (block at 0x101000).
constexpr uint32_t CM_PCMCTL = 0x98;
constexpr uint32_t CM_PCMDIV = 0x9C;
constexpr uint32_t CM_PWMCTL = 0xA0;
constexpr uint32_t CM_PWMDIV = 0xA4;
constexpr uint32_t CM_SMICTL = 0xB0;
constexpr uint32_t CM_SMIDIV = 0xB4;

constexpr field CTL_SRC{0, 4};
constexpr field CTL_ENAB = bit(4);   // request the generator on or off
constexpr field CTL_KILL = bit(5);   // stop at once
constexpr field CTL_BUSY = bit(7);   // read-only: the generator runs
constexpr field CTL_FLIP = bit(8);
constexpr field CTL_MASH{9, 2};
constexpr field PASSWD{24, 8};       // a write lands only with 0x5A here
constexpr uint32_t PASSWORD = 0x5A;

constexpr field DIV_DIVF{0, 12};
constexpr field DIV_DIVI{12, 12};

} // namespace emu::clock_registers
