// GPIO block and switching a pin to an alternate function.
#pragma once

#include "reg.h"

#include <cstddef>
#include <cstdint>

struct gpio_t {
    reg32 fsel[6];
    reg32 resvd_0x18;
    reg32 set[2];
    reg32 resvd_0x24;
    reg32 clr[2];
    reg32 resvd_0x30;
    reg32 lev[2];
    reg32 resvd_0x3c;
    reg32 eds[2];
    reg32 resvd_0x48;
    reg32 ren[2];
    reg32 resvd_0x54;
    reg32 fen[2];
    reg32 resvd_0x60;
    reg32 hen[2];
    reg32 resvd_0x6c;
    reg32 len[2];
    reg32 resvd_0x78;
    reg32 aren[2];
    reg32 resvd_0x84;
    reg32 afen[2];
    reg32 resvd_0x90;
    reg32 pud;
    reg32 pudclk[2];
    reg32 resvd_0xa0[4];
    reg32 test;
};

static_assert(offsetof(gpio_t, fsel) == 0x00);
static_assert(offsetof(gpio_t, resvd_0x18) == 0x18);
static_assert(offsetof(gpio_t, set) == 0x1c);
static_assert(offsetof(gpio_t, resvd_0x24) == 0x24);
static_assert(offsetof(gpio_t, clr) == 0x28);
static_assert(offsetof(gpio_t, resvd_0x30) == 0x30);
static_assert(offsetof(gpio_t, lev) == 0x34);
static_assert(offsetof(gpio_t, resvd_0x3c) == 0x3c);
static_assert(offsetof(gpio_t, eds) == 0x40);
static_assert(offsetof(gpio_t, resvd_0x48) == 0x48);
static_assert(offsetof(gpio_t, ren) == 0x4c);
static_assert(offsetof(gpio_t, resvd_0x54) == 0x54);
static_assert(offsetof(gpio_t, fen) == 0x58);
static_assert(offsetof(gpio_t, resvd_0x60) == 0x60);
static_assert(offsetof(gpio_t, hen) == 0x64);
static_assert(offsetof(gpio_t, resvd_0x6c) == 0x6c);
static_assert(offsetof(gpio_t, len) == 0x70);
static_assert(offsetof(gpio_t, resvd_0x78) == 0x78);
static_assert(offsetof(gpio_t, aren) == 0x7c);
static_assert(offsetof(gpio_t, resvd_0x84) == 0x84);
static_assert(offsetof(gpio_t, afen) == 0x88);
static_assert(offsetof(gpio_t, resvd_0x90) == 0x90);
static_assert(offsetof(gpio_t, pud) == 0x94);
static_assert(offsetof(gpio_t, pudclk) == 0x98);
static_assert(offsetof(gpio_t, resvd_0xa0) == 0xa0);
static_assert(offsetof(gpio_t, test) == 0xb0);
static_assert(sizeof(gpio_t) == 180);

constexpr uint32_t GPIO_OFFSET = 0x00200000;

// The function-select code of alternate function `alt` (0-5).
constexpr uint32_t gpio_alt_code(uint8_t alt)
{
    constexpr uint8_t codes[6] = {4, 5, 6, 7, 3, 2};
    return codes[alt];
}

// Switches `pin` to alternate function `alt` (0-5): first the pin's three
// bits are cleared, then the function's code is set, as two separate
// read-modify-writes. A function above 5, or a pin beyond the six
// function-select registers (60 and up), changes nothing.
inline void gpio_function_set(volatile gpio_t *gpio, uint8_t pin, uint8_t alt)
{
    constexpr unsigned fsel_registers = sizeof(gpio_t::fsel) / sizeof(gpio_t::fsel[0]);
    if (alt > 5 || pin / 10u >= fsel_registers)
        return;
    const int reg = pin / 10;
    const int offset = (pin % 10) * 3;
    gpio->fsel[reg] = gpio->fsel[reg] & ~(7u << offset);
    gpio->fsel[reg] = gpio->fsel[reg] | (gpio_alt_code(alt) << offset);
}

// Switches every pin of `pins` (bit n: GPIO n) to alternate function
// `alt` (0-5) in one write per function-select register, so that no pin
// passes through input on the way: an input floats to its pull, and
// GPIO 0 to 8 are pulled up, so a line driven low would rise for a moment
// that LEDs on it take for a bit.
inline void gpio_functions_set(volatile gpio_t *gpio, uint64_t pins, uint8_t alt)
{
    constexpr unsigned fsel_registers = sizeof(gpio_t::fsel) / sizeof(gpio_t::fsel[0]);
    if (alt > 5)
        return;
    for (unsigned reg = 0; reg < fsel_registers; reg++) {
        uint32_t mask = 0, codes = 0;
        for (unsigned p = 0; p < 10; p++)
            if (pins >> (10 * reg + p) & 1) {
                mask |= 7u << (3 * p);
                codes |= gpio_alt_code(alt) << (3 * p);
            }
        if (mask)
            gpio->fsel[reg] = (gpio->fsel[reg] & ~mask) | codes;
    }
}
