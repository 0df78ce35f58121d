// PWM block and the pins each PWM channel reaches.
#pragma once

#include "reg.h"

#include <cstddef>
#include <cstdint>

struct pwm_t {
    reg32 ctl;
    reg32 sta;
    reg32 dmac;
    reg32 resvd_0x0c;
    reg32 rng1;
    reg32 dat1;
    reg32 fif1;  // FIFO input, shared by both channels
    reg32 resvd_0x1c;
    reg32 rng2;
    reg32 dat2;
};

static_assert(offsetof(pwm_t, ctl) == 0x00);
static_assert(offsetof(pwm_t, sta) == 0x04);
static_assert(offsetof(pwm_t, dmac) == 0x08);
static_assert(offsetof(pwm_t, resvd_0x0c) == 0x0c);
static_assert(offsetof(pwm_t, rng1) == 0x10);
static_assert(offsetof(pwm_t, dat1) == 0x14);
static_assert(offsetof(pwm_t, fif1) == 0x18);
static_assert(offsetof(pwm_t, resvd_0x1c) == 0x1c);
static_assert(offsetof(pwm_t, rng2) == 0x20);
static_assert(offsetof(pwm_t, dat2) == 0x24);
static_assert(sizeof(pwm_t) == 40);

constexpr uint32_t PWM_OFFSET = 0x0020C000;
constexpr uint32_t PWM_PERIPH_PHYS = 0x7E20C000;  // bus address of the block

// ctl: channel 1 in bits 0-7, channel 2 in bits 8-15
constexpr uint32_t PWM_CTL_PWEN1 = 1u << 0;
constexpr uint32_t PWM_CTL_MODE1 = 1u << 1;   // serialiser
constexpr uint32_t PWM_CTL_POLA1 = 1u << 4;   // inverted output
constexpr uint32_t PWM_CTL_USEF1 = 1u << 5;   // data from the FIFO
constexpr uint32_t PWM_CTL_CLRF1 = 1u << 6;   // clear the FIFO
constexpr uint32_t PWM_CTL_PWEN2 = 1u << 8;
constexpr uint32_t PWM_CTL_MODE2 = 1u << 9;
constexpr uint32_t PWM_CTL_POLA2 = 1u << 12;
constexpr uint32_t PWM_CTL_USEF2 = 1u << 13;

// dmac
constexpr uint32_t PWM_DMAC_ENAB = 1u << 31;
constexpr uint32_t PWM_DMAC_PANIC(uint32_t n) { return (n & 0xFF) << 8; }
constexpr uint32_t PWM_DMAC_DREQ(uint32_t n) { return n & 0xFF; }

// The alternate function that puts PWM `chan` (0 or 1) on `pinnum`; -1: none.
int pwm_pin_alt(int chan, int pinnum);
