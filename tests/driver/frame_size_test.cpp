// Each transfer is as long as its frame: 24 bits an LED of three colours,
// 32 of four, the longest channel setting the length, and the reset
// interval behind the last LED of every frame, whatever the frame before
// it held. The strip types may change between frames.
#include "board_fixture.h"

namespace {

using frame_sizes = on_board;

constexpr uint32_t rgb = 0x00100800, rgbw = 0x18100800;

struct frame_case {
    uint32_t type0, type1;
    uint32_t bytes;  // of the transfer
};

struct wiring_case {
    const char *name;
    int pin0, count0, pin1, count1;
    std::vector<frame_case> frames;
};

// 63 LEDs take 584 bytes a stream with three colours, 776 with four; 51
// four-colour LEDs take 632, longer than 63 of three.
const wiring_case wiring_cases[] = {
    {"PWM", 18, 63, 0, 0, {{rgb, 0, 1168}, {rgbw, 0, 1552}, {rgb, 0, 1168}}},
    {"PCM", 21, 63, 0, 0, {{rgb, 0, 584}, {rgbw, 0, 776}, {rgb, 0, 584}}},
    {"SPI", 10, 63, 0, 0, {{rgb, 0, 584}, {rgbw, 0, 776}, {rgb, 0, 584}}},
    {"PWM, two chains", 18, 63, 13, 51, {{rgb, rgbw, 1264}, {rgb, rgb, 1168}, {rgbw, rgb, 1552}}},
};

// A strip type changed while the driver runs: its colour count takes
// effect with the next frame, its byte order through the shifts, which
// ws2811_init took from the type it had then.
void set_strip_type(ws2811_channel_t &channel, uint32_t type)
{
    channel.strip_type = static_cast<int>(type);
    channel.wshift = static_cast<uint8_t>(type >> 24);
    channel.rshift = static_cast<uint8_t>(type >> 16);
    channel.gshift = static_cast<uint8_t>(type >> 8);
    channel.bshift = static_cast<uint8_t>(type);
}

// The bytes a channel's frame puts on the wire, in order.
std::vector<uint8_t> wire_bytes(const ws2811_t &ws, int c)
{
    const ws2811_channel_t &channel = ws.channel[c];
    const int colours = static_cast<uint32_t>(channel.strip_type) >> 28 ? 4 : 3;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < channel.count; i++) {
        const uint32_t word = wire_word({.strip_type = static_cast<uint32_t>(channel.strip_type)}, channel.leds[i]);
        for (int b = colours - 1; b >= 0; b--)
            bytes.push_back(static_cast<uint8_t>(word >> (8 * b)));
    }
    return bytes;
}

TEST_F(frame_sizes, each_transfer_carries_its_frame_and_a_clean_reset_as_the_strip_types_change)
{
    for (const wiring_case &w : wiring_cases) {
        SCOPED_TRACE(w.name);
        boot(pi3);
        // Chains of three-byte LEDs longer than any frame: the LEDs behind
        // a frame keep their colours, and a frame's last byte ends an LED.
        emu::led_chain *chains[2] = {&board->attach_chain(w.pin0, 90), w.pin1 ? &board->attach_chain(w.pin1, 90) : nullptr};
        ws2811_t ws = config(w.pin0, w.count0, w.pin1, w.count1);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        for (size_t f = 0; f < w.frames.size(); f++) {
            const frame_case &frame = w.frames[f];
            SCOPED_TRACE(testing::Message() << "frame " << f);
            set_strip_type(ws.channel[0], frame.type0);
            if (w.pin1)
                set_strip_type(ws.channel[1], frame.type1);
            paint(ws, 0, static_cast<uint32_t>(f + 1));
            paint(ws, 1, static_cast<uint32_t>(f + 11));
            show(ws);
            if (w.pin0 == 10)
                EXPECT_EQ(board->spi_transfer_lengths().back(), frame.bytes);
            else
                EXPECT_EQ(board->peek(board->firmware_blocks().at(0).physical + 0x0C), frame.bytes);
            for (int c = 0; c < 2; c++) {
                if (!chains[c])
                    continue;
                SCOPED_TRACE(testing::Message() << "channel " << c);
                const std::vector<uint8_t> sent = wire_bytes(ws, c);
                EXPECT_EQ(chains[c]->frames_latched(), f + 1);
                ASSERT_EQ(chains[c]->leds_in_last_frame(), static_cast<int>(sent.size() / 3));
                for (size_t i = 0; i < sent.size() / 3; i++)
                    EXPECT_EQ(chains[c]->received(static_cast<int>(i)),
                              uint32_t{sent[3 * i]} << 16 | uint32_t{sent[3 * i + 1]} << 8 | sent[3 * i + 2])
                        << "LED " << i;
                EXPECT_TRUE(chains[c]->violations().empty()) << chains[c]->violations().front().what;
            }
        }
        ws2811_fini(&ws);
        TearDown();
    }
}

} // namespace
