/*
 * Runs the emulated PCM transmitter through its registers, by direct writes or by DMA, and reads
 * the result as levels on GPIO 21. A word goes from PCM_FIFO into the slot that PCM_MODE and
 * PCM_TXC lay out in each frame, and the frames keep to one grid even while there is nothing to
 * send. The fixture starts the bit clock and routes the pin before a test body runs. Where the
 * first slot must find a word, the test queues it before it sets TXON.
 */
#include "board_fixture.h"

using namespace emu_test;

namespace {

const double bit_2_4MHz = bit_time(19.2e6, 8);

constexpr uint32_t EN = 1 << 0, TXON = 1 << 2, TXCLR = 1 << 3, DMAEN = 1 << 9, TXERR = 1 << 15, TXD = 1 << 19,
                   TXE = 1 << 21;
// The field holds the length less one, so flen(32) stores 31.
constexpr uint32_t flen(uint32_t bits) { return (bits - 1) << 10; }
constexpr uint32_t FSLEN_1 = 1;
// TXC channel 1: enable, position, width (WID + 8, + 16 with WEX).
constexpr uint32_t ch1(uint32_t position, uint32_t width)
{
    // Widths of 32 and 16 both store 8, and only bit 31 tells them apart. A width under 8 would
    // wrap below zero and spill into the other fields.
    return 1u << 30 | position << 20 | (width > 24 ? 1u << 31 | (width - 24) << 16 : (width - 8) << 16);
}

class pcm_transmitter : public board_test {
protected:
    volatile reg32 *pcm = registers(PCM);

    pcm_transmitter()
    {
        start_clock(CM_PCMCTL, 8);
        select(21, ALT0);
    }
};

struct frame_case {
    const char *what;
    uint32_t mode, txc;
    std::vector<uint32_t> words;
    std::string expected;  // DOUT from the first bit on
};

void PrintTo(const frame_case &c, std::ostream *out) { *out << c.what; }

// WithParamInterface adds only the parameter, since the fixture already brings the Test base.
class pcm_frames : public pcm_transmitter, public ::testing::WithParamInterface<frame_case> {};

TEST_P(pcm_frames, sends_each_word_in_its_slot_low_outside_and_when_empty)
{
    const frame_case &c = GetParam();
    pcm[PCM_CS] = EN;
    pcm[PCM_MODE] = c.mode;
    pcm[PCM_TXC] = c.txc;
    for (uint32_t w : c.words)
        pcm[PCM_FIFO] = w;
    pcm[PCM_CS] = EN | TXON;
    while (!(pcm[PCM_CS] & TXE)) {
    }
    // TXE says only that the last word has left the FIFO. The extra time lets its bits go out and
    // a later slot find no word, which sets TXERR.
    board.run_for(emu::us(100));
    const emu::pin &pin = board.gpio_pin(21);
    const emu::picos start = first_edge(pin);
    EXPECT_EQ(levels(pin, start, bit_2_4MHz, int(c.expected.size())), c.expected);
    expect_on_bit_boundaries(pin, start, bit_2_4MHz);
    EXPECT_FALSE(pin.level());
    EXPECT_EQ(pcm[PCM_CS] & (TXERR | TXE | TXD), TXERR | TXE | TXD) << "drained, then a slot found it empty";
}

// Expected bits count from the first rising edge, so the first word's slot must start with a one.
// In the second case 0xFFFF8001 sends only 0x8001; the 16 zeros after it are the last 8 bits of
// that frame and the first 8 of the next.
INSTANTIATE_TEST_SUITE_P(
    frames, pcm_frames,
    ::testing::Values(frame_case{"32-bit slots back to back", flen(32) | FSLEN_1, ch1(0, 32),
                                 {0x80000001, 0xFFFF0000, 0x0000FFFF},
                                 "10000000000000000000000000000001" + std::string(16, '1') + std::string(32, '0') +
                                     std::string(16, '1') + std::string(40, '0')},
                      frame_case{"16-bit slot at bit 8 of a 32-bit frame: the word's low 16 bits", flen(32) | FSLEN_1,
                                 ch1(8, 16),
                                 {0xFFFF8001, 0x0000FFFF},
                                 "1000000000000001" + std::string(16, '0') + std::string(16, '1') +
                                     std::string(40, '0')}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(pcm_transmitter, a_word_after_a_long_underrun_leaves_in_the_next_slot_of_the_frame_grid)
{
    pcm[PCM_CS] = EN;
    pcm[PCM_MODE] = flen(32) | FSLEN_1;
    pcm[PCM_TXC] = ch1(0, 32);
    pcm[PCM_FIFO] = 0x80000000;
    pcm[PCM_CS] = EN | TXON;
    while (!(pcm[PCM_CS] & TXERR)) {
    }
    const emu::pin &pin = board.gpio_pin(21);
    const emu::picos grid = first_edge(pin);  // the first slot's first bit
    // Thousands of silent frames, then a word, written part-way into a frame.
    board.run_for(emu::us(10000) + emu::ns(5000));
    // 10000 us are exactly 750 frames of 13.333 us, so it is the extra 5 us that move this write
    // to another point within the frame.
    pcm[PCM_FIFO] = 0x80000000;
    board.run_for(emu::us(100));
    ASSERT_GE(pin.edges().size(), 4u);
    // Each word makes one rise and one fall, so the second word's rise is the last edge but one.
    const emu::edge rise = pin.edges()[pin.edges().size() - 2];
    ASSERT_TRUE(rise.level);
    // It starts on a frame boundary (32 bit clocks) of the first frame's grid,
    // the first one after the write.
    const double frames = (rise.time - grid) / (32 * bit_2_4MHz);
    EXPECT_NEAR(frames, std::round(frames), 1e-6);
    // The time now less 100 us is about when the word was written, so the wait must be under one
    // frame.
    EXPECT_LT(rise.time - board.now() + emu::us(100), 32 * bit_2_4MHz + 1);
    EXPECT_EQ(pcm[PCM_CS] & TXERR, TXERR);
}

TEST_F(pcm_transmitter, a_shorter_frame_set_during_an_underrun_takes_effect_at_the_next_frame)
{
    board.attach_chain(21, 1);  // the LEDs follow the pin as time passes
    pcm[PCM_CS] = EN;
    // A frame of 1005 bits lasts 418.75 us. The change at about 1000 us falls in the third one,
    // which ends near 1256 us, before the word is queued.
    pcm[PCM_MODE] = flen(1005) | FSLEN_1;
    pcm[PCM_TXC] = ch1(0, 32);
    pcm[PCM_CS] = EN | TXON;
    board.run_for(emu::us(1000));
    pcm[PCM_MODE] = flen(32) | FSLEN_1;
    board.run_for(emu::us(1000));
    pcm[PCM_FIFO] = 0x80000000;
    board.run_for(emu::us(1000));
    const emu::pin &pin = board.gpio_pin(21);
    ASSERT_EQ(pin.edges().size(), 2u);
    EXPECT_TRUE(pin.edges()[0].level);
    EXPECT_NEAR(double(pin.edges()[1].time - pin.edges()[0].time), bit_2_4MHz, 2.0) << "the word's one high bit";
    EXPECT_TRUE(board.guest_errors().empty());
}

TEST_F(pcm_transmitter, txclr_empties_the_fifo_a_couple_of_clocks_later)
{
    pcm[PCM_CS] = EN;
    // TXON stays off, so nothing but TXCLR can empty the FIFO.
    pcm[PCM_FIFO] = 1;
    EXPECT_EQ(pcm[PCM_CS] & TXE, 0u);
    pcm[PCM_CS] = EN | TXCLR;
    board.run_for(emu::us(2));
    EXPECT_EQ(pcm[PCM_CS] & TXE, TXE);
}

TEST_F(pcm_transmitter, dma_requests_follow_the_tx_level)
{
    pcm[PCM_DREQ] = 2 << 8;  // request while fewer than 2 words are queued
    pcm[PCM_CS] = EN | DMAEN;
    memory mem = dma_memory(4096);
    // The control block fills the first 32 bytes, so the data start at word 8. Word i has its
    // single one at bit i from the top, which shows up a lost or swapped word.
    for (int i = 0; i < 8; ++i)
        mem.words[8 + i] = 0x80000000u >> i;
    control_block(mem.words, TI_DEST_DREQ | ti_permap(2) | TI_SRC_INC, mem.bus + 32, PCM_FIFO_BUS, 32);
    pcm[PCM_MODE] = flen(32) | FSLEN_1;
    pcm[PCM_TXC] = ch1(0, 32);
    volatile reg32 *dma = registers(dma_channel(10));
    dma[DMA_CONBLK_AD] = mem.bus;
    dma[DMA_CS] = DMA_ACTIVE;
    board.run_for(emu::us(5));
    // 32 bytes less two words of 4.
    EXPECT_EQ(dma[DMA_TXFR_LEN], 24u) << "two words queued, then the channel waits";
    pcm[PCM_CS] = EN | DMAEN | TXON;
    while (dma[DMA_CS] & DMA_ACTIVE) {
    }
    while (!(pcm[PCM_CS] & TXE)) {
    }
    // The last word takes 13.333 us to leave after the FIFO is empty.
    board.run_for(emu::us(20));
    const emu::pin &pin = board.gpio_pin(21);
    std::string expected;
    for (int i = 0; i < 8; ++i)
        expected += std::string(i, '0') + "1" + std::string(31 - i, '0');
    EXPECT_EQ(levels(pin, first_edge(pin), bit_2_4MHz, 256), expected);
}

TEST_F(pcm_transmitter, reset_values)
{
    // TXE and TXD are masked because an empty FIFO sets them.
    EXPECT_EQ(pcm[PCM_CS] & ~(TXE | TXD | 1u << 17 | 1u << 13), 0u);
    EXPECT_EQ(pcm[PCM_MODE], 0u);
    EXPECT_EQ(pcm[PCM_TXC], 0u);
    EXPECT_EQ(pcm[PCM_DREQ], 0x10303020u);
}

} // namespace
