#include "../emu/smi_bus.h"
#include "sigrok.h"
#include "vcd.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace emu_test;
using namespace emu_test::lane_frames;

namespace {

class smi_sigrok : public smi_lanes {};

// The first and the last of 16 lanes, written out and decoded by
// sigrok-cli: the colours it finds are the ones those chains latched.
TEST_F(smi_sigrok, sigrok_decodes_what_two_lanes_of_sixteen_latched)
{
    REQUIRE_SIGROK(sigrok);
    attach(16, leds_of);
    std::vector<uint32_t> latched[2];
    for (int f = 0; f < 2; ++f) {
        ASSERT_TRUE(send_frame(frame_bytes(f, 16)));
        for (int side = 0; side < 2; ++side) {
            const emu::led_chain &chain = *chains_[side ? 15 : 0];
            ASSERT_EQ(chain.frames_latched(), uint64_t(f + 1));
            for (int i = 0; i < chain.count(); ++i) {
                const uint32_t wire = chain.received(i);  // bytes B0 B1 B2; the decoder gives B1 B0 B2
                latched[side].push_back((wire & 0xFF00) << 8 | (wire & 0xFF0000) >> 8 | (wire & 0xFF));
            }
        }
    }
    const std::filesystem::path file =
        std::filesystem::path(testing::TempDir()) / ("smi-" + std::to_string(getpid()) + ".vcd");
    {
        std::ofstream out(file);
        emu::write_vcd(out, {&board.gpio_pin(8), &board.gpio_pin(23)});
    }
    for (int side = 0; side < 2; ++side) {
        bool ok = false;
        std::string output;
        const std::vector<uint32_t> decoded =
            sigrok_ws281x_colours(sigrok, file.string(), side ? "gpio23" : "gpio8", ok, output);
        ASSERT_TRUE(ok) << output;
        EXPECT_EQ(decoded, latched[side]) << output;
    }
    std::filesystem::remove(file);
}

} // namespace
