// The parallel output: up to 16 chains on the SMI's data lines, one
// transfer per third of a data bit, fed by a DMA channel.
#pragma once

#include "ws2811.h"

#include <cstdint>

// How the SMI makes three transfers per data bit of `freq`: its clock
// from `src` (a clock manager source) divided by `divi`, and `cycles`
// SMI clock cycles per transfer.
struct smi_clock_plan {
    uint32_t src;
    uint64_t src_hz;
    uint32_t divi;
    uint32_t cycles;
    // The transfer rate this makes, in Hz.
    double transfer_hz() const { return static_cast<double>(src_hz) / (double{1.0} * divi * cycles); }
};

// The clock for `freq`: from the oscillator when it makes the transfer
// rate within 1%, else from PLLD; the closest rate, then the slowest SMI
// clock that gives it with at least 4 cycles per transfer (fewer only
// where nothing else comes within 1%). False when neither source comes
// within 1%.
bool smi_clock_for(uint32_t freq, smi_clock_plan *plan);
