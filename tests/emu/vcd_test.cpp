#include "led_chain.h"
#include "pin.h"
#include "symbol_wire.h"
#include "vcd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using emu::ns;
using emu::us;

namespace {

TEST(Vcd, one_signal_per_pin_with_its_changes_in_nanoseconds)
{
    emu::pin gpio12(12), gpio18(18);
    gpio12.drive(1000, true);
    gpio12.drive(1400, false);  // within the same nanosecond: no change
    gpio12.drive(2500, true);   // rounds to 3 ns
    gpio12.advance(ns(10));
    gpio18.set_recording(false);
    gpio18.advance(ns(4));
    gpio18.set_recording(true);  // unknown before 4 ns
    gpio18.drive(ns(6), true);
    gpio18.advance(ns(8));
    gpio18.set_recording(false);  // and after 8 ns

    std::ostringstream out;
    emu::write_vcd(out, {&gpio12, &gpio18});
    EXPECT_EQ(out.str(), "$version ws2811 emulated board $end\n"
                         "$timescale 1 ns $end\n"
                         "$scope module board $end\n"
                         "$var wire 1 ! gpio12 $end\n"
                         "$var wire 1 \" gpio18 $end\n"
                         "$upscope $end\n"
                         "$enddefinitions $end\n"
                         "#0\n"
                         "$dumpvars\n"
                         "0!\n"
                         "x\"\n"
                         "$end\n"
                         "#3\n"
                         "1!\n"
                         "#4\n"
                         "0\"\n"
                         "#6\n"
                         "1\"\n"
                         "#8\n"
                         "x\"\n"
                         "#10\n");
}

TEST(Vcd, refuses_no_pins_and_a_pin_given_twice)
{
    emu::pin gpio18(18), other_gpio18(18);
    std::ostringstream out;
    EXPECT_THROW(emu::write_vcd(out, {}), std::invalid_argument);
    EXPECT_THROW(emu::write_vcd(out, {&gpio18, &other_gpio18}), std::invalid_argument);
}

std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Sends `frames` of 24-bit wire words with a 60 us reset after each.
void send(emu::pin &pin, const std::vector<std::vector<uint32_t>> &frames)
{
    symbol_wire wire(pin);
    wire.low(us(10));
    for (const auto &leds : frames) {
        for (uint32_t led : leds)
            wire.bytes({static_cast<uint8_t>(led >> 16), static_cast<uint8_t>(led >> 8), static_cast<uint8_t>(led)});
        wire.low(us(60));
    }
}

TEST(Vcd, sigrok_decodes_the_colours_the_led_chain_latched)
{
    const std::string sigrok = find_program("sigrok-cli");
    if (sigrok.empty()) {
        if (std::getenv("CI"))
            FAIL() << "sigrok-cli is not installed; CI must cross-check the LED model with it";
        GTEST_SKIP() << "sigrok-cli is not installed: skipping the cross-check of the LED model "
                        "against sigrok's rgb_led_ws281x decoder";
    }

    emu::pin gpio12(12), gpio18(18);
    auto &chain = gpio18.attach(std::make_shared<emu::led_chain>(3, emu::chip::ws2812b));
    gpio12.attach(std::make_shared<emu::led_chain>(3, emu::chip::ws2812b));
    // Wire order GRB.
    const std::vector<std::vector<uint32_t>> frames = {{0xFF0000, 0x00FF00, 0x0000FF}, {0x123456, 0x80C001, 0x7E5A3C}};
    std::vector<uint32_t> latched;
    for (const auto &frame : frames) {
        send(gpio18, {frame});
        for (int i = 0; i < chain.count(); i++)
            latched.push_back(chain.colour(i));
    }
    send(gpio12, {{0xFFFFFF, 0xFFFFFF, 0xFFFFFF}});
    ASSERT_EQ(chain.frames_latched(), frames.size());

    const std::filesystem::path file =
        std::filesystem::path(testing::TempDir()) / ("leds-" + std::to_string(getpid()) + ".vcd");
    {
        std::ofstream out(file);
        emu::write_vcd(out, {&gpio12, &gpio18});
    }
    const std::string command = "'" + sigrok + "' -I vcd -i '" + file.string() +
                                "' -P rgb_led_ws281x:din=gpio18 -A rgb_led_ws281x=rgb 2>&1";
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pclose(pipe);
    std::filesystem::remove(file);
    ASSERT_EQ(status, 0) << command << "\n" << output;

    // Lines "rgb_led_ws281x-1: #rrggbb", one per LED and frame.
    std::vector<uint32_t> decoded;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto hash = line.find(": #");
        ASSERT_NE(hash, std::string::npos) << line;
        decoded.push_back(static_cast<uint32_t>(std::stoul(line.substr(hash + 3), nullptr, 16)));
    }
    EXPECT_EQ(decoded, latched) << output;
}

} // namespace
