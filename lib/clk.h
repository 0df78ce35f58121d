// One clock generator of the clock manager: control and divisor.
#pragma once

#include "reg.h"

#include <cstddef>
#include <cstdint>

struct cm_clk_t {
    reg32 ctl;
    reg32 div;
};

static_assert(offsetof(cm_clk_t, ctl) == 0x00);
static_assert(offsetof(cm_clk_t, div) == 0x04);
static_assert(sizeof(cm_clk_t) == 8);

constexpr uint32_t CM_PCM_OFFSET = 0x00101098;
constexpr uint32_t CM_PWM_OFFSET = 0x001010A0;
constexpr uint32_t CM_SMI_OFFSET = 0x001010B0;

// Every write must carry this password in the top byte.
constexpr uint32_t CM_CLK_PASSWD = 0x5Au << 24;

// ctl
constexpr uint32_t CM_CLK_CTL_SRC_OSC = 1;   // 19.2 MHz crystal
constexpr uint32_t CM_CLK_CTL_SRC_PLLD = 6;  // 500 MHz
constexpr uint32_t CM_CLK_CTL_ENAB = 1u << 4;
constexpr uint32_t CM_CLK_CTL_KILL = 1u << 5;
constexpr uint32_t CM_CLK_CTL_BUSY = 1u << 7;

// div
constexpr uint32_t CM_CLK_DIVI_MAX = 0xFFF;  // 12-bit integer part; 0 gives no clock
constexpr uint32_t CM_CLK_DIV_DIVI(uint32_t divi) { return (divi << 12) & 0x00FFF000; }

constexpr uint32_t OSC_FREQ = 19200000;
constexpr uint32_t PLLD_FREQ = 500000000;

// Runs the generator from `src` divided by `divi` and waits until it
// runs. The source and the divisor are programmed only on a stopped
// generator: one still BUSY is left as it is (false). `name` is the
// clock's in the line of a clock that does not start.
bool cm_clk_start(volatile cm_clk_t *cm_clk, uint32_t src, uint32_t divi, const char *name);
// Stops the generator by clearing ENAB with its source and settings
// kept, so that it ends at a clean edge; only one still running after the
// bound is killed, its settings kept again.
void cm_clk_stop(volatile cm_clk_t *cm_clk, const char *name);
