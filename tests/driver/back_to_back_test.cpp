// Frames rendered back to back, faster than the wire carries them: each
// render waits for the frame before it to leave, so every frame latches
// whole, and in the order rendered, on every output path.
#include "board_fixture.h"

namespace {

using back_to_back = on_board;

struct output_case {
    const char *name;
    int dmanum;
    int pin0, count0;
    int pin1, count1;
    uint32_t strip_type1;  // of channel 1; its chain takes 4 bytes an LED for four colours
    int frames;
};

const output_case output_cases[] = {
    {"PWM, one chain", 10, 18, 300, 0, 0, 0, 6},
    // Channel 1's four-colour stream is the longer one and sets the length.
    {"PWM, two chains", 10, 18, 300, 13, 250, 0x18100800, 6},
    {"PCM", 10, 21, 300, 0, 0, 0, 6},
    {"SPI", 10, 10, 300, 0, 0, 0, 6},
    // 72000 bytes a frame: two chained control blocks of the lite channel.
    {"PWM, 4000 LEDs on lite channel 10", 10, 18, 4000, 0, 0, 0, 3},
};

TEST_F(back_to_back, every_frame_latches_whole_and_in_order_on_every_output)
{
    for (const output_case &t : output_cases) {
        SCOPED_TRACE(t.name);
        boot(pi3);
        const bool four1 = t.strip_type1 >> 28;
        latch_log log0(board->attach_chain(t.pin0, t.count0));
        std::unique_ptr<latch_log> log1;
        if (t.pin1)
            log1 = std::make_unique<latch_log>(
                board->attach_chain(t.pin1, t.count1, emu::chip::ws2812b, four1 ? 4 : 3));
        ws2811_t ws = config(t.pin0, t.count0, t.pin1, t.count1);
        ws.dmanum = t.dmanum;
        ws.channel[1].strip_type = static_cast<int>(t.strip_type1);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);

        std::vector<std::vector<uint32_t>> sent[2];
        for (int f = 0; f < t.frames; f++) {
            for (int c = 0; c < 2; c++) {
                paint(ws, c, static_cast<uint32_t>(f * 2 + c + 1));
                std::vector<uint32_t> words;
                for (int i = 0; i < ws.channel[c].count; i++)
                    words.push_back(wire_word({.strip_type = static_cast<uint32_t>(ws.channel[c].strip_type)},
                                              ws.channel[c].leds[i]));
                sent[c].push_back(std::move(words));
            }
            ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS) << "frame " << f;
        }
        ASSERT_EQ(ws2811_wait(&ws), WS2811_SUCCESS);
        board->run_for(emu::us(1000));

        latch_log *logs[2] = {&log0, log1.get()};
        for (int c = 0; c < 2; c++) {
            if (!logs[c])
                continue;
            SCOPED_TRACE(testing::Message() << "channel " << c);
            EXPECT_TRUE(logs[c]->chain.violations().empty()) << logs[c]->chain.violations().front().what;
            ASSERT_EQ(logs[c]->frames.size(), sent[c].size());
            for (size_t f = 0; f < sent[c].size(); f++) {
                const std::vector<uint32_t> &got = logs[c]->frames[f];
                size_t wrong = 0, first_wrong = got.size();
                for (size_t i = 0; i < got.size(); i++)
                    if (got[i] != sent[c][f][i] && wrong++ == 0)
                        first_wrong = i;
                EXPECT_EQ(wrong, 0u) << "frame " << f << ": " << wrong << " LEDs wrong, the first " << first_wrong;
            }
        }
        ws2811_fini(&ws);
        TearDown();
    }
}

} // namespace
