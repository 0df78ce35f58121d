// The gap between frames, in the board's virtual time, and what a DMA
// error does to it.
#include "board_fixture.h"

#include <algorithm>

namespace {

constexpr uint32_t dma10_cs = 0x7A00;

class pacing : public on_board {
protected:
    // Virtual times at which the DMA channel was started.
    std::vector<emu::picos> starts() const
    {
        std::vector<emu::picos> found;
        for (const emu::register_access &a : writes_to(dma10_cs))
            if (a.value == 0x10FF0001)
                found.push_back(a.time);
        return found;
    }
};

TEST_F(pacing, frames_start_no_closer_than_the_data_time_plus_300us)
{
    // 64 four-colour LEDs: 2560 us of data, so frames start 2860 us apart,
    // longer than a transfer (2640 us) lasts.
    boot(pi3);
    ws2811_t ws = config(18, 64);
    ws.channel[0].strip_type = 0x18100800;
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    EXPECT_EQ(ws.render_wait_time, 0u);

    const emu::picos before_first = board->now();
    ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
    EXPECT_EQ(ws.render_wait_time, 2860u);
    ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
    board->run_for(emu::us(10000));
    ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);

    const std::vector<emu::picos> t = starts();
    ASSERT_EQ(t.size(), 3u);
    // The first frame waits for nothing but the channel's reset pauses.
    EXPECT_LT(t[0] - before_first, emu::us(100));
    // The second waits for the rest of the gap, counted from the first start.
    EXPECT_GE(t[1] - t[0], emu::us(2860));
    EXPECT_LT(t[1] - t[0], emu::us(2860 + 100));
    // After a long pause the third goes at once.
    EXPECT_LT(t[2] - (t[1] + emu::us(10000)), emu::us(2860));
    ws2811_fini(&ws);
}

TEST_F(pacing, three_colour_frames_are_sent_as_long_as_their_data_and_spaced_by_the_gap)
{
    boot(pi3);
    ws2811_t ws = config(18, 64);
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
    EXPECT_EQ(ws.render_wait_time, 2220u);
    // The transfer carries three colours (4800 bits a channel at 2.4 MHz,
    // 2000 us), so the gap, not the transfer, spaces the frames.
    ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
    const std::vector<emu::picos> t = starts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_GE(t[1] - t[0], emu::us(2220));
    EXPECT_LT(t[1] - t[0], emu::us(2220 + 100));
    ws2811_fini(&ws);
}

// spidev returns once the message has left: the next may go once the
// line has been low for 300 us, not after the frame's data time again.
TEST_F(pacing, an_spi_frame_follows_the_last_one_300us_after_its_transfer_ended)
{
    boot(pi3);
    emu::led_chain &chain = board->attach_chain(10, 64);
    ws2811_t ws = config(10, 64);
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    for (uint32_t frame = 1; frame <= 2; frame++) {
        paint(ws, 0, frame);
        ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
    }
    // The line is low from the last symbol on: the 192 zero bits behind
    // the frame in its message (81 us at the kernel's 2.358 MHz), then
    // the 300 us.
    const emu::picos gap = chain.measured().shortest_reset;
    EXPECT_GE(gap, emu::us(300 + 81));
    EXPECT_LT(gap, emu::us(300 + 81 + 50));
    EXPECT_EQ(chain.frames_latched(), 2u);
    ws2811_fini(&ws);
}

// Each record paces its own frames: a PWM chain's next frame waits for
// its own gap, not for one counted from an SPI frame sent in between.
TEST_F(pacing, two_drivers_in_one_process_pace_independently)
{
    boot(pi3);
    ws2811_t pwm = config(18, 64);  // a gap of 2220 us
    ws2811_t spi = config(10, 300);  // 2720 bytes, 9226 us on the wire
    ASSERT_EQ(ws2811_init(&pwm), WS2811_SUCCESS);
    ASSERT_EQ(ws2811_init(&spi), WS2811_SUCCESS);
    ASSERT_EQ(ws2811_render(&pwm), WS2811_SUCCESS);
    ASSERT_EQ(ws2811_render(&spi), WS2811_SUCCESS);
    const emu::picos spi_returned = board->now();
    ASSERT_EQ(ws2811_render(&pwm), WS2811_SUCCESS);
    const std::vector<emu::picos> t = starts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_GT(spi_returned - t[0], emu::us(9226));
    EXPECT_LT(t[1] - spi_returned, emu::us(100)) << "the PWM frame waited for a gap counted from the SPI frame";
    ws2811_fini(&spi);
    ws2811_fini(&pwm);
}

// The DMA engine signals its end only in its status register: a wait
// sleeps until the transfer should be over and then reads it, rather than
// reading it every 10 us for the whole frame.
TEST_F(pacing, a_wait_sleeps_through_the_transfer_and_reads_the_channel_a_few_times)
{
    for (int pin : {18, 21}) {
        SCOPED_TRACE(testing::Message() << "pin " << pin);
        boot(pi3);
        emu::led_chain &chain = board->attach_chain(pin, 300);  // 9 ms on the wire
        ws2811_t ws = config(pin, 300);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        for (uint32_t frame = 1; frame <= 2; frame++) {
            paint(ws, 0, frame);
            ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
        }
        board->clear_trace();
        ASSERT_EQ(ws2811_wait(&ws), WS2811_SUCCESS);
        board->run_for(emu::us(1000));
        EXPECT_LE(std::count_if(board->trace().begin(), board->trace().end(),
                                [](const emu::register_access &a) { return !a.write && a.block == "DMA10"; }),
                  6);
        expect_latched(chain, ws, 0);
        EXPECT_EQ(chain.frames_latched(), 2u);
        ws2811_fini(&ws);
        TearDown();
    }
}

TEST_F(pacing, a_clock_that_always_fails_makes_every_later_frame_wait_the_whole_gap)
{
    boot(pi3);
    board->inject({emu::call::clock_gettime, "", std::nullopt});
    ws2811_t ws = config(18, 64);
    ws.channel[0].strip_type = 0x18100800;
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
        board->run_for(emu::us(10000));
    }
    const std::vector<emu::picos> t = starts();
    ASSERT_EQ(t.size(), 3u);
    for (int i = 1; i < 3; i++)
        EXPECT_GE(t[i] - t[i - 1], emu::us(10000) + emu::us(2860)) << "frame " << i;
    ws2811_fini(&ws);
}

TEST_F(pacing, a_dma_error_fails_every_render_and_wait_until_teardown)
{
    boot(pi3);
    ws2811_t ws = config(18, 8);
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
    ASSERT_EQ(ws2811_wait(&ws), WS2811_SUCCESS);
    const uint64_t wait_time = ws.render_wait_time;

    // The raw bit buffer stops answering the DMA engine's reads. DEBUG
    // then shows READ_ERROR, beside bit 28 of a lite channel such as 10.
    const emu::firmware_block block = board->firmware_blocks().at(0);
    board->make_bus_error(block.bus_address + 32, block.size - 32);
    ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);  // started; fails on its way
    board->run_for(emu::us(1000));
    const size_t starts_before = starts().size();

    for (int i = 0; i < 2; i++) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_render(&ws), WS2811_ERROR_DMA);
        EXPECT_EQ(ws2811_wait(&ws), WS2811_ERROR_DMA);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "DMA Error: 10000004\nDMA Error: 10000004\n");
    }
    EXPECT_EQ(starts().size(), starts_before) << "no output is started after the error";
    EXPECT_EQ(ws.render_wait_time, wait_time);

    testing::internal::CaptureStderr();
    ws2811_fini(&ws);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DMA Error: 10000004\n");
    EXPECT_EQ(ws.device, nullptr);
}

// WS2812B-V5 chips latch only after 280 us of low line, which leaves the
// pacing little room: a clock reading that jumps (a microsecond clock
// computed with the wrong divisor jumps 1 ms at each second) skips the
// gap, two frames run together and one is lost. Distinct frames rendered
// back to back across the clock's second boundary all latch, in order.
TEST_F(pacing, back_to_back_frames_across_a_second_keep_the_long_reset_of_ws2812b_v5)
{
    boot(pi3);
    constexpr int leds = 8;
    emu::led_chain &chain = board->attach_chain(18, leds, emu::chip::ws2812b_v5);
    std::vector<std::vector<uint32_t>> latched;
    chain.set_latch_listener([&] {
        std::vector<uint32_t> colours;
        for (int i = 0; i < leds; i++)
            colours.push_back(chain.received(i));
        latched.push_back(colours);
    });
    ws2811_t ws = config(18, leds);
    ws.channel[0].strip_type = 0x00081000;  // GRB, as the chips take it
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);

    // The monotonic clock reads whole seconds when the board's time does.
    const emu::picos second = emu::us(1000000);
    board->run_for(second - board->now() % second - emu::us(4000));
    std::vector<std::vector<uint32_t>> sent;
    for (uint32_t frame = 0; frame < 16; frame++) {
        paint(ws, 0, frame);
        std::vector<uint32_t> colours;
        for (int i = 0; i < leds; i++)
            colours.push_back(wire_word({.strip_type = 0x00081000}, ws.channel[0].leds[i]));
        sent.push_back(colours);
        ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
    }
    ASSERT_EQ(ws2811_wait(&ws), WS2811_SUCCESS);
    board->run_for(emu::us(2000));
    EXPECT_GT(board->now() % second, emu::us(1000)) << "the frames went on past the second";
    EXPECT_EQ(latched, sent) << "every frame latched whole and in order";
    ws2811_fini(&ws);
}

} // namespace
