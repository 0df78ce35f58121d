// The matrix demo run as a process: what it writes on which stream, and its
// exit status. This machine is no Raspberry Pi, so every run that gets past
// the options ends in the driver's start-up.
#include "run_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The runs are started by this path, and the expected texts below begin with it. It must stay
// above them: globals of one file are initialised in the order they are defined.
const std::string matrix_path = MATRIX_PATH;

using arguments = std::vector<std::string>;

// Starts a new process for each call, so the rows of a table cannot affect one another.
process_result run_matrix(const arguments &args, const process_options &options = {})
{
    return run_process(matrix_path, args, options);
}

// Labels a failure with the command line of its row: {"-x", "4"} becomes "matrix -x 4". Nothing is
// quoted, so an argument holding a space shows only as extra spacing.
std::string describe(const arguments &args)
{
    std::string text = "matrix";
    for (const auto &a : args)
        text += " " + a;
    return text;
}

const std::string version_line = matrix_path + " version 1.1.0\n";

const std::string usage_text = "Usage: " + matrix_path + " \n"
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

} // namespace

TEST(MatrixCli, help_writes_version_and_usage_on_stderr_and_exits_255)
{
    // "--hel" is accepted because getopt_long takes a shortened name that fits one option only. In
    // the last row -h ends the run, so "-d 99" must add nothing to either stream.
    for (const arguments &args : {arguments{"-h"}, arguments{"--help"}, arguments{"--hel"},
                                  arguments{"-x", "4", "-h", "-d", "99"}}) {
        const auto r = run_matrix(args);
        // An exit status keeps only its low eight bits, so a status of -1 arrives as 255.
        EXPECT_EQ(r.exit_status, 255) << describe(args);
        EXPECT_EQ(r.err, version_line + usage_text) << describe(args);
        EXPECT_EQ(r.out, "") << describe(args);
    }
}

TEST(MatrixCli, version_writes_only_the_version_line_on_stderr_and_exits_255)
{
    // "--v" fits no long option but --version.
    for (const arguments &args : {arguments{"-v"}, arguments{"--version"}, arguments{"--v"}}) {
        const auto r = run_matrix(args);
        EXPECT_EQ(r.exit_status, 255) << describe(args);
        EXPECT_EQ(r.err, version_line) << describe(args);
        EXPECT_EQ(r.out, "") << describe(args);
    }
}

TEST(MatrixCli, refused_values_are_reported_on_stdout_and_exit_255)
{
    // Text without digits reads as 0, so the message for "abc" shows 0. The size is judged once
    // both options are read, hence one message for either order: 65536 x 32768 is 2147483648, one
    // more than an int holds. A huge width alone passes its own check and fails only when
    // multiplied by the default height of 8.
    const struct {
        arguments args;
        const char *out;
    } rows[] = {
        {{"-x", "0"}, "invalid width 0\n"},
        {{"-x", "-2"}, "invalid width -2\n"},
        {{"--width", "abc"}, "invalid width 0\n"},
        {{"-y", "0"}, "invalid height 0\n"},
        {{"-y", "-2"}, "invalid height -2\n"},
        {{"--height=abc"}, "invalid height 0\n"},
        {{"-d", "14"}, "invalid dma 14\n"},
        {{"-s", "rgbx"}, "invalid strip rgbx\n"},
        {{"--strip", "rg"}, "invalid strip rg\n"},
        // A refusal ends the run even after valid options; later ones are
        // not looked at.
        {{"-x", "4", "-y", "0"}, "invalid height 0\n"},
        {{"-d", "14", "-h"}, "invalid dma 14\n"},
        {{"-s", "RGBX", "-z"}, "invalid strip RGBX\n"},
        // Numbers beyond int saturate.
        {{"-d", "99999999999"}, "invalid dma 2147483647\n"},
        {{"-x", "-99999999999"}, "invalid width -2147483648\n"},
        {{"-y", "-99999999999"}, "invalid height -2147483648\n"},
        // The LED count is an int.
        {{"-x", "65536", "-y", "32768"}, "invalid matrix size 65536x32768\n"},
        {{"-y", "32768", "-x", "65536"}, "invalid matrix size 65536x32768\n"},
        {{"-x", "99999999999"}, "invalid matrix size 2147483647x8\n"},
        {{"-y", "99999999999"}, "invalid matrix size 8x2147483647\n"},
    };
    for (const auto &row : rows) {
        const auto r = run_matrix(row.args);
        EXPECT_EQ(r.exit_status, 255) << describe(row.args);
        EXPECT_EQ(r.out, row.out) << describe(row.args);
        // A refused value is reported on stdout alone, unlike help and version, which use stderr.
        EXPECT_EQ(r.err, "") << describe(row.args);
    }
}

TEST(MatrixCli, options_the_c_library_refuses_get_its_diagnostic_and_exit_255)
{
    // "--h" fits both --help and --height, so it is refused as ambiguous, even with a value behind
    // it. "-d" and the trailing "--strip" lack their argument.
    for (const arguments &args : {arguments{"-z"}, arguments{"--bogus"}, arguments{"-d"},
                                  arguments{"-x", "4", "--strip"}, arguments{"--h"},
                                  arguments{"--h", "4"}}) {
        const auto r = run_matrix(args);
        EXPECT_EQ(r.exit_status, 255) << describe(args);
        // The wording belongs to the C library, so the test asks only that there is some.
        EXPECT_NE(r.err, "") << describe(args);
        EXPECT_EQ(r.out, "") << describe(args);
    }
}

TEST(MatrixCli, accepted_options_reach_the_driver_which_finds_no_supported_board)
{
    // "RGBWX" passes in capitals and with a letter too many, though "rgbx" is refused above.
    // Digits at the front are enough for a number, and words that are no options are ignored.
    // Where an option is repeated, this shows that it is accepted, not which value wins.
    for (const arguments &args : {
             arguments{},
             arguments{"--str", "grb"},
             arguments{"--strip=grbw", "-s", "RGBWX"},
             arguments{"-d", "3", "-d", "4"},
             arguments{"-d", "13", "-g", "12", "-i", "-c", "-i", "-c"},
             arguments{"-x", "16", "-y", "4"},
             arguments{"--wid=1", "--hei", "1"},
             arguments{"-x", "12abc", "-y", " +3"},
             arguments{"foo", "-x", "4", "bar"},
         }) {
        const auto r = run_matrix(args);
        // The driver's WS2811_ERROR_HW_NOT_SUPPORTED is -3, which arrives as 256 - 3 = 253.
        EXPECT_EQ(r.exit_status, 253) << describe(args);
        EXPECT_EQ(r.err, "ws2811_init failed: Hardware revision is not supported\n")
            << describe(args);
        EXPECT_EQ(r.out, "") << describe(args);
    }
}

TEST(MatrixCli, a_matrix_that_cannot_be_allocated_is_refused_before_the_driver_starts)
{
    // 10^9 LEDs fit the LED count but not the memory the child may take.
    process_options limited;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves far more address space than the limit below would allow, so its
    // own allocator is capped instead, and told to return null rather than abort.
    limited.extra_env.push_back("ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024");
#else
    // 1 GiB, while 10^9 LEDs of four bytes each need about 4 * 10^9 bytes.
    limited.address_space_limit = rlim_t{1} << 30;
#endif
    const auto r = run_matrix({"-x", "100000", "-y", "10000"}, limited);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "cannot allocate matrix 100000x10000\n");
    // This holds in both builds: no line from the driver means that it was not started.
    EXPECT_EQ(r.err.find("ws2811"), std::string::npos) << r.err;
#if !defined(__SANITIZE_ADDRESS__) // AddressSanitizer warns of the failed allocation
    EXPECT_EQ(r.err, "");
#endif
}
