// Outputs of one process share nothing: a pin, a DMA channel or a
// serialiser that a running output holds is refused to another, by the
// start-up and by the check, which leaves out the record it is asked
// about so that a running output can be judged for its own restart.
#include "board_fixture.h"

#include <functional>
#include <string>

namespace {

using sharing = on_board;

// A serial or a parallel record, started, judged and stopped alike.
struct output {
    bool parallel = false;
    ws2811_t serial{};
    ws2811_parallel_t bus{};

    ws2811_return_t init() { return parallel ? ws2811_parallel_init(&bus) : ws2811_init(&serial); }
    ws2811_return_t check() const { return parallel ? ws2811_parallel_check(&bus, 0) : ws2811_check(&serial, 0); }
    void fini() { parallel ? ws2811_parallel_fini(&bus) : ws2811_fini(&serial); }
    bool running() const { return parallel ? bus.device != nullptr : serial.device != nullptr; }
};

// Four LEDs on `pin`.
ws2811_channel_t chain_on(int pin)
{
    ws2811_channel_t channel{};
    channel.gpionum = pin;
    channel.count = 4;
    channel.brightness = 255;
    return channel;
}

// A ws2811_t with channel 0 on `pin` and DMA channel `dma`.
output serial(int pin, int dma)
{
    output o;
    o.serial.freq = 800000;
    o.serial.dmanum = dma;
    o.serial.channel[0] = chain_on(pin);
    return o;
}

// A ws2811_parallel_t with a lane on each of `pins`, on DMA channel `dma`.
output lanes(std::initializer_list<int> pins, int dma)
{
    output o;
    o.parallel = true;
    o.bus.freq = 800000;
    o.bus.dmanum = dma;
    int c = 0;
    for (int pin : pins)
        o.bus.channel[c++] = chain_on(pin);
    return o;
}

const std::string by_pwm = "taken by a running ws2811_t of this process (PWM, DMA channel 10)\n";
const std::string by_bus = "taken by a running ws2811_parallel_t of this process (SMI, DMA channel 11)\n";

struct sharing_case {
    const char *name;
    std::function<output()> running, wanted;
    ws2811_return_t result;
    std::string line;  // after "OPERATION: "; "" for none
};

const sharing_case sharing_cases[] = {
    {"a lane on a PWM output's pin", [] { return serial(18, 10); }, [] { return lanes({8, 18}, 11); },
     WS2811_ERROR_ILLEGAL_GPIO, "GPIO 18 is " + by_pwm},
    {"a PWM output on a lane's pin", [] { return lanes({8, 18}, 11); }, [] { return serial(18, 10); },
     WS2811_ERROR_ILLEGAL_GPIO, "GPIO 18 is " + by_bus},
    {"a PCM output on a PWM output's DMA channel", [] { return serial(18, 10); }, [] { return serial(21, 10); },
     WS2811_ERROR_DMA, "DMA channel 10 is " + by_pwm},
    {"a second PWM output on another pin and channel", [] { return serial(18, 10); }, [] { return serial(12, 12); },
     WS2811_ERROR_PWM_SETUP, "the PWM is " + by_pwm},
    {"a second PCM output", [] { return serial(21, 10); }, [] { return serial(21, 12); }, WS2811_ERROR_PCM_SETUP,
     "the PCM is taken by a running ws2811_t of this process (PCM, DMA channel 10)\n"},
    {"a second SPI output", [] { return serial(10, 10); }, [] { return serial(10, 12); }, WS2811_ERROR_SPI_SETUP,
     "the SPI is taken by a running ws2811_t of this process (SPI)\n"},
    {"a lane on the SPI output's pin", [] { return serial(10, 10); }, [] { return lanes({10}, 11); },
     WS2811_ERROR_ILLEGAL_GPIO, "GPIO 10 is taken by a running ws2811_t of this process (SPI)\n"},
    {"lanes beside SPI on the DMA channel it leaves alone", [] { return serial(10, 10); },
     [] { return lanes({8, 9}, 10); }, WS2811_SUCCESS, ""},
    {"a PWM output beside the bus on a pin of its own", [] { return lanes({8, 18}, 11); },
     [] { return serial(12, 10); }, WS2811_SUCCESS, ""},
};

// The check and the start-up refuse alike with the same line; the
// refused output holds nothing, the running one runs on, and once it
// stops the other starts.
TEST_F(sharing, what_a_running_output_holds_is_refused_to_another)
{
    for (const sharing_case &t : sharing_cases) {
        SCOPED_TRACE(t.name);
        boot(pi3);
        output running = t.running(), wanted = t.wanted();
        ASSERT_EQ(running.init(), WS2811_SUCCESS);
        const emu::held_resources held = board->held();
        // The serial check speaks as ws2811_init does.
        const std::string check_op = wanted.parallel ? "ws2811_parallel_check: " : "ws2811_init: ";
        const std::string init_op = wanted.parallel ? "ws2811_parallel_init: " : "ws2811_init: ";
        testing::internal::CaptureStderr();
        EXPECT_EQ(wanted.check(), t.result);
        const ws2811_return_t started = wanted.init();
        EXPECT_EQ(started, t.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), t.line.empty() ? "" : check_op + t.line + init_op + t.line);
        if (started != WS2811_SUCCESS) {
            EXPECT_FALSE(wanted.running());
            EXPECT_EQ(board->held(), held) << "the refused output took something";
        }
        EXPECT_TRUE(running.running());
        running.fini();
        if (!wanted.running()) {
            EXPECT_EQ(wanted.init(), WS2811_SUCCESS) << "once the other stopped";
        }
        wanted.fini();
        TearDown();
    }
}

// The check leaves out what the record asked about holds: the running
// record, or a copy of it with other settings, is judged as its restart,
// a fresh record as an output beside it. A board given by its code has
// no outputs of this process on it.
TEST_F(sharing, the_check_leaves_out_the_record_it_is_asked_about)
{
    boot(pi3);
    output pwm = serial(18, 10), bus = lanes({8, 9}, 11);
    ASSERT_EQ(pwm.init(), WS2811_SUCCESS);
    ASSERT_EQ(bus.init(), WS2811_SUCCESS);

    output pwm_restart = pwm, bus_restart = bus;
    pwm_restart.serial.channel[1] = chain_on(13);
    bus_restart.bus.channel[2] = chain_on(10);
    output fresh_pwm = serial(18, 10), fresh_bus = lanes({8, 9}, 11);
    output bus_onto_pwm = bus;
    bus_onto_pwm.bus.channel[2] = chain_on(18);

    testing::internal::CaptureStderr();
    EXPECT_EQ(pwm.check(), WS2811_SUCCESS);
    EXPECT_EQ(bus.check(), WS2811_SUCCESS);
    EXPECT_EQ(pwm_restart.check(), WS2811_SUCCESS);
    EXPECT_EQ(bus_restart.check(), WS2811_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    EXPECT_EQ(fresh_pwm.check(), WS2811_ERROR_PWM_SETUP);
    EXPECT_EQ(fresh_bus.check(), WS2811_ERROR_DMA);
    EXPECT_EQ(bus_onto_pwm.check(), WS2811_ERROR_ILLEGAL_GPIO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ws2811_init: the PWM is " + by_pwm + "ws2811_parallel_check: the SMI is " + by_bus +
                  "ws2811_parallel_check: GPIO 18 is " + by_pwm);
    EXPECT_EQ(ws2811_check(&fresh_pwm.serial, pi3), WS2811_SUCCESS);
    EXPECT_EQ(ws2811_parallel_check(&fresh_bus.bus, pi3), WS2811_SUCCESS);

    bus.fini();
    pwm.fini();
}

} // namespace
