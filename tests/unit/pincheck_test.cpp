// Judging channel 0's pin against the board and choosing the driver mode.
#include "device.h"
#include "pincheck.h"
#include "rpihw.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

constexpr uint32_t board_v2 = 0x0002;      // Model B rev 1, 26-pin header
constexpr uint32_t board_v0e = 0x000e;     // Model B rev 2
constexpr uint32_t board_a02082 = 0xa02082; // Pi 3, 40-pin header

// Channel 1 with every field set, as a caller might leave it, with
// `gamma` its (heap) table.
ws2811_channel_t configured_channel(int gpionum, int count, uint8_t *gamma)
{
    static ws2811_led_t leds[10];
    ws2811_channel_t channel{};
    channel.gpionum = gpionum;
    channel.invert = 1;
    channel.count = count;
    channel.strip_type = 0x00081000;
    channel.leds = leds;
    channel.brightness = 128;
    channel.wshift = 24;
    channel.rshift = 8;
    channel.gshift = 16;
    channel.bshift = 1;
    channel.gamma = gamma;
    return channel;
}

bool same_channel(const ws2811_channel_t &a, const ws2811_channel_t &b)
{
    return a.gpionum == b.gpionum && a.invert == b.invert && a.count == b.count &&
           a.strip_type == b.strip_type && a.leds == b.leds && a.brightness == b.brightness &&
           a.wshift == b.wshift && a.rshift == b.rshift && a.gshift == b.gshift && a.bshift == b.bshift &&
           a.gamma == b.gamma;
}

enum channel1_after { kept, cleared };

// A driver record on board `hwver`, as ws2811_init has it at the check.
struct configuration {
    rpi_hw_t board{};
    ws2811_device_t device{};
    ws2811_t ws{};

    configuration(uint32_t hwver, int pin0, int count0, int pin1, int count1)
    {
        board.hwver = hwver;
        ws.rpi_hw = &board;
        ws.device = &device;
        ws.channel[0].gpionum = pin0;
        ws.channel[0].count = count0;
        ws.channel[1] = configured_channel(pin1, count1, gamma);
    }

    // A kept channel still holds the caller's table; a cleared one freed it.
    ~configuration() { free(ws.channel[1].gamma); }

    uint8_t *const gamma = static_cast<uint8_t *>(malloc(256));
};

struct check_case {
    uint32_t hwver;
    int pin0, count0, pin1, count1;
    int result;
    int mode;  // driver_mode afterwards; 0: not set
    channel1_after channel1;
    std::string message;
};

// Runs `call` on each case's configuration and checks the result, the
// mode, the message on standard error and channel 1 afterwards.
template <std::size_t n, class Call>
void expect_each(const check_case (&cases)[n], Call call)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "board " << std::hex << c.hwver << std::dec << ", channel 0 pin "
                                        << c.pin0 << " count " << c.count0 << ", channel 1 pin " << c.pin1
                                        << " count " << c.count1);
        configuration config(c.hwver, c.pin0, c.count0, c.pin1, c.count1);
        testing::internal::CaptureStderr();
        const int result = call(config.ws);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(config.device.driver_mode, c.mode);
        const ws2811_channel_t expected =
            c.channel1 == kept ? configured_channel(c.pin1, c.count1, config.gamma) : ws2811_channel_t{};
        EXPECT_TRUE(same_channel(config.ws.channel[1], expected));
    }
}

int check(ws2811_t &ws) { return check_hwver_and_gpionum(&ws); }

TEST(PinCheck, board_version_decides_the_pins_of_channel_0_and_the_pin_the_mode)
{
    const check_case cases[] = {
        // 26-pin boards, first revision
        {board_v2, 21, 5, 13, 0, 0, PCM, cleared, ""},
        {board_v2, 18, 5, 13, 5, 0, PWM, kept, ""},
        {board_v2, 10, 5, 13, 0, 0, SPI, cleared, ""},
        {board_v2, 12, 5, 13, 5, -1, 0, kept, "Gpio 12 is illegal for LED channel 0\n"},
        {board_v2, 31, 5, 13, 5, -1, 0, kept, "Gpio 31 is illegal for LED channel 0\n"},
        // GPIO 40 carries PWM channel 1 to the audio output, on no header pin.
        {board_v2, 40, 5, 13, 5, -1, 0, kept, "Gpio 40 is illegal for LED channel 0\n"},
        // 26-pin boards, second revision
        {board_v0e, 31, 5, 13, 0, 0, PCM, cleared, ""},
        {board_v0e, 18, 5, 13, 5, 0, PWM, kept, ""},
        {board_v0e, 10, 5, 13, 0, 0, SPI, cleared, ""},
        {board_v0e, 21, 5, 13, 5, -1, 0, kept, "Gpio 21 is illegal for LED channel 0\n"},
        // 40-pin boards
        {board_a02082, 12, 5, 13, 5, 0, PWM, kept, ""},
        {board_a02082, 18, 5, 19, 5, 0, PWM, kept, ""},
        {board_a02082, 21, 5, 13, 0, 0, PCM, cleared, ""},
        {board_a02082, 10, 5, 13, 0, 0, SPI, cleared, ""},
        {board_a02082, 31, 5, 13, 5, -1, 0, kept, "Gpio 31 is illegal for LED channel 0\n"},
        {board_a02082, 0, 5, 13, 5, -1, 0, kept, "Gpio 0 is illegal for LED channel 0\n"},
        {board_v0e, 40, 5, 13, 5, -1, 0, kept, "Gpio 40 is illegal for LED channel 0\n"},
        {board_a02082, 40, 5, 13, 5, -1, 0, kept, "Gpio 40 is illegal for LED channel 0\n"},
    };
    expect_each(cases, check);
}

TEST(PinCheck, channel_1_is_kept_beside_pwm_on_pin_0_13_or_19_dropped_when_it_drives_nothing_refused_otherwise)
{
    const std::string pwm_pair = ": PWM channel 2 is on gpio 13 or 19\n";
    const check_case cases[] = {
        {board_a02082, 18, 5, 13, 5, 0, PWM, kept, ""},
        {board_a02082, 18, 5, 19, 5, 0, PWM, kept, ""},
        {board_a02082, 18, 5, 0, 5, 0, PWM, kept, ""},
        {board_v2, 18, 5, 19, 5, 0, PWM, kept, ""},
        // No LEDs, or no pin, beside an output that cannot drive it: dropped.
        {board_a02082, 18, 5, 12, 0, 0, PWM, cleared, ""},
        {board_a02082, 21, 5, 13, 0, 0, PCM, cleared, ""},
        {board_a02082, 21, 5, 0, 5, 0, PCM, cleared, ""},
        {board_v2, 10, 5, 0, 0, 0, SPI, cleared, ""},
        {board_a02082, 10, 5, 0, 5, 0, SPI, cleared, ""},
        // LEDs on a pin that cannot be driven beside channel 0: refused.
        {board_a02082, 18, 5, 12, 5, -1, 0, kept, "Gpio 12 cannot drive LED channel 1 beside gpio 18" + pwm_pair},
        {board_a02082, 12, 5, 21, 5, -1, 0, kept, "Gpio 21 cannot drive LED channel 1 beside gpio 12" + pwm_pair},
        {board_a02082, 18, 5, 41, 1, -1, 0, kept, "Gpio 41 cannot drive LED channel 1 beside gpio 18" + pwm_pair},
        {board_v2, 18, 5, 45, 1, -1, 0, kept, "Gpio 45 cannot drive LED channel 1 beside gpio 18" + pwm_pair},
        {board_a02082, 18, 5, 45, 1, -1, 0, kept, "Gpio 45 cannot drive LED channel 1 beside gpio 18" + pwm_pair},
        {board_v0e, 18, 5, 31, 5, -1, 0, kept, "Gpio 31 cannot drive LED channel 1 beside gpio 18" + pwm_pair},
        {board_a02082, 21, 5, 13, 5, -1, 0, kept,
         "Gpio 13 cannot drive LED channel 1 beside gpio 21: PCM drives LED channel 0 only\n"},
        {board_v0e, 31, 5, 19, 5, -1, 0, kept,
         "Gpio 19 cannot drive LED channel 1 beside gpio 31: PCM drives LED channel 0 only\n"},
        {board_a02082, 10, 5, 13, 5, -1, 0, kept,
         "Gpio 13 cannot drive LED channel 1 beside gpio 10: SPI drives LED channel 0 only\n"},
    };
    expect_each(cases, check);
}

TEST(PinCheck, on_40_pin_boards_channel_1_alone_decides_by_its_own_pin)
{
    const check_case cases[] = {
        {board_a02082, 0, 0, 19, 10, 0, PWM, kept, ""},
        {board_a02082, 0, 0, 13, 10, 0, PWM, kept, ""},
        {board_a02082, 31, 0, 13, 10, 0, PWM, kept, ""},  // channel 0's pin not looked at
        {board_a02082, 21, 0, 13, 10, 0, PWM, kept, ""},
        {board_a02082, 0, 0, 18, 10, -1, 0, kept, ""},
        {board_a02082, 18, 0, 12, 10, -1, 0, kept, ""},
        {board_a02082, 0, 0, 45, 10, -1, 0, kept, ""},
        // Older boards judge channel 0's pin all the same.
        {board_v0e, 0, 0, 19, 10, -1, 0, kept, "Gpio 0 is illegal for LED channel 0\n"},
        {board_v2, 0, 0, 19, 10, -1, 0, kept, "Gpio 0 is illegal for LED channel 0\n"},
        // Channel 1 empty: channel 0's pin decides.
        {board_a02082, 0, 0, 19, 0, -1, 0, kept, "Gpio 0 is illegal for LED channel 0\n"},
    };
    expect_each(cases, check);
}

TEST(PinCheck, pin_lists_change_at_versions_4_and_16_of_the_low_16_bits)
{
    const check_case cases[] = {
        {0x0003, 21, 5, 0, 0, 0, PCM, cleared, ""},
        {0x0004, 21, 5, 0, 0, -1, 0, kept, "Gpio 21 is illegal for LED channel 0\n"},
        {0x0004, 31, 5, 0, 0, 0, PCM, cleared, ""},
        {0x000f, 31, 5, 0, 0, 0, PCM, cleared, ""},
        {0x0010, 31, 5, 0, 0, -1, 0, kept, "Gpio 31 is illegal for LED channel 0\n"},
        {0x0010, 12, 5, 0, 0, 0, PWM, kept, ""},
        // Maker and warranty bits above the version play no part.
        {0x0103000e, 31, 5, 0, 0, 0, PCM, cleared, ""},
        {0x00010003, 12, 5, 0, 0, -1, 0, kept, "Gpio 12 is illegal for LED channel 0\n"},
    };
    expect_each(cases, check);
}

TEST(SetDriverMode, each_listed_pin_selects_its_mode_and_any_other_none)
{
    const check_case cases[] = {
        {0, 12, 5, 13, 5, 0, PWM, kept, ""},
        {0, 18, 5, 41, 0, 0, PWM, cleared, ""},
        {0, 21, 5, 13, 0, 0, PCM, cleared, ""},
        {0, 31, 5, 13, 0, 0, PCM, cleared, ""},
        {0, 10, 5, 13, 0, 0, SPI, cleared, ""},
        {0, 13, 5, 19, 5, -1, 0, kept, "gpionum 13 not allowed\n"},
        {0, 0, 5, 19, 5, -1, 0, kept, "gpionum 0 not allowed\n"},
        {0, -1, 5, 19, 5, -1, 0, kept, "gpionum -1 not allowed\n"},
    };
    expect_each(cases, [](ws2811_t &ws) { return set_driver_mode(&ws, ws.channel[0].gpionum); });
}

} // namespace
