// Chains longer than one DMA control block carries: the lite channels
// move at most 65535 bytes per block, and such frames go out whole and
// without a seam as blocks chained back to back.
#include "board_fixture.h"
#include "encode.h"

#include <algorithm>

namespace {

using long_chains = on_board;

constexpr uint32_t lite_block_limit = 65535;

struct long_chain_case {
    const char *name;
    int dmanum;
    int pin0, count0, pin1, count1;
    uint32_t blocks;  // control blocks of the frame
};

const long_chain_case long_chain_cases[] = {
    // The demo at -x 60 -y 50: 3000 LEDs, 72000 bytes.
    {"PWM, 3000 LEDs on channel 10", 10, 18, 3000, 0, 0, 2},
    {"PWM, both channels, channel 14", 14, 18, 2000, 13, 3000, 2},
    {"PWM, 2700 LEDs: one block still", 10, 18, 2700, 0, 0, 1},
    {"PWM, 6000 LEDs on channel 7", 7, 12, 6000, 0, 0, 3},
    {"PCM, 6000 LEDs", 10, 21, 6000, 0, 0, 2},
    {"PWM, 3000 LEDs on full channel 5", 5, 18, 3000, 0, 0, 1},
};

TEST_F(long_chains, frames_longer_than_one_control_block_latch_whole_on_every_led)
{
    for (const long_chain_case &t : long_chain_cases) {
        SCOPED_TRACE(t.name);
        boot(pi3);
        emu::led_chain &chain0 = board->attach_chain(t.pin0, t.count0);
        emu::led_chain *chain1 = t.pin1 ? &board->attach_chain(t.pin1, t.count1) : nullptr;
        ws2811_t ws = config(t.pin0, t.count0, t.pin1, t.count1);
        ws.dmanum = t.dmanum;
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);

        // The chain in the firmware block: each block within the limit,
        // each source following on from the last, the last ending it.
        const emu::firmware_block block = board->firmware_blocks().at(0);
        const uint32_t raw_bus = block.bus_address + 32 * t.blocks;
        uint32_t source = raw_bus, total = 0;
        for (uint32_t i = 0; i < t.blocks; i++) {
            const uint32_t cb = block.physical + 32 * i;
            EXPECT_EQ(board->peek(cb + 0x04), source) << "block " << i;
            const uint32_t length = board->peek(cb + 0x0C);
            if (t.dmanum >= 7) {
                EXPECT_LE(length, lite_block_limit) << "block " << i;
            }
            EXPECT_EQ(length % 4, 0u) << "block " << i;
            EXPECT_EQ(board->peek(cb + 0x14), i + 1 < t.blocks ? block.bus_address + 32 * (i + 1) : 0u)
                << "block " << i;
            source += length;
            total += length;
        }
        const int max_count = std::max(t.count0, t.count1);
        EXPECT_EQ(total, t.pin0 == 21 ? pcm_byte_count(ws.freq, max_count) : pwm_byte_count(ws.freq, max_count))
            << "the whole raw bit buffer";

        paint(ws, 0, 1);
        paint(ws, 1, 2);
        show(ws);
        // A frame's chain carries its three-colour streams only, and ends there.
        const uint32_t frame_bytes = stream_bytes(ws.freq, uint64_t{3} * static_cast<uint32_t>(max_count)) *
                                     (t.pin0 == 21 ? 1 : 2);
        uint32_t sent = 0, cb = block.physical, blocks = 0;
        for (; blocks < t.blocks; blocks++) {
            sent += board->peek(cb + 0x0C);
            const uint32_t next = board->peek(cb + 0x14);
            if (!next)
                break;
            cb = block.physical + (next - block.bus_address);
        }
        EXPECT_LT(blocks, t.blocks) << "the frame's last block ends the chain";
        EXPECT_EQ(sent, frame_bytes);
        expect_latched(chain0, ws, 0);
        if (chain1)
            expect_latched(*chain1, ws, 1);
        EXPECT_EQ(chain0.frames_latched(), 1u);
        EXPECT_TRUE(chain0.violations().empty()) << chain0.violations().front().what;
        ws2811_fini(&ws);
        TearDown();
    }
}

} // namespace
