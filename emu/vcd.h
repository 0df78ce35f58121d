// Pin waveforms as a Value Change Dump, for PulseView and sigrok-cli.
#pragma once

#include "pin.h"

#include <ostream>
#include <vector>

namespace emu {

// One 1-bit signal `gpioN` per pin, from the earliest record start to the
// latest record end, at a timescale of 1 ns (times rounded to the nearest
// ns). A pin is `x` outside its own record.
void write_vcd(std::ostream &out, const std::vector<const pin *> &pins);

// The same written as the run goes, so that neither the pins' records nor
// the file's contents wait for the end: each call takes the edges the pins
// recorded so far off their records and writes them. Every pin records
// from its record start, and all share the dump's start.
class vcd_stream {
public:
    // Writes the header and each pin's level at its record start.
    vcd_stream(std::ostream &out, const std::vector<pin *> &pins);
    // Writes and takes every edge up to `t`; each pin's edges up to `t`
    // must be recorded, later ones stay on the pin for the next call.
    void write_until(picos t);
    // Ends the dump at `t`, after write_until(t).
    void finish(picos t);

private:
    std::ostream &out_;
    std::vector<pin *> pins_;
    std::vector<char> written_;
    int64_t last_tick_ = 0;
};

} // namespace emu
