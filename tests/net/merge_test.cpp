// Sources of a universe: the sequence rule, priorities, HTP among equals,
// timeouts, stream termination and the bounded table.
#include "merge.h"

#include <gtest/gtest.h>

using namespace ws2811net;
using namespace std::chrono_literals;

namespace {

// Tests pass each time point in by hand, as offsets from t0, so timeouts are stepped through
// exactly and nothing sleeps.
const clock::time_point t0{};

// Fills the whole id with one byte: two ids are equal exactly when their bytes are.
source_id id(uint8_t b)
{
    source_id s{};
    s.fill(b);
    return s;
}

// A test's slots, wrapped as one packet. The input is marked as sequenced; a test of unsequenced
// packets clears that flag on the returned value.
struct feed {
    std::vector<uint8_t> slots;
    universe_input in(uint8_t source, uint8_t priority, uint8_t sequence, bool terminated = false)
    {
        return {id(source), priority, sequence, true, terminated, bytes(slots)};
    }
};

std::vector<uint8_t> out(const universe_merge &m)
{
    return {m.output().begin(), m.output().end()};
}

TEST(Merge, sequence_rule_drops_within_20_behind)
{
    // The difference next - last, read as a signed byte, is stale from -19 to 0. 10 then 247 gives
    // -19 and is dropped, 10 then 246 gives -20 and passes as a restarted sender; 100 then 228
    // gives -128 and passes too.
    const struct {
        uint8_t last, next;
        bool stale;
    } rows[] = {
        {10, 11, false}, {10, 10, true},  {10, 9, true},    {10, 247, true}, // 10 - 19 wraps to 247
        {10, 246, false}, {0, 255, true}, {255, 0, false},  {100, 81, true}, {100, 80, false}, {100, 228, false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(stale_sequence(row.last, row.next), row.stale) << int(row.last) << " then " << int(row.next);
}

TEST(Merge, a_late_packet_is_dropped_and_the_newer_stays)
{
    universe_merge m(4, 2500ms);
    feed a{{1, 2, 3}}, b{{9, 9, 9}};
    EXPECT_EQ(m.accept(a.in(1, 100, 50), t0), merge_outcome::shown);
    EXPECT_EQ(m.accept(b.in(1, 100, 49), t0 + 1ms), merge_outcome::out_of_sequence);
    EXPECT_EQ(out(m), (std::vector<uint8_t>{1, 2, 3}));
    // Without sequencing (Art-Net's 0) nothing is dropped.
    universe_input unsequenced = b.in(1, 100, 0);
    unsequenced.sequenced = false;
    EXPECT_EQ(m.accept(unsequenced, t0 + 2ms), merge_outcome::shown);
    EXPECT_EQ(out(m), (std::vector<uint8_t>{9, 9, 9}));
}

TEST(Merge, the_higher_priority_wins_and_the_lower_takes_over_after_the_timeout)
{
    universe_merge m(4, 2500ms);
    feed high{{200, 200}}, low{{10, 10}};
    EXPECT_EQ(m.accept(high.in(1, 150, 0), t0), merge_outcome::shown);
    EXPECT_EQ(m.accept(low.in(2, 100, 0), t0 + 10ms), merge_outcome::held);
    EXPECT_EQ(out(m), (std::vector<uint8_t>{200, 200}));
    EXPECT_FALSE(m.expire(t0 + 2499ms));
    EXPECT_EQ(m.accept(low.in(2, 100, 1), t0 + 2400ms), merge_outcome::held);
    // The timeout is inclusive: source 1 survives at 2499 ms and goes at exactly 2500. Source 2
    // was heard at 2400 ms and stays, and its held slots become the output without a new packet.
    EXPECT_TRUE(m.expire(t0 + 2500ms));
    EXPECT_EQ(m.source_count(), 1u);
    EXPECT_EQ(out(m), (std::vector<uint8_t>{10, 10})) << "the lower source's latest data shows at once";
    EXPECT_EQ(m.accept(low.in(2, 100, 2), t0 + 2600ms), merge_outcome::shown);
}

TEST(Merge, equal_priorities_merge_highest_takes_precedence)
{
    universe_merge m(4, 2500ms);
    feed a{{10, 200, 30}}, b{{100, 20, 30, 7}};
    m.accept(a.in(1, 100, 0), t0);
    m.accept(b.in(2, 100, 0), t0);
    // The maximum is taken slot by slot: 100 over 10, 200 over 20. Slot 4 is beyond the first
    // source's end, so the second's 7 stands alone.
    EXPECT_EQ(out(m), (std::vector<uint8_t>{100, 200, 30, 7}));
}

TEST(Merge, equal_priorities_keep_no_slot_that_no_source_sends)
{
    // Slot 4 was 250 before; now the first source sends three slots and the
    // second a low slot 4: slot 4 is the second's, not the stale 250.
    universe_merge m(4, 2500ms);
    feed wide{{0, 0, 0, 250}}, narrow{{10, 10, 10}}, low{{0, 0, 0, 7}};
    m.accept(wide.in(1, 100, 0), t0);
    // The same source now sends three slots, which replaces its earlier four, so the output
    // shrinks as well.
    m.accept(narrow.in(1, 100, 1), t0 + 1ms);
    EXPECT_EQ(out(m), (std::vector<uint8_t>{10, 10, 10}));
    m.accept(low.in(2, 100, 0), t0 + 2ms);
    EXPECT_EQ(out(m), (std::vector<uint8_t>{10, 10, 10, 7}));
}

TEST(Merge, sources_at_priority_0_are_shown)
{
    // Priority 0 is the lowest but still valid, so it must not be mistaken for "no source yet".
    universe_merge m(4, 2500ms);
    feed lowest{{42}}, other{{7}};
    EXPECT_EQ(m.accept(lowest.in(1, 0, 0), t0), merge_outcome::shown);
    EXPECT_EQ(out(m), (std::vector<uint8_t>{42}));
    EXPECT_EQ(m.accept(other.in(2, 0, 0), t0), merge_outcome::shown) << "two at 0 merge";
    EXPECT_EQ(out(m), (std::vector<uint8_t>{42}));
}

TEST(Merge, stream_terminated_drops_the_source_at_once)
{
    universe_merge m(4, 2500ms);
    feed high{{200}}, low{{10}}, garbage{{99}};
    m.accept(high.in(1, 150, 0), t0);
    m.accept(low.in(2, 100, 0), t0);
    EXPECT_EQ(m.accept(garbage.in(1, 150, 1, true), t0 + 1ms), merge_outcome::terminated);
    EXPECT_EQ(m.source_count(), 1u);
    EXPECT_EQ(out(m), (std::vector<uint8_t>{10})) << "the terminated packet's slots are ignored";
}

TEST(Merge, the_table_is_bounded_and_silent_sources_make_room)
{
    universe_merge m(2, 2500ms);
    feed f{{1}};
    EXPECT_EQ(m.accept(f.in(1, 100, 0), t0), merge_outcome::shown);
    EXPECT_EQ(m.accept(f.in(2, 100, 0), t0 + 1s), merge_outcome::shown);
    // Sources 1 and 2 have been silent for 2 s and 1 s, both under the timeout, so neither gives
    // way.
    EXPECT_EQ(m.accept(f.in(3, 100, 0), t0 + 2s), merge_outcome::sources_full);
    EXPECT_EQ(m.source_count(), 2u);
    // No expire() comes before this: accept() itself makes room once source 1 reaches 2500 ms.
    EXPECT_EQ(m.accept(f.in(3, 100, 0), t0 + 2500ms), merge_outcome::shown) << "source 1 timed out";
    EXPECT_EQ(m.source_count(), 2u);
}

TEST(Merge, all_sources_lost_keeps_the_last_output)
{
    universe_merge m(4, 2500ms);
    feed f{{5, 6}};
    m.accept(f.in(1, 100, 0), t0);
    // Losing the last source counts as a change although the bytes stay, so the output does not go
    // dark.
    EXPECT_TRUE(m.expire(t0 + 3s));
    EXPECT_EQ(m.source_count(), 0u);
    EXPECT_EQ(out(m), (std::vector<uint8_t>{5, 6}));
}

} // namespace
