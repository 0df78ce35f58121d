/* A program that talks while it lights three LEDs on GPIO 18: one line on
   standard output and one on standard error per frame, FRAMES frames 30 ms
   apart; with "abort" after the count it then crashes, with its driver
   still running, and with "hold" it waits, its driver running, until
   SIGINT or SIGTERM. With "catch" it waits so for any of SIGHUP, SIGINT,
   SIGQUIT, SIGTERM, SIGUSR1 and SIGUSR2, writes "caught N" for the first
   to come and exits with status N, the signal's number.
   Run it with: ledemu --chain 18:3 -- ./talk 10 */
#include "ws2811.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t stopped;

static void stop(int signum)
{
    if (!stopped)
        stopped = signum;
}

int main(int argc, char **argv)
{
    const int frames = argc > 1 ? atoi(argv[1]) : 10;
    const int crash = argc > 2 && strcmp(argv[2], "abort") == 0;
    const int catching = argc > 2 && strcmp(argv[2], "catch") == 0;
    const int hold = catching || (argc > 2 && strcmp(argv[2], "hold") == 0);
    /* Blocked until the wait, so that none is lost before it. */
    const int held[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
    const int count = catching ? 6 : 2;
    sigset_t ending, before;
    sigemptyset(&ending);
    if (hold) {
        struct sigaction sa = {0};
        sa.sa_handler = stop;
        for (int i = 0; i < count; i++) {
            sigaction(held[i], &sa, NULL);
            sigaddset(&ending, held[i]);
        }
        sigprocmask(SIG_BLOCK, &ending, &before);
    }
    ws2811_t strip = {
        .freq = 800000,
        .dmanum = 10,
        .channel = {[0] = {.gpionum = 18, .count = 3, .strip_type = 0x00081000, .brightness = 255}},
    };
    if (ws2811_init(&strip) != WS2811_SUCCESS)
        return 1;
    for (int f = 0; f < frames; f++) {
        for (int i = 0; i < 3; i++)
            strip.channel[0].leds[i] = (ws2811_led_t)(f + 1) << (8 * i);
        if (ws2811_render(&strip) != WS2811_SUCCESS)
            return 1;
        printf("out %d\n", f);
        fflush(stdout);
        fprintf(stderr, "err %d\n", f);
        usleep(30000);
    }
    if (crash)
        abort();
    while (hold && !stopped)
        sigsuspend(&before);
    ws2811_fini(&strip);
    if (catching)
        printf("caught %d\n", (int)stopped);
    return catching ? (int)stopped : 0;
}
