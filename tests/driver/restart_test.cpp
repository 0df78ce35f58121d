// Many lives of one output in one process: each start-up, its frames and
// its stop leave nothing behind that the next life sends.
#include "board_fixture.h"

#include <memory>

namespace {

using restart = on_board;

struct restart_case {
    const char *name;
    int pin0, count0, pin1, count1;
};

const restart_case restart_cases[] = {
    {"PWM 18 and 13", 18, 5, 13, 4},
    {"PCM 21", 21, 5, 0, 0},
    {"SPI 10", 10, 5, 0, 0},
};

// Twenty lives of start-up, three distinct frames back to back and a
// stop: every chain latches exactly the frames rendered, in order.
TEST_F(restart, twenty_lives_latch_exactly_the_frames_rendered)
{
    for (const restart_case &r : restart_cases) {
        SCOPED_TRACE(r.name);
        boot(pi3);
        std::vector<std::unique_ptr<latch_log>> logs;
        logs.push_back(std::make_unique<latch_log>(board->attach_chain(r.pin0, r.count0)));
        if (r.pin1)
            logs.push_back(std::make_unique<latch_log>(board->attach_chain(r.pin1, r.count1)));
        std::vector<std::vector<uint32_t>> sent[2];
        for (uint32_t life = 0; life < 20; life++) {
            ws2811_t ws = config(r.pin0, r.count0, r.pin1, r.count1);
            ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS) << "life " << life;
            for (uint32_t f = 0; f < 3; f++) {
                for (size_t c = 0; c < logs.size(); c++) {
                    paint(ws, static_cast<int>(c), 7 * life + 3 * f + static_cast<uint32_t>(c) + 1);
                    std::vector<uint32_t> wire;
                    for (int i = 0; i < ws.channel[c].count; i++)
                        wire.push_back(wire_word({}, ws.channel[c].leds[i]));
                    sent[c].push_back(std::move(wire));
                }
                ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
            }
            ws2811_fini(&ws);
        }
        board->run_for(emu::us(1000));
        for (size_t c = 0; c < logs.size(); c++) {
            SCOPED_TRACE(testing::Message() << "channel " << c);
            const latch_log &log = *logs[c];
            EXPECT_TRUE(log.chain.violations().empty()) << log.chain.violations().front().what;
            ASSERT_EQ(log.frames.size(), sent[c].size());
            for (size_t f = 0; f < log.frames.size(); f++)
                EXPECT_EQ(log.frames[f], sent[c][f]) << "frame " << f;
        }
        TearDown();
    }
}

} // namespace
