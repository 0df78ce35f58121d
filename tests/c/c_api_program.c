/* Uses every type and operation of the public header from strict C11. */
#include "ws2811.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    ws2811_t ledstring = {
        .freq = 800000,
        .dmanum = 10,
        .channel = {
            [0] = {.gpionum = 18, .count = 8, .strip_type = WS2811_STRIP_GRB, .brightness = 255},
            [1] = {.gpionum = 13, .count = 4, .strip_type = SK6812_STRIP_GRBW, .brightness = 255},
        },
    };
    ws2811_channel_t *channel = &ledstring.channel[0];
    ws2811_led_t colour = 0x00FF0000;
    struct ws2811_device *device = ledstring.device;
    const rpi_hw_t *board = ledstring.rpi_hw;
    ws2811_return_t ret = WS2811_RETURN_STATE_COUNT;
    void (*raw_inits[2])(ws2811_t *) = {pwm_raw_init, pcm_raw_init};
    ws2811_return_t (*wait)(ws2811_t *) = ws2811_wait;
    void (*cleanup)(ws2811_t *) = ws2811_cleanup;

    if (strcmp(ws2811_get_return_t_str(ret), "Unable to initialize SPI") != 0 ||
        strcmp(ws2811_get_return_t_str(WS2811_SUCCESS), "Success") != 0)
        return 1;

    /* Judged for a Pi 3, the configuration is one the driver takes. */
    if (ws2811_check(&ledstring, 0xa02082) != WS2811_SUCCESS)
        return 1;

    {
        /* Ten white LEDs: 10 x 1 mA idle plus 30 bytes of 255 at 20 mA. */
        const ws2811_power_t power = {.ma_per_colour = 20, .idle_ma = 1, .supply_ma = 0};
        uint8_t bytes[30];
        ws2811_power_channel_t part = {.channel = channel, .gamma = NULL, .max_ma = 0};
        memset(bytes, 255, sizeof bytes);
        if (ws2811_bytes_current(bytes, sizeof bytes, 10, &power) != 610 ||
            ws2811_power_limit(&part, 1, &power) != 0 || part.scale != 65536)
            return 1;
    }

    {
        /* Sixteen lanes of the parallel output, judged for a Pi 3; here,
           on no Raspberry Pi, its start-up fails as ws2811_init's does. */
        ws2811_parallel_t bus = {.freq = 800000, .dmanum = 11};
        struct ws2811_parallel_device *state = bus.device;
        ws2811_return_t (*parallel_ops[2])(ws2811_parallel_t *) = {ws2811_parallel_render, ws2811_parallel_wait};
        for (int l = 0; l < WS2811_PARALLEL_CHANNELS; l++)
            bus.channel[l] = (ws2811_channel_t){.gpionum = 8 + l, .count = 4, .brightness = 255};
        if (ws2811_parallel_check(&bus, 0xa02082) != WS2811_SUCCESS ||
            ws2811_parallel_init(&bus) != WS2811_ERROR_HW_NOT_SUPPORTED || bus.device != NULL)
            return 1;
        ws2811_parallel_fini(&bus);
        (void)state;
        (void)parallel_ops;
    }

    /* This machine is no Raspberry Pi: starting the driver must fail
       cleanly, leaving nothing to release. */
    ret = ws2811_init(&ledstring);
    if (ret == WS2811_SUCCESS) {
        channel->leds[0] = colour;
        ret = ws2811_render(&ledstring);
        ws2811_fini(&ledstring);
        return ret == WS2811_SUCCESS ? 0 : 1;
    }
    printf("ws2811_init: %s\n", ws2811_get_return_t_str(ret));
    (void)device;
    (void)board;
    (void)raw_inits;
    (void)wait;
    (void)cleanup;
    return ret == WS2811_ERROR_HW_NOT_SUPPORTED ? 0 : 1;
}
