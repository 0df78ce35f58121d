/* A program that forgets ws2811_fini: one frame on GPIO 18, then exit
   with the driver's firmware block, DMA channel, clock and serialiser
   still held and running. */
#include "ws2811.h"

#include <stdio.h>

int main(void)
{
    ws2811_t strip = {
        .freq = 800000,
        .dmanum = 10,
        .channel = {[0] = {.gpionum = 18, .count = 3, .brightness = 255}},
    };
    ws2811_return_t ret = ws2811_init(&strip);
    if (ret != WS2811_SUCCESS) {
        fprintf(stderr, "ws2811_init failed: %s\n", ws2811_get_return_t_str(ret));
        return 1;
    }
    strip.channel[0].leds[0] = 0x00FF0000;
    ret = ws2811_render(&strip);
    return ret == WS2811_SUCCESS ? 0 : 1;
}
