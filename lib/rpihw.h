// Board identification from the revision code in /proc/cpuinfo.
#pragma once

#include "ws2811.h"

#include <cstdint>
#include <optional>

struct rpi_hw_t {
    uint32_t type;            // 1: BCM2835 boards, 2: BCM2836/7 boards
    uint32_t hwver;           // revision code
    uint32_t periph_base;     // physical address of the peripherals
    uint32_t videocore_base;  // SDRAM bus alias
    const char *desc;
};

constexpr uint32_t RPI_HWVER_TYPE_PI1 = 1;
constexpr uint32_t RPI_HWVER_TYPE_PI2 = 2;

// The known boards, in the order they are matched.
extern const rpi_hw_t rpi_hw_info[36];

// The running board's row of the board table, or null.
const rpi_hw_t *rpi_hw_detect(void);

// The row for a revision code: the table's; for a new-style code the
// table lacks whose processor field (bits 12-15) names a BCM2835, BCM2836
// or BCM2837, a row of that generation whose description names the code,
// kept for the life of the process; null for any other code (a BCM2711 or
// later, an old-style code of no board).
const rpi_hw_t *rpi_hw_lookup(uint32_t code);

// The board of a revision code as a value, as rpi_hw_lookup finds it but
// keeping nothing: a generation's row has no description.
std::optional<rpi_hw_t> rpi_hw_describe(uint32_t code);

// The board a configuration is judged for: this one for revision 0,
// else the board of that revision code; none when it is no supported board.
std::optional<rpi_hw_t> rpi_hw_to_judge(uint32_t revision);
