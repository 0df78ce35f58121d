// Where each universe's slots and each DDP byte land in the outputs' LEDs.
// An output of `count` LEDs takes `universes()` universes from its first
// one; pixel i sits in universe first + i / pixels_per_universe, at slot
// start_slot + (i % pixels_per_universe) * colours, so no pixel straddles
// two universes. In the DDP stream it takes count * colours bytes from
// ddp_offset.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <vector>

namespace ws2811net {

struct output_layout {
    int count = 170;
    int colours = 3; // 3 or 4 (white last in the slots)
    int universe = 1;
    int start_slot = 1;
    int pixels_per_universe = 170;
    uint32_t ddp_offset = 0;

    int universes() const { return (count + pixels_per_universe - 1) / pixels_per_universe; }
};

// Whether the layout fits: counts and slots in range, the pixels of one
// universe inside its 512 slots. Empty when it does, else what is wrong.
const char *layout_problem(const output_layout &layout);

// A universe's place in one output: the output and which of its universes.
struct universe_hit {
    int output;
    int index;
};

class pixel_map {
public:
    explicit pixel_map(std::vector<output_layout> outputs);

    size_t outputs() const { return layouts_.size(); }
    const output_layout &layout(size_t output) const { return layouts_[output]; }

    // The outputs that universe feeds (at most one hit per output).
    int hits(uint16_t universe, universe_hit (&out)[2]) const;
    // Writes the slots of one universe into an output's LEDs; pixels the
    // slots do not reach keep their colours.
    void write_universe(const universe_hit &hit, bytes slots);
    // Writes DDP bytes from `offset` (pixels of pixel_bytes each in the
    // stream); returns a bit per output touched.
    unsigned write_ddp(uint32_t offset, bytes data, int pixel_bytes);

    // Colour words 0xWWRRGGBB, LED 0 first.
    const std::vector<uint32_t> &pixels(size_t output) const { return pixels_[output]; }
    void blank(size_t output);
    // Takes over the colours of LEDs 0 to colours.size() - 1 (those that
    // fit); the rest go dark.
    void set_pixels(size_t output, const std::vector<uint32_t> &colours);

private:
    std::vector<output_layout> layouts_;
    std::vector<std::vector<uint32_t>> pixels_;
};

} // namespace ws2811net
