#include "board_fixture.h"

using namespace emu_test;

namespace {

class clock_manager : public board_test {
protected:
    volatile reg32 *cm = registers(CM);

    // How long BUSY takes to read `busy` after the last write.
    emu::picos time_until_busy_is(uint32_t ctl, bool busy)
    {
        const emu::picos start = board.now();
        while (((cm[ctl] & 0x80) != 0) != busy)
            if (board.now() - start > emu::us(100))
                return -1;
        return board.now() - start;
    }
};

TEST_F(clock_manager, busy_follows_enable_after_a_short_delay_for_both_clocks)
{
    for (uint32_t ctl : {CM_PWMCTL, CM_PCMCTL}) {
        cm[ctl + 1] = PASSWORD | (8 << 12);
        cm[ctl] = PASSWORD | 0x11;
        EXPECT_EQ(cm[ctl] & 0x80, 0u) << "BUSY rises only after the generator started";
        const emu::picos rise = time_until_busy_is(ctl, true);
        EXPECT_GT(rise, 0);
        EXPECT_LT(rise, emu::us(1));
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
    cm[CM_PWMDIV] = 8 << 12;
    cm[CM_PWMCTL] = 0x11;
    board.run_for(emu::us(10));
    EXPECT_EQ(cm[CM_PWMDIV], 0u);
    EXPECT_EQ(cm[CM_PWMCTL], 0u);
    EXPECT_EQ(board.guest_errors().size(), 2u);
}

TEST_F(clock_manager, no_busy_on_ground_or_with_divisor_zero)
{
    cm[CM_PWMDIV] = PASSWORD | (8 << 12);
    cm[CM_PWMCTL] = PASSWORD | 0x10;  // source 0: ground
    EXPECT_EQ(time_until_busy_is(CM_PWMCTL, true), -1);
    cm[CM_PWMDIV] = PASSWORD;
    cm[CM_PWMCTL] = PASSWORD | 0x11;
    EXPECT_EQ(time_until_busy_is(CM_PWMCTL, true), -1);
}

} // namespace
