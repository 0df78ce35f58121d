// The matrix animation over the off-screen matrix and ledstring's channel 0.
#include "matrix.h"

#include "options.h"

#include <algorithm>
#include <cstddef>

ws2811_led_t *matrix = nullptr;
int width = 8;
int height = 8;

int dotspos[dot_count] = {0, 1, 2, 3, 4, 5, 6, 7};

ws2811_led_t dotcolors[dot_count] = {
    0x00200000, // red
    0x00201000, // orange
    0x00202000, // yellow
    0x00002000, // green
    0x00002020, // cyan
    0x00000020, // blue
    0x00100010, // purple
    0x00200010, // pink
};

ws2811_led_t dotcolors_rgbw[dot_count] = {
    0x00200000, // red
    0x10200000, // red + white
    0x00002000, // green
    0x10002000, // green + white
    0x00000020, // blue
    0x10000020, // blue + white
    0x00101010, // grey
    0x10101010, // grey + white
};

namespace {

std::size_t matrix_size()
{
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

} // namespace

// On a panel whose chain runs through alternate rows in opposite
// directions, the reversal keeps each colour in its physical column as it
// rises. Rows go upwards, so each source row is read before it is written.
void matrix_raise(void)
{
    for (int y = 0; y < height - 1; y++)
        for (int x = 0; x < width; x++)
            matrix[y * width + x] = matrix[(y + 2) * width - 1 - x];
}

// Columns that no dot reaches keep what they held; where dots meet, the
// later one shows.
void matrix_bottom(void)
{
    const ws2811_led_t *colors =
        ledstring.channel[0].strip_type == SK6812_STRIP_RGBW ? dotcolors_rgbw : dotcolors;
    ws2811_led_t *bottom = matrix + static_cast<std::size_t>(height - 1) * width;

    for (int i = 0; i < dot_count; i++) {
        if (++dotspos[i] >= width)
            dotspos[i] = 0;
        bottom[dotspos[i]] = colors[i];
    }
}

void matrix_render(void)
{
    std::copy_n(matrix, matrix_size(), ledstring.channel[0].leds);
}

void matrix_clear(void)
{
    std::fill_n(matrix, matrix_size(), ws2811_led_t{0});
}
