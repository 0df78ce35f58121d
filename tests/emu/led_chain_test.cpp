/*
 * Feeds pulse trains into an emulated GPIO pin and checks what the LED chains attached to it
 * decode, latch, measure and report. A symbol_wire, or direct drive() and advance() calls, set
 * levels at rising times; the pin passes them to its chains, and a chain turns high times into
 * bits and a long low into a latch. What received() gives changes at a latch, so data must be
 * followed by a low gap, and perhaps the next rising edge, before a test looks. Times are whole
 * picoseconds. The Pin tests also cover the record of edges, which is kept apart from the
 * decoding.
 */
#include "led_chain.h"
#include "pin.h"
#include "symbol_wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using emu::chip;
using emu::ns;
using emu::us;

namespace {

// Wire bytes of LEDs given as 0xB0B1B2 (or 0xB0B1B2B3 with 4 bytes each).
std::vector<uint8_t> wire_bytes(const std::vector<uint32_t> &leds, int bytes_per_led = 3)
{
    // The highest byte comes first: 0x112233 gives 11, 22, 33. The byte count has to match the
    // chain's, as with 4 bytes the shift starts at 24 and the same value would gain a leading zero
    // byte.
    std::vector<uint8_t> bytes;
    for (uint32_t led : leds)
        for (int b = bytes_per_led - 1; b >= 0; b--)
            bytes.push_back(static_cast<uint8_t>(led >> (8 * b)));
    return bytes;
}

// A chain on GPIO 18 and a 2.4 MHz serialiser driving it.
struct strip {
    // Declared first because members are built in this order: chain is attached to this pin and
    // wire is built on it, so below them it would be used before it exists.
    emu::pin pin{18};
    // The strip keeps no shared_ptr of its own, so the pin has to keep the chain alive.
    emu::led_chain &chain;
    symbol_wire wire{pin};

    // A bytes_per_led or reset of 0 leaves the choice to the chip, so an sk6812_rgbw takes 4 bytes
    // without being told.
    explicit strip(int count, chip kind = chip::ws2812b, int bytes_per_led = 0, emu::picos reset = 0)
        : chain(pin.attach(std::make_shared<emu::led_chain>(count, kind, bytes_per_led, reset)))
    {
        // Gives the line an idle low ahead of the first bit. No bits have come yet, so this low
        // latches nothing.
        wire.low(us(10));
    }

    // One frame of LEDs and the chip's reset gap after it.
    void frame(const std::vector<uint32_t> &leds)
    {
        // The byte count is asked of the chain, since the strip may have been given 0. The gap is
        // the chip's own minimum even when the chain was given a shorter reset, and the low end of
        // the last bit adds to it: after a one on a ws2812b the line is low for 50.417 us.
        wire.bytes(wire_bytes(leds, chain.bytes_per_led())).low(emu::timing_of(chain.kind()).reset_min);
    }

    std::vector<uint32_t> received() const
    {
        // These are the bytes in wire order, before the chip's colour order is applied.
        std::vector<uint32_t> all;
        for (int i = 0; i < chain.count(); i++)
            all.push_back(chain.received(i));
        return all;
    }

    std::vector<std::string> violation_texts() const
    {
        std::vector<std::string> texts;
        for (const auto &v : chain.violations())
            texts.push_back(v.what);
        return texts;
    }
};

TEST(LedChain, each_chip_takes_its_bytes_and_maps_its_colour_order)
{
    struct row {
        chip kind;
        uint32_t first_bytes, first_colour, second_bytes, second_colour;
    };
    // Colours read 0xRRGGBB, with white on top for four bytes. A ws2812b takes green, red, blue,
    // so wire bytes 11 22 33 become red 22, green 11, blue 33, or 0x221133. The second LED gets
    // different bytes, so that data landing in the wrong LED would show.
    const row rows[] = {
        {chip::ws2811, 0x112233, 0x112233, 0xA1B2C3, 0xA1B2C3},
        {chip::ws2812, 0x112233, 0x221133, 0xA1B2C3, 0xB2A1C3},
        {chip::ws2812b, 0x112233, 0x221133, 0xA1B2C3, 0xB2A1C3},
        {chip::ws2812b_v5, 0x112233, 0x221133, 0xA1B2C3, 0xB2A1C3},
        {chip::sk6812, 0x112233, 0x221133, 0xA1B2C3, 0xB2A1C3},
        {chip::sk6812_rgbw, 0x11223344, 0x44221133, 0xA1B2C3D4, 0xD4B2A1C3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(emu::timing_of(r.kind).name);
        strip s(2, r.kind);
        s.frame({r.first_bytes, r.second_bytes});
        EXPECT_EQ(s.chain.frames_latched(), 1u);
        EXPECT_EQ(s.received(), (std::vector<uint32_t>{r.first_bytes, r.second_bytes}));
        EXPECT_EQ(s.chain.colour(0), r.first_colour);
        EXPECT_EQ(s.chain.colour(1), r.second_colour);
    }
}

TEST(LedChain, three_byte_chip_wired_as_four_bytes_takes_white_last)
{
    // The 4 overrides the chip's three bytes. The first three keep the green, red, blue order and
    // the fourth, 0x44, becomes the top byte of the colour.
    strip s(1, chip::ws2812b, 4);
    s.frame({0x11223344});
    EXPECT_EQ(s.chain.received(0), 0x11223344u);
    EXPECT_EQ(s.chain.colour(0), 0x44221133u);
}

TEST(LedChain, leds_beyond_the_data_keep_their_colour_and_extra_data_is_passed_on)
{
    struct row {
        const char *name;
        int count;
        std::vector<std::vector<uint32_t>> frames;
        std::vector<uint32_t> shown;
    };
    // In the last row the second frame brings only 24 bits: LED 0 takes 0x0A0A0A and LED 1 keeps
    // 0x020202 from the first frame. The 0x030303 of that first frame ran past both LEDs and shows
    // nowhere.
    const row rows[] = {
        {"chain longer than the data", 4, {{0x010101, 0x020202, 0x030303, 0x040404}, {0x0A0A0A, 0x0B0B0B}},
         {0x0A0A0A, 0x0B0B0B, 0x030303, 0x040404}},
        {"chain shorter than the data", 2, {{0x010101, 0x020202, 0x030303}}, {0x010101, 0x020202}},
        {"next frame starts at the first LED again", 2, {{0x010101, 0x020202, 0x030303}, {0x0A0A0A}},
         {0x0A0A0A, 0x020202}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        strip s(r.count);
        for (const auto &leds : r.frames)
            s.frame(leds);
        EXPECT_EQ(s.chain.frames_latched(), r.frames.size());
        EXPECT_EQ(s.received(), r.shown);
        // Neither surplus data nor an LED that got no bits at all is a violation; only an LED left
        // part-way through its bits is reported as cut short.
        EXPECT_TRUE(s.chain.violations().empty());
    }
}

TEST(LedChain, gap_below_the_reset_time_latches_nothing_and_is_reported)
{
    struct row {
        chip kind;
        emu::picos chain_reset;  // 0: the chip's
        emu::picos gap;
        uint64_t frames;
        std::vector<uint32_t> shown;
        std::string report;
    };
    // The reported gap is longer than the one asked for, because 0x010101 ends in a one bit whose
    // last symbol is low: 20 us becomes 20.417 us. The limit in the text is the chip's own figure,
    // even in the last row, where the chain latches from 10 us.
    const row rows[] = {
        // Without a latch the LEDs go on counting bits: the data after the
        // gap lands in the next LED.
        {chip::ws2812b, 0, us(20), 1, {0x010101, 0x020202},
         "reset gap too short: 20.417 us, below 50.000 us"},
        {chip::ws2812b_v5, 0, us(60), 1, {0x010101, 0x020202},
         "reset gap too short: 60.417 us, below 280.000 us"},
        {chip::sk6812, 0, us(60), 1, {0x010101, 0x020202},
         "reset gap too short: 60.417 us, below 80.000 us"},
        // A chain that latches sooner than its datasheet asks still latches.
        {chip::ws2812b, us(10), us(20), 2, {0x020202, 0x000000},
         "reset gap too short: 20.417 us, below 50.000 us"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.report);
        strip s(2, r.kind, 0, r.chain_reset);
        s.wire.bytes(wire_bytes({0x010101})).low(r.gap);
        // The first rising edge of this frame ends the gap under test, and the full reset after it
        // latches whatever the LEDs hold.
        s.frame({0x020202});
        EXPECT_EQ(s.chain.frames_latched(), r.frames);
        EXPECT_EQ(s.received(), r.shown);
        // Other reports share the list and are filtered out: at 2.4 MHz the 0.417 us zeros are too
        // long for a ws2812b_v5 and the 0.833 us ones too long for an sk6812.
        std::vector<emu::led_chain::violation> gaps;
        for (const auto &v : s.chain.violations())
            if (v.what.starts_with("reset gap"))
                gaps.push_back(v);
        ASSERT_EQ(gaps.size(), 1u);
        EXPECT_EQ(gaps[0].what, r.report);
        // Frames count from 1. A short gap belongs to the frame before it, even if it latched that
        // frame, as in the last row.
        EXPECT_EQ(gaps[0].frame, 1u);
    }
}

TEST(LedChain, pulses_outside_the_datasheet_are_reported_per_frame_and_still_decoded)
{
    struct row {
        const char *name;
        chip kind;
        // Line levels for one bit, each character lasting 0.417 us: "110" is high for 0.833 us,
        // then low for 0.417 us.
        const char *one, *zero;
        std::vector<std::string> reports;  // each frame's
    };
    // 0x112233: 16 zeros, 8 ones, the last bit a one.
    const row rows[] = {
        {"ws2812b with 0.42/0.83 us pulses", chip::ws2812b, "110", "100", {}},
        {"ws2811 with 0.42/0.83 us pulses", chip::ws2811, "110", "100",
         {"T0H 0.417 us, outside 0.100-0.400 us (16 bits)", "T1H 0.833 us, outside 0.450-0.750 us (8 bits)"}},
        {"ws2812b-v5 with 0.42/0.83 us pulses", chip::ws2812b_v5, "110", "100",
         {"T0H 0.417 us, outside 0.220-0.380 us (16 bits)"}},
        {"sk6812 with 0.42/0.83 us pulses", chip::sk6812, "110", "100",
         {"T1H 0.833 us, outside 0.450-0.750 us (8 bits)"}},
        {"ws2812b with 1.25 us ones", chip::ws2812b, "1110", "100",
         {"T1H 1.250 us, outside 0.650-0.950 us (8 bits)"}},
        {"ws2811 with 1.25 us ones", chip::ws2811, "1110", "100",
         {"T0H 0.417 us, outside 0.100-0.400 us (16 bits)", "T1H 1.250 us, outside 0.450-0.750 us (8 bits)"}},
        {"ws2812b with 2.08 us periods", chip::ws2812b, "11000", "10000",
         {"bit period 2.083 us, outside 0.650-1.850 us (23 bits)"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        strip s(1, r.kind);
        const emu::picos reset = emu::timing_of(r.kind).reset_min;
        // Two equal frames show that the bit counts start over at a latch: the second reports 16
        // bits again, not 32. Of 24 bits only 23 have a period to judge, as the last one runs into
        // the reset gap.
        for (int frame = 0; frame < 2; frame++)
            s.wire.bytes(wire_bytes({0x112233}), r.one, r.zero).low(reset);
        EXPECT_EQ(s.chain.frames_latched(), 2u);
        EXPECT_EQ(s.chain.received(0), 0x112233u);
        std::vector<std::string> expected = r.reports;
        expected.insert(expected.end(), r.reports.begin(), r.reports.end());
        EXPECT_EQ(s.violation_texts(), expected);
        // Reports are listed frame by frame: with two per frame, indexes 0 and 1 belong to frame
        // 1, and 2 and 3 to frame 2.
        for (size_t i = 0; i < s.chain.violations().size(); i++)
            EXPECT_EQ(s.chain.violations()[i].frame, i < r.reports.size() ? 1u : 2u);
    }
}

TEST(LedChain, records_beyond_the_limit_are_only_counted)
{
    // 0x0F0F0F has 12 zeros and 12 ones, and both 0.417 us zeros and 0.833 us ones are too long
    // for a ws2811. Bits with the same fault share one record, hence two per frame.
    strip s(1, chip::ws2811);
    const uint64_t frames = emu::led_chain::max_violations;  // two records each
    for (uint64_t i = 0; i < frames; i++)
        s.frame({0x0F0F0F});
    // The list keeps the oldest records and is full half way through the run, so its last entry
    // comes from frame max_violations / 2, which takes an even limit to hold. The total goes on
    // counting to twice the limit.
    EXPECT_EQ(s.chain.violations().size(), emu::led_chain::max_violations);
    EXPECT_EQ(s.chain.violations_total(), 2 * frames);
    EXPECT_EQ(s.chain.violations().back().frame, frames / 2);
}

TEST(LedChain, led_cut_short_latches_the_bits_it_took)
{
    strip s(2);
    s.frame({0x010203, 0x040506});
    // These are 32 bits for two LEDs of 24. LED 0 is filled anew, while LED 1 gets only 0x5A,
    // which replaces its top byte and leaves the 0x0506 of the frame before.
    s.wire.bytes({0xA1, 0xB2, 0xC3, 0x5A}).low(us(50));
    EXPECT_EQ(s.chain.frames_latched(), 2u);
    EXPECT_EQ(s.received(), (std::vector<uint32_t>{0xA1B2C3, 0x5A0506}));
    EXPECT_EQ(s.violation_texts(), std::vector<std::string>{"LED 1 latched 8 of 24 bits"});
}

TEST(LedChain, a_latch_counts_only_after_new_bits)
{
    strip s(1);
    // A long low with no bits ahead of it is no frame. The same low after the frame below only
    // lengthens a gap that has already latched, so the count stays at 1.
    s.wire.low(us(500));
    EXPECT_EQ(s.chain.frames_latched(), 0u);
    s.frame({0x123456});
    s.wire.low(us(500));
    EXPECT_EQ(s.chain.frames_latched(), 1u);
}

// Nothing looks at the chain during the gap: the next frame's first
// rising edge alone shows that the gap was long enough to latch.
TEST(LedChain, a_reset_gap_latches_the_frame_when_the_next_one_begins)
{
    strip s(2);
    const emu::picos reset = emu::timing_of(chip::ws2812b).reset_min;
    // Symbols needed to cover the reset time, rounded up. One symbol lasts 5,000,000 / 12 ps, so
    // 50 us gives 50,000,000 * 12 / 5,000,000 = 120. Rounded down, a gap could end just short of
    // the reset time and latch nothing.
    const auto gap_symbols = static_cast<size_t>((reset * 12 + 5'000'000 - 1) / 5'000'000);
    s.wire.bytes(wire_bytes({0x112233, 0x445566})).symbols(std::string(gap_symbols, '0'));
    s.wire.bytes(wire_bytes({0x778899, 0xAABBCC}));
    // All 48 bits of the second frame are in by now, but without a gap after them received() still
    // gives the first frame.
    EXPECT_EQ(s.chain.frames_latched(), 1u);
    EXPECT_EQ(s.received(), (std::vector<uint32_t>{0x112233, 0x445566}));
    s.wire.low(reset);
    EXPECT_EQ(s.chain.frames_latched(), 2u);
    EXPECT_EQ(s.received(), (std::vector<uint32_t>{0x778899, 0xAABBCC}));
}

TEST(LedChain, measures_high_times_and_the_shortest_gap_between_frames)
{
    strip s(1);
    // Zero stands for nothing measured yet.
    EXPECT_EQ(s.chain.measured().shortest_t0h, 0);
    EXPECT_EQ(s.chain.measured().shortest_reset, 0);

    // One zero and two ones of different length, 0.833 and 1.25 us, so the shortest and the
    // longest one must come out apart.
    s.wire.symbols("100" "110" "1110");
    // A gap is measured from falling to rising edge. The last symbol of "1110" is already low, so
    // the gap began one symbol before the present count.
    const int64_t first_gap_from = s.wire.symbol() - 1;
    s.wire.low(us(60));
    const int64_t first_gap_to = s.wire.symbol();
    // This second gap is longer and must not replace the first as the shortest. The closing "1" is
    // the rising edge that ends it.
    s.wire.symbols("100").low(us(100)).symbols("1");

    const auto m = s.chain.measured();
    EXPECT_NEAR(m.shortest_t0h, 416667, 1);
    EXPECT_NEAR(m.longest_t0h, 416667, 1);
    EXPECT_NEAR(m.shortest_t1h, 833333, 1);
    EXPECT_NEAR(m.longest_t1h, 1250000, 1);
    EXPECT_EQ(m.shortest_reset, symbol_wire::time_of(first_gap_to) - symbol_wire::time_of(first_gap_from));
}

TEST(LedChain, rejects_impossible_chains)
{
    // The constructor refuses a negative count, a fifth byte per LED and a negative reset time,
    // while received() checks its index: a chain of one LED has only index 0.
    EXPECT_THROW(emu::led_chain(-1), std::invalid_argument);
    EXPECT_THROW(emu::led_chain(1, chip::ws2812b, 5), std::invalid_argument);
    EXPECT_THROW(emu::led_chain(1, chip::ws2812b, 0, -1), std::invalid_argument);
    EXPECT_THROW(emu::led_chain(1).received(1), std::out_of_range);
}

TEST(LedChain, chips_are_found_by_name)
{
    EXPECT_EQ(emu::chip_named("ws2812b"), chip::ws2812b);
    // Upper or lower case makes no difference, and an unknown name gives an empty optional, not an
    // exception.
    EXPECT_EQ(emu::chip_named("SK6812-RGBW"), chip::sk6812_rgbw);
    EXPECT_EQ(emu::chip_named("ws2813"), std::nullopt);
    for (chip kind : {chip::ws2811, chip::ws2812, chip::ws2812b, chip::ws2812b_v5, chip::sk6812, chip::sk6812_rgbw})
        EXPECT_EQ(emu::chip_named(emu::timing_of(kind).name), kind);
}

TEST(Pin, records_only_changes_and_passes_them_to_every_chain)
{
    emu::pin pin(18);
    auto &first = pin.attach(std::make_shared<emu::led_chain>(1));
    auto &second = pin.attach(std::make_shared<emu::led_chain>(1, chip::ws2811));
    // The line is already low at 100 ns and already high at 300 ns, so these calls add no edge,
    // and the pulse lasts from 200 to 900 ns.
    pin.drive(ns(100), false);
    pin.drive(ns(200), true);
    pin.drive(ns(300), true);
    pin.drive(ns(900), false);
    ASSERT_EQ(pin.edges().size(), 2u);
    EXPECT_EQ(pin.edges()[0].time, ns(200));
    EXPECT_TRUE(pin.edges()[0].level);
    EXPECT_EQ(pin.edges()[1].time, ns(900));
    EXPECT_FALSE(pin.edges()[1].level);

    symbol_wire wire(pin);
    // With the pulse above, 25 bits reach the chains. Their single LED takes 24, and the last zero
    // is passed on.
    wire.bytes(wire_bytes({0x000000})).low(us(50));
    // The 0.7 us pulse above was the first bit to both, ahead of 23 zeros.
    EXPECT_EQ(first.received(0), 0x800000u);
    EXPECT_EQ(second.received(0), 0x800000u);
}

TEST(Pin, recording_off_stops_the_record_but_not_the_leds)
{
    emu::pin pin(18);
    auto &chain = pin.attach(std::make_shared<emu::led_chain>(1));
    symbol_wire wire(pin);
    wire.bytes(wire_bytes({0x123456})).low(us(50));
    const size_t recorded = pin.edges().size();
    const emu::picos stopped = pin.now();
    // From here the record keeps its edges and its end time, while levels still reach the chain,
    // which goes on to latch a second frame.
    pin.set_recording(false);
    wire.bytes(wire_bytes({0x654321})).low(us(50));
    EXPECT_EQ(pin.edges().size(), recorded);
    EXPECT_EQ(pin.record_end(), stopped);
    EXPECT_EQ(chain.frames_latched(), 2u);
    EXPECT_EQ(chain.received(0), 0x654321u);

    // Back on, the record starts afresh from the present level.
    wire.symbols("1");
    // Switched on while the line is high, so the new record needs a high start level for its one
    // falling edge to make sense.
    pin.set_recording(true);
    const emu::picos restarted = pin.now();
    wire.symbols("0");
    EXPECT_EQ(pin.record_start().time, restarted);
    EXPECT_TRUE(pin.record_start().level);
    ASSERT_EQ(pin.edges().size(), 1u);
    EXPECT_FALSE(pin.edges()[0].level);
}

TEST(Pin, refuses_time_going_back)
{
    emu::pin pin(18);
    // Only an earlier time is refused, be it by 1 ns. The same time again is accepted, and
    // back-to-back calls of pulses() rely on that.
    pin.advance(ns(500));
    EXPECT_THROW(pin.drive(ns(400), true), std::invalid_argument);
    EXPECT_THROW(pin.advance(ns(499)), std::invalid_argument);
}

} // namespace

namespace {

using fault = emu::led_chain::fault;

// High for `high`, then low for `low`, once per bit of `bits` ones and zeros.
void pulses(emu::pin &pin, emu::picos &t, emu::picos high, emu::picos low, int bits)
{
    // The caller's t is moved on to the end of the last low, so that calls follow each other on
    // one time line. No edge marks that end, hence the closing advance() to tell the pin about it.
    for (int i = 0; i < bits; i++) {
        pin.drive(t, true);
        pin.drive(t += high, false);
        t += low;
    }
    pin.advance(t);
}

TEST(LedChain, each_kind_of_fault_is_summed_over_the_run_and_judged_for_decoding)
{
    struct row {
        const char *name;
        chip kind;
        emu::picos high, low, gap;
        fault expected;
        std::string what;
        uint64_t count_per_frame;
        bool decodes;
    };
    // Each frame is 24 equal pulses, so a wrong high time counts 24 but a wrong period 23, as the
    // last bit runs into the gap. The low end of that bit adds to the gap: 0.850 + 30 us is
    // reported as 30.850 us. A fault need not spoil the data: 0.417 us is out of range for a
    // ws2811 zero and still decodes.
    const row rows[] = {
        {"driver's 0 bit on a ws2811", chip::ws2811, ns(417), ns(833), us(60), fault::t0h,
         "T0H 0.417 us, outside 0.100-0.400 us", 24, true},
        {"driver's 1 bit on an sk6812", chip::sk6812, ns(833), ns(417), us(90), fault::t1h,
         "T1H 0.833 us, outside 0.450-0.750 us", 24, true},
        {"a 0 bit just short of the sampling point", chip::ws2812b, ns(580), ns(670), us(60), fault::t0h,
         "T0H 0.580 us, outside 0.250-0.550 us", 24, false},
        {"bit periods too long", chip::ws2812b, ns(400), ns(1500), us(60), fault::period,
         "bit period 1.900 us, outside 0.650-1.850 us", 23, false},
        {"reset gaps too short", chip::ws2812b, ns(400), ns(850), us(30), fault::short_reset,
         "reset gap too short: 30.850 us, below 50.000 us", 1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        emu::pin pin(18);
        emu::led_chain &chain = pin.attach(std::make_shared<emu::led_chain>(1, r.kind));
        emu::picos t = us(1);
        for (int frame = 0; frame < 3; frame++) {
            pulses(pin, t, r.high, r.low, 24);
            t += r.gap;
            pin.advance(t);
        }
        // Its first rising edge ends the third gap; without it the short-reset row would count
        // only two. A high time of 0.400 us lies exactly on the ws2811's upper limit for a zero,
        // which counts as inside.
        pulses(pin, t, ns(400), ns(850), 24);  // a frame in the datasheet
        pin.advance(t += us(300));
        const auto faults = chain.faults();
        ASSERT_EQ(faults.size(), 1u) << faults.front().what << " and more";
        EXPECT_EQ(faults[0].kind, r.expected);
        EXPECT_EQ(faults[0].what, r.what);
        // Over three frames this makes 72 high times or 69 periods, but 3 gaps.
        EXPECT_EQ(faults[0].count, r.expected == fault::short_reset ? 3 : 3 * r.count_per_frame);
        // Gaps too short to latch leave one long frame.
        EXPECT_EQ(faults[0].frames, r.expected == fault::short_reset ? 1u : 3u);
        EXPECT_EQ(faults[0].decodes, r.decodes);
    }
}

TEST(LedChain, a_line_held_high_is_no_bit_and_is_told_at_once)
{
    emu::pin pin(18);
    emu::led_chain &chain = pin.attach(std::make_shared<emu::led_chain>(1));
    int told = 0;
    chain.set_fault_listener([&](fault kind) { told += kind == fault::held_high; });
    pin.drive(us(1), true);
    // A high of 1 us may still become a bit. At 4 us it cannot, and advance() alone sets off the
    // listener, with no falling edge needed.
    pin.advance(us(2));
    EXPECT_EQ(told, 0);
    pin.advance(us(5));
    EXPECT_EQ(told, 1) << "told while the line is still high";
    EXPECT_TRUE(chain.measured().high);
    pin.drive(us(10), false);
    EXPECT_TRUE(chain.faults().empty()) << "high before the first bit is the chain's power-up";

    emu::picos t = us(20);
    pulses(pin, t, ns(400), ns(850), 8);
    // Bits have come before this high, unlike the first one, so it becomes a fault once the line
    // falls again, 9 us later.
    pin.drive(t, true);
    pin.advance(t + us(3));
    EXPECT_TRUE(chain.faults().empty()) << "the line may idle high at the end";
    pin.drive(t + us(9), false);
    // This rising edge comes 9.4 us after the one before, far over the 1.850 us allowed for a
    // period.
    pin.drive(t + us(9) + ns(400), true);  // and a bit: the period across the held line is no fault
    pin.drive(t + us(9) + ns(800), false);
    const auto faults = chain.faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].what, "line held high for 9.000 us, longer than any bit: the LEDs see no reset gap");
    EXPECT_EQ(faults[0].count, 1u);
    EXPECT_FALSE(faults[0].decodes);
    EXPECT_EQ(chain.measured().longest_t1h, 0) << "not counted as a 1 bit";
}

TEST(LedChain, a_colour_order_of_its_own_maps_the_bytes)
{
    strip s(1, chip::ws2812b);
    EXPECT_EQ(s.chain.colour_order(), "GRB");
    // Either case is accepted and capitals are given back. The bytes are now green 11, blue 22 and
    // red 33, which makes 0x331122.
    s.chain.set_colour_order("gbr");
    s.frame({0x112233});
    EXPECT_EQ(s.chain.colour_order(), "GBR");
    EXPECT_EQ(s.chain.colour(0), 0x331122u);
    // In turn: a letter too many for three bytes, a colour twice, a letter too few, and letters
    // that are no colours.
    for (const char *bad : {"grbw", "rrg", "rg", "xyz"})
        EXPECT_THROW(s.chain.set_colour_order(bad), std::invalid_argument) << bad;
    strip rgbw(1, chip::sk6812_rgbw);
    rgbw.chain.set_colour_order("RGBW");
    rgbw.frame({0x11223344});
    EXPECT_EQ(rgbw.chain.colour(0), 0x44112233u);
}

TEST(LedChain, behind_an_inverting_shifter_the_chain_sees_the_opposite_level)
{
    emu::pin pin(18);
    emu::led_chain &chain = pin.attach(std::make_shared<emu::led_chain>(1), emu::level_shifter::inverting);
    EXPECT_TRUE(chain.measured().high) << "the pin idles low, the chain sees high";
    EXPECT_EQ(pin.shifter_of(0), emu::level_shifter::inverting);
    pin.advance(us(10));
    symbol_wire wire(pin);
    wire.symbols("1");  // the idle level the chain wants, low
    // The patterns are upside down: "001" on the pin is "110" at the chain, a one, and "011" is
    // "100", a zero. The gap is high on the pin, and its 130 symbols last 54.167 us, above the 50
    // us a ws2812b needs.
    wire.bytes(wire_bytes({0x123456}), "001", "011").symbols(std::string(130, '1'));
    pin.advance(wire.now());
    EXPECT_EQ(chain.frames_latched(), 1u);
    EXPECT_EQ(chain.received(0), 0x123456u);
}

} // namespace
