// The driver on an emulated board: a fixture that installs a board,
// starts the driver on a configuration, and checks afterwards that the
// driver let go of everything it held.
#pragma once

#include "board.h"
#include "ws2811.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// Revision codes of one board of each kind.
constexpr uint32_t pi1_model_b_rev2 = 0x000e;     // 26-pin header, PCM on 31
constexpr uint32_t pi1_model_b_plus = 0x0010;     // 40-pin header
constexpr uint32_t pi2 = 0xa01041;
constexpr uint32_t pi3 = 0xa02082;

// The colour bytes a channel sends for `colour`, first on the wire in the
// highest position, as an LED chain reports what it received.
inline uint32_t wire_word(const ws2811_channel_t &channel, uint32_t colour)
{
    const bool four = (static_cast<uint32_t>(channel.strip_type) & 0xF0000000u) != 0;
    const int shifts[4] = {channel.rshift, channel.gshift, channel.bshift, channel.wshift};
    uint32_t word = 0;
    for (int j = 0; j < (four ? 4 : 3); j++) {
        const uint32_t byte = (colour >> shifts[j]) & 0xFF;
        word = word << 8 | channel.gamma[(byte * (channel.brightness + 1u)) >> 8];
    }
    return word;
}

class on_board : public testing::Test {
protected:
    void boot(uint32_t revision, emu::board_options options = {})
    {
        board = std::make_unique<emu::board>(revision, options);
        board->install();
    }

    // A zero-initialised record at 800 kHz on DMA channel 10, as a
    // caller prepares it.
    static ws2811_t config(int pin0, int count0, int pin1 = 0, int count1 = 0)
    {
        ws2811_t ws{};
        ws.freq = 800000;
        ws.dmanum = 10;
        ws.channel[0].gpionum = pin0;
        ws.channel[0].count = count0;
        ws.channel[0].brightness = 255;
        ws.channel[1].gpionum = pin1;
        ws.channel[1].count = count1;
        ws.channel[1].brightness = 255;
        return ws;
    }

    // Renders and lets the frame leave and latch: the DMA transfer ends
    // when the last word is in the serialiser's FIFO, which then takes up
    // to 64 words (850 us at 2.4 MHz) to drain before the reset gap.
    void show(ws2811_t &ws)
    {
        ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
        ASSERT_EQ(ws2811_wait(&ws), WS2811_SUCCESS);
        board->run_for(emu::us(1000));
    }

    // Fills channel `c` with distinct colours.
    static void paint(ws2811_t &ws, int c, uint32_t seed)
    {
        for (int i = 0; i < ws.channel[c].count; i++)
            ws.channel[c].leds[i] = (seed * 2654435761u + static_cast<uint32_t>(i) * 0x01030507u) ^ 0x5A3C96E1u;
    }

    static void expect_latched(const emu::led_chain &chain, const ws2811_t &ws, int c)
    {
        const ws2811_channel_t &channel = ws.channel[c];
        ASSERT_EQ(chain.count(), channel.count);
        for (int i = 0; i < channel.count; i++)
            EXPECT_EQ(chain.received(i), wire_word(channel, channel.leds[i])) << "channel " << c << " LED " << i;
    }

    std::vector<emu::register_access> writes_to(uint32_t offset) const
    {
        std::vector<emu::register_access> found;
        for (const emu::register_access &a : board->trace())
            if (a.write && a.address == board->periph_base() + offset)
                found.push_back(a);
        return found;
    }

    void TearDown() override
    {
        if (!board)
            return;
        EXPECT_EQ(board->held(), emu::held_resources{}) << "the driver still holds board resources";
        board->uninstall();
    }

    std::unique_ptr<emu::board> board;
};
