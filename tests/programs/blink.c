/* A program of a library user: three LEDs on GPIO 18, two frames. Run
   it on the emulated board with: ledemu --chain 18:3 -- ./blink */
#include "ws2811.h"

#include <stdio.h>
#include <unistd.h>

int main(void)
{
    ws2811_t strip = {
        .freq = 800000,
        .dmanum = 10,
        .channel = {[0] = {.gpionum = 18, .count = 3, .strip_type = 0x00081000, .brightness = 255}},
    };
    const ws2811_led_t frames[2][3] = {{0x00FF0000, 0x0000FF00, 0x000000FF}, {0x00102030, 0x00405060, 0x00708090}};

    ws2811_return_t ret = ws2811_init(&strip);
    if (ret != WS2811_SUCCESS) {
        fprintf(stderr, "ws2811_init failed: %s\n", ws2811_get_return_t_str(ret));
        return 1;
    }
    for (int f = 0; f < 2 && ret == WS2811_SUCCESS; f++) {
        for (int i = 0; i < 3; i++)
            strip.channel[0].leds[i] = frames[f][i];
        ret = ws2811_render(&strip);
        usleep(20000);
    }
    ws2811_fini(&strip);
    return ret == WS2811_SUCCESS ? 0 : 1;
}
