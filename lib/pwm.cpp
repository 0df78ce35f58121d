// The pins each PWM channel can drive, and in which alternate function.
#include "pwm.h"
#include "pin_table.h"

#include <iterator>

namespace {

constexpr pwm_pin_table_t pwm_pin_chan0[] = {{12, 0}, {18, 5}, {40, 0}};
constexpr pwm_pin_table_t pwm_pin_chan1[] = {{13, 0}, {19, 5}, {41, 0}, {45, 0}};

constexpr pwm_pin_tables_t pwm_pin_tables[] = {
    {static_cast<int>(std::size(pwm_pin_chan0)), pwm_pin_chan0},
    {static_cast<int>(std::size(pwm_pin_chan1)), pwm_pin_chan1},
};

} // namespace

int pwm_pin_alt(int chan, int pinnum) { return pin_table_alt(pwm_pin_tables, chan, pinnum); }
