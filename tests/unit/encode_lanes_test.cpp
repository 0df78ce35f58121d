// The parallel bus's encoding against a plain rendering, lane by lane and
// bit by bit, on random lanes and frames.
#include "encode_lanes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

struct lane {
    std::vector<ws2811_led_t> leds;
    std::vector<uint8_t> gamma = std::vector<uint8_t>(256);
    ws2811_channel_t channel{};
};

// Sets up `l` as init would: its strip type's shifts, an LED array and a
// gamma table.
void set_up(lane &l, int count, int strip_type, uint8_t brightness, bool invert, std::mt19937 &random)
{
    l.leds.resize(static_cast<size_t>(count));
    for (auto &led : l.leds)
        led = random();
    for (auto &g : l.gamma)
        g = static_cast<uint8_t>(random());
    l.channel.count = count;
    l.channel.leds = l.leds.data();
    l.channel.strip_type = strip_type;
    l.channel.brightness = brightness;
    l.channel.invert = invert;
    l.channel.gamma = l.gamma.data();
    l.channel.wshift = static_cast<uint8_t>(strip_type >> 24);
    l.channel.rshift = static_cast<uint8_t>(strip_type >> 16);
    l.channel.gshift = static_cast<uint8_t>(strip_type >> 8);
    l.channel.bshift = static_cast<uint8_t>(strip_type);
}

// Each lane's levels, transfer by transfer: its colour bytes through
// brightness and gamma, each bit as high, the bit, low (the complement
// when inverted), then low.
std::vector<uint8_t> plain_render(const lane_chains &lanes, int width)
{
    std::vector<std::vector<int>> levels(bus_lanes);
    size_t longest = 0;
    for (int k = 0; k < width; k++) {
        const ws2811_channel_t *c = lanes[k];
        if (!c)
            continue;
        const int colours = (c->strip_type & 0xF0000000) ? 4 : 3;
        const int shifts[4] = {c->rshift, c->gshift, c->bshift, c->wshift};
        for (int i = 0; i < c->count; i++)
            for (int b = 0; b < colours; b++) {
                const uint8_t byte = c->gamma[(((c->leds[i] >> shifts[b]) & 0xFF) * (c->brightness + 1)) >> 8];
                for (int bit = 7; bit >= 0; bit--)
                    for (int level : {1, (byte >> bit) & 1, 0})
                        levels[k].push_back(c->invert ? !level : level);
            }
        longest = std::max(longest, levels[k].size());
    }
    const size_t bytes_per_transfer = width / 8;
    std::vector<uint8_t> out(longest * bytes_per_transfer, 0);
    for (size_t t = 0; t < longest; t++) {
        uint16_t lines = 0;
        for (int k = 0; k < width; k++)
            if (t < levels[k].size() && levels[k][t])
                lines |= static_cast<uint16_t>(1u << k);
        std::memcpy(out.data() + t * bytes_per_transfer, &lines, bytes_per_transfer);
    }
    return out;
}

// Each path this processor has, on lanes up to 90 LEDs (several whole
// blocks of the vector path and a part). Plain lanes (one strip type, full
// brightness, gamma and inversion that change nothing) are encoded from
// their LED words as they stand; now and then one lane's gamma makes the
// frame go through the tables again, with the same layout.
TEST(EncodeLanes, matches_the_plain_rendering_frame_after_frame)
{
    const int strip_types[] = {0x00081000, 0x00100800, 0x00001008, 0x18100800, 0x18081000};
    for (bool plain : {false, true})
    for (lane_path path : {lane_path::portable, lane_path::vector})
    for (int width : {8, 16}) {
        if (!lane_path_available(path))
            continue;
        std::mt19937 random(7);
        int plain_strip_type = strip_types[0];
        lane_encoder encoder(width, path);
        ASSERT_EQ(encoder.path(), path);
        std::vector<uint8_t> buffer(3 * 8 * 4 * 90 * 2 + 64, 0xA5);
        lane lanes[bus_lanes];
        for (int frame = 0; frame < 60; frame++) {
            SCOPED_TRACE("width " + std::to_string(width) + ", frame " + std::to_string(frame) +
                         (path == lane_path::vector ? ", vector path" : ", portable path") +
                         (plain ? ", plain lanes" : ""));
            lane_chains chains{};
            // Every few frames the lanes change: which are used, their
            // lengths, strip types and inversions; otherwise only colours,
            // brightness and gamma.
            const bool new_layout = frame % 4 == 0;
            if (new_layout)
                plain_strip_type = strip_types[random() % 5];
            for (int k = 0; k < width; k++) {
                lane &l = lanes[k];
                if (new_layout) {
                    l.channel.count = random() % 3 == 0 ? 0 : 1 + static_cast<int>(random() % 90);
                    l.channel.strip_type = plain ? plain_strip_type : strip_types[random() % 5];
                    l.channel.invert = !plain && random() % 4 == 0;
                }
                if (l.channel.count == 0)
                    continue;
                set_up(l, l.channel.count, l.channel.strip_type, plain ? 255 : static_cast<uint8_t>(random()),
                       l.channel.invert, random);
                if (plain && frame % 4 != 3)
                    for (int v = 0; v < 256; v++)
                        l.gamma[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
                chains[k] = &l.channel;
            }
            const std::vector<uint8_t> expected = plain_render(chains, width);
            ASSERT_EQ(lane_frame_transfers(chains, width) * (width / 8), expected.size());
            const uint32_t transfers = encoder.encode(chains, buffer.data());
            ASSERT_EQ(transfers * (width / 8), expected.size());
            ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(expected.size())),
                      expected);
        }
    }
}

// The vector path is chosen exactly where the processor has its units.
TEST(EncodeLanes, the_vector_path_is_there_exactly_where_the_processor_has_it)
{
#if defined(__x86_64__) && defined(__GNUC__)
    const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                     __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
#else
    const bool has = false;
#endif
    EXPECT_EQ(lane_path_available(lane_path::vector), has);
    EXPECT_EQ(lane_encoder(16).path(), has ? lane_path::vector : lane_path::portable);
    EXPECT_TRUE(lane_path_available(lane_path::portable));
}

TEST(EncodeLanes, lanes_above_an_8_bit_bus_and_unused_lines_stay_low)
{
    std::mt19937 random(3);
    lane one, high;
    set_up(one, 2, 0x00081000, 255, false, random);
    set_up(high, 5, 0x00081000, 255, false, random);
    lane_chains chains{};
    chains[3] = &one.channel;
    chains[12] = &high.channel;
    lane_encoder encoder(8);
    std::vector<uint8_t> buffer(3 * 8 * 15, 0xFF);
    // On 8 lines the lane on line 12 is no part of the frame.
    EXPECT_EQ(encoder.encode(chains, buffer.data()), 3u * 8 * 6);
    for (uint32_t t = 0; t < 3 * 8 * 6; t++)
        EXPECT_EQ(buffer[t] & ~(1u << 3), 0u) << "transfer " << t;
}

} // namespace
