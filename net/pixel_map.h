// Where each universe's slots and each DDP byte land in the outputs' LEDs.
// An output takes data_pixels() pixels in `universes()` universes from
// its first one; pixel i sits in universe first + i / pixels_per_universe,
// at slot start_slot + (i % pixels_per_universe) * colours, so no pixel
// straddles two universes. In the DDP stream it takes data_pixels() *
// colours bytes from ddp_offset.
//
// The string's settings place the data pixels on the chain of `count`
// LEDs: the first null_pixels LEDs stay dark, and of the L = count -
// null_pixels LEDs after them, logical LED i shows data pixel i / group.
// It sits at position q = i (L - 1 - i when reversed); with a zigzag of Z,
// every odd run of Z positions is wired backwards, the last run as long as
// what is left. The LED's index on the chain is null_pixels + q.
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
    int null_pixels = 0;
    int group = 1;
    bool reverse = false;
    int zigzag = 0; // 0: off
    // A sequence file's channel (1-based) of the first data pixel; 0: the
    // one after the previous output's last, from channel 1.
    uint32_t start_channel = 0;

    int data_pixels() const { return (count - null_pixels + group - 1) / group; }
    int universes() const { return (data_pixels() + pixels_per_universe - 1) / pixels_per_universe; }
};

// The string's settings as a table: which data pixel each LED of the
// chain shows, worked out once for the layout.
class string_map {
public:
    explicit string_map(const output_layout &layout);
    // Writes the chain's `count` LEDs from the output's data pixels.
    void place(const uint32_t *data, uint32_t *chain) const;

private:
    // LEDs null_pixels + at to null_pixels + at + length - 1 show the data
    // pixels from `from` up, or down where `backwards`.
    struct run {
        uint32_t at, from, length;
        bool backwards;
    };
    int null_pixels_;
    int length_;  // the LEDs after the null pixels
    // Without groups the string is runs of pixels in order or in reverse;
    // with them, the table gives the data pixel of each LED from
    // null_pixels on.
    std::vector<run> runs_;
    std::vector<uint32_t> pixel_of_;
};

// Writes the chain's `count` LEDs from the output's data pixels by the
// string's settings.
void place_on_chain(const output_layout &layout, const uint32_t *data, uint32_t *chain);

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

    // The data pixels as colour words 0xWWRRGGBB, pixel 0 first
    // (place_on_chain puts them on the LEDs).
    const std::vector<uint32_t> &pixels(size_t output) const { return pixels_[output]; }
    // Writes an output's chain of layout(output).count LEDs from its data
    // pixels by the string's settings.
    void place_on_chain(size_t output, uint32_t *chain) const { place_on_chain(output, pixels_[output].data(), chain); }
    // The same from other data pixels of that output (as many as its own).
    void place_on_chain(size_t output, const uint32_t *data, uint32_t *chain) const
    {
        strings_[output].place(data, chain);
    }
    void blank(size_t output);
    // Takes over the colours of LEDs 0 to colours.size() - 1 (those that
    // fit); the rest go dark.
    void set_pixels(size_t output, const std::vector<uint32_t> &colours);

private:
    std::vector<output_layout> layouts_;
    std::vector<string_map> strings_;
    std::vector<std::vector<uint32_t>> pixels_;
};

} // namespace ws2811net
