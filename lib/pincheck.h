// Whether channel 0's pin can carry LED data on this board, which output
// path it selects, and whether channel 1 can be driven beside it.
#pragma once

#include "ws2811.h"

// The driver mode channel 0's pin selects, and whether channel 1 is
// dropped beside it.
struct pin_choice {
    int driver_mode;
    bool clear_channel1;
};

// Judges channel 0's pin against `board` (and channel 1's beside it):
// 0 with `choice` filled, -1 after the line, if any. Nothing changes.
int choose_driver_mode(const ws2811_t *ws2811, const rpi_hw_t *board, pin_choice *choice);
// The mode a listed channel-0 pin selects, channel 1 judged beside it.
int choose_mode_of_pin(const ws2811_t *ws2811, int gpionum, pin_choice *choice);
// Sets the driver mode and drops channel 1 as `choice` says (a gamma
// table the caller handed over with it is freed).
void apply_pin_choice(ws2811_t *ws2811, const pin_choice &choice);

// The same on a running start-up's record (rpi_hw and device set): 0 with
// device->driver_mode set, channel 1 kept or cleared; -1 after the
// diagnostic, if any.
int check_hwver_and_gpionum(ws2811_t *ws2811);
int set_driver_mode(ws2811_t *ws2811, int gpionum);
