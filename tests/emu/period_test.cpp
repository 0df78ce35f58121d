/*
 * Checks that cycle counts turn into picosecond times and back without rounding errors building
 * up. A period is made from a source rate and a fractional divisor; after() rounds a time down,
 * cycles_reaching() goes the other way, and times_from() gives the times of a run of cycles, which
 * must agree with after() for each.
 */
#include "model.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct period_case {
    // The divisor is divisor_units / units_per_divisor: 2 * 4096 + 1 over 4096 is 2 + 1/4096.
    uint64_t source_hz, divisor_units, units_per_divisor;
    int64_t cycles;
    emu::picos time;  // exact: floor(cycles * divisor * 10^12 / source), worked out apart
};

void PrintTo(const period_case &c, std::ostream *out)
{
    *out << c.source_hz << " Hz / (" << c.divisor_units << "/" << c.units_per_divisor << "), " << c.cycles
         << " cycles";
}

class period_times : public ::testing::TestWithParam<period_case> {};

TEST_P(period_times, time_of_a_cycle_count_is_exact)
{
    const period_case &c = GetParam();
    const auto p = emu::period::of(c.source_hz, c.divisor_units, c.units_per_divisor);
    // One cycle of 19.2 MHz lasts 52083.33 ps and must come out as 52083.
    EXPECT_EQ(p.after(c.cycles), c.time);
}

TEST_P(period_times, cycles_reaching_a_time_is_the_first_cycle_at_or_after_it)
{
    const period_case &c = GetParam();
    const auto p = emu::period::of(c.source_hz, c.divisor_units, c.units_per_divisor);
    EXPECT_EQ(p.cycles_reaching(c.time), c.cycles);
    // One picosecond later the same cycle is too early: 52083 ps needs 1 cycle, but 52084 needs a
    // second, which ends at 104166.
    EXPECT_EQ(p.cycles_reaching(c.time + 1), c.cycles + 1);
}

TEST_P(period_times, times_looked_up_from_a_count_match_each_time_worked_out_alone)
{
    const period_case &c = GetParam();
    const auto p = emu::period::of(c.source_hz, c.divisor_units, c.units_per_divisor);
    // The odd start time of 7 ps must be added whole, after the rounding of the cycles.
    const emu::cycle_times times = p.times_from(c.cycles, 7);
    for (unsigned k = 0; k <= 32; k++)
        EXPECT_EQ(times.at(k), 7 + p.after(c.cycles + k)) << "cycle " << k;
    // Taken on word by word, as a shifter does, the times stay exact.
    emu::cycle_times later = times;
    int64_t first = c.cycles;
    // Each result is the start of the next step, so a rounding error would grow along the way. A
    // step of 0 must change nothing, and 32 is the furthest cycle looked up.
    for (unsigned step : {32u, 1u, 0u, 17u, 32u, 31u}) {
        later = later.from(step);
        first += step;
        for (unsigned k : {0u, 1u, 16u, 32u})
            EXPECT_EQ(later.at(k), 7 + p.after(first + k)) << "cycle " << k << " after " << first - c.cycles;
    }
}

// Counts up to thousands of hours of clock, on the board's sources and on
// a prime-rate source whose fractions need more than 64 bits on the way.
INSTANTIATE_TEST_SUITE_P(clocks, period_times,
                         ::testing::Values(period_case{19'200'000, 1, 1, 1, 52'083},
                                           period_case{19'200'000, 1, 1, 3'000'000'000'000, 156'250'000'000'000'000},
                                           period_case{500'000'000, 2 * 4096 + 1, 4096, 7'777'777'777'777,
                                                       31'114'908'854'163'555},
                                           period_case{19'200'000, 4095 * 4096 + 4095, 4096, 12'345'678'901,
                                                       2'633'744'675'229'908'180},
                                           period_case{999'999'937, 16'777'213, 4096, 3, 12'287'998},
                                           period_case{999'999'937, 16'777'213, 4096, 1'000'000'000'000,
                                                       4'095'999'525'626'095'114}));

TEST(period, no_time_needs_no_cycles)
{
    const auto p = emu::period::of(19'200'000, 8);
    EXPECT_EQ(p.cycles_reaching(0), 0);
    // A time before zero is reached without any cycle, and the result does not go negative.
    EXPECT_EQ(p.cycles_reaching(-5), 0);
    EXPECT_EQ(p.after(0), 0);
}

} // namespace
