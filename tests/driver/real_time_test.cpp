// The driver on a board in real time, as under the launcher: the models
// run alongside the program, so a frame goes out while the program is
// busy elsewhere, and the render call returns as soon as the transfer
// has started.
#include "board_fixture.h"
#include "wait_until.h"

#include <chrono>

namespace {

class real_time : public on_board {};

TEST_F(real_time, a_frame_goes_out_while_the_program_is_away_from_the_board)
{
    boot(pi3);
    emu::led_chain &chain = board->attach_chain(18, 300);
    ws2811_t ws = config(18, 300);
    ws.channel[0].strip_type = 0x00081000;  // GRB
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    paint(ws, 0, 7);
    board->set_real_time(true);

    // The board's time never runs ahead of the wall clock: the call did
    // not send its frame there and then (300 LEDs take 9 ms on the wire),
    // however fast or slow this host is.
    const auto wall_before = std::chrono::steady_clock::now();
    timespec ts;
    ASSERT_EQ(sys::current().clock_gettime(CLOCK_MONOTONIC, &ts), 0);  // the board catches up
    const emu::picos before = board->now();
    ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
    const emu::picos rendered = board->now();
    const auto wall = std::chrono::steady_clock::now() - wall_before;
    EXPECT_LE(rendered - before, std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() * 1000 + emu::us(2000))
        << "the board ran ahead of the wall clock in the render call";

    // Away from the board (no call into it), the frame goes out and latches.
    uint64_t latched = 0;
    wait_until([&] {
        const auto still = board->hold();
        latched = chain.frames_latched();
        return latched != 0;
    });
    EXPECT_EQ(latched, 1u) << "the frame went out while the program slept";
    board->set_real_time(false);
    expect_latched(chain, ws, 0, {.strip_type = 0x00081000});
    ws2811_fini(&ws);
}

// A program that ends from inside a call into the board (a signal
// handler calling exit, say) still holds the board's lock when the board
// stops its models: stopping must not wait for that lock.
TEST_F(real_time, stopping_never_waits_for_a_lock_the_program_still_holds)
{
    boot(pi3);
    board->set_real_time(true);
    const emu::picos started = board->now();
    EXPECT_TRUE(wait_until([&] {
        const auto still = board->hold();
        return board->now() > started;
    })) << "the board's own thread runs its models";
    const auto kept = board->hold();
    board->set_real_time(false);
    EXPECT_FALSE(board->real_time());
}

} // namespace
