// The interface of an output path. Each path (PWM, PCM, SPI, the parallel
// bus) fills one table of these operations for the record it serves; the
// public operations above them are written once (render.h): a frame
// waits until the output is idle, is encoded into the path's buffer,
// paced, then started.
#pragma once

#include "encode.h"
#include "ws2811.h"

#include <cstdint>

// The frame an output last started, for the wait until it is idle and
// the pacing of the next one (all 0 before the first). Each running
// record keeps its own.
struct frame_pace {
    uint32_t frame_time_us;  // its data time
    uint64_t started_us;     // the clock right after its start
    uint32_t transfer_us;    // how long after that the output should be idle
    uint32_t gap_us;         // the least time from started_us to the next start
};

template <typename Record>
struct output_backend {
    const char *name;
    // Whether start returns only once the frame has left.
    bool blocking;
    // Takes what the path needs (the record's driver state set up), its
    // buffer included, and leaves the output idle. On failure the caller
    // releases what it took.
    ws2811_return_t (*setup)(Record *record);
    // Sends `frame` from the buffer; the output is idle.
    ws2811_return_t (*start)(Record *record, const frame_size &frame);
    // Returns once the output no longer reads the buffer.
    ws2811_return_t (*wait)(Record *record);
    // Stops the output once idle; the caller then releases what setup took.
    void (*stop)(Record *record);
};

// The paths of a ws2811_t: PWM, PCM, SPI.
using backend = output_backend<ws2811_t>;
