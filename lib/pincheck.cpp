// Whether channel 0's pin can carry LED data on this board, which output
// path it selects, and whether channel 1 can be driven beside it.
#include "check.h"
#include "rpihw.h"
#include "ws2811_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

template <std::size_t n>
bool listed(const int (&pins)[n], int gpionum)
{
    return std::find(std::begin(pins), std::end(pins), gpionum) != std::end(pins);
}

bool is_pwm_channel1_pin(int gpionum) { return gpionum == 13 || gpionum == 19; }

const char *mode_name(int mode) { return mode == PWM ? "PWM" : mode == PCM ? "PCM" : "SPI"; }

// Channel 1 beside a channel 0 on `gpionum`, which selects `mode`: kept
// on a pin of PWM channel 2 (or none) beside PWM; otherwise dropped when
// it drives nothing, and refused with its reason when it would.
int judge_channel1(const ws2811_t *ws2811, int gpionum, int mode, pin_choice *choice)
{
    const ws2811_channel_t &channel1 = ws2811->channel[1];
    const int gpionum2 = channel1.gpionum;
    const bool pairs = mode == PWM && (gpionum2 == 0 || is_pwm_channel1_pin(gpionum2));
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
    static const int gpionums_B1[] = {10, 18, 21};
    static const int gpionums_B2[] = {10, 18, 31};
    static const int gpionums_40p[] = {10, 12, 18, 21};

    const int gpionum = ws2811->channel[0].gpionum;
    const uint32_t hwver = board->hwver & 0xFFFF;

    bool allowed;
    if (hwver <= 3) {
        allowed = listed(gpionums_B1, gpionum);
    } else if (hwver <= 15) {
        allowed = listed(gpionums_B2, gpionum);
    } else {
        // Only channel 1 in use: its PWM pin decides on its own.
        if (ws2811->channel[0].count == 0 && ws2811->channel[1].count > 0) {
            if (!is_pwm_channel1_pin(ws2811->channel[1].gpionum))
                return -1;
            *choice = {PWM, false};
            return 0;
        }
        allowed = listed(gpionums_40p, gpionum);
    }

    if (!allowed) {
        fprintf(stderr, "Gpio %d is illegal for LED channel 0\n", gpionum);
        return -1;
    }
    return choose_mode_of_pin(ws2811, gpionum, choice);
}

int choose_mode_of_pin(const ws2811_t *ws2811, int gpionum, pin_choice *choice)
{
    switch (gpionum) {
    case 12:
    case 18:
        return judge_channel1(ws2811, gpionum, PWM, choice);
    case 21:
    case 31:
        return judge_channel1(ws2811, gpionum, PCM, choice);
    case 10:
        return judge_channel1(ws2811, gpionum, SPI, choice);
    default:
        fprintf(stderr, "gpionum %d not allowed\n", gpionum);
        return -1;
    }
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
