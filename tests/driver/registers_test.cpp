// What the driver leaves in the serialiser, clock and DMA registers and
// in the control block, read back from the emulated board.
#include "board_fixture.h"

namespace {

// Offsets from the peripheral base, not full addresses. The tests add board->periph_base() before
// they peek or compare with a trace entry, while writes_to takes the bare offset. The 0x10xxxx
// values are clock manager registers, where each CTL sits four bytes below its DIV.
constexpr uint32_t cm_pcm_div = 0x10109C;
constexpr uint32_t cm_pwm_div = 0x1010A4;
constexpr uint32_t cm_pwm_ctl = 0x1010A0;
constexpr uint32_t cm_pcm_ctl = 0x101098;
constexpr uint32_t pwm_ctl = 0x20C000;
constexpr uint32_t pcm_cs = 0x203000;
// DMA channel register blocks are 0x100 apart from 0x7000, so channel 10 starts at 0x7000 + 10 *
// 0x100 = 0x7A00. The offsets on the next line are relative to that block.
constexpr uint32_t dma10 = 0x7A00;
constexpr uint32_t dma_cs = 0x00, dma_conblk_ad = 0x04, dma_txfr_len = 0x14, dma_debug = 0x20;

using registers = on_board;

TEST_F(registers, clock_divisor_runs_three_bits_per_data_bit_truncated)
{
    // The top byte 0x5A is the clock manager's write password and the integer divisor starts at
    // bit 12. With the 19.2 MHz oscillator, 800000 Hz needs 3 * 800000 = 2.4 MHz, so the divisor
    // is 8 and the word 0x5A008000. For 1000000 Hz, 19.2 / 3 = 6.4 is cut to 6, with the fraction
    // bits left zero.
    const struct {
        uint32_t freq, div;
    } rows[] = {{400000, 0x5A010000}, {800000, 0x5A008000}, {1000000, 0x5A006000}};
    for (const auto &r : rows) {
        for (int pin : {18, 21}) {
            SCOPED_TRACE(testing::Message() << r.freq << " Hz, pin " << pin);
            boot(pi3);
            ws2811_t ws = config(pin, 8);
            ws.freq = r.freq;
            ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
            const auto divs = writes_to(pin == 18 ? cm_pwm_div : cm_pcm_div);
            ASSERT_EQ(divs.size(), 1u);
            EXPECT_EQ(divs[0].value, r.div);
            ws2811_fini(&ws);
            // Each pass boots its own board, so the trace holds the writes of one start-up and the
            // count of one divisor write holds. GoogleTest calls TearDown once more after the
            // body, so the fixture's TearDown has to cope with being called again.
            TearDown();
        }
    }
}

TEST_F(registers, final_pwm_control_word_carries_each_channels_polarity)
{
    // Each channel has one byte of the word, channel 1 the low one. 0x23 is enable (0x01),
    // serialiser mode (0x02) and use FIFO (0x20), and inversion adds the polarity bit 0x10.
    // Inverting only the second channel thus gives 0x2323 + 0x1000 = 0x3323.
    const struct {
        int invert0, invert1;
        uint32_t ctl;
    } rows[] = {{0, 0, 0x2323}, {1, 0, 0x2333}, {0, 1, 0x3323}, {1, 1, 0x3333}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "invert " << r.invert0 << r.invert1);
        boot(pi3);
        ws2811_t ws = config(18, 8);  // channel 2 is enabled without LEDs
        ws.channel[0].invert = r.invert0;
        ws.channel[1].invert = r.invert1;
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        const auto ctl = writes_to(pwm_ctl);
        ASSERT_FALSE(ctl.empty());
        // Only the last write counts, so set-up may write the register several times on its way to
        // the final word.
        EXPECT_EQ(ctl.back().value, r.ctl);
        ws2811_fini(&ws);
        TearDown();
    }
}

TEST_F(registers, control_block_moves_the_whole_buffer_into_the_fifo_and_the_channel_stays_idle)
{
    // In ti, bits 16 to 20 choose the peripheral that paces the transfer: 5 for PWM, 2 for PCM
    // transmit. The shared low bits 0x148 wait for write responses, pace on the destination and
    // step the source address. dest is a bus address (0x7E...), as the DMA engine sees it. The PWM
    // length is twice the PCM one, 2 * 792 = 1584, because the PWM FIFO takes words for its two
    // channels in turn.
    const struct {
        int pin;
        uint32_t ti, dest, length;
    } rows[] = {{18, 0x04050148, 0x7E20C018, 1584}, {21, 0x04020148, 0x7E203004, 792}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "pin " << r.pin);
        boot(pi3);
        ws2811_t ws = config(r.pin, 64);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        const std::vector<emu::firmware_block> blocks = board->firmware_blocks();
        ASSERT_EQ(blocks.size(), 1u);
        const emu::firmware_block &block = blocks[0];
        EXPECT_EQ(block.size, 4096u);
        EXPECT_EQ(block.alignment, 4096u);
        EXPECT_EQ(block.flags, 0x4u);  // the uncached alias on a Pi 3
        // peek takes the physical address, while the fields inside the control block hold bus
        // addresses, so both views of the same block are needed here.
        const uint32_t cb = block.physical;
        EXPECT_EQ(board->peek(cb + 0x00), r.ti);
        // The source is the bit buffer, which begins directly behind the 32-byte control block in
        // the same allocation.
        EXPECT_EQ(board->peek(cb + 0x04), block.bus_address + 32);
        EXPECT_EQ(board->peek(cb + 0x08), r.dest);
        EXPECT_EQ(board->peek(cb + 0x0C), r.length);
        EXPECT_EQ(board->peek(cb + 0x10), 0u);
        // A next-block address of zero ends the DMA after this one transfer, so a frame is sent
        // once and not repeated.
        EXPECT_EQ(board->peek(cb + 0x14), 0u);
        // The channel is left idle: 0 written to CS last, not active, and no
        // control block loaded; its read-only TXFR_LEN is never written.
        EXPECT_EQ(writes_to(dma10 + dma_cs).back().value, 0u);
        EXPECT_TRUE(writes_to(dma10 + dma_txfr_len).empty());
        EXPECT_EQ(board->peek(board->periph_base() + dma10 + dma_cs) & 1, 0u);
        EXPECT_EQ(board->peek(board->periph_base() + dma10 + dma_conblk_ad), 0u);
        ws2811_fini(&ws);
        TearDown();
    }
}

TEST_F(registers, a_pi1_block_is_requested_in_the_l2_cached_alias)
{
    boot(pi1_model_b_plus);
    ws2811_t ws = config(18, 8);
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    ASSERT_EQ(board->firmware_blocks().size(), 1u);
    // 0xC is the direct flag 0x4, used alone on a Pi 3, with the coherent flag 0x8 added.
    EXPECT_EQ(board->firmware_blocks()[0].flags, 0xCu);
    ws2811_fini(&ws);
}

TEST_F(registers, dma_start_resets_clears_loads_and_starts_in_order)
{
    for (int pin : {18, 21}) {
        SCOPED_TRACE(testing::Message() << "pin " << pin);
        boot(pi3);
        ws2811_t ws = config(pin, 8);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        const uint32_t cb_bus = board->firmware_blocks()[0].bus_address;
        // Drops what start-up wrote, so that the sequence compared below comes from the render
        // call alone.
        board->clear_trace();
        ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);

        std::vector<std::pair<uint32_t, uint32_t>> dma_writes;
        std::vector<uint32_t> pcm_cs_writes;
        const uint32_t base = board->periph_base();
        for (const emu::register_access &a : board->trace()) {
            // The window of 0x24 bytes ends just behind the debug register at 0x20, the last one
            // of the channel, and keeps out the other channels.
            if (a.write && a.address >= base + dma10 && a.address < base + dma10 + 0x24)
                dma_writes.emplace_back(a.address - base - dma10, a.value);
            if (a.write && a.address == base + pcm_cs)
                pcm_cs_writes.push_back(a.value);
        }
        // In order: reset the channel, clear the END and INT flags by writing ones to them, load
        // the control block, clear the three error flags in DEBUG, then start. 0x10FF0001 sets
        // ACTIVE together with both priority fields at 15 and the wait for outstanding writes.
        // Comparing whole vectors also rejects an extra or repeated write.
        const std::vector<std::pair<uint32_t, uint32_t>> expected = {
            {dma_cs, 0x80000000}, {dma_cs, 0x00000006}, {dma_conblk_ad, cb_bus},
            {dma_debug, 0x00000007}, {dma_cs, 0x10FF0001},
        };
        EXPECT_EQ(dma_writes, expected);
        if (pin == 21) {
            // Only the transmitter bit is added to what setup left there.
            ASSERT_EQ(pcm_cs_writes.size(), 1u);
            EXPECT_TRUE(pcm_cs_writes[0] & 0x4);
            EXPECT_TRUE(board->peek(base + pcm_cs) & 0x4);
            // A second frame must leave the transmitter on. The writes counted above were
            // collected before this call, so it doesn't disturb them.
            ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
            EXPECT_TRUE(board->peek(base + pcm_cs) & 0x4);
        } else {
            EXPECT_TRUE(pcm_cs_writes.empty()) << "PWM mode touches no PCM register";
        }
        ws2811_fini(&ws);
        TearDown();
    }
}

TEST_F(registers, fini_stops_the_serialiser_and_its_clock_and_releases_everything)
{
    for (int pin : {18, 21}) {
        SCOPED_TRACE(testing::Message() << "pin " << pin);
        boot(pi3);
        ws2811_t ws = config(pin, 64);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        paint(ws, 0, 3);
        ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
        // From here the trace holds only what the stop does, so the times below can't come from
        // start-up or rendering.
        board->clear_trace();
        ws2811_fini(&ws);

        const uint32_t base = board->periph_base();
        const uint32_t serialiser = pin == 18 ? pwm_ctl : pcm_cs;
        const uint32_t clock_ctl = pin == 18 ? cm_pwm_ctl : cm_pcm_ctl;
        // The serialiser is switched off, then the clock stopped by clearing
        // ENAB with its source kept, not killed, and only after the transmit
        // FIFO ran empty (PCM).
        emu::picos serialiser_off = -1, clock_stopped = -1, fifo_seen_empty = -1;
        // The times start at -1 for "not seen", which the checks against 0 below catch.
        // serialiser_off keeps the last matching write and clock_stopped the first, so switching
        // the serialiser off again after the clock had stopped would fail the order check.
        bool killed = false;
        for (const emu::register_access &a : board->trace()) {
            if (a.write && a.address == base + serialiser && a.value == 0)
                serialiser_off = a.time;
            // 0x5A000001 is the password with source 1, the oscillator, and the enable bit 0x10
            // clear. Bit 0x20, tested next, is KILL.
            if (a.write && a.address == base + clock_ctl && a.value == 0x5A000001 && clock_stopped < 0)
                clock_stopped = a.time;
            if (a.write && a.address == base + clock_ctl && (a.value & 0x20))
                killed = true;
            if (!a.write && a.address == base + pcm_cs && (a.value & 0x00200000) && fifo_seen_empty < 0)
                fifo_seen_empty = a.time;
        }
        EXPECT_GE(serialiser_off, 0);
        EXPECT_GT(clock_stopped, serialiser_off);
        EXPECT_FALSE(killed);
        if (pin == 21) {
            EXPECT_GE(fifo_seen_empty, 0);
            EXPECT_LT(fifo_seen_empty, serialiser_off);
        }
        EXPECT_FALSE(board->peek(base + clock_ctl) & 0x80) << "the clock generator still runs";
        EXPECT_EQ(ws.device, nullptr);
        for (const ws2811_channel_t &channel : ws.channel) {
            EXPECT_EQ(channel.leds, nullptr);
            EXPECT_EQ(channel.gamma, nullptr);
        }
        // The stop clears the pointers but keeps the settings. The red shift matches the strip
        // type: bits 16 to 23 of 0x00100800 are 0x10, which is 16.
        EXPECT_EQ(ws.channel[0].strip_type, 0x00100800);
        EXPECT_EQ(ws.channel[0].rshift, 16);
        TearDown();
    }
}

} // namespace

namespace {

// SRC and DIV must not change while the generator runs, and the serialiser
// has no clock until BUSY rises: the driver must have seen BUSY clear after
// stopping the clock before it writes the divisor, and BUSY set after
// enabling it before it programs the serialiser. Run on a board whose
// clocks another program left running.
TEST_F(registers, clock_changes_wait_for_busy_as_read_back_from_the_clock)
{
    emu::board_options dirty;
    dirty.dirty_boot = true;
    for (int pin : {18, 21}) {
        SCOPED_TRACE(testing::Message() << "pin " << pin);
        boot(pi3, dirty);
        ws2811_t ws = config(pin, 8);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        const uint32_t base = board->periph_base();
        const uint32_t ctl = base + (pin == 18 ? cm_pwm_ctl : cm_pcm_ctl);
        const uint32_t div = base + (pin == 18 ? cm_pwm_div : cm_pcm_div);
        const uint32_t serialiser = base + (pin == 18 ? pwm_ctl : pcm_cs);
        // last is what the driver itself most recently learned about BUSY, not the generator's
        // true state. A divisor write that happens to fall at an idle moment still fails unless a
        // read showed BUSY clear since the last control write.
        enum class seen { nothing, busy_clear, busy_set } last = seen::nothing;
        bool div_written = false, enabled = false, serialiser_programmed = false;
        for (const emu::register_access &a : board->trace()) {
            if (a.address == ctl && !a.write) {
                last = a.value & 0x80 ? seen::busy_set : seen::busy_clear;
            } else if (a.address == ctl) {
                last = seen::nothing;  // the generator is asked to change: BUSY must be read again
                // Counts as enabled only with ENAB (0x10) set and KILL (0x20) clear.
                enabled = (a.value & 0x30) == 0x10;
            } else if (a.address == div && a.write) {
                EXPECT_EQ(last, seen::busy_clear) << "divisor written at " << a.time / 1e6 << " us";
                // The subtraction is unsigned, so an address below the serialiser wraps to a huge
                // value and one comparison tests both ends of the register block. Only the first
                // write after enabling is judged, since later ones follow the same wait.
                div_written = true;
            } else if (a.address - serialiser < 0x1000 && a.write && enabled && !serialiser_programmed) {
                EXPECT_EQ(last, seen::busy_set) << "serialiser programmed at " << a.time / 1e6 << " us";
                serialiser_programmed = true;
            }
        }
        // Without these two checks, a trace in which the writes never occurred would pass, because
        // the expectations in the loop would not have run.
        EXPECT_TRUE(div_written);
        EXPECT_TRUE(serialiser_programmed);
        ws2811_fini(&ws);
        TearDown();
    }
}

} // namespace
