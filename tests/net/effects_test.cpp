// The built-in effects: what each draws at a known time, the outputs it
// leaves alone, and the light's dimming of every output.
#include "effects.h"

#include <gtest/gtest.h>

#include <set>

using namespace ws2811net;

namespace {

constexpr uint32_t red = 0xFF0000, blue = 0x0000FF;


std::vector<uint32_t> draw_at(effect fx, int ms, int count = 20, int speed = 127, int intensity = 128,
                              bool reverse = false)
{
    output_layout l;
    l.count = count;
    const auto start = clock::now();
    effects_engine e({l}, start);
    light_state light;
    segment_state s;
    s.fx = fx;
    s.colours = {red, blue, 0};
    s.speed = speed;
    s.intensity = intensity;
    s.reverse = reverse;
    light.segments = {s};
    e.draw(light, start + std::chrono::milliseconds(ms), 1);
    return e.pixels(0);
}

size_t count_of(const std::vector<uint32_t> &px, uint32_t c)
{
    return static_cast<size_t>(std::count(px.begin(), px.end(), c));
}

TEST(Effects, each_effect_draws_its_pattern_at_a_known_time)
{
    // Solid: the first colour everywhere.
    EXPECT_EQ(count_of(draw_at(effect::solid, 0), red), 20u);
    // Blink at speed 255 (0.1 s) and half lit: the first colour, then the second.
    EXPECT_EQ(count_of(draw_at(effect::blink, 10, 20, 255), red), 20u);
    EXPECT_EQ(count_of(draw_at(effect::blink, 90, 20, 255), blue), 20u);
    // Wipe at 1 pixel a ms: after 5 ms the first 5 pixels, reversed the last 5.
    const auto wipe = draw_at(effect::wipe, 5);
    EXPECT_EQ(std::vector<uint32_t>(wipe.begin(), wipe.begin() + 6),
              (std::vector<uint32_t>{red, red, red, red, red, blue}));
    const auto back = draw_at(effect::wipe, 5, 20, 127, 128, true);
    EXPECT_EQ(back[19], red);
    EXPECT_EQ(back[14], blue);
    // Wiping back: 25 ms in, the second colour covers the first 5.
    const auto second = draw_at(effect::wipe, 25);
    EXPECT_EQ(second[4], blue);
    EXPECT_EQ(second[5], red);
    // Chase at intensity 255: every second pixel.
    EXPECT_EQ(count_of(draw_at(effect::chase, 0, 20, 127, 255), red), 10u);
    // Breathe at its lowest is the second colour, at its height the first.
    EXPECT_EQ(draw_at(effect::breathe, 0, 20, 255)[0], blue);
    EXPECT_EQ(draw_at(effect::breathe, 250, 20, 255)[0], red);
}

TEST(Effects, rainbow_spreads_saturated_hues_along_the_strip)
{
    const auto px = draw_at(effect::rainbow, 0, 60, 127, 0);
    std::set<uint32_t> hues(px.begin(), px.end());
    EXPECT_GT(hues.size(), 50u);
    for (uint32_t c : px) {
        const uint32_t r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
        EXPECT_EQ(std::max({r, g, b}), 255u) << std::hex << c;
        EXPECT_EQ(std::min({r, g, b}), 0u) << std::hex << c;
    }
}

TEST(Effects, twinkle_and_fire_change_from_frame_to_frame)
{
    output_layout l;
    l.count = 100;
    const auto start = clock::now();
    for (effect fx : {effect::twinkle, effect::fire}) {
        effects_engine e({l}, start);
        light_state light;
        segment_state s;
        s.fx = fx;
        s.colours = {red, 0, 0};
        s.intensity = 255;
        light.segments = {s};
        std::set<std::vector<uint32_t>> frames;
        for (int f = 0; f < 10; f++) {
            e.draw(light, start + std::chrono::milliseconds(25 * f), 1);
            frames.insert(e.pixels(0));
        }
        EXPECT_GE(frames.size(), 9u) << effect_name(fx);
        EXPECT_GT(100 - count_of(e.pixels(0), 0), 0u) << effect_name(fx) << ": something is lit";
    }
}

TEST(Effects, only_the_outputs_asked_for_are_drawn_each_in_its_data_pixels)
{
    output_layout a, b;
    a.count = 10;
    b.count = 9;
    b.null_pixels = 1;
    b.group = 2; // 4 data pixels
    effects_engine e({a, b});
    light_state light;
    light.segments.assign(2, segment_state{});
    light.segments[0].colours[0] = red;
    light.segments[1].colours[0] = blue;
    e.draw(light, clock::now(), 2);
    EXPECT_EQ(count_of(e.pixels(0), 0), 10u);
    EXPECT_EQ(e.pixels(1), std::vector<uint32_t>(4, blue));
}

TEST(Effects, the_light_dims_each_output_by_its_switch_and_brightnesses)
{
    light_state light;
    light.segments.assign(2, segment_state{});
    light.brightness = 128;
    light.segments[1].brightness = 128;
    EXPECT_EQ(light.dimming(0), 128);
    EXPECT_EQ(light.dimming(1), 64);
    light.segments[1].on = false;
    EXPECT_EQ(light.dimming(1), 0);
    EXPECT_EQ(light.dimming(0), 128);
    light.on = false;
    EXPECT_EQ(light.dimming(0), 0);
}

TEST(Effects, names_and_indices_agree)
{
    for (int i = 0; i < effect_count; i++)
        EXPECT_EQ(effect_named(effect_name(static_cast<effect>(i))), static_cast<effect>(i));
    EXPECT_FALSE(effect_named("strobe"));
}

} // namespace
