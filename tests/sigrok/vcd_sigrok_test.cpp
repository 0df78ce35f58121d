/*
 * Sends known frames over emulated pins, writes the pins' waveforms to a VCD file and has sigrok
 * decode it. The chain on GPIO 18 supplies the expected colours, so two independent readings of
 * one signal must agree. GPIO 12 shares the file with different data.
 */
#include "led_chain.h"
#include "pin.h"
#include "sigrok.h"
#include "symbol_wire.h"
#include "vcd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

using emu::us;

namespace {

// Sends `frames` of 24-bit wire words with a 60 us reset after each.
void send(emu::pin &pin, const std::vector<std::vector<uint32_t>> &frames)
{
    symbol_wire wire(pin);
    wire.low(us(10));
    for (const auto &leds : frames) {
        // High byte first: 0x123456 goes out as 0x12, 0x34, 0x56.
        for (uint32_t led : leds)
            wire.bytes({static_cast<uint8_t>(led >> 16), static_cast<uint8_t>(led >> 8), static_cast<uint8_t>(led)});
        wire.low(us(60));
    }
}

TEST(Vcd, sigrok_decodes_the_colours_the_led_chain_latched)
{
    REQUIRE_SIGROK(sigrok);

    emu::pin gpio12(12), gpio18(18);
    auto &chain = gpio18.attach(std::make_shared<emu::led_chain>(3, emu::chip::ws2812b));
    gpio12.attach(std::make_shared<emu::led_chain>(3, emu::chip::ws2812b));
    // Wire order GRB.
    const std::vector<std::vector<uint32_t>> frames = {{0xFF0000, 0x00FF00, 0x0000FF}, {0x123456, 0x80C001, 0x7E5A3C}};
    std::vector<uint32_t> latched;
    for (const auto &frame : frames) {
        // One frame per call, so its colours are read before the next frame replaces them.
        send(gpio18, {frame});
        for (int i = 0; i < chain.count(); i++)
            latched.push_back(chain.colour(i));
    }
    // All ones here, so decoding the wrong channel cannot match.
    send(gpio12, {{0xFFFFFF, 0xFFFFFF, 0xFFFFFF}});
    ASSERT_EQ(chain.frames_latched(), frames.size());

    const std::filesystem::path file =
        std::filesystem::path(testing::TempDir()) / ("leds-" + std::to_string(getpid()) + ".vcd");
    {
        // The inner scope closes the stream, flushing the file before sigrok reads it.
        std::ofstream out(file);
        emu::write_vcd(out, {&gpio12, &gpio18});
    }
    bool ok = false;
    std::string output;
    const std::vector<uint32_t> decoded = sigrok_ws281x_colours(sigrok, file.string(), "gpio18", ok, output);
    // Removed before the assertions, since a failing ASSERT_TRUE returns at once.
    std::filesystem::remove(file);
    ASSERT_TRUE(ok) << output;
    EXPECT_EQ(decoded, latched) << output;
}

} // namespace
