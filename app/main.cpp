// The matrix demo: eight coloured dots run along the bottom row of an LED
// matrix on channel 0 while the rows rise, until SIGINT or SIGTERM.
#include "matrix.h"
#include "options.h"
#include "ws2811.h"
#include "ws2811_version.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// A little under 15 frames per second.
constexpr useconds_t frame_pause_us = 66666;

volatile std::sig_atomic_t running = 1;

void ctrl_c_handler(int)
{
    running = 0;
}

// No SA_RESTART: a signal cuts the frame pause short, so the loop ends at
// once. The handler stays installed, so a second signal during the exit
// sequence does not end the process.
void setup_handlers(void)
{
    struct sigaction sa = {};
    sa.sa_handler = ctrl_c_handler;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    ws2811_return_t ret = WS2811_SUCCESS;

    // parseargs prints the version for -h and -v.
    std::snprintf(VERSION, sizeof VERSION, "%d.%d.%d", WS2811_VERSION_MAJOR, WS2811_VERSION_MINOR,
                  WS2811_VERSION_PATCH);

    parseargs(argc, argv, &ledstring);

    // Dark until the rising rows and the dots fill it.
    matrix = static_cast<ws2811_led_t *>(
        std::calloc(static_cast<size_t>(width) * static_cast<size_t>(height), sizeof *matrix));
    if (!matrix) {
        std::printf("cannot allocate matrix %dx%d\n", width, height);
        return -1;
    }

    setup_handlers();

    ret = ws2811_init(&ledstring);
    if (ret != WS2811_SUCCESS) {
        std::fprintf(stderr, "ws2811_init failed: %s\n", ws2811_get_return_t_str(ret));
        return ret;
    }

    while (running) {
        matrix_raise();
        matrix_bottom();
        matrix_render();

        ret = ws2811_render(&ledstring);
        if (ret != WS2811_SUCCESS) {
            std::fprintf(stderr, "ws2811_render failed: %s\n", ws2811_get_return_t_str(ret));
            break;
        }

        usleep(frame_pause_us);
    }

    // The dark frame's own result is not reported: ret already tells how
    // the loop ended.
    if (clear_on_exit) {
        matrix_clear();
        matrix_render();
        ws2811_render(&ledstring);
    }

    ws2811_fini(&ledstring);
    std::putchar('\n');

    return ret;
}
