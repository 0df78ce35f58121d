// The GPIO block's registers and function select codes, as the model, the
// board and the tests name them (offsets within the block at 0x200000).
#pragma once

#include "register_field.h"

#include <cstdint>

namespace emu::gpio_registers {

// Offsets within the GPIO block (0x200000).
constexpr uint32_t GPFSEL0 = 0x00;  // to GPFSEL5 at 0x14: 3 bits per pin, 10 pins each
constexpr uint32_t GPFSEL5 = 0x14;
constexpr uint32_t GPSET0 = 0x1C;
constexpr uint32_t GPSET1 = 0x20;
constexpr uint32_t GPCLR0 = 0x28;
constexpr uint32_t GPCLR1 = 0x2C;
constexpr uint32_t GPLEV0 = 0x34;
constexpr uint32_t GPLEV1 = 0x38;
constexpr uint32_t GPEDS0 = 0x40;    // event detect and pull control up to GPPUDCLK1
constexpr uint32_t GPPUDCLK1 = 0x9C;

// Function select codes.
constexpr uint32_t FSEL_INPUT = 0;
constexpr uint32_t FSEL_OUTPUT = 1;
constexpr uint32_t FSEL_ALT0 = 4;
constexpr uint32_t FSEL_ALT1 = 5;
constexpr uint32_t FSEL_ALT2 = 6;
constexpr uint32_t FSEL_ALT3 = 7;
constexpr uint32_t FSEL_ALT4 = 3;
constexpr uint32_t FSEL_ALT5 = 2;

} // namespace emu::gpio_registers
