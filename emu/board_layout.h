// Where the modelled blocks sit in the peripheral window, shared by the
// board's parts.
#pragma once

#include <cstdint>

namespace emu {

// Offsets of the modelled blocks from the peripheral base.
constexpr uint32_t CM_BLOCK = 0x101000;
constexpr uint32_t GPIO_BLOCK = 0x200000;
constexpr uint32_t PCM_BLOCK = 0x203000;
constexpr uint32_t PWM_BLOCK = 0x20C000;
constexpr uint32_t SMI_BLOCK = 0x600000;
constexpr uint32_t DMA_BLOCK = 0x7000;     // channel n at + 0x100 n, n 0 to 14
constexpr uint32_t DMA15_BLOCK = 0xE05000;
constexpr uint32_t DMA_CHANNEL_SPAN = 0x100;
constexpr uint32_t BLOCK_SPAN = 0x1000;

} // namespace emu
