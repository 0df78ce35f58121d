// Frames out of the PWM and PCM serialisers, as the LEDs on the pins
// see them.
#include "board_fixture.h"

#include <array>
#include <cstring>

namespace {

using output = on_board;

struct wiring {
    const char *name;
    uint32_t revision;
    int pin0, count0, pin1, count1;
};

const wiring wirings[] = {
    {"PWM 18 alone, Pi 3", pi3, 18, 16, 0, 0},
    {"PWM 18 + 13, Pi 2", pi2, 18, 12, 13, 20},
    {"PWM 12 + 19, Pi 1 B+", pi1_model_b_plus, 12, 9, 19, 4},
    {"PWM 18 with channel 1 on no pin, Pi 1 B rev 2", pi1_model_b_rev2, 18, 10, 0, 5},
    {"PCM 21, Pi 3", pi3, 21, 16, 0, 0},
    {"PCM 21, Pi 1 B+", pi1_model_b_plus, 21, 7, 0, 0},
    {"PCM 31, Pi 1 B rev 2", pi1_model_b_rev2, 31, 11, 0, 0},
    {"PWM 18 + 19, Pi Zero 2 W", 0x902120, 18, 8, 19, 6},
    // Boards the table lacks, known by their code's processor.
    {"PCM 21, Compute Module 1 by its new-style code", 0x900061, 21, 9, 0, 0},
    {"PWM 12 alone, Compute Module 3 rev 1.1 (no listed code)", 0xa020a1, 12, 5, 0, 0},
};

TEST_F(output, chains_latch_the_colours_given_on_every_wiring_and_board)
{
    for (const board_kind &kind : board_kinds())
    for (const wiring &w : wirings) {
        SCOPED_TRACE(testing::Message() << w.name << ", " << kind.name);
        boot(w.revision, kind.options);
        ws2811_t ws = config(w.pin0, w.count0, w.pin1, w.count1);
        emu::led_chain &chain0 = board->attach_chain(w.pin0, w.count0);
        emu::led_chain *chain1 = w.pin1 ? &board->attach_chain(w.pin1, w.count1) : nullptr;
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        for (uint32_t frame = 1; frame <= 3; frame++) {
            paint(ws, 0, frame);
            paint(ws, 1, frame + 7);
            show(ws);
            expect_latched(chain0, ws, 0);
            if (chain1)
                expect_latched(*chain1, ws, 1);
        }
        EXPECT_EQ(chain0.frames_latched(), 3u);
        EXPECT_TRUE(chain0.violations().empty()) << chain0.violations().front().what;
        ws2811_fini(&ws);
        TearDown();
    }
}

// Wherever the firmware puts the block, under the alias its flags give,
// the driver writes the frames where the DMA reads them: the bus address
// turned back into a physical one keeps every bit of the place. The
// places drawn set and clear each page bit of the pool.
TEST_F(output, chains_latch_whole_wherever_the_firmware_places_the_block)
{
    uint64_t seed = 0;
    uint32_t bits_set = 0, bits_clear = 0;
    for (const uint32_t revision : {pi1_model_b_plus, pi2, pi3})
    for (const int pin : {18, 21})
    for (int draw = 0; draw < 4; draw++) {
        SCOPED_TRACE(testing::Message() << "revision " << std::hex << revision << std::dec << ", pin " << pin
                                        << ", placement seed " << ++seed);
        emu::board_options scattered;
        scattered.firmware_placement_seed = seed;
        boot(revision, scattered);
        ws2811_t ws = config(pin, 10);
        emu::led_chain &chain = board->attach_chain(pin, 10);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        ASSERT_EQ(board->firmware_blocks().size(), 1u);
        const emu::firmware_block block = board->firmware_blocks().front();
        EXPECT_EQ(block.bus_address & 0xC0000000, revision == pi1_model_b_plus ? 0x40000000u : 0xC0000000u);
        bits_set |= block.physical;
        bits_clear |= ~block.physical;
        for (uint32_t frame = 1; frame <= 2; frame++) {
            paint(ws, 0, frame);
            show(ws);
            expect_latched(chain, ws, 0);
        }
        ws2811_fini(&ws);
        TearDown();
    }
    constexpr uint32_t pool_page_bits = 0x03FFF000;  // 64 MB of 4 KB pages
    EXPECT_EQ(bits_set & pool_page_bits, pool_page_bits);
    EXPECT_EQ(bits_clear & pool_page_bits, pool_page_bits);
}

TEST_F(output, every_strip_type_brightness_and_gamma_reach_the_leds_as_encoded)
{
    const uint32_t strip_types[] = {0x00100800, 0x00100008, 0x00081000, 0x00080010,
                                    0x00001008, 0x00000810, 0x18100800, 0x18081000};
    for (int pin : {18, 21}) {
        for (uint32_t type : strip_types) {
            for (uint8_t brightness : {255, 127, 0}) {
                SCOPED_TRACE(testing::Message() << "pin " << pin << std::hex << " strip " << type << std::dec
                                                << " brightness " << int{brightness});
                boot(pi3);
                const bool four = type >> 28;
                emu::led_chain &chain = board->attach_chain(pin, 6, emu::chip::ws2812b, four ? 4 : 3);
                ws2811_t ws = config(pin, 6);
                ws.channel[0].strip_type = static_cast<int>(type);
                ws.channel[0].brightness = brightness;
                // A caller's gamma table: heap memory that the driver owns from now on.
                uint8_t gamma[256];
                for (int x = 0; x < 256; x++)
                    gamma[x] = static_cast<uint8_t>(255 - x);
                ws.channel[0].gamma = static_cast<uint8_t *>(malloc(256));
                std::memcpy(ws.channel[0].gamma, gamma, 256);
                ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
                paint(ws, 0, type);
                show(ws);
                expect_latched(chain, ws, 0, {type, brightness, gamma});
                ws2811_fini(&ws);
                EXPECT_EQ(ws.channel[0].gamma, nullptr);
                TearDown();
            }
        }
    }
}

TEST_F(output, pwm_invert_is_the_serialisers_polarity_on_each_channel)
{
    // The same frame with and without inversion: the inverted pin carries
    // the complement at the same instants, and rests high.
    auto waveforms = [this](int invert0, int invert1) {
        boot(pi3);
        ws2811_t ws = config(18, 4, 13, 4);
        ws.channel[0].invert = invert0;
        ws.channel[1].invert = invert1;
        EXPECT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        paint(ws, 0, 1);
        paint(ws, 1, 2);
        show(ws);
        std::array<std::vector<emu::edge>, 2> edges = {board->gpio_pin(18).edges(), board->gpio_pin(13).edges()};
        std::array<bool, 2> idle = {board->gpio_pin(18).level(), board->gpio_pin(13).level()};
        ws2811_fini(&ws);
        TearDown();
        return std::make_pair(edges, idle);
    };
    const auto plain = waveforms(0, 0);
    EXPECT_FALSE(plain.second[0]);
    EXPECT_FALSE(plain.second[1]);
    for (int c = 0; c < 2; c++) {
        SCOPED_TRACE(testing::Message() << "channel " << c << " inverted");
        const auto inverted = waveforms(c == 0, c == 1);
        EXPECT_TRUE(inverted.second[c]);
        EXPECT_FALSE(inverted.second[1 - c]);
        // Compare the frames' edges, from the first data edge on.
        auto data = [](const std::vector<emu::edge> &edges, bool idle) {
            std::vector<emu::edge> out;
            for (const emu::edge &e : edges)
                if (!out.empty() || e.level != idle)
                    out.push_back(e);
            return out;
        };
        const auto a = data(plain.first[c], false);
        const auto b = data(inverted.first[c], true);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_FALSE(a.empty());
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(a[i].level, !b[i].level) << "edge " << i;
            // The bit clock's period is no whole number of picoseconds:
            // its edges, rounded to them, fall 1 ps apart with its phase.
            EXPECT_NEAR(static_cast<double>(a[i].time - a[0].time), static_cast<double>(b[i].time - b[0].time), 1.0)
                << "edge " << i;
        }
        EXPECT_EQ(data(plain.first[1 - c], false).size(), data(inverted.first[1 - c], false).size());
    }
}

TEST_F(output, pcm_invert_sends_inverted_symbols)
{
    boot(pi3);
    ws2811_t ws = config(21, 5);
    ws.channel[0].invert = 1;
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    paint(ws, 0, 9);
    ws.channel[0].leds[0] = 0xFFFFFFFF;  // the frame opens with a 1: symbol 001
    show(ws);
    // Turned back as an inverting level shifter would. The serialiser
    // rests low before and after the frame, which the shifter makes high:
    // the chain is given the start of the first symbol and the reset
    // after the last one.
    emu::led_chain chain(5);
    const std::vector<emu::edge> &edges = board->gpio_pin(21).edges();
    ASSERT_FALSE(edges.empty());
    ASSERT_TRUE(edges.front().level);
    const emu::picos bit = 1000000000000 / 2400000;
    chain.on_edge(edges.front().time - 2 * bit, true);
    for (const emu::edge &e : edges)
        chain.on_edge(e.time, !e.level);
    const emu::picos end = edges.back().time;
    chain.on_edge(end + emu::us(1), false);
    chain.advance(end + emu::us(200));
    expect_latched(chain, ws, 0);
    ws2811_fini(&ws);
}

// Under bus contention a DMA request waits for the bus; the serialiser's
// request and panic thresholds decide whether its FIFO lasts that long.
// The driver's own keep the frame whole; lower ones let it run dry.
TEST_F(output, under_bus_contention_only_thresholds_high_enough_keep_the_frame_whole)
{
    const struct {
        const char *what;
        int pin;
        uint32_t offset;  // of the threshold register; 0: the driver's own values
        uint32_t value;
    } rows[] = {
        {"PWM, the driver's thresholds", 18, 0, 0},
        {"PWM, request below 1 word", 18, 0x20C008, 0x80000701},
        {"PWM, no panic", 18, 0x20C008, 0x80000003},
        {"PCM, the driver's thresholds", 21, 0, 0},
        {"PCM, request below 1 word, no panic", 21, 0x203014, 0x00000100},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        emu::board_options contended;
        contended.bus_contention = emu::us(40);
        boot(pi3, contended);
        emu::led_chain &chain = board->attach_chain(r.pin, 300);
        ws2811_t ws = config(r.pin, 300);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        if (r.offset)
            poke(r.offset, r.value);
        paint(ws, 0, 5);
        show(ws);
        bool whole = chain.frames_latched() == 1 && chain.violations().empty();
        for (int i = 0; i < 300 && whole; i++)
            whole = chain.received(i) == wire_word({}, ws.channel[0].leds[i]);
        EXPECT_EQ(whole, r.offset == 0);
        ws2811_fini(&ws);
        TearDown();
    }
}

} // namespace
