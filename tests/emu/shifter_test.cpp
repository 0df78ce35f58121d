// The shifter against the plain reading of a word: one level per clock
// cycle, most significant bit first, zeros after the data, an edge
// wherever a cycle's level differs from the one before.
#include "model.h"
#include "pin.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

struct word {
    uint32_t bits;
    int data_bits;
    int64_t cycles;
};

struct shifter_case {
    const char *name;
    std::vector<word> words;
    bool invert;
};

void PrintTo(const shifter_case &c, std::ostream *out) { *out << c.name; }

constexpr emu::picos epoch = emu::us(3);

// A 2.4 MHz bit clock: 416.666... ns a cycle, so the times round.
emu::period bit_clock() { return emu::period::of(19'200'000, 8); }

// The edges of `words` sent back to back from cycle 0, the line low before.
std::vector<emu::edge> expected_edges(const shifter_case &c, const emu::timebase &clock)
{
    std::vector<emu::edge> edges;
    bool level = false;
    int64_t cycle = 0;
    for (const word &w : c.words)
        for (int64_t k = 0; k < w.cycles; k++, cycle++) {
            const bool bit = k < w.data_bits && k < 32 && (w.bits >> (31 - k)) & 1;
            if ((bit != c.invert) != level) {
                level = !level;
                edges.push_back({clock.time_of(cycle), level});
            }
        }
    return edges;
}

// A shifter on a 2.4 MHz clock, its signal wired to a pin that records.
struct line {
    emu::free_running_clock clock{epoch, bit_clock()};
    emu::signal out;
    emu::pin pin{18};
    emu::shifter bits{out, clock};

    line() { out.connect(pin, 0); }

    void expect_edges(const std::vector<emu::edge> &want) const
    {
        ASSERT_EQ(pin.edges().size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(pin.edges()[i].time, want[i].time) << "edge " << i;
            EXPECT_EQ(pin.edges()[i].level, want[i].level) << "edge " << i;
        }
    }
};

class shifter_words : public ::testing::TestWithParam<shifter_case> {};

// Flushed every 1.1 us, so that flushes fall anywhere within words.
TEST_P(shifter_words, drive_every_change_of_level_at_its_cycle)
{
    const shifter_case &c = GetParam();
    line l;
    int64_t first = 0;
    emu::picos t = epoch;
    for (const word &w : c.words) {
        l.bits.flush(l.clock.time_of(first));
        l.bits.load(w.bits, w.data_bits, w.cycles, first, c.invert);
        first += w.cycles;
        for (; t < l.clock.time_of(first); t += emu::ns(1100))
            l.bits.flush(t);
    }
    l.bits.flush(l.clock.time_of(first) + 1);
    l.expect_edges(expected_edges(c, l.clock));
    EXPECT_FALSE(l.bits.active());
}

INSTANTIATE_TEST_SUITE_P(
    words, shifter_words,
    ::testing::Values(
        shifter_case{"alternating bits", {{0xAAAAAAAA, 32, 32}, {0x55555555, 32, 32}}, false},
        shifter_case{"WS2811 symbols", {{0xB6DB6DB6, 32, 32}, {0xDB6DB6DB, 32, 32}, {0x6DB6DB6D, 32, 32}}, false},
        shifter_case{"ones then zeros past the data", {{0xFFFFFFFF, 32, 40}, {0x80000001, 32, 33}}, false},
        shifter_case{"a last one bit before the next word", {{0x00000001, 32, 32}, {0x80000000, 32, 32}}, false},
        shifter_case{"no data bits", {{0xFFFFFFFF, 0, 10}, {0xC0000000, 2, 2}}, false},
        shifter_case{"fewer cycles than data bits", {{0xF0F0F0F0, 32, 6}, {0x0F0F0F0F, 32, 7}}, false},
        shifter_case{"short data in a long frame", {{0x12345678, 12, 100}, {0xFFF00000, 12, 50}}, false},
        shifter_case{"inverted", {{0xB6DB6DB6, 32, 32}, {0x00000000, 32, 32}, {0xFFFFFFFF, 24, 40}}, true}));

// Runs timed before the clock restarted keep their times; the rest are
// timed again on the new clock.
TEST(shifter, runs_not_yet_driven_follow_a_restarted_clock)
{
    line l;
    l.bits.load(0xAAAAAAAA, 32, 32, 0, false);
    const emu::picos cut = l.clock.time_of(10);  // runs 0 to 9 have started before it
    l.bits.flush(cut);
    const emu::period before = bit_clock(), slower = emu::period::of(19'200'000, 16);
    l.clock.restart(cut - slower.after(10), slower);  // cycle 10 goes on at the cut, then half as fast
    l.bits.flush(l.clock.time_of(32) + 1);
    std::vector<emu::edge> want;
    for (int64_t k = 0; k < 32; k++)
        want.push_back({k < 10 ? epoch + before.after(k) : l.clock.time_of(k), k % 2 == 0});
    l.expect_edges(want);
}

// Inverting mid-word turns the run in progress at once and the rest after it.
TEST(shifter, inverting_mid_word_turns_the_run_in_progress)
{
    line l;
    l.bits.load(0xFF00FF00, 32, 32, 0, false);
    const emu::picos mid = l.clock.time_of(4) + 5;  // inside the first run of ones
    l.bits.set_invert(mid, true);
    l.bits.flush(l.clock.time_of(32) + 1);
    l.expect_edges({{l.clock.time_of(0), true}, {mid, false}, {l.clock.time_of(8), true},
                    {l.clock.time_of(16), false}, {l.clock.time_of(24), true}});
}

} // namespace
