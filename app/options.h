// The matrix demo's built-in configuration and its command-line options.
#pragma once

#include "ws2811.h"

// Version text "major.minor.patch", formatted by main before the options
// are read; at most eight characters.
extern char VERSION[9];

// The driver configuration the program runs with.
extern ws2811_t ledstring;

// Not 0: send one dark frame before the driver stops.
extern int clear_on_exit;

// Applies the options in argv to ws2811 and to the matrix size. Returns when
// the options are used up; help, version and every refused option end the
// process with exit status 255.
void parseargs(int argc, char **argv, ws2811_t *ws2811);

// The strip-type word of a strip keyword, compared as the -s option
// compares it; 0 when no keyword matches.
int strip_type_named(const char *keyword);

// What the options in argv set for the matrix and the strip, read as
// parseargs reads them but without acting on them or saying anything: for
// a program that runs the demo and needs to know what it will draw.
// Refused values leave the defaults, since the demo refuses them itself.
struct demo_settings {
    int width = 8;
    int height = 8;
    int strip_type = WS2811_STRIP_GBR;
    int gpionum = 18;
};
demo_settings read_demo_options(int argc, char **argv);
