// The order of every frame, whatever the output: wait until the output
// no longer reads its buffer, encode into it, keep the gap the chips need
// to latch, start.
#pragma once

#include "backend.h"
#include "device.h"
#include "platform.h"

#include <cstdint>

// The chips latch once the line has been low this long after a frame.
constexpr uint32_t LATCH_GAP_US = 300;

// `encode()` writes the frame into the output's buffer and returns its size.
template <typename Record, typename Encode>
ws2811_return_t render_frame(Record *record, const output_backend<Record> &output, frame_pace &pace, Encode encode)
{
    // The buffer is the output's until it is idle: the frame before this
    // one has left it before it is written again.
    ws2811_return_t result = output.wait(record);
    if (result != WS2811_SUCCESS)
        return result;

    const frame_size frame = encode();

    if (pace.gap_us != 0) {
        const uint64_t time_diff = get_microsecond_timestamp() - pace.started_us;
        if (pace.gap_us > time_diff)
            sys::current().usleep(static_cast<uint32_t>(pace.gap_us - time_diff));
    }

    result = output.start(record, frame);

    // The next frame goes once this one's data has left and the line has
    // been low for the latch: its data time after a start that returns
    // at once, straight away after one that returns once it is sent.
    pace.started_us = get_microsecond_timestamp();
    pace.frame_time_us = frame.data_us;
    pace.gap_us = (output.blocking ? 0 : frame.data_us) + LATCH_GAP_US;
    record->render_wait_time = static_cast<uint32_t>(frame.data_us + LATCH_GAP_US);
    return result;
}
