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

} // namespace emu
