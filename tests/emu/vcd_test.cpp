/*
 * Checks the VCD text made from recorded pin edges, first as one dump from write_vcd, then in
 * parts from vcd_stream. Pins keep time in picoseconds and the dump counts nanoseconds, so
 * rounding is part of what is tested. The stream removes edges from the pins' records as it writes
 * them, which is why its output is compared with a dump of twin pins driven alike.
 */
#include "pin.h"
#include "vcd.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using emu::ns;
using emu::us;

namespace {

TEST(Vcd, one_signal_per_pin_with_its_changes_in_nanoseconds)
{
    emu::pin gpio12(12), gpio18(18);
    // Rises at 1 ns and falls at 1.4 ns, which rounds to 1 ns too, so the expected text has no #1
    // at all.
    gpio12.drive(1000, true);
    gpio12.drive(1400, false);  // within the same nanosecond: no change
    gpio12.drive(2500, true);   // rounds to 3 ns
    gpio12.advance(ns(10));
    gpio18.set_recording(false);
    gpio18.advance(ns(4));
    gpio18.set_recording(true);  // unknown before 4 ns
    gpio18.drive(ns(6), true);
    gpio18.advance(ns(8));
    gpio18.set_recording(false);  // and after 8 ns

    std::ostringstream out;
    emu::write_vcd(out, {&gpio12, &gpio18});
    // gpio18 starts as x, is 0 from #4 when recording begins, 1 at #6 and x again at #8. The last
    // line, #10, carries no change: it marks how far gpio12 was advanced.
    EXPECT_EQ(out.str(), "$version ws2811 emulated board $end\n"
                         "$timescale 1 ns $end\n"
                         "$scope module board $end\n"
                         "$var wire 1 ! gpio12 $end\n"
                         "$var wire 1 \" gpio18 $end\n"
                         "$upscope $end\n"
                         "$enddefinitions $end\n"
                         "#0\n"
                         "$dumpvars\n"
                         "0!\n"
                         "x\"\n"
                         "$end\n"
                         "#3\n"
                         "1!\n"
                         "#4\n"
                         "0\"\n"
                         "#6\n"
                         "1\"\n"
                         "#8\n"
                         "x\"\n"
                         "#10\n");
}

TEST(Vcd, refuses_no_pins_and_a_pin_given_twice)
{
    // Two separate objects with one number, so the refusal has to go by pin number and not by
    // address.
    emu::pin gpio18(18), other_gpio18(18);
    std::ostringstream out;
    EXPECT_THROW(emu::write_vcd(out, {}), std::invalid_argument);
    EXPECT_THROW(emu::write_vcd(out, {&gpio18, &other_gpio18}), std::invalid_argument);
}

} // namespace

namespace {

// Two pins toggling at their own rates, the same on every call.
void toggle(emu::pin &a, emu::pin &b, emu::picos from, emu::picos to)
{
    // Levels depend on the absolute time t and not on the call, so consecutive chunks join into
    // one continuous waveform.
    for (emu::picos t = from; t < to; t += ns(100)) {
        a.drive(t, (t / ns(300)) % 2 == 1);
        b.drive(t + 500, (t / ns(700)) % 2 == 0);  // half a nanosecond later
    }
    // The last drive comes about 100 ns before `to`; advancing carries both records to the chunk's
    // end.
    a.advance(to);
    b.advance(to);
}

TEST(VcdStream, written_in_parts_it_is_the_whole_dump_and_the_records_stay_small)
{
    emu::pin whole12(12), whole18(18), part12(12), part18(18);
    std::ostringstream parts;
    emu::vcd_stream stream(parts, {&part12, &part18});
    for (int chunk = 0; chunk < 5; chunk++) {
        const emu::picos from = us(chunk * 10), to = us(chunk * 10 + 10);
        toggle(whole12, whole18, from, to);
        toggle(part12, part18, from, to);
        stream.write_until(to);
        EXPECT_TRUE(part12.edges().empty());
        EXPECT_TRUE(part18.edges().empty()) << "the record holds only what is not written yet";
    }
    // The same end time the whole pins were advanced to, so both dumps close with the same
    // timestamp.
    stream.finish(us(50));

    std::ostringstream whole;
    emu::write_vcd(whole, {&whole12, &whole18});
    // Pin 12 changes every 300 ns for 50 us, about 166 edges; this keeps the comparison from
    // passing on two nearly empty dumps.
    EXPECT_GT(whole12.edges().size(), 100u);
    EXPECT_EQ(parts.str(), whole.str());
}

TEST(VcdStream, edges_after_the_time_written_wait_for_the_next_part)
{
    emu::pin gpio18(18);
    std::ostringstream out;
    emu::vcd_stream stream(out, {&gpio18});
    gpio18.drive(ns(10), true);
    gpio18.drive(ns(20), false);
    // The cut falls between the edges: the one at 10 ns is written and dropped, the one at 20 ns
    // stays until finish().
    stream.write_until(ns(15));
    EXPECT_EQ(gpio18.edges().size(), 1u);
    EXPECT_EQ(out.str().find("#20"), std::string::npos);
    stream.finish(ns(30));
    EXPECT_NE(out.str().find("#20\n0!\n#30\n"), std::string::npos) << out.str();
}

} // namespace
