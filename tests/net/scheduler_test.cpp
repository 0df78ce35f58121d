// When frames are due: the last universe, sync, push, settle time, data loss.
#include "scheduler.h"

#include <gtest/gtest.h>

using namespace ws2811net;
using namespace std::chrono_literals;

namespace {

const clock::time_point t0 = clock::time_point{} + 1h;

frame_scheduler three_universes()
{
    return frame_scheduler({3}, scheduler_timing{10ms, 2500ms, 2500ms});
}

TEST(Scheduler, due_when_the_last_universe_arrived)
{
    auto s = three_universes();
    s.universe_arrived(0, 0, 0, false, t0);
    s.universe_arrived(0, 1, 0, false, t0);
    EXPECT_EQ(s.take_due(t0), 0u);
    s.universe_arrived(0, 1, 0, false, t0);
    EXPECT_EQ(s.take_due(t0), 0u) << "a universe twice is not all of them";
    s.universe_arrived(0, 2, 0, false, t0 + 1ms);
    EXPECT_EQ(s.take_due(t0 + 1ms), 1u);
    EXPECT_EQ(s.take_due(t0 + 1s), 0u) << "due once";
}

TEST(Scheduler, partial_data_shows_after_the_settle_time)
{
    auto s = three_universes();
    s.universe_arrived(0, 0, 0, false, t0);
    EXPECT_EQ(s.next_event(), t0 + 10ms);
    EXPECT_EQ(s.take_due(t0 + 9ms), 0u);
    s.universe_arrived(0, 1, 0, false, t0 + 5ms);
    EXPECT_EQ(s.take_due(t0 + 14ms), 0u) << "settle counts from the newest data";
    EXPECT_EQ(s.take_due(t0 + 15ms), 1u);
}

TEST(Scheduler, synchronised_data_waits_for_its_sync)
{
    auto s = three_universes();
    s.watch_sync(7);
    s.watch_sync(8);
    s.sync_arrived(7, t0); // the sender's sync is live
    for (int k = 0; k < 3; k++)
        s.universe_arrived(0, k, 7, false, t0 + 1ms);
    EXPECT_EQ(s.take_due(t0 + 1s), 0u) << "neither the last universe nor the settle time shows it";
    s.sync_arrived(8, t0 + 1s);
    EXPECT_EQ(s.take_due(t0 + 1s), 0u) << "another address's sync";
    s.sync_arrived(7, t0 + 1s);
    EXPECT_EQ(s.take_due(t0 + 1s), 1u);
}

TEST(Scheduler, without_a_live_sync_the_data_shows_unless_forced)
{
    // No sync seen yet: data naming one shows as unsynchronised data does.
    auto s = three_universes();
    for (int k = 0; k < 3; k++)
        s.universe_arrived(0, k, 7, false, t0);
    EXPECT_EQ(s.take_due(t0), 1u);

    // Force-sync: held until the sync, however long.
    auto forced = three_universes();
    forced.watch_sync(7);
    forced.universe_arrived(0, 0, 7, true, t0);
    EXPECT_EQ(forced.take_due(t0 + 1h), 0u);
    forced.sync_arrived(7, t0 + 1h);
    EXPECT_EQ(forced.take_due(t0 + 1h), 1u);

    // Syncs that stop: held data shows after the fallback time.
    auto stopped = three_universes();
    stopped.watch_sync(7);
    stopped.sync_arrived(7, t0);
    stopped.universe_arrived(0, 0, 7, false, t0 + 1s);
    EXPECT_EQ(stopped.take_due(t0 + 2400ms), 0u);
    EXPECT_EQ(stopped.take_due(t0 + 3500ms), 1u);
}

TEST(Scheduler, syncs_of_addresses_not_watched_change_nothing)
{
    // A flood of syncs for other addresses neither ends the real one's
    // hold nor makes its data show early.
    auto s = three_universes();
    s.watch_sync(7);
    s.sync_arrived(7, t0);
    for (uint32_t a = 100; a < 200; a++)
        s.sync_arrived(a, t0 + 1ms);
    EXPECT_TRUE(s.sync_active(7, t0 + 1ms));
    EXPECT_FALSE(s.sync_active(150, t0 + 1ms));
    for (int k = 0; k < 3; k++)
        s.universe_arrived(0, k, 7, false, t0 + 2ms);
    for (uint32_t a = 200; a < 300; a++)
        s.sync_arrived(a, t0 + 3ms);
    EXPECT_EQ(s.take_due(t0 + 1s), 0u) << "still held for sync 7";
    s.sync_arrived(7, t0 + 1s);
    EXPECT_EQ(s.take_due(t0 + 1s), 1u);

    // An address no longer watched (its sources gone) holds nothing.
    s.universe_arrived(0, 0, 7, true, t0 + 2s);
    EXPECT_EQ(s.take_due(t0 + 3s), 0u);
    s.unwatch_sync(7, t0 + 3s);
    EXPECT_FALSE(s.sync_active(7, t0 + 3s));
    EXPECT_EQ(s.take_due(t0 + 3s + 10ms), 1u);
}

TEST(Scheduler, push_style_data_is_due_at_once_or_at_its_push)
{
    frame_scheduler s({1, 1}, scheduler_timing{});
    s.data_arrived(0b10, 0, t0);
    EXPECT_EQ(s.take_due(t0), 0b10u);
    s.sync_arrived(ddp_push_key, t0);
    s.data_arrived(0b01, ddp_push_key, t0);
    s.data_arrived(0b10, ddp_push_key, t0);
    EXPECT_EQ(s.take_due(t0 + 1s), 0u);
    s.sync_arrived(ddp_push_key, t0 + 1s);
    EXPECT_EQ(s.take_due(t0 + 1s), 0b11u);
}

TEST(Scheduler, data_loss_once_per_loss)
{
    frame_scheduler s({1, 1}, scheduler_timing{10ms, 1000ms, 2500ms});
    EXPECT_EQ(s.take_lost(t0 + 1h), 0u) << "no data yet: nothing to lose";
    s.universe_arrived(0, 0, 0, false, t0);
    EXPECT_EQ(s.take_lost(t0 + 999ms), 0u);
    EXPECT_EQ(s.take_lost(t0 + 1000ms), 1u);
    EXPECT_EQ(s.take_lost(t0 + 2000ms), 0u);
    s.universe_arrived(0, 0, 0, false, t0 + 3s);
    s.universe_lost(0);
    EXPECT_EQ(s.take_lost(t0 + 3s), 1u) << "sources gone: lost at once";
}

} // namespace
