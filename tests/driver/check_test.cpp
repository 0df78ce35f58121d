// Judging a configuration without starting the driver: the same result
// and line as ws2811_init, with no device opened, no register touched and
// the record unchanged.
#include "board_fixture.h"
#include "encode.h"
#include "spi.h"

#include <cstring>
#include <functional>
#include <string>

namespace {

using configuration_check = on_board;

// One configuration with the result and the stderr text that ws2811_check and ws2811_init must
// both give for it.
struct check_case {
    const char *name;
    // Runs on a freshly booted board and a valid record of 10 LEDs on gpio 18, so a row changes
    // only what it is about.
    std::function<void(emu::board &, ws2811_t &)> arrange;
    ws2811_return_t result;
    // The whole of stderr, compared exactly. Empty means that nothing may be printed, even where
    // the result is an error.
    std::string message;
};

const std::string pwm_pair = ": PWM channel 2 is on gpio 13 or 19\n";

// Channel 0 on `pin0` with `count0` LEDs, channel 1 on `pin1` with `count1`.
std::function<void(emu::board &, ws2811_t &)> wiring(int pin0, int count0, int pin1 = 0, int count1 = 0)
{
    // Captures by value, because the row runs long after the arguments of wiring are gone.
    // Frequency, DMA channel and brightness keep their values from config.
    return [=](emu::board &, ws2811_t &ws) {
        ws.channel[0].gpionum = pin0;
        ws.channel[0].count = count0;
        ws.channel[1].gpionum = pin1;
        ws.channel[1].count = count1;
    };
}

// The refusal of an SPI chain of `count` three-colour LEDs that spidev's 4096 bytes cannot carry.
std::string spi_refusal(int count)
{
    const uint32_t bufsiz = 4096;
    // The sizes come from the driver's own functions, so this pins the message and its agreement
    // with them, not their arithmetic. With three wire bits to a colour bit an LED takes 9 bytes,
    // so 600 LEDs need 5400 before any reset gap, already past 4096.
    return "ws2811_init: " + std::to_string(count) + " LEDs need SPI messages of " +
           std::to_string(stream_bytes(800000, uint64_t{3} * static_cast<uint64_t>(count))) +
           " bytes, spidev carries " + std::to_string(bufsiz) +
           ": at most " + std::to_string(spi_leds_fitting(800000, 3, count, bufsiz)) +
           " LEDs fit (raise the kernel parameter spidev.bufsiz)\n";
}

// A channel's count decides whether its pin matters: gpio 13 beside PCM passes with 0 LEDs and is
// refused with 5. In strip_type 0x00200800 the byte 0x20 is a shift of 32, one past the last bit
// of the word. For 1 Hz the divisor is the 19.2 MHz oscillator over three wire bits: 19200000 / 3
// = 6400000.
const check_case check_cases[] = {
    {"PWM, both channels", wiring(18, 10, 13, 10), WS2811_SUCCESS,
     ""},
    {"PCM with an empty channel 1", wiring(21, 10, 13, 0),
     WS2811_SUCCESS, ""},
    {"SPI", wiring(10, 10), WS2811_SUCCESS, ""},
    {"channel 1 alone on its PWM pin", wiring(0, 0, 19, 10),
     WS2811_SUCCESS, ""},
    {"board not in the table", [](emu::board &b, ws2811_t &) { b.set_cpuinfo("Revision\t: c03111\n"); },
     WS2811_ERROR_HW_NOT_SUPPORTED, ""},
    {"channel 0 on a pin no output reaches", [](emu::board &, ws2811_t &ws) { ws.channel[0].gpionum = 4; },
     WS2811_ERROR_ILLEGAL_GPIO, "Gpio 4 is illegal for LED channel 0\n"},
    {"channel 1 on a pin no PWM channel 2 reaches", wiring(18, 10, 12, 5),
     WS2811_ERROR_ILLEGAL_GPIO, "Gpio 12 cannot drive LED channel 1 beside gpio 18" + pwm_pair},
    {"channel 1 beside PCM", wiring(21, 10, 13, 5),
     WS2811_ERROR_ILLEGAL_GPIO, "Gpio 13 cannot drive LED channel 1 beside gpio 21: PCM drives LED channel 0 only\n"},
    {"channel 1 beside SPI", wiring(10, 10, 19, 5),
     WS2811_ERROR_ILLEGAL_GPIO, "Gpio 19 cannot drive LED channel 1 beside gpio 10: SPI drives LED channel 0 only\n"},
    {"channel 1 alone on a pin that is no PWM channel 2 pin",
     wiring(0, 0, 18, 10), WS2811_ERROR_ILLEGAL_GPIO, ""},
    {"channel 0 on a pin of no PWM channel, judged by channel 1",
     wiring(4, 0, 19, 10), WS2811_ERROR_GPIO_INIT, ""},
    {"frequency 0", [](emu::board &, ws2811_t &ws) { ws.freq = 0; }, WS2811_ERROR_GENERIC,
     "ws2811_init: freq must not be 0\n"},
    {"a negative LED count", [](emu::board &, ws2811_t &ws) { ws.channel[1].count = -1; },
     WS2811_ERROR_OUT_OF_MEMORY, "ws2811_init: -1 LEDs on channel 1 cannot be driven\n"},
    {"a colour shift past the word", [](emu::board &, ws2811_t &ws) { ws.channel[0].strip_type = 0x00200800; },
     WS2811_ERROR_GENERIC, "ws2811_init: strip_type 0x00200800 of channel 0 has a colour shift of 32 or more\n"},
    {"a frequency the clock cannot make", [](emu::board &, ws2811_t &ws) { ws.freq = 1; }, WS2811_ERROR_GENERIC,
     "ws2811_init: freq 1 Hz needs clock divisor 6400000; the clock makes 1 to 4095\n"},
    {"DMA channel 16", [](emu::board &, ws2811_t &ws) { ws.dmanum = 16; }, WS2811_ERROR_MAP_REGISTERS, ""},
    {"an SPI chain longer than spidev's buffer", wiring(10, 600),
     WS2811_ERROR_SPI_SETUP, spi_refusal(600)},
};

TEST_F(configuration_check, judges_as_start_up_does_and_touches_nothing)
{
    for (const check_case &c : check_cases) {
        SCOPED_TRACE(c.name);
        boot(pi3);
        ws2811_t ws = config(18, 10);
        c.arrange(*board, ws);
        // Taken after arrange, so that only changes made by the check itself count as differences.
        const ws2811_t before = ws;
        board->set_tracing(true);
        // Drops what booting and arranging may have logged. The trace must be examined before
        // ws2811_init below, which does touch registers when it starts the driver.
        board->clear_trace();

        testing::internal::CaptureStderr();
        // Revision 0 asks for a verdict on the board that is running.
        EXPECT_EQ(ws2811_check(&ws, 0), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // Compares the record's own bytes, pointers included, but not what the pointers lead to.
        EXPECT_EQ(std::memcmp(&ws, &before, sizeof ws), 0) << "the record changed";
        EXPECT_TRUE(board->trace().empty()) << board->trace().size() << " register accesses";
        EXPECT_EQ(board->held(), emu::held_resources{});
        EXPECT_TRUE(board->firmware_blocks().empty());

        testing::internal::CaptureStderr();
        // The same record goes to the real start-up, which ties the two functions together: a rule
        // changed in only one of them fails here.
        EXPECT_EQ(ws2811_init(&ws), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        ws2811_fini(&ws);
        // Called for each row, so that a resource still held is reported under that row's name,
        // before the next board is booted.
        TearDown();
    }
}

TEST_F(configuration_check, needs_none_of_the_devices_start_up_opens)
{
    boot(pi3);
    // The device nodes for registers, firmware mailbox and SPI. With these withheld, a check that
    // had to open one could not succeed.
    for (const char *device : {"/dev/mem", "/dev/gpiomem", "/dev/vcio", "/dev/spidev0.0"})
        board->withhold(device);
    // One pin for each kind of output: PWM on 18, PCM on 21, SPI on 10.
    for (int pin : {18, 21, 10}) {
        const ws2811_t ws = config(pin, 10);
        EXPECT_EQ(ws2811_check(&ws, 0), WS2811_SUCCESS) << "pin " << pin;
    }
}

// A running record is judged as its own restart, which a second start-up
// of it is not: ws2811_init refuses that.
TEST_F(configuration_check, a_running_record_is_judged_as_its_own_restart)
{
    boot(pi3);
    ws2811_t ws = config(18, 10);
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    // One capture spans both calls. The text expected at the end is the single line from
    // ws2811_init, so the check must have printed nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws2811_check(&ws, 0), WS2811_SUCCESS);
    EXPECT_EQ(ws2811_init(&ws), WS2811_ERROR_GENERIC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ws2811_init: the driver is already running; ws2811_fini first\n");
    ws2811_fini(&ws);
    // A null record gets an error result, not a crash.
    EXPECT_EQ(ws2811_check(nullptr, 0), WS2811_ERROR_GENERIC);
}

struct board_case {
    // Zero stands for the running board; other values are judged as the code of a board that need
    // not be present.
    uint32_t revision;
    int pin;
    int count;
    ws2811_return_t result;
    std::string message;
};

TEST_F(configuration_check, judges_for_the_board_of_a_revision_code_whatever_board_runs)
{
    boot(pi3);
    // Leaves the running board with no stated SPI buffer size, which the last two rows depend on.
    board->withhold("/sys/module/spidev/parameters/bufsiz");
    // Gpio 31 passes for 0x000e but not for 0, the running Pi 3. In the long codes bits 12 to 15
    // name the processor: 0xc03111 and 0xb03112 hold 3, the BCM2711, and are refused, while
    // 0x900061 holds 0, the BCM2835, and passes. The last two rows are the same Pi 3 by code and
    // by running: the code brings the default limit of 4096 bytes, but the running board, whose
    // size is unknown, sets none.
    const board_case cases[] = {
        {0x000e, 31, 10, WS2811_SUCCESS, ""},  // PCM on the second 26-pin header
        {0, 31, 10, WS2811_ERROR_ILLEGAL_GPIO, "Gpio 31 is illegal for LED channel 0\n"},
        {0x0002, 12, 10, WS2811_ERROR_ILLEGAL_GPIO, "Gpio 12 is illegal for LED channel 0\n"},
        {0x1000002, 21, 10, WS2811_SUCCESS, ""},  // warranty bit
        {0xc03111, 18, 10, WS2811_ERROR_HW_NOT_SUPPORTED, ""},
        {0x0001, 18, 10, WS2811_ERROR_HW_NOT_SUPPORTED, ""},
        {0x902120, 12, 10, WS2811_SUCCESS, ""},  // Zero 2 W
        {0x900061, 21, 10, WS2811_SUCCESS, ""},  // a board the table lacks, by its processor
        {0xb03112, 18, 10, WS2811_ERROR_HW_NOT_SUPPORTED, ""},  // BCM2711
        // This board's spidev says nothing: a chain is measured against the
        // default buffer of a board given by its code, not of this one.
        {0xa02082, 10, 600, WS2811_ERROR_SPI_SETUP, spi_refusal(600)},
        {0, 10, 600, WS2811_SUCCESS, ""},
    };
    for (const board_case &c : cases) {
        // Switches back to decimal, or the pin would be printed in hex as well.
        SCOPED_TRACE(testing::Message() << "revision " << std::hex << c.revision << std::dec << ", pin " << c.pin);
        const ws2811_t ws = config(c.pin, c.count);
        testing::internal::CaptureStderr();
        // Nothing is started in this loop, so a single board serves all rows.
        EXPECT_EQ(ws2811_check(&ws, c.revision), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

} // namespace
