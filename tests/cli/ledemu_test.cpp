// The launcher run as a process: programs on the emulated board, what the
// LEDs showed (from the launcher's report), streams, signals and statuses.
#include "animation.h"
#include "run_process.h"
#include "smi_lanes.h"
#include "temp_file.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Sends `signum` once the frame log at `log` holds `frames` latched frames.
process_options signal_after_frames(int signum, const temp_file &log, size_t frames)
{
    process_options options;
    options.send_signal = signum;
    options.signal_when = [&log, frames](const process_result &) { return log.lines() >= frames; };
    return options;
}

// How many bursts of edges (frames, to the pins a demo drives) the
// waveform file at `vcd` holds so far: the board writes it up to each latch
// and each timing fault of a frame. Bursts are apart by more than 1 ms.
int vcd_bursts(const std::string &vcd)
{
    std::ifstream in(vcd);
    long long last = -1;
    int bursts = 0;
    bool levels_at_start = true;  // the first time stamp carries no edge
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 2 || line[0] != '#' || !std::isdigit(static_cast<unsigned char>(line[1])))
            continue;
        const long long tick = std::stoll(line.substr(1));
        if (!levels_at_start && (last < 0 || tick - last > 1000000))
            bursts++;
        if (!levels_at_start)
            last = tick;
        levels_at_start = false;
    }
    return bursts;
}

// Sends `signum` once the waveform file shows `bursts` bursts of edges.
process_options signal_after_bursts(int signum, const temp_file &vcd, int bursts)
{
    process_options options;
    options.send_signal = signum;
    options.signal_when = [&vcd, bursts](const process_result &) { return vcd_bursts(vcd) >= bursts; };
    return options;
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
    EXPECT_NE(r.err.find("ledemu: guest errors: 0\n"), std::string::npos) << r.err;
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
        EXPECT_NE(r.err.find("ledemu: guest errors: 0\n"), std::string::npos) << r.err;
    }
}

TEST(Ledemu, signals_end_the_demo_through_its_exit_sequence)
{
    for (int signum : {SIGINT, SIGTERM}) {
        for (bool clear : {false, true}) {
            SCOPED_TRACE(testing::Message() << "signal " << signum << (clear ? " with -c" : ""));
            // Well into the frame loop: two frames have latched.
            const temp_file log("ledemu-signals", ".log");
            std::vector<std::string> args = {"--no-display", "--report", "--log-frames", log, "--chain", "18:64"};
            if (clear)
                args.insert(args.end(), {"--", "-c"});
            const process_result r = run_ledemu(args, signal_after_frames(signum, log, 2));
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
    EXPECT_NE(r.err.find("ledemu: guest errors: 0\n"), std::string::npos) << "a correct program makes none:\n" << r.err;
    const pin_report report = report_of(r.err, 18);
    EXPECT_EQ(report.frames, 2) << r.err;
    EXPECT_EQ(report.last_frame, (std::vector<uint32_t>{0x102030, 0x405060, 0x708090})) << r.err;
}

TEST(Ledemu, reports_each_chains_peak_and_mean_current_from_what_it_latched)
{
    // blink's frames: three bytes of 255, then 0x10 to 0x90 (720 in all),
    // on three LEDs.
    struct example {
        std::vector<std::string> option;
        double peak, mean;
        const char *model;
    } const examples[] = {
        {{}, 3 + 3 * 20.0, (63 + 3 + 720 / 255.0 * 20) / 2, "(20 mA per colour, 1 mA idle per LED)"},
        {{"--current", "12.5:0.5"}, 1.5 + 3 * 12.5, (39 + 1.5 + 720 / 255.0 * 12.5) / 2,
         "(12.5 mA per colour, 0.5 mA idle per LED)"},
        {{"--current", "40"}, 3 + 3 * 40.0, (123 + 3 + 720 / 255.0 * 40) / 2, "(40 mA per colour, 1 mA idle per LED)"},
    };
    for (const auto &e : examples) {
        std::vector<std::string> args = {"--no-display", "--report", "--chain", "18:3"};
        args.insert(args.end(), e.option.begin(), e.option.end());
        args.insert(args.end(), {"--", BLINK_PATH});
        const process_result r = run_ledemu(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        char expected[160];
        std::snprintf(expected, sizeof expected, "ledemu: gpio18: current: peak %.1f mA, mean %.1f mA over 2 frames %s",
                      e.peak, e.mean, e.model);
        EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n" << r.err;
    }
}

TEST(Ledemu, logs_every_latched_frame_with_its_time_pin_and_colours)
{
    const temp_file log("ledemu-frames", ".log");
    const process_result r = run_ledemu({"--no-display", "--log-frames", log, "--chain", "18:3", "--", BLINK_PATH});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::ifstream in(log);
    std::vector<std::string> tails;
    uint64_t previous_ns = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        uint64_t time_ns = 0;
        std::string rest;
        fields >> time_ns;
        std::getline(fields, rest);
        EXPECT_GT(time_ns, previous_ns) << line;
        previous_ns = time_ns;
        tails.push_back(rest);
    }
    // The blink program's two frames, 20 ms apart on the emulated clock.
    EXPECT_EQ(tails, (std::vector<std::string>{" 18 1 ff0000 00ff00 0000ff", " 18 2 102030 405060 708090"}));

    const process_result unwritable =
        run_ledemu({"--no-display", "--log-frames", "/nonexistent/frames.log", "--", BLINK_PATH});
    EXPECT_EQ(unwritable.exit_status, 1);
    EXPECT_NE(unwritable.err.find("ledemu: cannot write /nonexistent/frames.log"), std::string::npos) << unwritable.err;
}

TEST(Ledemu, latch_log_gives_the_hosts_clock_of_each_latch)
{
    const std::string log = testing::TempDir() + "ledemu_latches_" + std::to_string(getpid()) + ".log";
    const auto monotonic_ns = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
    };
    const uint64_t before = monotonic_ns();
    const process_result r = run_ledemu({"--no-display", "--log-latches", log, "--chain", "18:3", "--", BLINK_PATH});
    const uint64_t after = monotonic_ns();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    struct latch {
        uint64_t ns;
        int pin;
        uint64_t frame;
    };
    std::vector<latch> latches;
    std::ifstream in(log);
    for (latch l{}; in >> l.ns >> l.pin >> l.frame;)
        latches.push_back(l);
    ASSERT_EQ(latches.size(), 2u) << r.err;
    for (size_t i = 0; i < latches.size(); i++) {
        EXPECT_EQ(latches[i].pin, 18);
        EXPECT_EQ(latches[i].frame, i + 1);
        EXPECT_GT(latches[i].ns, before);
        EXPECT_LT(latches[i].ns, after);
    }
    // The blink program's frames start 20 ms apart on the board's clock,
    // which runs in step with the host's, slipping behind only where the
    // host is too slow: at least as far apart on the host.
    EXPECT_GE(latches[1].ns - latches[0].ns, 20000000u);
    std::remove(log.c_str());
}

// How Python runs under the launcher here.
process_options python_options()
{
    process_options options;
#ifdef LEDEMU_PRELOAD_FIRST
    // A sanitized library under a Python that is not: the sanitizer's
    // runtime goes first, and the interpreter's own leaks are its own.
    options.extra_env = {std::string("LD_PRELOAD=") + LEDEMU_PRELOAD_FIRST, "ASAN_OPTIONS=detect_leaks=0"};
#endif
    return options;
}

TEST(Ledemu, runs_a_python_script_through_ctypes)
{
    if (!emulator.empty())
        GTEST_SKIP() << "the cross-built library cannot be loaded by this machine's Python";
    const process_result r = run_ledemu(
        {"--no-display", "--report", "--chain", "18:3", "--", "python3", BLINK_PY, LIBWS2811_PATH}, python_options());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("latched nothing"), std::string::npos)
        << "the helper processes Python runs leave the report to the one that drove the LEDs: " << r.err;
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
        {"--chain", "18:4:ws9999"}, {"--chain", "18:4:gbr:grb"}, {"--chain", "18:4:ws2812b:grbw"},
        {"--chain", "18:4:sk6812-rgbw:grb"}, {"--chain", "18:4:inverted:inverted"}, {"--chain", "18:4:rgbx"},
        {"--layout", "4"}, {"--layout", "4x2:spiral"},
        {"--frames", "0"}, {"--log-frames"}, {"--log-latches"}, {"--current", "-1"}, {"--current", "20:x"},
        {"--current", "1:2:3"}, {"--current", ""}, {"--board", "xyz"}, {"--board", "c03111"}, {"--board"},
        {"program-without-dashes"},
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

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Ledemu, says_what_a_program_left_held_or_running_and_the_demo_leaves_nothing)
{
    for (const char *pin : {"18", "21", "10"}) {
        SCOPED_TRACE(testing::Message() << "demo on GPIO " << pin);
        const process_result r = run_ledemu({"--frames", "2", "--no-display", "--", "-g", pin, "-x", "2", "-y", "2"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "the program left")) << r.err;
    }
    process_options leaky;  // the program leaks its driver state, as it means to
    leaky.extra_env.push_back("ASAN_OPTIONS=detect_leaks=0");
    const process_result r = run_ledemu({"--no-display", "--chain", "18:3", "--", FORGETFUL_PATH}, leaky);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "ledemu: the program left 1 firmware block allocated, 1 locked; PWM clock running; "
                                "PWM serialiser running\n"))
        << r.err;
}

// A program that drives the SMI by hand: each of its 16 data lines is a
// chain of its own, reported with what drove it and what it latched.
TEST(Ledemu, reports_each_smi_data_line_as_a_chain_of_its_own)
{
    using namespace emu_test::lane_frames;
    std::vector<std::string> args{"--no-display", "--report"};
    for (int lane = 0; lane < 16; ++lane)
        args.insert(args.end(),
                    {"--chain", std::to_string(8 + lane) + ":" + std::to_string(leds_of(lane)) + ":ws2812b:RGB"});
    args.insert(args.end(), {"--", SMI_LANES_PATH});
    const process_result r = run_ledemu(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "ledemu: guest errors: 0\n")) << r.err;
    for (int lane = 0; lane < 16; ++lane) {
        SCOPED_TRACE(testing::Message() << "lane " << lane);
        const pin_report report = report_of(r.err, 8 + lane);
        EXPECT_EQ(report.mode, "SMI");
        EXPECT_EQ(report.frames, 2);
        std::vector<uint32_t> expected;
        for (int i = 0; i < leds_of(lane); ++i)
            expected.push_back(colour(1, lane, i));
        EXPECT_EQ(report.last_frame, expected) << r.err;
    }
    EXPECT_FALSE(contains(r.err, "the program left")) << r.err;

    // Without --chain every data line gets a chain as long as its data.
    const process_result unnamed = run_ledemu({"--no-display", "--report", "--", SMI_LANES_PATH});
    ASSERT_EQ(unnamed.exit_status, 0) << unnamed.err;
    for (int lane = 0; lane < 16; ++lane) {
        const pin_report report = report_of(unnamed.err, 8 + lane);
        EXPECT_EQ(report.mode, "SMI") << "lane " << lane << ": " << unnamed.err;
        EXPECT_EQ(report.leds, leds_of(lane)) << "lane " << lane;
    }
}

TEST(Ledemu, guest_errors_go_to_standard_error_at_once_and_into_the_report)
{
    const process_result r = run_ledemu({"--no-display", "--report", "--board", "a02082", "--chain", "18:3", "--", MISSTEP_PATH});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string error = "CM PWM: control write without the password ignored\n";
    const std::regex at_once("ledemu: guest error at [0-9.]+ ms: " + error);
    const std::regex reported("\nledemu:   at [0-9.]+ ms: " + error);
    EXPECT_TRUE(std::regex_search(r.err, at_once)) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, reported)) << r.err;
    EXPECT_LT(r.err.find("ledemu: guest error"), r.err.find("ledemu: guest errors: ")) << "at once, before the report";
}

// The colours of each frame latched on `pin`, in order, from a --log-frames file.
std::vector<std::vector<uint32_t>> logged_frames(const std::string &log, int pin)
{
    std::vector<std::vector<uint32_t>> frames;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        uint64_t time_ns = 0, number = 0;
        int logged_pin = -1;
        fields >> time_ns >> logged_pin >> number;
        if (logged_pin != pin)
            continue;
        std::vector<uint32_t> colours;
        for (std::string hex; fields >> hex;)
            colours.push_back(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
        frames.push_back(colours);
    }
    return frames;
}

// What the killed program's transfer left in the chain may latch once, as
// the new program stops it; every frame after that is the demo's own.
TEST(Ledemu, the_demo_on_a_dirty_board_shows_its_own_frames)
{
    for (const char *pin : {"18", "21"}) {
        SCOPED_TRACE(testing::Message() << "GPIO " << pin);
        const temp_file log("ledemu-dirty", ".log");
        const process_result r = run_ledemu({"--dirty-boot", "--frames", "4", "--no-display", "--log-frames", log, "--",
                                             "-g", pin, "-x", "3", "-y", "2", "-s", "grb"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const std::vector<std::vector<uint32_t>> frames = logged_frames(log, std::stoi(pin));
        const auto animation = animation_frames(3, 2, 0x00081000, 4);
        const auto first = std::find(frames.begin(), frames.end(), animation.front());
        ASSERT_NE(first, frames.end()) << r.err;
        EXPECT_LE(first - frames.begin(), 1) << "at most the earlier program's frame before the demo's";
        const std::vector<std::vector<uint32_t>> own(first, frames.end());
        ASSERT_GE(own.size(), 3u) << r.err;
        EXPECT_EQ(own, std::vector<std::vector<uint32_t>>(animation.begin(), animation.begin() + own.size()));
        EXPECT_FALSE(contains(r.err, "the program left")) << r.err;
    }
}

// The demo drives GPIO 18 while the only chain is on GPIO 21: no frame
// ever latches, and the launcher says so after 10 s of emulated time.
TEST(Ledemu, frames_that_never_latch_end_the_program_with_what_the_pins_saw)
{
    const process_result r = run_ledemu({"--frames", "2", "--no-display", "--chain", "21:4"});
    EXPECT_EQ(r.exit_status, 124) << r.err;
    EXPECT_TRUE(contains(r.err, "ledemu: no frame latched in 10 s of emulated time\n")) << r.err;
    // The demo goes on sending on GPIO 18, so the line is caught at the
    // deadline high or low, mid-frame or between frames.
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("\nledemu: gpio18: PWM, [1-9][0-9]* level changes, now (low|high)\n")))
        << r.err;
    // The demo says nothing here: every line is the launcher's own.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("ledemu: ", 0), 0u) << line;
}

// The lines of `text` that contain `part`.
std::vector<std::string> lines_with(const std::string &text, const std::string &part)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

std::string temp_path(const std::string &name)
{
    return (std::filesystem::path(testing::TempDir()) / (std::to_string(getpid()) + "-" + name)).string();
}

constexpr int demo_gbr = 0x00080010;

TEST(Ledemu, the_quick_start_shows_the_demos_own_palette)
{
    // No options, as the demo preset runs it: the chain follows the demo's
    // default strip, gbr, and decodes the very colours of its animation.
    const process_result r = run_ledemu({"--frames", "1", "--no-display", "--report"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const pin_report gpio18 = report_of(r.err, 18);
    EXPECT_EQ(gpio18.frames, 1) << r.err;
    EXPECT_EQ(gpio18.last_frame, animation_frames(8, 8, demo_gbr, 1).front()) << r.err;
    EXPECT_EQ(lines_with(r.err, "64 LEDs (ws2812b GBR)").size(), 1u) << r.err;
}

TEST(Ledemu, chain_fields_after_the_count_are_told_apart_by_value)
{
    const struct {
        const char *spec, *named;
        bool demo_colours;
    } rows[] = {
        {"18:8:gbr", "(ws2812b GBR)", true},
        {"18:8", "(ws2812b GRB)", false},
        {"18:8:ws2811", "(ws2811 RGB)", false},
        {"18:8:GBR:ws2812", "(ws2812 GBR)", true},
        {"18:8:sk6812-rgbw", "(sk6812-rgbw GRBW)", false},
        {"18:8:grbw", "(sk6812-rgbw GRBW)", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.spec);
        const process_result r =
            run_ledemu({"--frames", "2", "--no-display", "--report", "--chain", row.spec, "--", "-x", "4", "-y", "2"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(lines_with(r.err, row.named).size(), 1u) << r.err;
        const pin_report gpio18 = report_of(r.err, 18);
        EXPECT_EQ(gpio18.last_frame == animation_frames(4, 2, demo_gbr, 2).back(), row.demo_colours) << r.err;
        // A chain that reads other colours than the demo sends is named.
        EXPECT_EQ(lines_with(r.err, "the demo sends its colours in the order GBR").size(), row.demo_colours ? 0u : 1u)
            << r.err;
    }
}

TEST(Ledemu, a_timing_violation_is_reported_once_per_kind_with_its_count)
{
    const process_result r = run_ledemu(
        {"--frames", "6", "--no-display", "--report", "--chain", "18:8:ws2811:gbr", "--", "-x", "4", "-y", "2"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> t0h = lines_with(r.err, "T0H"), t1h = lines_with(r.err, "T1H");
    ASSERT_EQ(t0h.size(), 1u) << r.err;
    ASSERT_EQ(t1h.size(), 1u) << r.err;
    const std::regex line(R"(ledemu: gpio18: timing violation, warning: T1H 0\.833 us, outside 0\.450-0\.750 us: )"
                          R"((\d+) bits in (\d+) frames; the chips still decode it)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t1h[0], m, line)) << t1h[0];
    EXPECT_GE(std::stoi(m[2]), 6);
    EXPECT_GT(std::stoi(m[1]), 6 * 8) << "every 1 bit of every frame counted";
    EXPECT_EQ(report_of(r.err, 18).last_frame, animation_frames(4, 2, demo_gbr, 6).back()) << "and it decodes";
}

TEST(Ledemu, pins_that_latched_nothing_are_listed_with_what_they_saw)
{
    const process_result r =
        run_ledemu({"--no-display", "--report", "--chain", "18:3", "--chain", "12:3", "--", BLINK_PATH});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(lines_with(r.err, "ledemu: gpio12: not driven, 3 LEDs (ws2812b GRB): latched nothing; saw 0 pulses, "
                                "line low at the end")
                  .size(),
              1u)
        << r.err;
}

TEST(Ledemu, the_demos_invert_shows_its_animation_behind_an_inverting_level_shifter)
{
    for (const char *spec : {"18:8:ws2812b:gbr:inverted", "18:8:inverted:gbr"}) {
        SCOPED_TRACE(spec);
        const process_result r = run_ledemu(
            {"--frames", "3", "--no-display", "--report", "--chain", spec, "--", "-i", "-x", "4", "-y", "2"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(report_of(r.err, 18).last_frame, animation_frames(4, 2, demo_gbr, 3).back()) << r.err;
        EXPECT_EQ(lines_with(r.err, "(ws2812b GBR, inverted)").size(), 1u) << r.err;
        EXPECT_TRUE(lines_with(r.err, "violation").empty()) << r.err;
        EXPECT_TRUE(lines_with(r.err, "idles high").empty()) << r.err;
    }
}

TEST(Ledemu, a_pin_idling_high_without_an_inverter_gets_one_hint)
{
    // Five whole frames at least, each of which holds the line high.
    const temp_file vcd("ledemu-idle-high", ".vcd");
    const process_result r =
        run_ledemu({"--no-display", "--vcd", vcd, "--", "-i", "-x", "4", "-y", "2"}, signal_after_bursts(SIGTERM, vcd, 6));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> hints = lines_with(r.err, "idles high");
    ASSERT_EQ(hints.size(), 1u) << r.err;
    EXPECT_EQ(hints[0], "ledemu: gpio18 idles high: if an inverting level shifter sits between the pin and the LEDs, "
                        "say so with --chain 18:COUNT:ws2812b:gbr:inverted")
        << "the chain the hint gives reads the demo's order";
}

// PCM and SPI invert their symbols but leave the line low around a frame:
// behind an inverter the LEDs never see a reset, and the report says so.
TEST(Ledemu, pcm_and_spi_inversion_behind_an_inverter_is_a_timing_violation)
{
    for (const char *pin : {"21", "10"}) {
        SCOPED_TRACE(pin);
        const temp_file vcd("ledemu-inverted", ".vcd");  // two whole frames at least
        const std::string spec = std::string(pin) + ":9:inverted";
        const process_result r =
            run_ledemu({"--no-display", "--report", "--vcd", vcd, "--chain", spec, "--", "-g", pin, "-i", "-x", "3", "-y",
                        "3"},
                       signal_after_bursts(SIGTERM, vcd, 3));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const std::string prefix = std::string("ledemu: gpio") + pin + ": ";
        EXPECT_EQ(lines_with(r.err, prefix).size(), 2u) << r.err;
        EXPECT_EQ(lines_with(r.err, "latched nothing").size(), 1u) << r.err;
        EXPECT_EQ(lines_with(r.err, prefix + "timing violation, error: line held high for ").size(), 1u) << r.err;
    }
}

// ---- what used to surprise a user

TEST(Ledemu, the_program_dies_with_the_launcher)
{
    if (!emulator.empty())
        GTEST_SKIP() << "the launcher runs under the emulator here";
    const temp_file log("ledemu-dies", ".log");
    const pid_t launcher = fork();
    if (launcher == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        std::vector<std::string> args = {ledemu, "--no-display", "--log-frames", log};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(ledemu.c_str(), argv.data());
        _exit(127);
    }
    // The demo is the launcher's child, and in its frame loop once a frame latched.
    pid_t program = 0;
    EXPECT_TRUE(wait_until([&] {
        std::ifstream children("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children");
        return static_cast<bool>(children >> program) && program > 0;
    })) << "the launcher started no program";
    EXPECT_TRUE(wait_until([&] { return log.lines() >= 1; })) << "the demo latched no frame";
    kill(launcher, SIGKILL);
    int status;
    waitpid(launcher, &status, 0);
    if (program <= 0)
        return;
    const bool gone = wait_until([&] {
        std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
    });
    EXPECT_TRUE(gone) << "program " << program << " outlived the launcher";
    if (!gone)
        kill(program, SIGKILL);
}

TEST(Ledemu, a_waveform_file_that_cannot_be_written_stops_the_run_before_it_starts)
{
    const process_result r = run_ledemu({"--no-display", "--vcd", "/nonexistent-folder/demo.vcd"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "") << "the demo did not run";
    EXPECT_EQ(r.err, "ledemu: cannot write the waveform file /nonexistent-folder/demo.vcd: No such file or directory\n");
}

TEST(Ledemu, the_waveform_and_the_report_survive_a_program_that_crashes)
{
    const std::string vcd = temp_path("crash.vcd");
    const process_result r =
        run_ledemu({"--no-display", "--report", "--vcd", vcd, "--chain", "18:3", "--", TALK_PATH, "5", "abort"});
    EXPECT_EQ(r.exit_status, 128 + SIGABRT) << r.err;
    const pin_report gpio18 = report_of(r.err, 18);
    EXPECT_EQ(gpio18.frames, 5) << r.err;
    EXPECT_EQ(gpio18.last_frame, (std::vector<uint32_t>{0x000005, 0x000500, 0x050000})) << r.err;
    std::ifstream in(vcd);
    const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(vcd);
    EXPECT_EQ(dump.rfind("$version", 0), 0u);
    EXPECT_GT(std::count(dump.begin(), dump.end(), '#'), 5 * 3 * 24) << "every frame's bits are in the file";
}

TEST(Ledemu, the_waveform_is_written_as_the_run_goes_so_memory_stays_flat)
{
    if (!emulator.empty())
        GTEST_SKIP() << "the emulator's own memory would be measured";
    const std::string vcd = temp_path("flat.vcd");
    process_options options;
    // A sanitizer keeps freed memory aside for a while; that is not ours.
    options.extra_env = {"ASAN_OPTIONS=quarantine_size_mb=0"};
    auto run = [&](const char *frames) {
        const process_result r = run_ledemu({"--no-display", "--frames", frames, "--vcd", vcd, "--chain",
                                             "18:300:gbr", "--", "-x", "30", "-y", "10"},
                                            options);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        return usage.ru_maxrss;  // KiB, the largest program waited for so far
    };
    const long after_few = run("4");
    const long after_many = run("40");
    const auto size = std::filesystem::file_size(vcd);
    std::filesystem::remove(vcd);
    // 36 frames more of 300 LEDs, 14400 edges of 16 bytes each, kept in
    // memory would be 8.3 MB; the peak of a run on a loaded machine varies
    // by about 1 MB with how the program's and the board's threads meet.
    EXPECT_LT(after_many - after_few, 3072) << "KiB more for 36 more frames";
    EXPECT_GT(size, 16u * 14400u * 30u) << "the file has them all";
}

// The 3 A+ and the Zero 2 W are in the driver's board table; the new-style
// code of a Compute Module 1 is not, and is driven by its processor.
TEST(Ledemu, the_demo_runs_on_every_later_board_and_on_one_the_drivers_table_lacks)
{
    for (const char *code : {"9020e0", "902120", "900061"}) {
        SCOPED_TRACE(code);
        const process_result r =
            run_ledemu({"--frames", "2", "--no-display", "--report", "--board", code, "--", "-x", "2", "-y", "2"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(report_of(r.err, 18).frames, 2) << r.err;
        EXPECT_NE(r.err.find("ledemu: guest errors: 0\n"), std::string::npos) << r.err;
    }
}

TEST(Ledemu, a_file_that_cannot_be_run_says_why)
{
    if (!emulator.empty())
        GTEST_SKIP() << "the emulator runs the file and says why it cannot";
    const std::string folder = temp_path("programs");
    std::filesystem::create_directories(folder);
    const std::string plain = folder + "/plain.txt";
    std::ofstream(plain) << "not a program\n";
    const std::string binary_junk = folder + "/junk";
    std::ofstream(binary_junk) << std::string("\x7f" "ELF\x01\x02\x03 junk", 12);
    std::filesystem::permissions(binary_junk, std::filesystem::perms::owner_all);
    const std::string script = folder + "/script";
    std::ofstream(script) << "#!/nonexistent/interpreter\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    const std::string here = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    const struct {
        std::string file, why;
    } rows[] = {
        {plain, "it is not executable (chmod +x " + plain + ")"},
        {folder, "it is a folder"},
        {"plain.txt", "no program of that name on PATH; for the file in this folder, write ./plain.txt"},
        {script, "the file exists, but the interpreter or loader it names does not"},
        {binary_junk, "it is not a program for this machine, nor a script with a #! line"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        const process_result r = run_ledemu({"--no-display", "--", row.file});
        EXPECT_EQ(r.exit_status, 127);
        EXPECT_EQ(r.err, "ledemu: cannot run " + row.file + ": " + row.why + "\n");
    }
    std::filesystem::current_path(here);
    std::filesystem::remove_all(folder);
}

TEST(Ledemu, every_message_starts_with_the_program_name)
{
    const std::vector<std::vector<std::string>> runs = {
        {"--frames", "2", "--no-display", "--report", "--chain", "18:8:ws2811", "--chain", "12:1", "--", "-x", "4",
         "-y", "2"},
        {"--no-display", "--board", "9020e0", "--frames", "1", "--chain", "18:4:grb"},
        {"--chain", "18"},
        {"--vcd", "/nonexistent-folder/x.vcd"},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const process_result r = run_ledemu(args);
        std::istringstream lines(r.err);
        std::string first;
        std::getline(lines, first);
        EXPECT_EQ(first.rfind("ledemu: ", 0), 0u) << r.err;
        for (std::string line; std::getline(lines, line);) {
            const bool programs_own = line.rfind("ws2811_init failed", 0) == 0;
            const bool usage = r.exit_status == 2 && line.rfind("ledemu: ", 0) != 0;
            if (!programs_own && !usage) {
                EXPECT_EQ(line.rfind("ledemu: ", 0), 0u) << line;
            }
        }
        if (r.err.find("Usage") != std::string::npos) {
            EXPECT_NE(r.err.find("Usage: ledemu "), std::string::npos);
        }
    }
}

// ---- signals, and files that cannot be written

// Signals sent to the launcher are the program's, and the launcher ends
// when the program does, with its status. talk's "catch" handles each and
// ends with its number; "hold" handles SIGINT and SIGTERM only and dies of
// the others, the board's report written first.
TEST(Ledemu, signals_sent_to_the_launcher_reach_the_program_and_it_ends_with_the_programs_status)
{
    const struct {
        int signum;
        const char *mode;
        int status;
    } rows[] = {
        {SIGHUP, "catch", SIGHUP},   {SIGINT, "catch", SIGINT},         {SIGQUIT, "catch", SIGQUIT},
        {SIGTERM, "catch", SIGTERM}, {SIGUSR1, "catch", SIGUSR1},       {SIGUSR2, "catch", SIGUSR2},
        {SIGUSR1, "hold", 128 + SIGUSR1}, {SIGHUP, "hold", 128 + SIGHUP},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << strsignal(row.signum) << ", talk " << row.mode);
        // Once the frame has latched: the report then counts it however
        // the program ends.
        const temp_file log("ledemu-passed", ".log");
        const process_result r =
            run_ledemu({"--no-display", "--report", "--log-frames", log, "--chain", "18:3", "--", TALK_PATH, "1", row.mode},
                       signal_after_frames(row.signum, log, 1));
        EXPECT_EQ(r.exit_status, row.status) << r.err;
        if (row.status == row.signum) {
            EXPECT_TRUE(contains(r.out, "caught " + std::to_string(row.signum) + "\n")) << r.out;
        }
        EXPECT_EQ(report_of(r.err, 18).frames, 1) << "the board's report, however the program ended: " << r.err;
    }
}

// Python installs its KeyboardInterrupt only over the default action of
// SIGINT, which the board's own handler stands in for: so a script's
// clean-up on Ctrl-C runs as on a board.
TEST(Ledemu, python_gets_keyboard_interrupt_on_sigint)
{
    if (!emulator.empty())
        GTEST_SKIP() << "the cross-built library cannot be loaded by this machine's Python";
    process_options options = python_options();
    options.send_signal = SIGINT;
    options.signal_when = [](const process_result &r) { return contains(r.out, "ready\n"); };
    const process_result r = run_ledemu({"--no-display", "--", "python3", "-c",
                                         "import time\n"
                                         "try:\n"
                                         "    print('ready', flush=True)\n"
                                         "    time.sleep(120)\n"
                                         "except KeyboardInterrupt:\n"
                                         "    print('interrupted')\n"},
                                        options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "ready\ninterrupted\n") << r.err;
}

// A word for bash, in single quotes.
std::string quoted(const std::string &word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The launcher with `args`, as a command for bash.
std::string ledemu_command(const std::vector<std::string> &args)
{
    std::string command = quoted(ledemu);
    for (const std::string &arg : args)
        command += " " + quoted(arg);
    return command;
}

// A signal ignored when the launcher starts, as nohup leaves SIGHUP, is
// ignored by the program too, the board's own handlers notwithstanding.
TEST(Ledemu, a_signal_ignored_from_the_start_stays_ignored_for_the_program)
{
    if (!emulator.empty())
        GTEST_SKIP() << "the shell that ignores the signal runs on this machine, the launcher under the emulator";
    const process_result r = run_process(
        "/bin/bash", {"-c", "trap '' HUP; exec " + ledemu_command({"--no-display", "--", "/bin/grep", "SigIgn", "/proc/self/status"})});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const unsigned long long mask = std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
    EXPECT_TRUE(mask & (1ull << (SIGHUP - 1))) << r.out;
}

int times_in(const std::string &text, const std::string &part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// Each file a pipe whose reader goes once the program has rendered its
// first frame: the launcher says so once a file and goes on, the program
// runs to its end, and a run that lost what it was to write ends with
// status 74.
TEST(Ledemu, files_whose_reader_has_gone_are_said_once_and_the_program_runs_to_its_end)
{
    std::vector<std::string> args = {"--no-display", "--report", "--chain", "18:3"};
    std::vector<int> readers, writers;
    std::vector<std::string> files;
    for (const char *option : {"--log-frames", "--log-latches", "--vcd"}) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        fcntl(ends[1], F_SETFD, 0);  // the launcher's to open, the reader the test's alone
        readers.push_back(ends[0]);
        writers.push_back(ends[1]);
        files.push_back("/dev/fd/" + std::to_string(ends[1]));
        args.insert(args.end(), {option, files.back()});
    }
    args.insert(args.end(), {"--", TALK_PATH, "20"});
    process_options options;
    // A signal the launcher takes no notice of, sent as the readers go.
    options.send_signal = SIGCONT;
    options.signal_when = [&readers](const process_result &r) {
        if (!contains(r.out, "out 0\n"))
            return false;
        for (int reader : readers)
            close(reader);
        return true;
    };
    const process_result r = run_ledemu(args, options);
    EXPECT_EQ(r.exit_status, EX_IOERR) << r.err;
    EXPECT_EQ(report_of(r.err, 18).frames, 20) << r.err;
    for (const std::string &file : files)
        EXPECT_EQ(times_in(r.err, "ledemu: cannot write " + file + ": Broken pipe"), 1) << r.err;
    for (int writer : writers)
        close(writer);
}

// Each file alone on a full disk: a tmpfs of 16 KiB in a mount namespace
// of the test's own, filled but for one page or all of it.
TEST(Ledemu, a_file_on_a_full_disk_is_said_once_closed_as_far_as_it_got_and_the_status_is_74)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small tmpfs in a mount namespace of its own";
    if (!emulator.empty())
        GTEST_SKIP() << "the shell that mounts the disk runs on this machine, the launcher under the emulator";
    const struct {
        const char *option, *file;
        int filler;  // bytes of the disk taken before the run
        std::uintmax_t size;  // what the file then holds
    } rows[] = {
        {"--log-frames", "frames.log", 12288, 4096},  // the first frame's line, and a part of the second
        {"--vcd", "demo.vcd", 12288, 4096},
        {"--log-latches", "latches.log", 16384, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.option);
        const std::string folder = temp_path("full-disk");
        std::filesystem::create_directories(folder + "/disk");
        const std::string disk_file = "disk/" + std::string(row.file);
        const std::string script =
            "cd " + quoted(folder) + " && mount -t tmpfs -o size=16k tmpfs disk && head -c " +
            std::to_string(row.filler) + " /dev/zero >disk/filler || exit 99\n" +
            ledemu_command({"--no-display", "--report", "--frames", "6", "--chain", "18:300:gbr", row.option,
                            disk_file, "--", "-x", "30", "-y", "10"}) +
            "\nstatus=$?; cp " + disk_file + " . && exit $status";
        const process_result r = run_process("/usr/bin/unshare", {"-m", "bash", "-c", script});
        if (r.exit_status == 99 || contains(r.err, "unshare failed")) {
            std::filesystem::remove_all(folder);
            GTEST_SKIP() << "root here may not mount a tmpfs in a mount namespace of its own: " << r.err;
        }
        EXPECT_EQ(r.exit_status, EX_IOERR) << r.err;
        EXPECT_EQ(r.out, "\n") << "the demo ran its exit sequence";
        EXPECT_GE(report_of(r.err, 18).frames, 6) << "one more may latch before the demo sees SIGTERM: " << r.err;
        EXPECT_EQ(times_in(r.err, "ledemu: cannot write " + disk_file + ": No space left on device"), 1) << r.err;
        const std::string kept = folder + "/" + row.file;
        EXPECT_EQ(std::filesystem::file_size(kept), row.size);
        std::ifstream in(kept);
        std::string first;
        std::getline(in, first);
        if (row.option == std::string("--log-frames")) {
            std::istringstream fields(first);
            std::string time, pin, frame;
            fields >> time >> pin >> frame;
            EXPECT_EQ(pin + " " + frame, "18 1");
            EXPECT_EQ(std::distance(std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()),
                      300)
                << "the first frame's line whole";
        } else if (row.size > 0) {
            EXPECT_EQ(first.rfind("$version", 0), 0u) << first;
        }
        std::filesystem::remove_all(folder);
    }
}

} // namespace

namespace {

// A program rendering distinct frames back to back through the driver's
// parallel output, on 8 and on 16 lanes: the launcher decodes every
// frame of every lane, whole and in order.
TEST(Ledemu, decodes_every_frame_of_every_lane_of_the_parallel_output)
{
    using namespace emu_test::lane_frames;
    constexpr int frames = 5;
    for (int lanes : {8, 16}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        const std::string log =
            testing::TempDir() + std::to_string(getpid()) + "-ledemu_parallel_" + std::to_string(lanes) + ".log";
        std::vector<std::string> args{"--no-display", "--report", "--log-frames", log};
        for (int lane = 0; lane < lanes; ++lane)
            args.insert(args.end(),
                        {"--chain", std::to_string(8 + lane) + ":" + std::to_string(leds_of(lane)) + ":ws2812b:RGB"});
        args.insert(args.end(), {"--", PARALLEL_LANES_PATH, std::to_string(lanes), std::to_string(frames)});
        const process_result r = run_ledemu(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "ledemu: guest errors: 0\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "the program left")) << r.err;
        for (int lane = 0; lane < lanes; ++lane) {
            SCOPED_TRACE(testing::Message() << "lane " << lane);
            EXPECT_EQ(report_of(r.err, 8 + lane).mode, "SMI");
            std::vector<std::vector<uint32_t>> expected;
            for (int f = 0; f < frames; ++f) {
                expected.emplace_back();
                for (int i = 0; i < leds_of(lane); ++i)
                    expected.back().push_back(colour(f, lane, i));
            }
            EXPECT_EQ(logged_frames(log, 8 + lane), expected);
        }
        std::remove(log.c_str());
    }
}

} // namespace
