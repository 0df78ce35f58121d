// The driver on a board in real time, as under the launcher: the models
// run alongside the program, so a frame goes out while the program is
// busy elsewhere, and the render call returns as soon as the transfer
// has started.
#include "board_fixture.h"

#include <chrono>
#include <thread>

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

    const emu::picos before = board->now();
    ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
    const emu::picos rendered = board->now();
    // 300 LEDs take 9 ms on the wire; the call returned long before.
    EXPECT_LT(rendered - before, emu::us(4000)) << "the render call waited for its transfer";

    // Away from the board (no call into it) for longer than the frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    {
        const auto still = board->hold();
        EXPECT_EQ(chain.frames_latched(), 1u) << "the frame went out while the program slept";
    }
    board->set_real_time(false);
    expect_latched(chain, ws, 0, {.strip_type = 0x00081000});
    ws2811_fini(&ws);
}

} // namespace
