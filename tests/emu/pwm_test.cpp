/*
 * Runs the emulated PWM block as a serialiser and compares the levels on its GPIO pins with the
 * words it was given. Words come through the FIFO, by direct writes or DMA, or from a channel's
 * own data register, and leave one bit per clock, top bit first. The fixture only starts the
 * clock; a test routes its pin, and mostly queues words before it sets the enable bit, so that the
 * first word sent is known. Status flags tell how the FIFO fared.
 */
#include "board_fixture.h"

using namespace emu_test;

namespace {

// Goes with the divisor of 8 in the fixture: 19.2 MHz / 8 is 2.4 MHz, or 416.667 ns a bit. Change
// one and the other must follow.
const double bit_2_4MHz = bit_time(19.2e6, 8);

constexpr uint32_t PWEN1 = 1 << 0, MODE1 = 1 << 1, SBIT1 = 1 << 3, POLA1 = 1 << 4, USEF1 = 1 << 5, CLRF1 = 1 << 6;
constexpr uint32_t PWEN2 = 1 << 8, MODE2 = 1 << 9, USEF2 = 1 << 13;
constexpr uint32_t FULL1 = 1 << 0, EMPT1 = 1 << 1, WERR1 = 1 << 2, RERR1 = 1 << 3, GAPO1 = 1 << 4, STA1 = 1 << 9;

class pwm_serialiser : public board_test {
protected:
    volatile reg32 *pwm = registers(PWM);

    pwm_serialiser() { start_clock(CM_PWMCTL, 8); }
};

struct routing_case {
    uint32_t function;
    bool carries_pwm;
};

void PrintTo(const routing_case &c, std::ostream *out) { *out << "function " << c.function; }

// Takes the pin function as its parameter, to show that the same transfer reaches GPIO 18 through
// one function only.
class pwm_dma_on_gpio18 : public pwm_serialiser, public ::testing::WithParamInterface<routing_case> {};

TEST_P(pwm_dma_on_gpio18, words_moved_by_dma_leave_at_the_bit_clock_only_through_alt5)
{
    memory mem = dma_memory(4096);
    const uint32_t words[] = {0xF0000000, 0x0000000F, 0x55555555};
    // The first 8 words are the control block, so the data start at word 8, 32 bytes on.
    std::copy(std::begin(words), std::end(words), mem.words + 8);
    control_block(mem.words, TI_WAIT_RESP | TI_DEST_DREQ | ti_permap(5) | TI_SRC_INC, mem.bus + 32, PWM_FIF1_BUS,
                  sizeof words);
    select(18, GetParam().function);
    pwm[PWM_DMAC] = 0x80000000 | 3;  // requests while the FIFO holds fewer than 3 words
    pwm[PWM_CTL] = PWEN1 | MODE1 | USEF1;
    volatile reg32 *dma = registers(dma_channel(5));
    dma[DMA_CONBLK_AD] = mem.bus;
    dma[DMA_CS] = DMA_ACTIVE;
    board.run_for(emu::us(50));

    const emu::pin &pin = board.gpio_pin(18);
    // The transfer has run in either case; with another function selected the pin must not have
    // moved at all.
    if (!GetParam().carries_pwm) {
        EXPECT_TRUE(pin.edges().empty());
        return;
    }
    const emu::picos start = first_edge(pin);
    // The 28 low zeros of the first word and the 28 high zeros of the second join into 56. The
    // last four bits follow the third word, when the line is back at idle.
    EXPECT_EQ(levels(pin, start, bit_2_4MHz, 100), "1111" + std::string(56, '0') + "1111" +
                                                     "01010101010101010101010101010101" + "0000");
    expect_on_bit_boundaries(pin, start, bit_2_4MHz);
    EXPECT_EQ(pwm[PWM_STA] & (EMPT1 | RERR1 | GAPO1 | STA1), EMPT1 | RERR1 | GAPO1) << "ran dry after the words";
}

INSTANTIATE_TEST_SUITE_P(functions, pwm_dma_on_gpio18,
                         ::testing::Values(routing_case{ALT5, true}, routing_case{ALT0, false},
                                           routing_case{INPUT, false}, routing_case{OUTPUT, false}));

struct polarity_case {
    bool sbit, pola;
    int high_or_low_bits;  // the run between the two edges the word makes
};

void PrintTo(const polarity_case &c, std::ostream *out) { *out << "SBIT " << c.sbit << " POLA " << c.pola; }

class pwm_polarity : public pwm_serialiser, public ::testing::WithParamInterface<polarity_case> {};

TEST_P(pwm_polarity, pola_inverts_the_output_and_sbit_sets_the_idle_level)
{
    const auto [sbit, pola, run] = GetParam();
    // The idle level is SBIT, turned over by POLA, so it is high when just one of them is set.
    const bool idle = sbit != pola;
    const uint32_t polarity = (sbit ? SBIT1 : 0) | (pola ? POLA1 : 0);
    select(18, ALT5);
    // Written first without PWEN1 so that the pin takes its idle level now. The edge this may
    // cause is left out by counting from before.
    pwm[PWM_CTL] = MODE1 | USEF1 | polarity;  // not enabled yet
    const emu::pin &pin = board.gpio_pin(18);
    EXPECT_EQ(pin.level(), idle);
    const size_t before = pin.edges().size();
    pwm[PWM_FIF1] = 0xF0000000;
    pwm[PWM_CTL] = PWEN1 | MODE1 | USEF1 | polarity;
    board.run_for(emu::us(40));

    const std::vector<emu::edge> edges(pin.edges().begin() + before, pin.edges().end());
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].level, !idle);
    EXPECT_EQ(edges[1].level, idle);
    EXPECT_NEAR(double(edges[1].time - edges[0].time), run * bit_2_4MHz, 2.0);
}

// The word is 0xF0000000. With SBIT clear its four ones differ from the idle level and make a run
// of 4. With SBIT set they equal it, so the 28 zeros are what stands out. POLA turns over both
// word and idle level and leaves the length alone.
INSTANTIATE_TEST_SUITE_P(sbit_pola, pwm_polarity,
                         ::testing::Values(polarity_case{false, false, 4}, polarity_case{false, true, 4},
                                           polarity_case{true, false, 28}, polarity_case{true, true, 28}));

TEST_F(pwm_serialiser, both_channels_take_fifo_words_alternately_channel_1_first)
{
    select(18, ALT5);
    select(19, ALT5);
    // Channel 1 gets the first and third word, channel 2 the second and fourth, so no two outputs
    // look alike.
    for (uint32_t word : {0xFF000000u, 0xF0000000u, 0xC0000000u, 0x80000000u})
        pwm[PWM_FIF1] = word;
    // Both channels are enabled in one write, so that they start on the same bit.
    pwm[PWM_CTL] = PWEN1 | MODE1 | USEF1 | PWEN2 | MODE2 | USEF2;
    board.run_for(emu::us(40));
    const emu::picos start = first_edge(board.gpio_pin(18));
    EXPECT_EQ(first_edge(board.gpio_pin(19)), start);
    EXPECT_EQ(levels(board.gpio_pin(18), start, bit_2_4MHz, 64), std::string(8, '1') + std::string(24, '0') + "11" +
                                                                        std::string(30, '0'));
    EXPECT_EQ(levels(board.gpio_pin(19), start, bit_2_4MHz, 64), std::string(4, '1') + std::string(28, '0') + "1" +
                                                                        std::string(31, '0'));
}

TEST_F(pwm_serialiser, channel_2_sends_dat_when_not_using_the_fifo)
{
    select(13, ALT0);
    // The range sets how many bits of each word are sent. Without USEF2 the same data goes out
    // again and again.
    pwm[PWM_RNG2] = 8;
    pwm[PWM_DAT2] = 0xC0000000;  // the top 8 bits per word: 11000000
    pwm[PWM_CTL] = PWEN2 | MODE2;
    board.run_for(emu::us(20));
    const emu::pin &pin = board.gpio_pin(13);
    EXPECT_EQ(levels(pin, first_edge(pin), bit_2_4MHz, 24), "110000001100000011000000");
}

TEST_F(pwm_serialiser, fifo_status_flags)
{
    select(18, ALT5);
    EXPECT_EQ(pwm[PWM_STA] & (FULL1 | EMPT1), EMPT1);
    // The FIFO holds 16 words, and with the channel still off none of them leaves.
    for (int i = 0; i < 16; ++i)
        pwm[PWM_FIF1] = 0x80000000;
    EXPECT_EQ(pwm[PWM_STA] & (FULL1 | EMPT1 | WERR1), FULL1);
    pwm[PWM_FIF1] = 0x80000000;
    EXPECT_EQ(pwm[PWM_STA] & WERR1, WERR1) << "a word written to a full FIFO is lost";
    // Writing a one to a status flag clears it.
    pwm[PWM_STA] = WERR1;
    EXPECT_EQ(pwm[PWM_STA] & WERR1, 0u);

    pwm[PWM_CTL] = PWEN1 | MODE1 | USEF1;
    board.run_for(emu::us(1));
    // FULL1 has gone because the first word has left the FIFO for sending.
    EXPECT_EQ(pwm[PWM_STA] & (STA1 | FULL1), STA1) << "sending";
    // 16 words of 32 bits take 213.3 us. Each has a single one at the top, so rising edges count
    // the words sent.
    board.run_for(emu::us(300));
    const emu::pin &pin = board.gpio_pin(18);
    EXPECT_EQ(std::count_if(pin.edges().begin(), pin.edges().end(), [](auto &e) { return e.level; }), 16)
        << "the lost word is not sent";
    EXPECT_EQ(pwm[PWM_STA] & (STA1 | RERR1 | GAPO1 | EMPT1), RERR1 | GAPO1 | EMPT1);
    pwm[PWM_STA] = RERR1 | GAPO1;
    EXPECT_EQ(pwm[PWM_STA] & (RERR1 | GAPO1), 0u);
}

TEST_F(pwm_serialiser, rptl_repeats_the_last_word_while_the_fifo_is_empty)
{
    constexpr uint32_t RPTL1 = 1 << 2;
    select(18, ALT5);
    pwm[PWM_FIF1] = 0xF0000000;
    pwm[PWM_CTL] = PWEN1 | MODE1 | USEF1 | RPTL1;
    // Long enough for seven words from the one that was queued. As it is repeated, the empty FIFO
    // is no read error.
    board.run_for(emu::us(100));
    const emu::pin &pin = board.gpio_pin(18);
    const std::string word = "1111" + std::string(28, '0');
    EXPECT_EQ(levels(pin, first_edge(pin), bit_2_4MHz, 96), word + word + word);
    EXPECT_EQ(pwm[PWM_STA] & (STA1 | RERR1), STA1);
}

TEST_F(pwm_serialiser, clrf_empties_the_fifo_and_reads_as_zero)
{
    pwm[PWM_FIF1] = 1;
    // CLRF1 acts once and is not stored, so the register reads back as 0.
    pwm[PWM_CTL] = CLRF1;
    EXPECT_EQ(pwm[PWM_STA] & EMPT1, EMPT1);
    EXPECT_EQ(pwm[PWM_CTL], 0u);
}

TEST_F(pwm_serialiser, reset_values)
{
    EXPECT_EQ(pwm[PWM_CTL], 0u);
    EXPECT_EQ(pwm[PWM_DMAC], 0x707u);
    // The range of 32 is what lets the tests above send whole words on channel 1 without setting
    // it.
    EXPECT_EQ(pwm[PWM_RNG1], 32u);
    EXPECT_EQ(pwm[PWM_RNG2], 32u);
    EXPECT_EQ(pwm[PWM_DAT1], 0u);
    EXPECT_EQ(pwm[PWM_DAT2], 0u);
}

TEST_F(pwm_serialiser, nothing_moves_without_the_clock)
{
    // Stops the clock that the fixture started.
    registers(CM)[CM_PWMCTL] = PASSWORD | 0x21;  // kill
    board.run_for(emu::us(1));
    select(18, ALT5);
    pwm[PWM_FIF1] = 0xFFFFFFFF;
    pwm[PWM_CTL] = PWEN1 | MODE1 | USEF1;
    board.run_for(emu::us(100));
    EXPECT_TRUE(board.gpio_pin(18).edges().empty());
    // The word must still be waiting in the FIFO.
    EXPECT_EQ(pwm[PWM_STA] & EMPT1, 0u);
}

} // namespace
