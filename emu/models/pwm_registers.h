// The PWM block's registers and their fields, as the model, the board and
// the tests name them (offsets within the block at 0x20C000).
#pragma once

#include "register_field.h"

#include <cstdint>

namespace emu::pwm_registers {

// Offsets within the PWM block (0x20C000).
constexpr uint32_t PWM_CTL = 0x00;
constexpr uint32_t PWM_STA = 0x04;
constexpr uint32_t PWM_DMAC = 0x08;
constexpr uint32_t PWM_RNG1 = 0x10;
constexpr uint32_t PWM_DAT1 = 0x14;
constexpr uint32_t PWM_FIF1 = 0x18;
constexpr uint32_t PWM_RNG2 = 0x20;
constexpr uint32_t PWM_DAT2 = 0x24;

// CTL, channel 1; channel 2 has the same bits 8 higher.
constexpr uint32_t CTL_PWEN = 1u << 0;  // enable
constexpr uint32_t CTL_MODE = 1u << 1;  // 1: serialiser
constexpr uint32_t CTL_RPTL = 1u << 2;  // repeat the last word while the FIFO is empty
constexpr uint32_t CTL_SBIT = 1u << 3;  // level while nothing is sent
constexpr uint32_t CTL_POLA = 1u << 4;  // invert the output
constexpr uint32_t CTL_USEF = 1u << 5;  // data from the FIFO instead of DAT
constexpr uint32_t CTL_CLRF = 1u << 6;  // channel 1 only: clear the FIFO (single shot)
constexpr uint32_t CTL_MSEN = 1u << 7;  // mark-space, ignored by the serialiser

constexpr uint32_t STA_FULL1 = 1u << 0;
constexpr uint32_t STA_EMPT1 = 1u << 1;
constexpr uint32_t STA_WERR1 = 1u << 2;  // write to a full FIFO
constexpr uint32_t STA_RERR1 = 1u << 3;  // a channel found the FIFO empty
constexpr uint32_t STA_GAPO1 = 1u << 4;  // GAPO1 to GAPO4 in bits 4 to 7
constexpr uint32_t STA_BERR = 1u << 8;
constexpr uint32_t STA_STA1 = 1u << 9;   // STA1 to STA4 in bits 9 to 12: channel transmitting

constexpr field DMAC_DREQ{0, 8};  // request while the FIFO holds fewer words
constexpr field DMAC_PANIC{8, 8};
constexpr field DMAC_ENAB = bit(31);

} // namespace emu::pwm_registers
