// Pin tables, DMA channel offsets and switching a pin's function.
#include "dma.h"
#include "gpio.h"
#include "pcm.h"
#include "pwm.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// An alt of -1 means that the pin cannot carry the signal.
struct pin_case {
    int signal;
    int pin;
    int alt;
};

TEST(PinTables, pwm_channel_pins_give_their_alternate_function)
{
    // Pins 12 and 18 belong to channel 0, and 13 and 19 to channel 1, so the crossed pairs must be
    // refused. Negative channels, down to INT_MIN, must not be used as an index.
    const pin_case cases[] = {
        {0, 12, 0}, {0, 18, 5}, {0, 40, 0},             // channel 0
        {1, 13, 0}, {1, 19, 5}, {1, 41, 0}, {1, 45, 0},  // channel 1
        {0, 13, -1}, {1, 18, -1}, {1, 12, -1}, {0, 0, -1},
        {2, 12, -1}, {-1, 12, -1}, {INT_MIN, 18, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pwm_pin_alt(c.signal, c.pin), c.alt) << "channel " << c.signal << " pin " << c.pin;
}

TEST(PinTables, pcm_signal_pins_give_their_alternate_function)
{
    // Each signal has two pins, one reached by function 0 and one by function 2. The pairs with
    // another signal's pin show that both values are matched, not the pin alone.
    const pin_case cases[] = {
        {PCM_CLK, 18, 0}, {PCM_CLK, 28, 2},
        {PCM_FS, 19, 0}, {PCM_FS, 29, 2},
        {PCM_DIN, 20, 0}, {PCM_DIN, 30, 2},
        {PCM_DOUT, 21, 0}, {PCM_DOUT, 31, 2},
        {PCM_DOUT, 18, -1}, {PCM_CLK, 21, -1},
        {4, 21, -1}, {-1, 21, -1}, {INT_MIN, 21, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pcm_pin_alt(c.signal, c.pin), c.alt) << "function " << c.signal << " pin " << c.pin;
}

TEST(DmaChannels, channels_0_to_14_are_spaced_by_0x100_and_15_lies_apart)
{
    // Channel 10 lies at 0x7000 + 0xA00 = 0x7A00. The spacing would put channel 15 at 0x7F00, but
    // it has a place of its own.
    for (int n = 0; n <= 14; n++)
        EXPECT_EQ(dmanum_to_offset(n), 0x7000u + 0x100u * n) << n;
    EXPECT_EQ(dmanum_to_offset(10), 0x7A00u);
    EXPECT_EQ(dmanum_to_offset(15), 0xE05000u);
    EXPECT_EQ(0x3F000000u + dmanum_to_offset(15), 0x3FE05000u);
}

TEST(DmaChannels, no_such_channel_gives_offset_0)
{
    // 0 cannot be confused with a real channel, as the lowest one starts at 0x7000.
    for (int n : {16, 17, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(dmanum_to_offset(n), 0u) << n;
}

// Records the accesses to the registers of one block while installed.
class access_recorder final : public sys::register_observer {
public:
    // There is one observer pointer, and the destructor sets it to null instead of restoring an
    // earlier one, so recorders must not overlap. Offsets in the log count from the start of
    // `block`.
    explicit access_recorder(const volatile void *block) : block_(static_cast<const volatile char *>(block))
    {
        sys::reg_observer = this;
    }
    ~access_recorder() override { sys::reg_observer = nullptr; }

    void before_read(const volatile uint32_t *reg) override { log.push_back("read " + name(reg)); }
    void after_write(volatile uint32_t *reg, uint32_t value) override
    {
        char text[32];
        std::snprintf(text, sizeof(text), " %08x", value);
        log.push_back("write " + name(reg) + text);
    }

    std::vector<std::string> log;

private:
    std::string name(const volatile uint32_t *reg) const
    {
        // The difference of two char pointers is the offset in bytes, so fsel[1] appears as 0x4
        // and fsel[2] as 0x8.
        return "0x" + std::to_string(reinterpret_cast<const volatile char *>(reg) - block_);
    }

    const volatile char *block_;
};

// Every function-select register with all 30 pin bits set.
gpio_t all_pins_code_7()
{
    gpio_t gpio{};
    for (auto &fsel : gpio.fsel)
        fsel = 0x3FFFFFFF;
    return gpio;
}

// Pin n lies in fsel[n / 10] at bit 3 * (n % 10), so pin 18 is in fsel[1] from bit 24. Functions 0
// to 3 have the codes 100 to 111, while 4 is 011 and 5 is 010. Pin 45 with function 3 ends up at
// the starting value, because its code is 111.
TEST(GpioFunctionSet, writes_the_function_code_into_the_pins_three_bits_only)
{
    const struct {
        uint8_t pin;
        uint8_t alt;
        int fsel;
        uint32_t value;
    } cases[] = {
        {18, 5, 1, 0x3AFFFFFF},  // bits 24-26: 010
        {10, 0, 1, 0x3FFFFFFC},  // bits 0-2: 100
        {12, 0, 1, 0x3FFFFF3F},  // bits 6-8: 100
        {0, 1, 0, 0x3FFFFFFD},   // bits 0-2: 101
        {21, 2, 2, 0x3FFFFFF7},  // bits 3-5: 110
        {45, 3, 4, 0x3FFFFFFF},  // bits 15-17: 111
        {31, 4, 3, 0x3FFFFFDF},  // bits 3-5: 011
        {53, 5, 5, 0x3FFFF5FF},  // bits 9-11: 010
        {59, 0, 5, 0x27FFFFFF},  // bits 27-29: 100
    };
    for (const auto &c : cases) {
        gpio_t gpio = all_pins_code_7();
        gpio_function_set(&gpio, c.pin, c.alt);
        // Looks at all six registers, so a write to a neighbouring one fails the test too.
        for (int r = 0; r < 6; r++)
            EXPECT_EQ(gpio.fsel[r].read(), r == c.fsel ? c.value : 0x3FFFFFFFu)
                << "pin " << int(c.pin) << " alt " << int(c.alt) << " fsel[" << r << "]";
    }
}

// Six registers of ten pins end at pin 59; pin 60 would index a seventh. Looking for an empty log
// is stricter than comparing values, since it also rules out reads and writes that change nothing.
TEST(GpioFunctionSet, function_above_5_or_pin_beyond_59_touches_no_register)
{
    const struct {
        uint8_t pin;
        uint8_t alt;
    } cases[] = {{18, 6}, {10, 7}, {21, 255}, {60, 0}, {255, 5}};
    for (const auto &c : cases) {
        gpio_t gpio = all_pins_code_7();
        access_recorder recorder(&gpio);
        gpio_function_set(&gpio, c.pin, c.alt);
        EXPECT_TRUE(recorder.log.empty()) << "pin " << int(c.pin) << " alt " << int(c.alt);
    }
}

TEST(GpioFunctionSet, clears_the_pin_to_input_and_then_sets_the_code_in_a_second_write)
{
    // The registers are filled before the recorder exists, so its log holds only the accesses of
    // the call under test.
    gpio_t gpio = all_pins_code_7();
    access_recorder recorder(&gpio);
    gpio_function_set(&gpio, 18, 5);
    // Clearing first matters because the old code is 111: setting 010 on top of it would leave
    // 111. The top byte goes from 3f to 38 and then to 3a.
    EXPECT_EQ(recorder.log, (std::vector<std::string>{
                                "read 0x4", "write 0x4 38ffffff",  // pin 18 is an input
                                "read 0x4", "write 0x4 3affffff",  // then alternate function 5
                            }));
}

// Pins switched together go straight to the new function, one write per
// register: none passes through input, where GPIO 8's pull-up would
// raise its line.
TEST(GpioFunctionsSet, switches_a_set_of_pins_in_one_write_per_register)
{
    gpio_t gpio = all_pins_code_7();
    access_recorder recorder(&gpio);
    // The mask has one bit per GPIO. Pins 8 and 9 share a register and change in the same write,
    // and registers without a pin in the mask are not even read.
    gpio_functions_set(&gpio, 1u << 8 | 1u << 9 | 1u << 15 | 1u << 23, 1);
    EXPECT_EQ(recorder.log, (std::vector<std::string>{
                                "read 0x0", "write 0x0 2dffffff",  // GPIO 8 and 9: 101
                                "read 0x4", "write 0x4 3ffeffff",  // GPIO 15
                                "read 0x8", "write 0x8 3ffffbff",  // GPIO 23
                            }));
    // The recorder is still installed, so the count stays at the six entries of the first call if
    // nothing was touched.
    gpio_functions_set(&gpio, 1u << 18, 6);
    EXPECT_EQ(recorder.log.size(), 6u) << "a function above 5 touches nothing";
}

} // namespace
