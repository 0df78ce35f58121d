// The matrix animation as channel 0's LEDs show it, frame after frame.
#include "demo_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int strip_gbr = 0x00080010;
constexpr int strip_rgbw = 0x18100800;
constexpr int strip_grbw = 0x18081000;

using palette = std::vector<ws2811_led_t>;

const palette three_colour_dots = {0x00200000, 0x00201000, 0x00202000, 0x00002000,
                                   0x00002020, 0x00000020, 0x00100010, 0x00200010};
const palette rgbw_dots = {0x00200000, 0x10200000, 0x00002000, 0x10002000,
                           0x00000020, 0x10000020, 0x00101010, 0x10101010};

class DemoAnimation : public ::testing::Test {
protected:
    void TearDown() override { std::free(matrix); }

    // A fresh, dark matrix with the dots at their starting columns, and an
    // LED array for channel 0 as ws2811_init would provide it.
    void start(int w, int h, int strip_type)
    {
        std::free(matrix);
        width = w;
        height = h;
        matrix = static_cast<ws2811_led_t *>(std::calloc(static_cast<size_t>(w) * h, sizeof *matrix));
        for (int i = 0; i < dot_count; i++)
            dotspos[i] = i;
        leds_.assign(static_cast<size_t>(w) * h, 0xDEADBEEF);
        ledstring.channel[0].count = w * h;
        ledstring.channel[0].strip_type = strip_type;
        ledstring.channel[0].leds = leds_.data();
    }

    void run_frames(int frames)
    {
        for (int f = 0; f < frames; f++) {
            matrix_raise();
            matrix_bottom();
            matrix_render();
        }
    }

    // Channel 0's LEDs row by row: the digit of the dot whose colour an
    // LED shows, '.' when dark, '?' for any other value.
    std::vector<std::string> led_rows(const palette &dots) const
    {
        std::vector<std::string> rows;
        for (int y = 0; y < height; y++) {
            std::string row;
            for (int x = 0; x < width; x++) {
                const ws2811_led_t led = leds_[static_cast<size_t>(y) * width + x];
                char shown = led == 0 ? '.' : '?';
                for (size_t i = 0; i < dots.size(); i++)
                    if (led == dots[i])
                        shown = static_cast<char>('0' + i);
                row += shown;
            }
            rows.push_back(row);
        }
        return rows;
    }

    std::vector<ws2811_led_t> leds_;

private:
    demo_state_guard guard_;
};

} // namespace

TEST_F(DemoAnimation, dots_step_along_the_bottom_and_rows_rise_mirrored)
{
    const struct {
        int width, height, strip_type, frames;
        const palette &dots;
        std::vector<std::string> rows; // top row first
    } cases[] = {
        // The dots move before they are drawn: dot 7 wraps to column 0.
        {8, 2, strip_gbr, 1, three_colour_dots, {"........", "70123456"}},
        {8, 2, strip_gbr, 2, three_colour_dots, {"65432107", "67012345"}},
        // Each rise reverses the row once more.
        {8, 8, strip_gbr, 3, three_colour_dots,
         {"........", "........", "........", "........", "........", "70123456", "54321076",
          "56701234"}},
        {8, 1, strip_gbr, 2, three_colour_dots, {"67012345"}},
        // Columns outside the band of dots keep the last dot that passed.
        {12, 1, strip_gbr, 1, three_colour_dots, {".01234567..."}},
        {12, 2, strip_gbr, 2, three_colour_dots, {"...76543210.", ".001234567.."}},
        {12, 1, strip_gbr, 5, three_colour_dots, {"700000123456"}},
        // Dots 3 to 7 land together on column 0; the last one drawn shows.
        {4, 1, strip_gbr, 1, three_colour_dots, {"7012"}},
        {4, 1, strip_gbr, 3, three_colour_dots, {"1270"}},
        {4, 8, strip_gbr, 2, three_colour_dots,
         {"....", "....", "....", "....", "....", "....", "2107", "2701"}},
        {1, 1, strip_gbr, 3, three_colour_dots, {"7"}},
        {1, 2, strip_gbr, 2, three_colour_dots, {"7", "7"}},
        // Only "rgbw" takes the white-mixed colours.
        {8, 2, strip_rgbw, 2, rgbw_dots, {"65432107", "67012345"}},
        {8, 2, strip_grbw, 2, three_colour_dots, {"65432107", "67012345"}},
    };
    for (const auto &c : cases) {
        start(c.width, c.height, c.strip_type);
        run_frames(c.frames);
        EXPECT_EQ(led_rows(c.dots), c.rows)
            << c.width << "x" << c.height << ", strip 0x" << std::hex << c.strip_type << std::dec
            << ", after " << c.frames << " frames";
    }
}

TEST_F(DemoAnimation, clearing_and_rendering_darkens_every_led)
{
    start(8, 8, strip_gbr);
    run_frames(10);
    ASSERT_NE(leds_, std::vector<ws2811_led_t>(64, 0));

    matrix_clear();
    matrix_render();

    EXPECT_EQ(leds_, std::vector<ws2811_led_t>(64, 0));
}
