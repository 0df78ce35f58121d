#include "animation.h"
#include "run_process.h"
#include "sigrok.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

TEST(LedemuVcd, the_demos_waveform_decodes_to_its_animation)
{
    REQUIRE_SIGROK(sigrok);
    const std::filesystem::path vcd =
        std::filesystem::path(testing::TempDir()) / ("demo-" + std::to_string(getpid()) + ".vcd");
    const process_result r =
        run_process(LEDEMU_PATH, {"--frames", "3", "--no-display", "--vcd", vcd.string(), "--", "-x", "4", "-y", "2"});
    ASSERT_EQ(r.exit_status, 0) << r.err;

    // The frames lie 66 ms apart: one sample per 100 ns keeps the decoder
    // quick and still gives four samples to the shortest pulse (417 ns).
    bool ok = false;
    std::string output;
    const std::vector<uint32_t> decoded = sigrok_ws281x_colours(sigrok, vcd.string(), "gpio18", ok, output, 100);
    std::filesystem::remove(vcd);
    ASSERT_TRUE(ok) << output;

    // The demo's strip type "gbr" sends green, blue, red; the decoder reads
    // the bytes as green, red, blue.
    std::vector<uint32_t> expected;
    for (const auto &frame : animation_frames(4, 2, 0x00080010, 3))
        for (uint32_t c : frame) {
            const uint32_t r8 = (c >> 16) & 0xFF, g8 = (c >> 8) & 0xFF, b8 = c & 0xFF;
            expected.push_back(b8 << 16 | g8 << 8 | r8);
        }
    EXPECT_EQ(decoded, expected) << output;
}

} // namespace
