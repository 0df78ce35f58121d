// Decoding a VCD file with sigrok-cli's WS281x decoder: the independent
// check of our LED chain model.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

inline std::string find_program(const std::string &name)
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

// sigrok-cli's path; skips the test where it is absent, and fails it in
// CI, which installs it.
#define REQUIRE_SIGROK(sigrok)                                                                     \
    const std::string sigrok = find_program("sigrok-cli");                                        \
    if (sigrok.empty()) {                                                                          \
        if (std::getenv("CI"))                                                                     \
            FAIL() << "sigrok-cli is not installed; CI must cross-check the LED model with it";   \
        GTEST_SKIP() << "sigrok-cli is not installed: skipping the cross-check of the LED model "  \
                        "against sigrok's rgb_led_ws281x decoder";                                \
    }

// The colours that the decoder finds on `signal` (e.g. "gpio18") of the
// VCD file, one per LED and frame, as 0xRRGGBB of a GRB chip: the wire
// bytes B0 B1 B2 give 0xB1B0B2. `downsample`: nanoseconds per sample (the
// file's unit is 1 ns). Sets `ok` to false when sigrok-cli fails, with
// its output in `output`.
inline std::vector<uint32_t> sigrok_ws281x_colours(const std::string &sigrok, const std::string &vcd,
                                                   const std::string &signal, bool &ok, std::string &output,
                                                   int downsample = 1)
{
    const std::string command = "'" + sigrok + "' -I vcd:downsample=" + std::to_string(downsample) + " -i '" + vcd +
                                "' -P rgb_led_ws281x:din=" + signal + " -A rgb_led_ws281x=rgb 2>&1";
    output.clear();
    std::vector<uint32_t> decoded;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ok = false;
        return decoded;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ok = pclose(pipe) == 0;
    // Lines "rgb_led_ws281x-1: #rrggbb", one per LED and frame.
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto hash = line.find(": #");
        if (hash == std::string::npos) {
            ok = false;
            continue;
        }
        decoded.push_back(static_cast<uint32_t>(std::stoul(line.substr(hash + 3), nullptr, 16)));
    }
    return decoded;
}
