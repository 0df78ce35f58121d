// The driver on an emulated board: a fixture that installs a board,
// starts the driver on a configuration, and checks afterwards that the
// driver let go of everything it held.
#pragma once

#include "board.h"
#include "platform.h"
#include "reg.h"
#include "ws2811.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <ios>
#include <memory>
#include <string>
#include <vector>

// Revision codes of one board of each kind.
constexpr uint32_t pi1_model_b_rev2 = 0x000e;     // 26-pin header, PCM on 31
constexpr uint32_t pi1_model_b_plus = 0x0010;     // 40-pin header
constexpr uint32_t pi2 = 0xa01041;
constexpr uint32_t pi3 = 0xa02082;

// The colour orders of the strip types the header names, written out:
// which byte of a colour word 0xWWRRGGBB goes first on the wire, and so on.
struct colour_order {
    uint32_t strip_type;
    const char *order;  // 'R', 'G', 'B', 'W' in wire order
};
constexpr colour_order colour_orders[] = {
    {0x00100800, "RGB"}, {0x00100008, "RBG"}, {0x00081000, "GRB"},   {0x00080010, "GBR"},
    {0x00001008, "BRG"}, {0x00000810, "BGR"}, {0x18100800, "RGBW"}, {0x18081000, "GRBW"},
};

inline const char *order_of(uint32_t strip_type)
{
    for (const colour_order &o : colour_orders)
        if (o.strip_type == strip_type)
            return o.order;
    ADD_FAILURE() << "no colour order written out for strip type " << std::hex << strip_type;
    return "RGB";
}

// What the caller asked for on a channel, as the test keeps it: the
// driver's own fields (shifts, its gamma table) are never consulted.
struct expectation {
    uint32_t strip_type = 0x00100800;  // the driver's default when the caller leaves 0
    int brightness = 255;
    const uint8_t *gamma = nullptr;    // the caller's table; none: the identity
};

// The colour bytes the LEDs receive for `colour`, first on the wire in
// the highest position, as an LED chain reports what it received.
inline uint32_t wire_word(const expectation &e, uint32_t colour)
{
    uint32_t word = 0;
    for (const char *c = order_of(e.strip_type); *c; c++) {
        const int shift = *c == 'W' ? 24 : *c == 'R' ? 16 : *c == 'G' ? 8 : 0;
        const uint32_t scaled = (((colour >> shift) & 0xFF) * (e.brightness + 1u)) >> 8;
        word = word << 8 | (e.gamma ? e.gamma[scaled] : scaled);
    }
    return word;
}

// The boards the main output tests run on: fresh from reset; as a killed
// program left it; with the bus loaded, so that the DMA waits for it.
struct board_kind {
    const char *name;
    emu::board_options options;
};
inline std::vector<board_kind> board_kinds()
{
    emu::board_options dirty, contended, both;
    dirty.dirty_boot = both.dirty_boot = true;
    contended.bus_contention = both.bus_contention = emu::us(40);
    return {{"clean board", {}}, {"dirty board", dirty}, {"contended bus", contended}, {"dirty board, contended bus", both}};
}

// What a chain latched, frame by frame.
struct latch_log {
    explicit latch_log(emu::led_chain &c) : chain(c)
    {
        chain.set_latch_listener([this] {
            std::vector<uint32_t> frame(static_cast<size_t>(chain.count()));
            for (int i = 0; i < chain.count(); i++)
                frame[static_cast<size_t>(i)] = chain.received(i);
            frames.push_back(std::move(frame));
        });
    }
    ~latch_log() { chain.set_latch_listener(nullptr); }
    latch_log(const latch_log &) = delete;
    latch_log &operator=(const latch_log &) = delete;
    emu::led_chain &chain;
    std::deque<std::vector<uint32_t>> frames;
};

class on_board : public testing::Test {
protected:
    void boot(uint32_t revision, emu::board_options options = {})
    {
        expect_no_guest_errors();  // of the board this one replaces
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

    static void expect_latched(const emu::led_chain &chain, const ws2811_t &ws, int c, const expectation &e = {})
    {
        const ws2811_channel_t &channel = ws.channel[c];
        ASSERT_EQ(chain.count(), channel.count);
        for (int i = 0; i < channel.count; i++)
            EXPECT_EQ(chain.received(i), wire_word(e, channel.leds[i])) << "channel " << c << " LED " << i;
    }

    // The board logged no guest error: a correct program makes none. The
    // log is cleared.
    void expect_no_guest_errors()
    {
        if (!board)
            return;
        for (const emu::logged_error &e : board->guest_errors())
            ADD_FAILURE() << "guest error at " << e.time / 1e6 << " us: " << e.what;
        if (board->guest_error_count() > board->guest_errors().size())
            ADD_FAILURE() << board->guest_error_count() << " guest errors in all";
        board->clear_guest_errors();
    }

    // Writes a register at `offset` from the peripheral base, as another
    // program mapping /dev/mem would.
    void poke(uint32_t offset, uint32_t value)
    {
        sys::platform &os = sys::current();
        const int fd = os.open("/dev/mem", O_RDWR | O_SYNC);
        ASSERT_GE(fd, 0);
        void *page = os.mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                             board->periph_base() + (offset & ~0xFFFu));
        ASSERT_NE(page, MAP_FAILED);
        *reinterpret_cast<volatile reg32 *>(static_cast<uint8_t *>(page) + (offset & 0xFFF)) = value;
        os.munmap(page, 4096);
        os.close(fd);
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
        expect_no_guest_errors();
        board->uninstall();
    }

    std::unique_ptr<emu::board> board;
};
