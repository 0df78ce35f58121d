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
    emu::pin gpio18(18), other_gpio18(18);
    std::ostringstream out;
    EXPECT_THROW(emu::write_vcd(out, {}), std::invalid_argument);
    EXPECT_THROW(emu::write_vcd(out, {&gpio18, &other_gpio18}), std::invalid_argument);
}

} // namespace
