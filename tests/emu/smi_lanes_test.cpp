/*
 * Sends frames to LED chains on 8 and on 16 SMI data lines and compares what each chain latched
 * with the colours expected, LED by LED. The lanes are attached once per test; after that each
 * send_frame refills the DMA buffer, restarts the channel and waits for the burst to end.
 */
#include "smi_bus.h"

using namespace emu_test;
using namespace emu_test::lane_frames;

namespace {

class smi_chains : public smi_lanes, public ::testing::WithParamInterface<int> {};

TEST_P(smi_chains, every_lane_latches_each_frame_a_hand_written_dma_sequence_sends)
{
    const int lanes = GetParam();
    attach(lanes, leds_of);
    constexpr int frames = 3;
    for (int f = 0; f < frames; ++f) {
        ASSERT_TRUE(send_frame(frame_bytes(f, lanes))) << "frame " << f;
        for (int l = 0; l < lanes; ++l) {
            const emu::led_chain &chain = *chains_[l];
            // Exactly one more latch per frame: a lower count means a missed reset gap, a higher
            // one a gap inside the frame.
            ASSERT_EQ(chain.frames_latched(), uint64_t(f + 1)) << "lane " << l;
            EXPECT_EQ(chain.leds_in_last_frame(), leds_of(l)) << "lane " << l;
            for (int i = 0; i < leds_of(l); ++i)
                EXPECT_EQ(chain.received(i), colour(f, l, i)) << "frame " << f << " lane " << l << " LED " << i;
        }
    }
    for (int l = 0; l < lanes; ++l)
        EXPECT_TRUE(chains_[l]->violations().empty()) << "lane " << l << ": " << chains_[l]->violations()[0].what;
    // The message is evaluated only when the check fails, so [0] is never taken from an empty
    // list.
    EXPECT_TRUE(board.guest_errors().empty()) << board.guest_errors()[0].what;
}

TEST_P(smi_chains, a_fifo_filled_long_before_the_burst_starts_is_no_stall)
{
    // A program may be slow between starting its DMA channel and starting
    // the burst: the request waits for the burst, which is still to come.
    const int lanes = GetParam();
    attach(lanes, leds_of);
    // The channel runs 20 ms before START; wait_done's own bound counts only from START.
    ASSERT_TRUE(send_frame(frame_bytes(0, lanes), emu::us(20000)));
    EXPECT_EQ(chains_[0]->frames_latched(), 1u);
    EXPECT_TRUE(board.guest_errors().empty()) << board.guest_errors()[0].what;
}

INSTANTIATE_TEST_SUITE_P(widths, smi_chains, ::testing::Values(8, 16),
                         [](const auto &info) { return std::to_string(info.param) + "_lanes"; });

} // namespace
