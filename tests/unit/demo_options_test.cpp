// The matrix demo's options as they land in the configuration. Refusals end
// the process and are checked on the running program (tests/cli).
#include "demo_state.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace {

// What the options decide; every field starts at its built-in value.
struct configuration {
    int width = 8;
    int height = 8;
    // Holds width times height, so an expected value that changes either dimension must name its
    // count too: width 16 with the default height 8 needs count 128.
    int count = 64;
    int dmanum = 10;
    int gpionum = 18;
    int invert = 0;
    int strip_type = 0x00080010;
    int clear_on_exit = 0;

    // Compares every field, so a row also checks that options it doesn't name have left the other
    // settings at their defaults.
    bool operator==(const configuration &) const = default;
};

// GoogleTest finds this overload when a comparison fails and prints the fields by name instead of
// raw bytes.
std::ostream &operator<<(std::ostream &os, const configuration &c)
{
    return os << "width " << c.width << ", height " << c.height << ", count " << c.count
              << ", dmanum " << c.dmanum << ", gpionum " << c.gpionum << ", invert " << c.invert
              << ", strip_type 0x" << std::hex << c.strip_type << std::dec << ", clear_on_exit "
              << c.clear_on_exit;
}

// Runs parseargs over the built-in configuration and reports what it
// decided; the globals are put back afterwards.
configuration parse(std::vector<std::string> args)
{
    // Must exist before parseargs writes the globals. The returned value is built before the guard
    // is destroyed, so it still sees the parsed width, height and clear_on_exit.
    const demo_state_guard guard;
    // getopt skips argv[0], so a program name has to come first. Insert it before taking pointers,
    // because the insertion moves the strings.
    args.insert(args.begin(), "matrix");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // Terminates argv as main's is. The argument count comes from args, so it leaves this entry
    // out.
    argv.push_back(nullptr);

    // Channel settings land in this copy, while width, height and clear_on_exit are read back from
    // globals.
    ws2811_t config = ledstring;
    optind = 0; // glibc: start a fresh scan
    parseargs(static_cast<int>(args.size()), argv.data(), &config);

    const ws2811_channel_t &ch = config.channel[0];
    // The values are matched to the fields by position. All are ints, so a swapped pair would
    // still compile.
    return {width, height, ch.count, config.dmanum, ch.gpionum, ch.invert, ch.strip_type,
            clear_on_exit};
}

} // namespace

TEST(DemoOptions, options_set_the_configuration)
{
    const struct {
        std::vector<std::string> args;
        // Fields left out keep their defaults. The count follows the final dimensions whatever the
        // option order: 16 by 4 gives 64 either way, and 65535 by 32768 gives 2147450880, just
        // below INT_MAX.
        configuration expected;
    } rows[] = {
        {{}, {}},
        {{"not", "options"}, {}},
        {{"-x", "16"}, {.width = 16, .count = 128}},
        {{"-y", "4", "-x", "16"}, {.width = 16, .height = 4, .count = 64}},
        {{"-x", "16", "-y", "4"}, {.width = 16, .height = 4, .count = 64}},
        {{"--width=3", "--hei", "5"}, {.width = 3, .height = 5, .count = 15}},
        {{"-x", "65535", "-y", "32768"}, {.width = 65535, .height = 32768, .count = 2147450880}},
        {{"-y", "1", "-x", "2147483647"}, {.width = INT_MAX, .height = 1, .count = INT_MAX}},
        {{"-d", "3", "-d", "4"}, {.dmanum = 4}},
        {{"--dma", "13"}, {.dmanum = 13}},
        {{"-d", "0"}, {.dmanum = 0}},
        {{"-d", "-1"}, {.dmanum = -1}},
        {{"-d", "-99999999999"}, {.dmanum = INT_MIN}},
        {{"--gpio", "12"}, {.gpionum = 12}},
        {{"-i", "--invert"}, {.invert = 1}},
        {{"-c", "--clear", "-c"}, {.clear_on_exit = 1}},
        {{"--str", "grb"}, {.strip_type = 0x00081000}},
        {{"--strip=grbw"}, {.strip_type = 0x18081000}},
        {{"-s", "rgbwx"}, {.strip_type = 0x18100800}},
        {{"-s", "grb", "-s", "rgb"}, {.strip_type = 0x00100800}},
        {{"foo", "-x", "4", "bar", "-c"}, {.width = 4, .count = 32, .clear_on_exit = 1}},
    };
    for (const auto &row : rows) {
        std::string text;
        for (const auto &a : row.args)
            text += a + " ";
        EXPECT_EQ(parse(row.args), row.expected) << text;
    }
}

TEST(DemoOptions, strip_keywords_select_their_strip_type_in_any_case)
{
    const struct {
        const char *keyword;
        // One shift per byte, from the top: white, red, green, blue. For "rgb", 0x00100800 shifts
        // red by 16, green by 8 and blue by 0. Text after a complete keyword is ignored, as
        // "GRBWX" shows.
        int strip_type;
    } rows[] = {
        {"rgb", 0x00100800},  {"RBG", 0x00100008},   {"Grb", 0x00081000},
        {"gbR", 0x00080010},  {"BRG", 0x00001008},   {"bgr", 0x00000810},
        {"RGBW", 0x18100800}, {"grbW", 0x18081000},  {"GRBWX", 0x18081000},
    };
    for (const auto &row : rows)
        EXPECT_EQ(parse({"-s", row.keyword}).strip_type, row.strip_type) << row.keyword;
}

TEST(DemoOptions, numbers_convert_like_atoi_and_saturate_beyond_int)
{
    const struct {
        const char *text;
        int value;
    } rows[] = {
        {"12", 12},          {" \t12abc", 12}, {"+7", 7},
        {"-3", -3},          {"abc", 0},       {"0x10", 0},
        {"", 0},             {"- 5", 0},       {"2147483647", INT_MAX},
        {"2147483648", INT_MAX}, {"99999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN}, {"-2147483649", INT_MIN},
    };
    // The GPIO option suits this table because zero and negative numbers reach the configuration
    // unchanged, whereas a width of -3 is refused. getopt takes the next argument as the value
    // even when it starts with a dash.
    for (const auto &row : rows)
        EXPECT_EQ(parse({"-g", row.text}).gpionum, row.value) << '"' << row.text << '"';
}

namespace {

TEST(DemoOptions, read_without_acting_they_give_what_parseargs_sets)
{
    const std::vector<std::vector<std::string>> spellings = {
        {},
        {"-x16"},
        {"-x", "16"},
        {"--width=16"},
        {"--wid", "16"},
        {"--width", "16", "--height=4"},
        {"-y4", "--hei", "3"},
        {"-cx16"},
        {"-ci", "-y", "5"},
        {"-x", "16", "-x", "4"},
        {"program-argument", "-x", "12"},
        {"-sgrb"},
        {"--strip=GRB"},
        {"--str", "rgbw"},
        {"-g21", "-s", "bgr"},
        {"--gpio=10"},
        {"-x", "-3"},  // refused by the demo: the reader keeps the default
    };
    for (const auto &args : spellings) {
        std::string joined;
        for (const auto &a : args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        // A separate copy keeps args without the program name, since parse adds its own.
        std::vector<std::string> with_name = args;
        with_name.insert(with_name.begin(), "matrix");
        std::vector<char *> argv;
        for (auto &a : with_name)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const demo_settings read = read_demo_options(static_cast<int>(with_name.size()), argv.data());
        // The text must match the joined arguments exactly, trailing space included. This case has
        // to skip parse, where the refusal would end the whole test process.
        if (joined == "-x -3 ") {
            EXPECT_EQ(read.width, 8);
            continue;
        }
        // Expected values come from parseargs itself, so the two readers are held to agree on
        // these four settings; the -c and -i spellings only check that flags don't disturb them.
        const configuration set = parse(args);
        EXPECT_EQ(read.width, set.width);
        EXPECT_EQ(read.height, set.height);
        EXPECT_EQ(read.strip_type, set.strip_type);
        EXPECT_EQ(read.gpionum, set.gpionum);
    }
}

} // namespace
