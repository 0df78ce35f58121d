// What a board revision code says about the board, and the
// /proc/cpuinfo text Linux shows on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

enum class soc_chip { bcm2835, bcm2836, bcm2837 };

struct board_info {
    uint32_t revision;
    soc_chip chip;
    std::string model;      // "Raspberry Pi 3 Model B Rev 1.2"
    uint32_t memory_bytes;  // SDRAM
};

// Any Pi 1 to Pi 3 revision code, old style (0002 to 0015) or new style
// (bit 23 set), warranty and manufacturer bits allowed; nothing for others.
std::optional<board_info> describe_revision(uint32_t revision);

std::string cpuinfo_text(const board_info &board);

} // namespace emu
