// GPIO block and switching a pin to an alternate function.
#pragma once

#include "reg.h"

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

constexpr uint32_t GPIO_OFFSET = 0x00200000;

// Switches `pin` to alternate function `alt` (0-5): first the pin's three
// bits are cleared, then the function's code is set, as two separate
// read-modify-writes. A function above 5 changes nothing.
inline void gpio_function_set(volatile gpio_t *gpio, uint8_t pin, uint8_t alt)
{
    static const uint8_t codes[6] = {4, 5, 6, 7, 3, 2};
    if (alt > 5)
        return;
    const int reg = pin / 10;
    const int offset = (pin % 10) * 3;
    gpio->fsel[reg] = gpio->fsel[reg] & ~(7u << offset);
    gpio->fsel[reg] = gpio->fsel[reg] | (static_cast<uint32_t>(codes[alt]) << offset);
}
