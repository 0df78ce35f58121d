// Whether channel 0's pin can carry LED data on this board, and which
// output path it selects.
#include "pincheck.h"

#include "device.h"
#include "rpihw.h"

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

int check_hwver_and_gpionum(ws2811_t *ws2811)
{
    static const int gpionums_B1[] = {10, 18, 21};
    static const int gpionums_B2[] = {10, 18, 31};
    static const int gpionums_40p[] = {10, 12, 18, 21};

    const int gpionum = ws2811->channel[0].gpionum;
    const uint32_t hwver = ws2811->rpi_hw->hwver & 0xFFFF;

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
            ws2811->device->driver_mode = PWM;
            return 0;
        }
        allowed = listed(gpionums_40p, gpionum);
    }

    if (!allowed) {
        fprintf(stderr, "Gpio %d is illegal for LED channel 0\n", gpionum);
        return -1;
    }
    return set_driver_mode(ws2811, gpionum);
}

int set_driver_mode(ws2811_t *ws2811, int gpionum)
{
    ws2811_channel_t *channel1 = &ws2811->channel[1];
    switch (gpionum) {
    case 12:
    case 18: {
        ws2811->device->driver_mode = PWM;
        const int gpionum2 = channel1->gpionum;
        if (gpionum2 != 0 && !is_pwm_channel1_pin(gpionum2))
            clear_channel1(ws2811);
        return 0;
    }
    case 21:
    case 31:
        ws2811->device->driver_mode = PCM;
        clear_channel1(ws2811);
        return 0;
    case 10:
        ws2811->device->driver_mode = SPI;
        clear_channel1(ws2811);
        return 0;
    default:
        fprintf(stderr, "gpionum %d not allowed\n", gpionum);
        return -1;
    }
}
