// Command-line options of the matrix demo over its built-in configuration.
#include "options.h"

#include "matrix.h"

#include <getopt.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

// Holds the demo's default driver configuration and turns command-line options into changes to it.
// parseargs walks argv with getopt_long and acts on each option as it comes, so a later option
// overrides an earlier one and a refused one ends the process on the spot. read_demo_options makes
// the same scan into a demo_settings and leaves the configuration alone. Both share the option
// tables, number_argument and strip_type_named, which keeps their readings alike, and both depend
// on getopt's global scan position.
char VERSION[9] = "XX.YY.ZZ";

int clear_on_exit = 0;

// Channel 0's count has to equal width x height, because matrix_render copies that many colour
// words into its LED array. The 64 here matches the 8 by 8 that matrix.cpp starts with;
// set_matrix_size keeps the three in step afterwards.
ws2811_t ledstring = {
    .render_wait_time = 0,
    .device = nullptr,
    .rpi_hw = nullptr,
    .freq = 800000,
    .dmanum = 10,
    .channel = {
        {
            .gpionum = 18,
            .invert = 0,
            .count = 64, // width x height
            .strip_type = WS2811_STRIP_GBR,
            .leds = nullptr,
            .brightness = 255,
            .wshift = 0,
            .rshift = 0,
            .gshift = 0,
            .bshift = 0,
            .gamma = nullptr,
        },
        {}, // count 0: not driven
    },
};

namespace {

// The driver's DMA table judges the rest, negative numbers included.
constexpr int max_dmanum = 13;

// Each long option yields its short letter, so one switch serves both forms. The all-zero entry
// ends the table for getopt_long.
const struct option longopts[] = {
    {"help", no_argument, nullptr, 'h'},
    {"dma", required_argument, nullptr, 'd'},
    {"gpio", required_argument, nullptr, 'g'},
    {"invert", no_argument, nullptr, 'i'},
    {"clear", no_argument, nullptr, 'c'},
    {"strip", required_argument, nullptr, 's'},
    {"height", required_argument, nullptr, 'y'},
    {"width", required_argument, nullptr, 'x'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

const struct {
    const char *keyword;
    int strip_type;
} strip_keywords[] = {
    {"rgb", WS2811_STRIP_RGB},
    {"rbg", WS2811_STRIP_RBG},
    {"grb", WS2811_STRIP_GRB},
    {"gbr", WS2811_STRIP_GBR},
    {"brg", WS2811_STRIP_BRG},
    {"bgr", WS2811_STRIP_BGR},
    {"rgbw", SK6812_STRIP_RGBW},
    {"grbw", SK6812_STRIP_GRBW},
};

// Used as a printf format with the program name as its one argument, so a literal percent sign in
// this text would have to be doubled.
const char usage[] =
    "Usage: %s \n"
    "-h (--help)    - this information\n"
    "-s (--strip)   - strip type - rgb, grb, gbr, rgbw\n"
    "-x (--width)   - matrix width (default 8)\n"
    "-y (--height)  - matrix height (default 8)\n"
    "-d (--dma)     - dma channel to use (default 10)\n"
    "-g (--gpio)    - GPIO to use\n"
    "                 If omitted, default is 18 (PWM0)\n"
    "-i (--invert)  - invert pin output (pulse LOW)\n"
    "-c (--clear)   - clear matrix on exit.\n"
    "-v (--version) - version information\n";

// Converts as atoi does (base 10, leading blanks, one sign, up to the first
// non-digit, 0 without digits), but a value beyond int saturates.
int number_argument(const char *text)
{
    // strtoll itself stops at the limits of long long, so even a longer number still lands in the
    // right branch below. "12abc" gives 12 and "abc" gives 0.
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// The LED count is an int: a size whose product does not fit is refused.
void set_matrix_size(ws2811_t *ws2811, int new_width, int new_height)
{
    // Dividing avoids the overflow that multiplying first could cause, and needs new_height above
    // 0, which parseargs ensures. With height 8 the limit is 2147483647 / 8 = 268435455 columns.
    if (new_width > INT_MAX / new_height) {
        std::printf("invalid matrix size %dx%d\n", new_width, new_height);
        std::exit(-1);
    }
    width = new_width;
    height = new_height;
    ws2811->channel[0].count = new_width * new_height;
}

void print_version(const char *program)
{
    std::fprintf(stderr, "%s version %s\n", program, VERSION);
}

// Four characters at most: a three-letter keyword needs an exact match (its
// terminating zero is compared), a four-letter one matches as a prefix.
void set_strip(ws2811_t *ws2811, const char *text)
{
    const int strip_type = strip_type_named(text);
    if (strip_type == 0) {
        std::printf("invalid strip %s\n", text);
        std::exit(-1);
    }
    ws2811->channel[0].strip_type = strip_type;
}

// A colon marks a letter that takes an argument. A new option needs its letter here, an entry in
// longopts and a case in parseargs.
const char optstring[] = "cd:g:his:vx:y:";

} // namespace

// Case is ignored, so "GRB" finds grb; "rgbx" finds nothing, as its fourth character differs from
// both the end of rgb and the w of rgbw.
int strip_type_named(const char *keyword)
{
    for (const auto &k : strip_keywords)
        if (strncasecmp(k.keyword, keyword, 4) == 0)
            return k.strip_type;
    return 0;
}

demo_settings read_demo_options(int argc, char **argv)
{
    demo_settings settings;
    const int saved_opterr = opterr;
    // Keeps getopt_long from printing diagnostics. Unknown options then come back as '?', match no
    // branch below and are passed over.
    opterr = 0;
    optind = 0;  // a fresh scan, whatever was scanned before
    for (int c; (c = getopt_long(argc, argv, optstring, longopts, nullptr)) != -1;) {
        if (c == 'x' && number_argument(optarg) > 0)
            settings.width = number_argument(optarg);
        else if (c == 'y' && number_argument(optarg) > 0)
            settings.height = number_argument(optarg);
        else if (c == 's' && strip_type_named(optarg) != 0)
            settings.strip_type = strip_type_named(optarg);
        else if (c == 'g')
            settings.gpionum = number_argument(optarg);
    }
    // Lets a later parseargs, which does not reset the position itself, start from the beginning
    // of its argv.
    optind = 0;
    opterr = saved_opterr;
    return settings;
}

void parseargs(int argc, char **argv, ws2811_t *ws2811)
{
    for (;;) {
        int index = 0;
        const int c = getopt_long(argc, argv, optstring, longopts, &index);
        if (c == -1)
            return;

        switch (c) {
        case 'c':
            clear_on_exit = 1;
            break;
        case 'd': {
            const int dma = number_argument(optarg);
            if (dma > max_dmanum) {
                std::printf("invalid dma %d\n", dma);
                std::exit(-1);
            }
            ws2811->dmanum = dma;
            break;
        }
        case 'g':
            ws2811->channel[0].gpionum = number_argument(optarg);
            break;
        case 'h':
            print_version(argv[0]);
            std::fprintf(stderr, usage, argv[0]);
            std::exit(-1);
        case 'i':
            ws2811->channel[0].invert = 1;
            break;
        case 's':
            set_strip(ws2811, optarg);
            break;
        case 'v':
            print_version(argv[0]);
            std::exit(-1);
        case 'x': {
            const int new_width = number_argument(optarg);
            if (new_width <= 0) {
                std::printf("invalid width %d\n", new_width);
                std::exit(-1);
            }
            // Checked against the height in force at this point, so the order of options counts:
            // "-x 300000000 -y 1" is refused while the height is still 8, but passes with -y
            // first.
            set_matrix_size(ws2811, new_width, height);
            break;
        }
        case 'y': {
            const int new_height = number_argument(optarg);
            if (new_height <= 0) {
                std::printf("invalid height %d\n", new_height);
                std::exit(-1);
            }
            set_matrix_size(ws2811, width, new_height);
            break;
        }
        default: // getopt_long has written its diagnostic
            std::exit(-1);
        }
    }
}
