// The driver's parallel output under the launcher, its waveform decoded
// by sigrok-cli on the first and the last lane: every frame rendered
// back to back arrives whole and in order.
#include "run_process.h"
#include "sigrok.h"
#include "smi_lanes.h"

#include <unistd.h>

#include <filesystem>

namespace {

TEST(parallel_sigrok, sigrok_decodes_every_frame_of_two_lanes_of_8_and_of_16)
{
    REQUIRE_SIGROK(sigrok);
    using namespace emu_test::lane_frames;
    constexpr int frames = 4;
    for (int lanes : {8, 16}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        const std::filesystem::path vcd = std::filesystem::path(testing::TempDir()) /
                                          ("parallel-" + std::to_string(getpid()) + "-" + std::to_string(lanes) + ".vcd");
        std::vector<std::string> args{"--no-display", "--vcd", vcd.string()};
        for (int lane = 0; lane < lanes; ++lane)
            args.insert(args.end(),
                        {"--chain", std::to_string(8 + lane) + ":" + std::to_string(leds_of(lane)) + ":ws2812b:RGB"});
        args.insert(args.end(), {"--", PARALLEL_LANES_PATH, std::to_string(lanes), std::to_string(frames)});
        const process_result r = run_process(LEDEMU_PATH, args);
        ASSERT_EQ(r.exit_status, 0) << r.err;

        for (int lane : {0, lanes - 1}) {
            SCOPED_TRACE(testing::Message() << "lane " << lane);
            // The wire carries R, G, B; the decoder reads them as G, R, B.
            std::vector<uint32_t> expected;
            for (int f = 0; f < frames; ++f)
                for (int i = 0; i < leds_of(lane); ++i) {
                    const uint32_t c = colour(f, lane, i);
                    expected.push_back((c & 0xFF0000) >> 8 | (c & 0xFF00) << 8 | (c & 0xFF));
                }
            bool ok = false;
            std::string output;
            const std::vector<uint32_t> decoded =
                sigrok_ws281x_colours(sigrok, vcd.string(), "gpio" + std::to_string(8 + lane), ok, output, 20);
            ASSERT_TRUE(ok) << output;
            EXPECT_EQ(decoded, expected) << output;
        }
        std::filesystem::remove(vcd);
    }
}

} // namespace
