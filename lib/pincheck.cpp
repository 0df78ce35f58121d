// Whether channel 0's pin can carry LED data on this board, which output
// path it selects, and whether channel 1 can be driven beside it.
#include "pincheck.h"

#include "device.h"
#include "pin_table.h"
#include "rpihw.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr pin_signal channel0_signals[] = {pin_signal::pwm_channel1, pin_signal::pcm_dout, pin_signal::spi_mosi};

// The route channel 0 may take on `pin` on one of `headers`; null: none.
const pin_route *channel0_route(int pin, unsigned headers)
{
    for (pin_signal signal : channel0_signals)
        if (const pin_route *route = find_pin_route(signal, pin); route && (route->admitted & headers))
            return route;
    return nullptr;
}

// Whether channel 1 may drive LEDs on `pin` beside PWM channel 1, on one of `headers`.
bool pairs_with_pwm(int pin, unsigned headers)
{
    const pin_route *route = find_pin_route(pin_signal::pwm_channel2, pin);
    return route && (route->admitted & headers);
}

int mode_of(pin_signal signal)
{
    return signal == pin_signal::pwm_channel1 ? PWM : signal == pin_signal::pcm_dout ? PCM : SPI;
}

const char *mode_name(int mode) { return mode == PWM ? "PWM" : mode == PCM ? "PCM" : "SPI"; }

// Channel 1 beside a channel 0 on `gpionum`, which selects `mode`: kept
// on a pin of PWM channel 2 (or none) beside PWM; otherwise dropped when
// it drives nothing, and refused with its reason when it would.
int judge_channel1(const ws2811_t *ws2811, int gpionum, int mode, pin_choice *choice)
{
    const ws2811_channel_t &channel1 = ws2811->channel[1];
    const int gpionum2 = channel1.gpionum;
    const bool pairs = mode == PWM && (gpionum2 == 0 || pairs_with_pwm(gpionum2, every_header));
    if (!pairs && channel1.count > 0 && gpionum2 != 0) {
        if (mode == PWM)
            fprintf(stderr, "Gpio %d cannot drive LED channel 1 beside gpio %d: PWM channel 2 is on gpio 13 or 19\n",
                    gpionum2, gpionum);
        else
            fprintf(stderr, "Gpio %d cannot drive LED channel 1 beside gpio %d: %s drives LED channel 0 only\n",
                    gpionum2, gpionum, mode_name(mode));
        return -1;
    }
    choice->driver_mode = mode;
    choice->clear_channel1 = !pairs;
    return 0;
}

// Drops channel 1's configuration. Its LED array is not the driver's yet,
// but a gamma table the caller handed over is: it is freed, not leaked,
// unless channel 0 renders with the same table.
void clear_channel1(ws2811_t *ws2811)
{
    ws2811_channel_t *channel1 = &ws2811->channel[1];
    if (channel1->gamma != ws2811->channel[0].gamma)
        free(channel1->gamma);
    *channel1 = ws2811_channel_t{};
}

} // namespace

int choose_driver_mode(const ws2811_t *ws2811, const rpi_hw_t *board, pin_choice *choice)
{
    const int gpionum = ws2811->channel[0].gpionum;
    const header_kind header = header_of(board->hwver);

    // On a 40-pin header with only channel 1 in use, its PWM pin decides on its own.
    if (header == header_40 && ws2811->channel[0].count == 0 && ws2811->channel[1].count > 0) {
        if (!pairs_with_pwm(ws2811->channel[1].gpionum, header))
            return -1;
        *choice = {PWM, false};
        return 0;
    }
    if (!channel0_route(gpionum, header)) {
        fprintf(stderr, "Gpio %d is illegal for LED channel 0\n", gpionum);
        return -1;
    }
    return choose_mode_of_pin(ws2811, gpionum, choice);
}

int choose_mode_of_pin(const ws2811_t *ws2811, int gpionum, pin_choice *choice)
{
    const pin_route *route = channel0_route(gpionum, every_header);
    if (!route) {
        fprintf(stderr, "gpionum %d not allowed\n", gpionum);
        return -1;
    }
    return judge_channel1(ws2811, gpionum, mode_of(route->signal), choice);
}

void apply_pin_choice(ws2811_t *ws2811, const pin_choice &choice)
{
    ws2811->device->driver_mode = choice.driver_mode;
    if (choice.clear_channel1)
        clear_channel1(ws2811);
}

int check_hwver_and_gpionum(ws2811_t *ws2811)
{
    pin_choice choice;
    if (choose_driver_mode(ws2811, ws2811->rpi_hw, &choice) < 0)
        return -1;
    apply_pin_choice(ws2811, choice);
    return 0;
}

int set_driver_mode(ws2811_t *ws2811, int gpionum)
{
    pin_choice choice;
    if (choose_mode_of_pin(ws2811, gpionum, &choice) < 0)
        return -1;
    apply_pin_choice(ws2811, choice);
    return 0;
}
