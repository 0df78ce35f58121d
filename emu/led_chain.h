// A chain of WS2811-type LEDs on one pin: decodes the single-wire pulse
// code as the chips do, latches colours at the reset gap and records
// what falls outside the chip's datasheet timing.
#pragma once

#include "virtual_time.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

enum class chip { ws2811, ws2812, ws2812b, ws2812b_v5, sk6812, sk6812_rgbw };

struct chip_timing {
    const char *name;          // "ws2812b", as the launcher spells it
    int bytes_per_led;         // 3, or 4 for RGBW parts
    const char *colour_order;  // wire order of the colour bytes, e.g. "GRB"
    picos t0h_min, t0h_max;    // datasheet window of a 0 bit's high time
    picos t1h_min, t1h_max;    // and of a 1 bit's
    picos reset_min;           // shortest low time that latches
    picos sample_at;           // a high at least this long is a 1
    picos period_min, period_max;  // window of a bit's period; 0 where none is given
};

const chip_timing &timing_of(chip kind);
std::optional<chip> chip_named(std::string_view name);

class led_chain {
public:
    // `count` LEDs of `kind`; `bytes_per_led` and `reset` default to the chip's.
    explicit led_chain(int count, chip kind = chip::ws2812b, int bytes_per_led = 0, picos reset = 0);

    // The line changed to `level` at time `t`.
    void on_edge(picos t, bool level);
    // The same for each of `changes` in turn, every level inverted when
    // `inverted` is set.
    void on_edges(std::span<const edge> changes, bool inverted);
    // Time passed to `now` with no edge: a long enough low latches.
    void advance(picos now);

    int count() const;
    chip kind() const;
    int bytes_per_led() const;
    // The bytes LED `i` took at the last latch, first byte on the wire in
    // the highest position: 0x00B0B1B2, or 0xB0B1B2B3 for 4-byte LEDs.
    // An LED that a frame reached only in part shows the bits it took over
    // the rest of what it held before (and a violation says so); LEDs the
    // frame did not reach keep their colour.
    uint32_t received(int i) const;
    // The same mapped through the chain's colour order to 0xWWRRGGBB.
    uint32_t colour(int i) const;
    // The wire order of the colour bytes, one of R, G, B, W per byte
    // ("GRB"): the chip's own unless set. std::invalid_argument for an
    // order that is not one letter of each colour per byte the LEDs take.
    void set_colour_order(std::string_view order);
    const std::string &colour_order() const;
    uint64_t frames_latched() const;
    // When the last frame latched: the end of the reset gap that latched it.
    picos last_latch_time() const;
    // How many LEDs the last latched frame filled (at most count()).
    int leds_in_last_frame() const;
    // Called after every latch, from inside on_edge() or advance().
    void set_latch_listener(std::function<void()> listener);

    // One record per kind of fault and frame: the first time it happened
    // and, for pulses, the range of widths and how many there were.
    struct violation {
        picos time;
        std::string what;
        uint64_t frame;  // 1 for the data before the first latch
    };
    // The first `max_violations` records; later ones are only counted.
    const std::vector<violation> &violations() const;
    uint64_t violations_total() const;
    static constexpr size_t max_violations = 1000;

    // The kinds of fault, and each kind over the whole run.
    enum class fault { t0h, t1h, period, short_reset, partial_led, held_high };
    struct fault_summary {
        fault kind;
        std::string what;  // "T1H 0.833 us, outside 0.450-0.750 us"
        uint64_t count;    // pulses, gaps or LEDs
        uint64_t frames;   // frames it happened in
        // The chips still read the data as it was sent: every pulse lies
        // clear of the point where the chip samples. A short reset gap,
        // a bit period out of window, a partly filled LED or a line held
        // high changes what the LEDs show.
        bool decodes;
    };
    // The kinds that happened, in the order above.
    std::vector<fault_summary> faults() const;
    // Called when a kind of fault first happens in a frame, and as soon as
    // the line has been high for longer than any bit.
    void set_fault_listener(std::function<void(fault)> listener);

    // Measured over every frame so far; 0 while nothing was seen. A reset
    // gap is measured when the next frame begins: any low between data
    // longer than a bit period (1.85 us), also one too short to latch.
    struct stats {
        picos shortest_t0h, longest_t0h, shortest_t1h, longest_t1h, shortest_reset;
        uint64_t pulses;  // high pulses seen, bits or not
        bool high;        // what the chain sees now
    };
    stats measured() const;

private:
    struct state;
    std::shared_ptr<state> state_;
};

} // namespace emu
