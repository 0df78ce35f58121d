// The pins each PWM channel can drive, from the table of pin routes.
#include "pwm.h"
#include "pin_table.h"

int pwm_pin_alt(int chan, int pinnum)
{
    if (chan != 0 && chan != 1)
        return -1;
    return pin_route_alt(chan == 0 ? pin_signal::pwm_channel1 : pin_signal::pwm_channel2, pinnum);
}
