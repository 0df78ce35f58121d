// The interface of an output path. Each path (PWM, PCM, SPI) fills one
// table of these operations; the public operations above them are written
// once: a frame waits until the output is idle, is encoded into the
// path's buffer, paced, then started.
#pragma once

#include "encode.h"
#include "ws2811.h"

#include <cstdint>

struct backend {
    const char *name;
    // Whether start returns only once the frame has left.
    bool blocking;
    // Takes what the path needs (device->driver_mode and max_count set),
    // its buffer included, and leaves the output idle. On failure the
    // caller releases what it took.
    ws2811_return_t (*setup)(ws2811_t *ws2811);
    // Sends `frame` from the buffer; the output is idle.
    ws2811_return_t (*start)(ws2811_t *ws2811, const frame_size &frame);
    // Returns once the output no longer reads the buffer.
    ws2811_return_t (*wait)(ws2811_t *ws2811);
    // Stops the output once idle; the caller then releases what setup took.
    void (*stop)(ws2811_t *ws2811);
};
