// The launcher run as a process: programs on the emulated board, what the
// LEDs showed (from the launcher's report), streams, signals and statuses.
#include "animation.h"
#include "run_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string ledemu = LEDEMU_PATH;
const std::string emulator = WS2811_TEST_EMULATOR;

process_result run_ledemu(const std::vector<std::string> &args, process_options options = {})
{
    // A cross-built launcher runs its program under the same emulator.
    if (!emulator.empty())
        options.extra_env.push_back("LEDEMU_EMULATOR=" + emulator);
    return run_process(ledemu, args, options);
}

struct pin_report {
    std::string mode;
    int leds = 0;
    int frames = 0;
    std::vector<uint32_t> last_frame;
};

// The --report lines of GPIO `pin`.
pin_report report_of(const std::string &err, int pin)
{
    pin_report r;
    const std::string prefix = "ledemu: gpio" + std::to_string(pin) + ": ";
    std::istringstream lines(err);
    const std::regex summary(R"((\w+), (\d+) LEDs \([^)]*\): (\d+) frames,.*)");
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string rest = line.substr(prefix.size());
        std::smatch m;
        if (std::regex_match(rest, m, summary)) {
            r.mode = m[1];
            r.leds = std::stoi(m[2]);
            r.frames = std::stoi(m[3]);
        } else if (rest.rfind("last frame:", 0) == 0) {
            std::istringstream colours(rest.substr(11));
            for (std::string c; colours >> c;)
                r.last_frame.push_back(static_cast<uint32_t>(std::stoul(c, nullptr, 16)));
        }
    }
    return r;
}

TEST(Ledemu, runs_the_demo_until_the_leds_latched_n_frames)
{
    // A GRB strip for GRB chips: the LEDs show the demo's own colours.
    const process_result r = run_ledemu({"--frames", "5", "--no-display", "--report", "--", "-x", "4", "-y", "2",
                                         "-s", "grb"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "\n") << "the demo's exit sequence writes one newline";
    const pin_report gpio18 = report_of(r.err, 18);
    EXPECT_EQ(gpio18.mode, "PWM");
    EXPECT_EQ(gpio18.leds, 8);
    EXPECT_EQ(gpio18.frames, 5);
    EXPECT_EQ(gpio18.last_frame, animation_frames(4, 2, 0x00081000, 5).back()) << r.err;
}

TEST(Ledemu, the_demo_on_the_pcm_and_spi_pins)
{
    const struct {
        const char *pin, *mode;
    } rows[] = {{"21", "PCM"}, {"10", "SPI"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mode);
        const process_result r =
            run_ledemu({"--frames", "3", "--no-display", "--report", "--", "-g", row.pin, "-x", "3", "-y", "3", "-s", "grb"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const pin_report report = report_of(r.err, std::stoi(row.pin));
        EXPECT_EQ(report.mode, row.mode);
        EXPECT_EQ(report.frames, 3);
        EXPECT_EQ(report.last_frame, animation_frames(3, 3, 0x00081000, 3).back()) << r.err;
    }
}

TEST(Ledemu, signals_end_the_demo_through_its_exit_sequence)
{
    for (int signum : {SIGINT, SIGTERM}) {
        for (bool clear : {false, true}) {
            SCOPED_TRACE(testing::Message() << "signal " << signum << (clear ? " with -c" : ""));
            process_options options;
            options.send_signal = signum;
            options.signal_after_ms = 800;  // well into the frame loop, even on a loaded machine
            std::vector<std::string> args = {"--no-display", "--report", "--chain", "18:64"};
            if (clear)
                args.insert(args.end(), {"--", "-c"});
            const process_result r = run_ledemu(args, options);
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(r.out, "\n");
            const pin_report report = report_of(r.err, 18);
            EXPECT_GE(report.frames, 2) << r.err;
            ASSERT_EQ(report.last_frame.size(), 64u) << r.err;
            const bool dark = std::all_of(report.last_frame.begin(), report.last_frame.end(),
                                          [](uint32_t c) { return c == 0; });
            EXPECT_EQ(dark, clear) << "only -c ends with every LED dark";
        }
    }
}

TEST(Ledemu, runs_a_c_program_linked_against_the_library)
{
    const process_result r = run_ledemu({"--no-display", "--report", "--chain", "18:3", "--", BLINK_PATH});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const pin_report report = report_of(r.err, 18);
    EXPECT_EQ(report.frames, 2) << r.err;
    EXPECT_EQ(report.last_frame, (std::vector<uint32_t>{0x102030, 0x405060, 0x708090})) << r.err;
}

TEST(Ledemu, runs_a_python_script_through_ctypes)
{
    if (!emulator.empty())
        GTEST_SKIP() << "the cross-built library cannot be loaded by this machine's Python";
    process_options options;
#ifdef LEDEMU_PRELOAD_FIRST
    // A sanitized library under a Python that is not: the sanitizer's
    // runtime goes first, and the interpreter's own leaks are its own.
    options.extra_env = {std::string("LD_PRELOAD=") + LEDEMU_PRELOAD_FIRST, "ASAN_OPTIONS=detect_leaks=0"};
#endif
    const process_result r = run_ledemu(
        {"--no-display", "--report", "--chain", "18:3", "--", "python3", BLINK_PY, LIBWS2811_PATH}, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const pin_report report = report_of(r.err, 18);
    EXPECT_EQ(report.frames, 2) << r.err;
    EXPECT_EQ(report.last_frame, (std::vector<uint32_t>{0x102030, 0x405060, 0x708090})) << r.err;
}

TEST(Ledemu, the_programs_streams_and_status_pass_through)
{
    // The demo refuses a DMA channel above 13 on standard output, status 255.
    const process_result r = run_ledemu({"--no-display", "--", "-d", "14"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, "invalid dma 14\n");
}

TEST(Ledemu, bad_options_give_the_usage_and_status_2)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--frobnicate"}, {"--chain", "18"}, {"--chain", "18:0"}, {"--chain", "99:4"},
        {"--chain", "18:4:ws9999"}, {"--layout", "4"}, {"--layout", "4x2:spiral"},
        {"--frames", "0"}, {"--board", "xyz"}, {"--board", "c03111"}, {"--board"}, {"program-without-dashes"},
    };
    for (const auto &args : bad) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const process_result r = run_ledemu(args);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_NE(r.err.find("Usage: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const process_result help = run_ledemu({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u);
}

} // namespace
