/* A program of a library user: chains on 8 or 16 lanes of the parallel
   output, GPIO 8 upwards, lane l with 3 + l % 3 LEDs, distinct frames
   rendered back to back. Run it on the emulated board with:
     ledemu --chain 8:3 --chain 9:4 ... --chain 23:3 -- ./parallel_lanes [LANES [FRAMES]]
   LANES 8 or 16 (default 16); FRAMES 0: until SIGINT or SIGTERM. */
#include "ws2811.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static volatile sig_atomic_t stopping = 0;

static void stop(int signum)
{
    (void)signum;
    stopping = 1;
}

/* A colour of its own for every frame, lane and LED. */
static ws2811_led_t colour(int frame, int lane, int led)
{
    return (ws2811_led_t)(15 * lane + led) << 16 | (ws2811_led_t)((40 * frame + led) & 0xFF) << 8 |
           (ws2811_led_t)((255 - 8 * lane - frame) & 0xFF);
}

int main(int argc, char **argv)
{
    const int lanes = argc > 1 ? atoi(argv[1]) : 16;
    const int frames = argc > 2 ? atoi(argv[2]) : 4;
    ws2811_parallel_t bus = {.freq = 800000, .dmanum = 10};
    ws2811_return_t ret;

    if (lanes < 1 || lanes > WS2811_PARALLEL_CHANNELS) {
        fprintf(stderr, "parallel_lanes: 1 to %d lanes, not %d\n", WS2811_PARALLEL_CHANNELS, lanes);
        return 2;
    }
    signal(SIGINT, stop);
    signal(SIGTERM, stop);
    for (int l = 0; l < lanes; l++) {
        bus.channel[l].gpionum = 8 + l;
        bus.channel[l].count = 3 + l % 3;
        bus.channel[l].strip_type = WS2811_STRIP_RGB;
        bus.channel[l].brightness = 255;
    }
    ret = ws2811_parallel_init(&bus);
    if (ret != WS2811_SUCCESS) {
        fprintf(stderr, "ws2811_parallel_init failed: %s\n", ws2811_get_return_t_str(ret));
        return 1;
    }
    for (int f = 0; (frames == 0 || f < frames) && !stopping && ret == WS2811_SUCCESS; f++) {
        for (int l = 0; l < lanes; l++)
            for (int i = 0; i < bus.channel[l].count; i++)
                bus.channel[l].leds[i] = colour(frames == 0 ? f % 200 : f, l, i);
        ret = ws2811_parallel_render(&bus);
    }
    if (ret == WS2811_SUCCESS)
        ret = ws2811_parallel_wait(&bus);
    if (ret != WS2811_SUCCESS)
        fprintf(stderr, "ws2811_parallel_render failed: %s\n", ws2811_get_return_t_str(ret));
    ws2811_parallel_fini(&bus);
    return ret == WS2811_SUCCESS ? 0 : 1;
}
