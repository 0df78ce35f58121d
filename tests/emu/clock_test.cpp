/*
 * Checks the board's clock generators the way a driver meets them: through their control and
 * divisor registers and the edges a clocked PWM puts on a pin. Most tests write the divisor word,
 * then the control word, and poll BUSY; reading the register moves the board's time on, so a
 * polling loop ends without running the board by hand. Writes that break a rule show up in the
 * board's list of guest errors, which several tests count. The rate tests instead time PWM edges
 * against the divided source.
 */
#include "board_fixture.h"

using namespace emu_test;

namespace {

class clock_manager : public board_test {
protected:
    volatile reg32 *cm = registers(CM);

    // How long BUSY takes to read `busy` after the last write.
    emu::picos time_until_busy_is(uint32_t ctl, bool busy)
    {
        // Gives up after 100 µs of board time with -1, so an answer of 0 or more means BUSY got
        // there.
        const emu::picos start = board.now();
        while (((cm[ctl] & 0x80) != 0) != busy)
            if (board.now() - start > emu::us(100))
                return -1;
        return board.now() - start;
    }
};

TEST_F(clock_manager, busy_follows_enable_after_a_short_delay_for_every_clock)
{
    for (uint32_t ctl : {CM_PWMCTL, CM_PCMCTL, CM_SMICTL}) {
        // The divisor is the word after the control word; 8 in its integer part gives 19.2 MHz /
        // 8, or 2.4 MHz. Both writes need the password.
        cm[ctl + 1] = PASSWORD | (8 << 12);
        cm[ctl] = PASSWORD | 0x11;
        EXPECT_EQ(cm[ctl] & 0x80, 0u) << "BUSY rises only after the generator started";
        const emu::picos rise = time_until_busy_is(ctl, true);
        EXPECT_GT(rise, 0);
        EXPECT_LT(rise, emu::us(1));
        // 0x91 is BUSY 0x80, ENAB 0x10 and source 1.
        EXPECT_EQ(cm[ctl] & 0xFFF, 0x91u) << "source, ENAB and BUSY read back";

        cm[ctl] = PASSWORD | 0x01;  // ENAB off: stops at the next clean edge
        const emu::picos fall = time_until_busy_is(ctl, false);
        EXPECT_GE(fall, 0);
        EXPECT_LT(fall, emu::us(1));
    }
    EXPECT_TRUE(board.guest_errors().empty());
}

TEST_F(clock_manager, kill_stops_the_generator)
{
    start_clock(CM_PWMCTL, 8);
    cm[CM_PWMCTL] = PASSWORD | 0x31;  // ENAB still set, KILL
    const emu::picos fall = time_until_busy_is(CM_PWMCTL, false);
    EXPECT_GE(fall, 0);
    EXPECT_LT(fall, emu::us(1));
}

TEST_F(clock_manager, a_write_without_the_password_changes_nothing)
{
    for (uint32_t ctl : {CM_PWMCTL, CM_SMICTL}) {
        board.clear_guest_errors();
        // Two refused writes, so two errors; the list was cleared first to count them for each
        // clock alone.
        cm[ctl + 1] = 8 << 12;
        cm[ctl] = 0x11;
        board.run_for(emu::us(10));
        EXPECT_EQ(cm[ctl + 1], 0u);
        EXPECT_EQ(cm[ctl], 0u);
        EXPECT_EQ(board.guest_errors().size(), 2u);
    }
}

TEST_F(clock_manager, the_smi_clock_keeps_its_source_and_divisor_while_busy)
{
    start_clock(CM_SMICTL, 2);
    cm[CM_SMIDIV] = PASSWORD | (4 << 12);
    cm[CM_SMICTL] = PASSWORD | 0x16;  // PLLD, still enabled
    ASSERT_EQ(board.guest_errors().size(), 2u);
    EXPECT_NE(board.guest_errors()[0].what.find("CM SMI: DIV changed while BUSY"), std::string::npos);
    EXPECT_NE(board.guest_errors()[1].what.find("CM SMI: SRC or MASH changed while BUSY"), std::string::npos);
    EXPECT_TRUE(cm[CM_SMICTL] & 0x80);
}

TEST_F(clock_manager, no_busy_on_ground_or_with_divisor_zero)
{
    cm[CM_PWMDIV] = PASSWORD | (8 << 12);
    cm[CM_PWMCTL] = PASSWORD | 0x10;  // source 0: ground
    EXPECT_EQ(time_until_busy_is(CM_PWMCTL, true), -1);
    // Source 1 does run, so only the zero divisor can keep BUSY low here.
    cm[CM_PWMDIV] = PASSWORD;
    cm[CM_PWMCTL] = PASSWORD | 0x11;
    EXPECT_EQ(time_until_busy_is(CM_PWMCTL, true), -1);
}

} // namespace

namespace {

struct rate_case {
    uint32_t src, divi, divf, mash;
    double bit_ps;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// rate_case.
void PrintTo(const rate_case &c, std::ostream *out)
{
    *out << "SRC " << c.src << " DIVI " << c.divi << " DIVF " << c.divf << " MASH " << c.mash;
}

class clock_rates : public board_test, public ::testing::WithParamInterface<rate_case> {};

// The PWM sends alternating bits, so each edge marks one bit clock.
TEST_P(clock_rates, the_pwm_bit_clock_is_the_source_divided)
{
    const rate_case &c = GetParam();
    volatile reg32 *cm = registers(CM);
    cm[CM_PWMDIV] = PASSWORD | c.divi << 12 | c.divf;
    cm[CM_PWMCTL] = PASSWORD | c.mash << 9 | 0x10 | c.src;
    board.run_for(emu::us(1));
    select(18, ALT5);
    volatile reg32 *pwm = registers(PWM);
    pwm[PWM_DAT1] = 0xAAAAAAAA;
    pwm[PWM_CTL] = 0x3;
    board.run_for(emu::us(200));
    const auto &edges = board.gpio_pin(18).edges();
    ASSERT_GT(edges.size(), 65u);
    // 65 edges span 64 bits. With MASH 1 and DIVF 2048 the divisor changes between 8 and 9, so one
    // period alone would not do: 32 of each make 544 cycles, 8.5 a bit.
    EXPECT_NEAR(double(edges[64].time - edges[0].time), 64 * c.bit_ps, 2.0);
}

INSTANTIATE_TEST_SUITE_P(sources, clock_rates,
                         ::testing::Values(rate_case{1, 8, 0, 0, bit_time(19.2e6, 8)},
                                           rate_case{1, 16, 0, 0, bit_time(19.2e6, 16)},
                                           rate_case{1, 8, 2048, 0, bit_time(19.2e6, 8)},    // MASH 0: DIVF unused
                                           rate_case{1, 8, 2048, 1, bit_time(19.2e6, 8.5)},  // average rate
                                           rate_case{6, 250, 0, 0, bit_time(500e6, 250)}));

} // namespace

namespace {

TEST_F(clock_manager, waiting_in_a_loop_for_a_clock_that_cannot_start_is_named_as_a_stall)
{
    cm[CM_PWMDIV] = PASSWORD | (8 << 12);
    cm[CM_PWMCTL] = 0x11;  // no password: the clock never starts
    // The refused write has already logged an error, which would end the loop below before it had
    // waited at all.
    board.clear_guest_errors();
    const emu::picos start = board.now();
    while (!(cm[CM_PWMCTL] & 0x80) && board.guest_errors().empty()) {
    }
    ASSERT_EQ(board.guest_errors().size(), 1u);
    EXPECT_TRUE(board.guest_errors()[0].stall);
    EXPECT_EQ(board.guest_errors()[0].what,
              "CM PWM: CTL read in a loop for 1 ms with BUSY clear and nothing starting the generator");
    EXPECT_LE(board.now() - start, emu::us(1001));
}

} // namespace
