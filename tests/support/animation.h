// The demo's animation computed in the test process, frame by frame, to
// compare with what the LEDs showed when the demo ran on the board.
#pragma once

#include "demo_state.h"
#include "matrix.h"
#include "options.h"

#include <vector>

// The colours of channel 0 after each of the first `frames` frames of a
// `w` by `h` matrix with strip type `strip_type`.
inline std::vector<std::vector<ws2811_led_t>> animation_frames(int w, int h, int strip_type, int frames)
{
    demo_state_guard keep;
    std::vector<ws2811_led_t> picture(static_cast<size_t>(w * h)), leds(picture.size());
    width = w;
    height = h;
    matrix = picture.data();
    ledstring.channel[0].leds = leds.data();
    ledstring.channel[0].count = w * h;
    ledstring.channel[0].strip_type = strip_type;
    for (int i = 0; i < dot_count; i++)
        dotspos[i] = i;
    std::vector<std::vector<ws2811_led_t>> shown;
    for (int f = 0; f < frames; f++) {
        matrix_raise();
        matrix_bottom();
        matrix_render();
        shown.push_back(leds);
    }
    return shown;
}
