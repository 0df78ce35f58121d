// When frames are due: the last universe, sync, push, settle time, data loss.
#include "scheduler.h"

#include <gtest/gtest.h>

using namespace ws2811net;
using namespace std::chrono_literals;

namespace {

// Times are passed in by hand and nothing here waits for a real clock. One hour past the epoch
// keeps t0 apart from a default-constructed time_point.
const clock::time_point t0 = clock::time_point{} + 1h;

// One output of three universes. The times are, in order, the settle time of 10 ms, the data-loss
// time and the sync fall-back time.
frame_scheduler three_universes()
{
    return frame_scheduler({3}, scheduler_timing{10ms, 2500ms, 2500ms});
}

TEST(Scheduler, due_when_the_last_universe_arrived)
{
    auto s = three_universes();
    // The arguments are the output, the universe's index within it, the sync address (0 for none),
    // the force-sync flag and the time.
    s.universe_arrived(0, 0, 0, false, t0);
    s.universe_arrived(0, 1, 0, false, t0);
    // take_due answers a mask with one bit per output and clears what it reports, so asking is not
    // free of effect: 1 means output 0.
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
    // With one universe of three in, the next thing to happen is the end of the settle time, 10 ms
    // on.
    EXPECT_EQ(s.next_event(), t0 + 10ms);
    EXPECT_EQ(s.take_due(t0 + 9ms), 0u);
    // Moves the end of the settle time from 10 ms to 15 ms, so 14 ms is still too early.
    s.universe_arrived(0, 1, 0, false, t0 + 5ms);
    EXPECT_EQ(s.take_due(t0 + 14ms), 0u) << "settle counts from the newest data";
    EXPECT_EQ(s.take_due(t0 + 15ms), 1u);
}

TEST(Scheduler, synchronised_data_waits_for_its_sync)
{
    auto s = three_universes();
    // Both addresses are watched, so the sync for 8 further down is a known one that merely
    // belongs to other data.
    s.watch_sync(7);
    s.watch_sync(8);
    // Data is held for a sync address that has been heard lately. Without this first sync the
    // third universe would make the output due at once.
    s.sync_arrived(7, t0); // the sender's sync is live
    for (int k = 0; k < 3; k++)
        s.universe_arrived(0, k, 7, false, t0 + 1ms);
    // One second is well inside the 2500 ms fall-back time, so the hold is still on.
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
    // An hour is far past both the settle time and the fall-back time, so neither of them ends a
    // forced hold.
    EXPECT_EQ(forced.take_due(t0 + 1h), 0u);
    forced.sync_arrived(7, t0 + 1h);
    // One universe of three is enough here: the sync shows what has arrived.
    EXPECT_EQ(forced.take_due(t0 + 1h), 1u);

    // Syncs that stop: held data shows after the fallback time.
    auto stopped = three_universes();
    stopped.watch_sync(7);
    // Keeps 7 live until 2500 ms, so the data at 1 s is held. The fall-back time then runs from
    // the start of the hold, 1000 + 2500 = 3500 ms, and not from this sync.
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
    // A sync did arrive for 150, but without a watch on that address it leaves no trace.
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
    // The held data came in at 2 s, but its settle time is counted from here, so it is due at 3 s
    // + 10 ms and not at once.
    s.unwatch_sync(7, t0 + 3s);
    EXPECT_FALSE(s.sync_active(7, t0 + 3s));
    EXPECT_EQ(s.take_due(t0 + 3s + 10ms), 1u);
}

// One step of a sync case, at `at` ms after t0. `value` is the sync
// address of watch, unwatch and sync; the one the data names (0: none);
// the mask take_due answers; when next_event says, ms after t0.
struct sync_step {
    // Selects the call a step makes and with it how value is read. The member comes first so that
    // a step can be written as kind, time, value.
    enum { unwatch, sync, data, forced_data, due, next } what;
    int at;
    uint32_t value;
};

struct sync_case {
    const char *name;
    // Run in the order given, on one scheduler. Their times do not go backwards.
    std::vector<sync_step> steps;
};

// Every case starts with 7 and 8 watched and a sync of 7 at 0 ms, so that
// 7 is live until 2500 ms; the data fills all three universes. Data is
// lost 5000 ms after it arrived.
const sync_case sync_cases[] = {
    {"held, then released by its sync",
     {{sync_step::data, 1, 7}, {sync_step::due, 500, 0}, {sync_step::next, 500, 2501}, {sync_step::sync, 600, 7},
      {sync_step::due, 600, 1}, {sync_step::due, 700, 0}}},
    {"released by the fall-back time counted from the start of the hold, not before",
     {{sync_step::data, 2000, 7}, {sync_step::next, 2000, 4500}, {sync_step::due, 2600, 0},
      {sync_step::due, 4499, 0}, {sync_step::due, 4500, 1}}},
    {"a newer frame for the same sync keeps the first one's hold time",
     {{sync_step::data, 1000, 7}, {sync_step::data, 2000, 7}, {sync_step::next, 2000, 3500},
      {sync_step::due, 3499, 0}, {sync_step::due, 3500, 1}}},
    {"data when the sync's fall-back time has run out is not held",
     {{sync_step::data, 2500, 7}, {sync_step::due, 2500, 1}}},
    {"a newer frame without a sync ends the hold",
     {{sync_step::data, 1, 7}, {sync_step::data, 100, 0}, {sync_step::due, 100, 1}}},
    {"a sync for another address releases nothing",
     {{sync_step::data, 1, 7}, {sync_step::sync, 100, 8}, {sync_step::due, 100, 0}, {sync_step::sync, 200, 7},
      {sync_step::due, 200, 1}}},
    {"the address dropped while a frame waits: shown the settle time after",
     {{sync_step::forced_data, 1, 7}, {sync_step::next, 50, 5001}, {sync_step::unwatch, 100, 7}, {sync_step::next, 100, 110},
      {sync_step::due, 109, 0}, {sync_step::due, 110, 1}}},
    {"held again after a release, from the new hold's start",
     {{sync_step::data, 1, 7}, {sync_step::sync, 100, 7}, {sync_step::due, 100, 1}, {sync_step::data, 2000, 7},
      {sync_step::next, 2000, 4500}, {sync_step::due, 4499, 0}, {sync_step::due, 4500, 1}}},
};

TEST(Scheduler, sync_cases)
{
    for (const sync_case &c : sync_cases) {
        SCOPED_TRACE(c.name);
        // A new scheduler for each case, so no hold or live sync is carried over. Data loss at
        // 5000 ms lies well past the 2500 ms fall-back time, which lets next_event tell the two
        // apart: data held at 1 ms gives 2501, forced data gives 5001, as it has no fall-back.
        frame_scheduler s({3}, scheduler_timing{10ms, 5000ms, 2500ms});
        s.watch_sync(7);
        s.watch_sync(8);
        s.sync_arrived(7, t0);
        for (const sync_step &step : c.steps) {
            SCOPED_TRACE(testing::Message() << "step at " << step.at << " ms");
            const clock::time_point now = t0 + std::chrono::milliseconds(step.at);
            switch (step.what) {
            case sync_step::unwatch: s.unwatch_sync(step.value, now); break;
            case sync_step::sync: s.sync_arrived(step.value, now); break;
            case sync_step::data:
            // Both kinds fill the three universes at one instant, so without a hold the output is
            // due right away. They differ in the force-sync flag alone.
            case sync_step::forced_data:
                for (int k = 0; k < 3; k++)
                    s.universe_arrived(0, k, step.value, step.what == sync_step::forced_data, now);
                break;
            // Expecting 1 also consumes the frame, which is why the first case finds 0 at 700 ms
            // after its 1 at 600 ms.
            case sync_step::due: EXPECT_EQ(s.take_due(now), step.value); break;
            case sync_step::next: EXPECT_EQ(s.next_event(), t0 + std::chrono::milliseconds(step.value)); break;
            }
        }
    }
}

TEST(Scheduler, push_style_data_is_due_at_once_or_at_its_push)
{
    // Two outputs of one universe each. data_arrived takes a mask of outputs, so 0b10 is output 1.
    frame_scheduler s({1, 1}, scheduler_timing{});
    s.data_arrived(0b10, 0, t0);
    EXPECT_EQ(s.take_due(t0), 0b10u);
    // The push key becomes live with this sync and without a watch_sync call before it. From then
    // on data under that key waits for the next push.
    s.sync_arrived(ddp_push_key, t0);
    s.data_arrived(0b01, ddp_push_key, t0);
    s.data_arrived(0b10, ddp_push_key, t0);
    EXPECT_EQ(s.take_due(t0 + 1s), 0u);
    // One push releases both outputs together, though their data came in by separate calls.
    s.sync_arrived(ddp_push_key, t0 + 1s);
    EXPECT_EQ(s.take_due(t0 + 1s), 0b11u);
}

TEST(Scheduler, data_loss_once_per_loss)
{
    frame_scheduler s({1, 1}, scheduler_timing{10ms, 1000ms, 2500ms});
    // The loss time runs from the newest data, so an output that has had none cannot lose any.
    EXPECT_EQ(s.take_lost(t0 + 1h), 0u) << "no data yet: nothing to lose";
    s.universe_arrived(0, 0, 0, false, t0);
    EXPECT_EQ(s.take_due(t0), 1u);
    EXPECT_EQ(s.next_event(), t0 + 1000ms) << "the owner wakes up when the data is lost";
    EXPECT_EQ(s.take_lost(t0 + 999ms), 0u);
    EXPECT_EQ(s.take_lost(t0 + 1000ms), 1u);
    EXPECT_EQ(s.next_event(), clock::time_point::max()) << "lost once: nothing more to wake up for";
    EXPECT_EQ(s.take_lost(t0 + 2000ms), 0u);
    // New data makes a further loss possible; without it the call below would have nothing to
    // report.
    s.universe_arrived(0, 0, 0, false, t0 + 3s);
    s.universe_lost(0);
    EXPECT_EQ(s.take_lost(t0 + 3s), 1u) << "sources gone: lost at once";
}

} // namespace
