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

// Every write must carry this password in the top byte.
constexpr uint32_t CM_CLK_PASSWD = 0x5Au << 24;

// ctl
constexpr uint32_t CM_CLK_CTL_SRC_OSC = 1;  // 19.2 MHz crystal
constexpr uint32_t CM_CLK_CTL_ENAB = 1u << 4;
constexpr uint32_t CM_CLK_CTL_KILL = 1u << 5;
constexpr uint32_t CM_CLK_CTL_BUSY = 1u << 7;

// div
constexpr uint32_t CM_CLK_DIVI_MAX = 0xFFF;  // 12-bit integer part; 0 gives no clock
constexpr uint32_t CM_CLK_DIV_DIVI(uint32_t divi) { return (divi << 12) & 0x00FFF000; }

constexpr uint32_t OSC_FREQ = 19200000;
