// Every route from an output's signal to a GPIO pin: which alternate
// function connects them, and on which boards' headers a LED channel may
// take it. The pin check, the GPIO set-up and the pin look-ups of the
// PWM and PCM units all read this one table.
#pragma once

#include <cstdint>

enum class pin_signal {
    pwm_channel1,  // LED channel 0 in PWM mode
    pwm_channel2,  // LED channel 1 in PWM mode
    pcm_clk,
    pcm_fs,
    pcm_din,
    pcm_dout,  // LED channel 0 in PCM mode
    spi_mosi,  // LED channel 0 in SPI mode
};

// Board headers, told apart by the board version (the low 16 bits of the
// revision code): 0 to 3 the first 26-pin header, 4 to 15 the second
// (with GPIO 28 to 31 beside it), 16 and up the 40-pin header.
enum header_kind : unsigned {
    header_26_rev1 = 1u << 0,
    header_26_rev2 = 1u << 1,
    header_40 = 1u << 2,
};
constexpr unsigned every_header = header_26_rev1 | header_26_rev2 | header_40;

constexpr header_kind header_of(uint32_t hwver)
{
    const uint32_t version = hwver & 0xFFFF;
    return version <= 3 ? header_26_rev1 : version <= 15 ? header_26_rev2 : header_40;
}

struct pin_route {
    int pin;
    pin_signal signal;
    int alt;            // alternate function 0 to 5
    unsigned admitted;  // headers on which a LED channel may take the route; 0: none
};

// Channel 1 beside PWM channel 1 is admitted on GPIO 13 and 19 whatever
// the header; GPIO 40, 41 and 45 lead to the boards' audio, not to a pin
// a chain can be wired to.
inline constexpr pin_route pin_routes[] = {
    {10, pin_signal::spi_mosi, 0, every_header},
    {12, pin_signal::pwm_channel1, 0, header_40},
    {18, pin_signal::pwm_channel1, 5, every_header},
    {40, pin_signal::pwm_channel1, 0, 0},
    {13, pin_signal::pwm_channel2, 0, every_header},
    {19, pin_signal::pwm_channel2, 5, every_header},
    {41, pin_signal::pwm_channel2, 0, 0},
    {45, pin_signal::pwm_channel2, 0, 0},
    {18, pin_signal::pcm_clk, 0, 0},
    {28, pin_signal::pcm_clk, 2, 0},
    {19, pin_signal::pcm_fs, 0, 0},
    {29, pin_signal::pcm_fs, 2, 0},
    {20, pin_signal::pcm_din, 0, 0},
    {30, pin_signal::pcm_din, 2, 0},
    {21, pin_signal::pcm_dout, 0, header_26_rev1 | header_40},
    {31, pin_signal::pcm_dout, 2, header_26_rev2},
};

// The route carrying `signal` on `pin`; null when there is none.
constexpr const pin_route *find_pin_route(pin_signal signal, int pin)
{
    for (const pin_route &route : pin_routes)
        if (route.signal == signal && route.pin == pin)
            return &route;
    return nullptr;
}

// The alternate function that puts `signal` on `pin`; -1: none.
constexpr int pin_route_alt(pin_signal signal, int pin)
{
    const pin_route *route = find_pin_route(signal, pin);
    return route ? route->alt : -1;
}
