/*
 * Sends a known word out of one PWM channel or the PCM data output and compares the edges a pin
 * recorded with what the case expects. Each case sets the pin's function first, programs its one
 * source, then lets virtual time pass. The list of guest errors and the silence of the other pins
 * are checked as well.
 */
#include "board_fixture.h"

using namespace emu_test;

namespace {

enum class source { pwm_channel1, pwm_channel2, pcm_dout };

struct route_case {
    int pin;
    uint32_t function;
    source from;
    bool carried;
};

void PrintTo(const route_case &c, std::ostream *out)
{
    // Indexed by the enumerator's value, so the names must keep the order of `source`; an
    // enumerator added without a name would read past the end.
    static const char *const names[] = {"PWM1", "PWM2", "PCM_DOUT"};
    *out << "GPIO " << c.pin << " function " << c.function << ", " << names[int(c.from)];
}

class pin_routing : public board_test, public ::testing::WithParamInterface<route_case> {};

// Every serialiser output runs; only the pin whose function select names
// the chosen output shows it.
TEST_P(pin_routing, a_pin_carries_a_signal_only_in_its_alternate_function)
{
    const route_case &c = GetParam();
    start_clock(CM_PWMCTL, 8);
    start_clock(CM_PCMCTL, 8);
    volatile reg32 *pwm = registers(PWM);
    volatile reg32 *pcm = registers(PCM);
    select(c.pin, c.function);
    switch (c.from) {
    case source::pwm_channel1:
        pwm[PWM_DAT1] = 0xF0F0F0F0;
        pwm[PWM_CTL] = 0x3;  // enabled, serialiser, from DAT
        break;
    case source::pwm_channel2:
        pwm[PWM_DAT2] = 0xF0F0F0F0;
        // The same two bits as for channel 1, eight places up: 0x3 << 8.
        pwm[PWM_CTL] = 0x300;
        break;
    case source::pcm_dout:
        pcm[PCM_CS] = 1;
        pcm[PCM_MODE] = 31 << 10;
        pcm[PCM_TXC] = 1u << 31 | 1u << 30 | 8u << 16;
        pcm[PCM_FIFO] = 0xF0F0F0F0;
        pcm[PCM_CS] = 1 | 4;
        break;
    }
    // At 19.2 MHz / 8 a bit takes about 0.42 us and a 32-bit word 13.3 us, so 30 us leaves a
    // routed word time to show its edges.
    board.run_for(emu::us(30));
    EXPECT_EQ(!board.gpio_pin(c.pin).edges().empty(), c.carried);
    // An alternate function that no model drives is named: the software
    // would wait in vain for anything on that pin.
    const bool unmodelled = c.function != INPUT && !c.carried && !(c.pin == 18 && c.function == ALT5) &&
                            !(c.pin == 19 && c.function == ALT5);
    // GPIO 18 and 19 in ALT5 are excepted above because a model does drive them, with the other
    // PWM channel. GPIO 12 in ALT5 thus expects one error, GPIO 21 as an input none.
    ASSERT_EQ(board.guest_errors().size(), unmodelled ? 1u : 0u);
    if (unmodelled) {
        EXPECT_NE(board.guest_errors()[0].what.find("a function no model drives"), std::string::npos);
    }
    for (int n = 0; n < 54; ++n) {
        if (n != c.pin) {
            EXPECT_TRUE(board.gpio_pin(n).edges().empty()) << "GPIO " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    pins, pin_routing,
    ::testing::Values(route_case{12, ALT0, source::pwm_channel1, true}, route_case{18, ALT5, source::pwm_channel1, true},
                      route_case{40, ALT0, source::pwm_channel1, true}, route_case{13, ALT0, source::pwm_channel2, true},
                      route_case{19, ALT5, source::pwm_channel2, true}, route_case{41, ALT0, source::pwm_channel2, true},
                      route_case{45, ALT0, source::pwm_channel2, true}, route_case{21, ALT0, source::pcm_dout, true},
                      route_case{31, ALT2, source::pcm_dout, true}, route_case{18, ALT0, source::pwm_channel1, false},
                      route_case{12, ALT5, source::pwm_channel1, false}, route_case{19, ALT5, source::pwm_channel1, false},
                      route_case{18, ALT5, source::pwm_channel2, false}, route_case{21, ALT2, source::pcm_dout, false},
                      route_case{21, INPUT, source::pcm_dout, false}));

} // namespace
