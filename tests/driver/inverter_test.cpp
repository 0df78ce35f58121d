// LEDs behind an inverting level shifter: the output the driver inverts
// for them, as they see it.
#include "board_fixture.h"

namespace {

using inverter = on_board;

using fault = emu::led_chain::fault;

bool has_fault(const emu::led_chain &chain, fault kind)
{
    for (const auto &f : chain.faults())
        if (f.kind == kind)
            return true;
    return false;
}

// GRB strip for GRB chips: the LEDs show the very colours given.
constexpr int grb = 0x00081000;

TEST_F(inverter, pwm_inverted_behind_an_inverter_shows_the_colours)
{
    // Both are pins of PWM channel 1.
    for (int pin : {18, 12}) {
        SCOPED_TRACE(pin);
        boot(pi3);
        // The shifter sits between pin and LEDs and turns each level round, which undoes invert =
        // 1 for the chips.
        emu::led_chain &chain = board->gpio_pin(pin).attach(std::make_shared<emu::led_chain>(16),
                                                            emu::level_shifter::inverting);
        ws2811_t ws = config(pin, 16);
        ws.channel[0].strip_type = grb;
        ws.channel[0].invert = 1;
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        for (uint32_t frame = 1; frame <= 3; frame++) {
            paint(ws, 0, frame);
            // A three-colour strip does not send the top byte, so it is cleared before the whole
            // words are compared.
            for (int i = 0; i < 16; i++)
                ws.channel[0].leds[i] &= 0x00FFFFFF;
            show(ws);
            // The count runs on from frame to frame, so it must equal the frame number: one latch
            // each and none from start-up.
            ASSERT_EQ(chain.frames_latched(), frame);
            for (int i = 0; i < 16; i++)
                EXPECT_EQ(chain.colour(i), ws.channel[0].leds[i]) << "LED " << i;
        }
        // front() is reached only when the check fails, that is when there is a fault to read.
        EXPECT_TRUE(chain.faults().empty()) << chain.faults().front().what;
        ws2811_fini(&ws);
        TearDown();
    }
}

TEST_F(inverter, pwm_inverted_without_an_inverter_idles_high_and_latches_nothing)
{
    boot(pi3);
    emu::led_chain &chain = board->attach_chain(18, 16);
    std::vector<fault> told;
    chain.set_fault_listener([&](fault kind) { told.push_back(kind); });
    ws2811_t ws = config(18, 16);
    ws.channel[0].invert = 1;
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    // No frame has been sent yet: the inverted idle level alone must already keep the line high
    // and raise the fault.
    board->run_for(emu::us(100));
    ASSERT_FALSE(told.empty()) << "the listener hears of the high line before any frame";
    EXPECT_EQ(told.front(), fault::held_high);
    for (uint32_t frame = 1; frame <= 2; frame++) {
        paint(ws, 0, frame);
        show(ws);
    }
    // Latching takes a low gap after the data, and an inverted line without a shifter rests high.
    EXPECT_EQ(chain.frames_latched(), 0u);
    EXPECT_TRUE(has_fault(chain, fault::held_high));
    ws2811_fini(&ws);
}

// PCM and SPI invert their symbols and leave the line low around each
// frame: behind an inverter the LEDs see it high there, never a reset.
TEST_F(inverter, pcm_and_spi_inverted_behind_an_inverter_never_latch_and_say_why)
{
    for (int pin : {21, 10}) {
        SCOPED_TRACE(pin);
        boot(pi3);
        emu::led_chain &chain = board->gpio_pin(pin).attach(std::make_shared<emu::led_chain>(16),
                                                            emu::level_shifter::inverting);
        ws2811_t ws = config(pin, 16);
        ws.channel[0].invert = 1;
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        for (uint32_t frame = 1; frame <= 2; frame++) {
            paint(ws, 0, frame);
            show(ws);
            // Ten milliseconds are far more than a reset gap takes, so the zero below cannot come
            // from looking too soon.
            board->run_for(emu::us(10000));
        }
        EXPECT_EQ(chain.frames_latched(), 0u);
        // Guards the loop below, which would pass without a check if no held_high fault were
        // listed.
        bool reported = false;
        for (const auto &f : chain.faults())
            if (f.kind == fault::held_high) {
                reported = true;
                EXPECT_FALSE(f.decodes);
                EXPECT_NE(f.what.find("no reset gap"), std::string::npos) << f.what;
            }
        EXPECT_TRUE(reported);
        ws2811_fini(&ws);
        TearDown();
    }
}

} // namespace
