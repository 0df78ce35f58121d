// A board left running by a program that never stopped its driver: the
// next start-up takes the DMA channel and the serialiser over, and its
// frames come out exactly as its own.
#include "board_fixture.h"
#include "holds.h"

namespace {

using takeover = on_board;

struct takeover_case {
    const char *name;
    int pin0, count0, pin1, count1;
};

const takeover_case takeover_cases[] = {
    {"PWM, both channels", 18, 300, 13, 300},
    {"PWM, one channel", 18, 300, 0, 0},
    {"PCM", 21, 300, 0, 0},
};

TEST_F(takeover, a_start_up_over_a_transfer_left_running_sends_only_its_own_frames)
{
    for (const takeover_case &t : takeover_cases) {
        SCOPED_TRACE(t.name);
        boot(pi3);
        emu::led_chain &chain0 = board->attach_chain(t.pin0, t.count0);
        emu::led_chain *chain1 = t.pin1 ? &board->attach_chain(t.pin1, t.count1) : nullptr;

        // The first instance starts a long frame and is never stopped.
        ws2811_t abandoned = config(t.pin0, t.count0, t.pin1, t.count1);
        ASSERT_EQ(ws2811_init(&abandoned), WS2811_SUCCESS);
        paint(abandoned, 0, 1);
        paint(abandoned, 1, 2);
        ASSERT_EQ(ws2811_render(&abandoned), WS2811_SUCCESS);
        board->run_for(emu::us(500));
        // It stands for another program: this process forgets what it holds.
        release_hold(abandoned.device);

        ws2811_t ws = config(t.pin0, t.count0, t.pin1, t.count1);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        for (uint32_t frame = 3; frame <= 4; frame++) {
            paint(ws, 0, frame);
            paint(ws, 1, frame + 7);
            show(ws);
            board->run_for(emu::us(10000));
            expect_latched(chain0, ws, 0);
            if (chain1)
                expect_latched(*chain1, ws, 1);
        }

        ws2811_fini(&ws);
        // What the first instance still holds goes back to the board.
        ws2811_fini(&abandoned);
        TearDown();
    }
}

} // namespace
