// Whether channel 0's pin can carry LED data on this board, and which
// output path it selects.
#pragma once

#include "ws2811.h"

// Judges channel 0's pin against the board and chooses the driver mode:
// 0 with device->driver_mode set, channel 1 kept or cleared; -1 after the
// diagnostic, if any.
int check_hwver_and_gpionum(ws2811_t *ws2811);
int set_driver_mode(ws2811_t *ws2811, int gpionum);
