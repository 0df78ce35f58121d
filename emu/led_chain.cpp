#include "led_chain.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <stdexcept>

namespace emu {
namespace {

// The chips tell 0 from 1 by sampling the line about 0.6 us after the
// rising edge. Each chip decides at that point, moved into the gap between
// its 0 and its 1 window where 0.6 us lies outside the gap, so that every
// pulse within the datasheet decodes as the datasheet means it:
//   WS2811 0.45 us, WS2812 0.55 us, WS2812B 0.60 us, WS2812B-V5 0.58 us,
//   SK6812 0.45 us (its windows touch there).
constexpr picos sampling_point = ns(600);

// A low up to one bit period (1.25 us, plus the 0.6 us tolerance the
// WS2812B allows) is the rest of a bit; a longer one is a gap between
// frames, which latches only once it reaches the reset time.
constexpr picos longest_bit_low = ns(1850);

constexpr chip_timing datasheet(const char *name, int bytes, const char *order, picos t0h_min,
                                picos t0h_max, picos t1h_min, picos t1h_max, picos reset,
                                picos period_min = 0, picos period_max = 0)
{
    return {name,    bytes,   order, t0h_min, t0h_max, t1h_min, t1h_max, reset,
            std::clamp(sampling_point, t0h_max, t1h_min), period_min, period_max};
}

// Nominal high time plus or minus the datasheet's 0.15 us.
constexpr picos low_end(int64_t nominal_ns) { return ns(nominal_ns - 150); }
constexpr picos high_end(int64_t nominal_ns) { return ns(nominal_ns + 150); }

constexpr std::array<chip_timing, 6> chips = {
    datasheet("ws2811", 3, "RGB", low_end(250), high_end(250), low_end(600), high_end(600), us(50)),
    datasheet("ws2812", 3, "GRB", low_end(350), high_end(350), low_end(700), high_end(700), us(50)),
    datasheet("ws2812b", 3, "GRB", low_end(400), high_end(400), low_end(800), high_end(800), us(50),
              ns(1250 - 600), ns(1250 + 600)),
    datasheet("ws2812b-v5", 3, "GRB", ns(220), ns(380), ns(580), ns(1000), us(280)),
    datasheet("sk6812", 3, "GRB", low_end(300), high_end(300), low_end(600), high_end(600), us(80)),
    datasheet("sk6812-rgbw", 4, "GRBW", low_end(300), high_end(300), low_end(600), high_end(600), us(80)),
};

std::string microseconds(picos t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(t) / 1e6);
    return text;
}

std::string range(picos shortest, picos longest)
{
    const std::string from = microseconds(shortest), to = microseconds(longest);
    return from == to ? from : from + "-" + to;
}

// Shortest and longest of a series; both 0 while it is empty.
struct extremes {
    picos shortest = 0, longest = 0;
    uint64_t count = 0;

    void add(picos v)
    {
        shortest = count == 0 ? v : std::min(shortest, v);
        longest = count == 0 ? v : std::max(longest, v);
        count++;
    }
};

// Within this distance of the point where a chip samples, a pulse may
// read either way as parts, supply and temperature vary.
constexpr picos decision_margin = ns(25);

using fault = led_chain::fault;
constexpr size_t fault_kinds = 6;

} // namespace

const chip_timing &timing_of(chip kind)
{
    const auto index = static_cast<size_t>(kind);
    if (index >= chips.size())
        throw std::invalid_argument("unknown LED chip " + std::to_string(index));
    return chips[index];
}

std::optional<chip> chip_named(std::string_view name)
{
    auto same = [](std::string_view a, std::string_view b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            return lower(x) == lower(y);
        });
    };
    for (size_t i = 0; i < chips.size(); i++)
        if (same(name, chips[i].name))
            return static_cast<chip>(i);
    return std::nullopt;
}

struct led_chain::state {
    chip kind;
    const chip_timing &timing;
    uint64_t bits_per_led;
    std::string order;  // one letter per wire byte
    picos reset;        // low time that latches this chain
    picos reset_wanted; // shorter gaps are reported

    // Each LED's input register; it keeps the bits of earlier frames until
    // new ones overwrite them, and `shown` takes it over at the latch.
    std::vector<uint32_t> held, shown;
    uint64_t frames = 0;
    picos latched_at = 0;
    int last_frame_leds = 0;  // LEDs the last latched frame filled
    std::function<void()> latch_listener;
    std::function<void(fault)> fault_listener;

    bool high = false;
    picos rise = 0, fall = 0;
    bool seen_bit = false;  // every low from now on follows a bit
    bool pulse_was_bit = false;  // the last high pulse was no held-high line
    bool held_told = false;  // the listener knows this high is too long
    // Bits since the last latch, counted as whole LEDs and the bits of the
    // next one, which saves a division at every bit. The next one's bits
    // gather in `taking`, the first one highest, until it has them all.
    uint64_t leds = 0, led_bits = 0;
    uint32_t taking = 0;
    uint64_t pulses = 0;
    // The last 0 and 1 high times that were bits within their window, or
    // -1: a driver sends the same few widths over and over, and a bit of
    // a width seen before changes no extreme and reports nothing.
    picos clean_t0h = -1, clean_t1h = -1;

    // This frame's tally of each kind of fault, and its record if kept.
    struct tally {
        bool open = false;
        std::optional<size_t> record;
        extremes widths;
    };
    std::array<tally, fault_kinds> tallies;
    std::vector<violation> records;
    uint64_t records_total = 0;
    bool texts_stale = false;

    // Each kind over the whole run.
    struct total {
        uint64_t frames = 0;
        extremes widths;  // for partly filled LEDs, the bits they took
    };
    std::array<total, fault_kinds> totals;

    extremes t0h, t1h, gaps;

    state(int count, chip k, int bytes, picos reset_time)
        : kind(k), timing(timing_of(k)), bits_per_led(8 * static_cast<uint64_t>(bytes ? bytes : timing.bytes_per_led)),
          order(timing.colour_order), reset(reset_time ? reset_time : timing.reset_min),
          reset_wanted(std::max(reset, timing.reset_min)), held(static_cast<size_t>(count)),
          shown(static_cast<size_t>(count))
    {
        // A 3-byte part wired as 4 bytes takes white in the last byte.
        order.resize(bits_per_led / 8, 'W');
    }

    uint64_t frame_number() const { return frames + 1; }

    void add_record(picos t, std::string what, uint64_t frame)
    {
        records_total++;
        if (records.size() < max_violations)
            records.push_back({t, std::move(what), frame});
    }

    void tell(fault kind)
    {
        if (fault_listener)
            fault_listener(kind);
    }

    // Faults, gaps and latches are out of line and marked cold, so that
    // on_edge() keeps the short frame of its common path: a clean bit.
    [[gnu::cold]] void note(fault kind, picos t, picos width)
    {
        tally &f = tallies[static_cast<size_t>(kind)];
        totals[static_cast<size_t>(kind)].widths.add(width);
        if (!f.open) {
            f = {true, records.size() < max_violations ? std::optional(records.size()) : std::nullopt, {}};
            add_record(t, {}, frame_number());
            totals[static_cast<size_t>(kind)].frames++;
            tell(kind);
        }
        f.widths.add(width);
        texts_stale = true;
    }

    // A fault that is one record of its own, in the frame given.
    [[gnu::cold]] void note_once(fault kind, picos t, picos width, std::string what, uint64_t frame)
    {
        total &all = totals[static_cast<size_t>(kind)];
        all.widths.add(width);
        all.frames++;
        add_record(t, std::move(what), frame);
        tell(kind);
    }

    // What happened, without the count.
    std::string describe_kind(fault kind, const extremes &w) const
    {
        const std::string widths = range(w.shortest, w.longest) + " us";
        switch (kind) {
        case fault::t0h:
            return "T0H " + widths + ", outside " + range(timing.t0h_min, timing.t0h_max) + " us";
        case fault::t1h:
            return "T1H " + widths + ", outside " + range(timing.t1h_min, timing.t1h_max) + " us";
        case fault::period:
            return "bit period " + widths + ", outside " + range(timing.period_min, timing.period_max) + " us";
        case fault::short_reset:
            return "reset gap too short: " + widths + ", below " + microseconds(reset_wanted) + " us";
        case fault::partial_led:
            return "LEDs latched with only part of their bits";
        case fault::held_high:
            return "line held high for " + widths + ", longer than any bit: the LEDs see no reset gap";
        }
        return {};
    }

    std::string describe(fault kind, const extremes &w) const
    {
        std::string text = describe_kind(kind, w);
        if (w.count > 1)
            text += " (" + std::to_string(w.count) + (kind == fault::short_reset ? " gaps)" : " bits)");
        return text;
    }

    bool decodes(fault kind, const extremes &w) const
    {
        switch (kind) {
        case fault::t0h: return w.longest <= timing.sample_at - decision_margin;
        case fault::t1h: return w.shortest >= timing.sample_at + decision_margin;
        default: return false;
        }
    }

    void refresh_texts()
    {
        if (!texts_stale)
            return;
        for (size_t k = 0; k < fault_kinds; k++)
            if (tallies[k].open && tallies[k].record)
                records[*tallies[k].record].what =
                    describe(static_cast<fault>(k), tallies[k].widths);
        texts_stale = false;
    }

    void take_bit(picos high_time)
    {
        if (high_time == clean_t0h || high_time == clean_t1h) {
            const bool one = high_time == clean_t1h;
            (one ? t1h : t0h).count++;
            store_bit(one);
            return;
        }
        const bool one = high_time >= timing.sample_at;
        const picos lo = one ? timing.t1h_min : timing.t0h_min;
        const picos hi = one ? timing.t1h_max : timing.t0h_max;
        if (high_time > longest_bit_low) {
            // No bit: the line idled high, as a pin does before an
            // inverter. Before the first bit that is only the chain's
            // power-up; after bits the LEDs missed their reset gap.
            if (seen_bit)
                note(fault::held_high, rise, high_time);
            pulse_was_bit = false;
            return;
        }
        (one ? t1h : t0h).add(high_time);
        if (high_time < lo || high_time > hi)
            note(one ? fault::t1h : fault::t0h, rise, high_time);
        else
            (one ? clean_t1h : clean_t0h) = high_time;
        store_bit(one);
    }

    void store_bit(bool one)
    {
        seen_bit = pulse_was_bit = true;
        taking = taking << 1 | uint32_t{one};
        if (++led_bits == bits_per_led) {
            if (leds < held.size())
                held[leds] = taking;
            taking = 0;
            led_bits = 0;
            leds++;
        }
    }

    // An LED latched with only part of its bits keeps the rest of what
    // it held.
    void store_partial_led()
    {
        if (led_bits == 0 || leds >= held.size())
            return;
        const uint64_t rest = bits_per_led - led_bits;
        held[leds] = taking << rest | (held[leds] & ((uint32_t{1} << rest) - 1));
    }

    // The line rises at `t` after a low that began at the end of a bit.
    void end_low(picos t)
    {
        const picos low = t - fall;
        if (low > longest_bit_low) {
            gap_ended(low);
        } else if (timing.period_max && pulse_was_bit) {
            const picos period = t - rise;
            if (period < timing.period_min || period > timing.period_max)
                note(fault::period, rise, period);
        }
    }

    // Asked at every rising edge, so the common answer is inline.
    void latch_if_due(picos now)
    {
        if (now - fall >= reset && !high && (leds != 0 || led_bits != 0))
            latch();
    }

    [[gnu::cold, gnu::noinline]] void gap_ended(picos low)
    {
        gaps.add(low);
        if (low >= reset_wanted)
            return;
        if (low < reset) {
            note(fault::short_reset, fall, low);
        } else {
            // It latched the frame before it, where it belongs.
            extremes one;
            one.add(low);
            note_once(fault::short_reset, fall, low, describe(fault::short_reset, one), frames);
        }
    }

    [[gnu::cold]] void latch();

    // The pairs of a rise and a fall from `e` on that make bits of widths
    // seen clean before, each after a low that was the rest of a clean
    // bit: what on_edge() makes of them, with none of its rarer cases and
    // the state in locals. Returns where the first other edge is.
    const edge *take_clean_bits(const edge *e, const edge *end, bool inverted)
    {
        if (high || !pulse_was_bit)
            return e;
        picos up_at = rise, down_at = fall;
        uint64_t ones = t1h.count, zeros = t0h.count, bits = led_bits, led = leds, highs = pulses;
        uint32_t word = taking;
        const picos period_min = timing.period_min, period_max = timing.period_max;
        const picos one_width = clean_t1h, zero_width = clean_t0h;
        const picos gap = std::min(longest_bit_low + 1, reset);
        uint32_t *const registers = held.data();
        const uint64_t chain_leds = held.size(), per_led = bits_per_led;
        for (; end - e >= 2 && e[0].level != inverted && e[1].level == inverted; e += 2) {
            const picos up = e[0].time, down = e[1].time;
            if (up - down_at >= gap)
                break;
            if (period_max && (up - up_at < period_min || up - up_at > period_max))
                break;
            const picos width = down - up;
            const bool one = width == one_width;
            if (!one && width != zero_width)
                break;
            up_at = up;
            down_at = down;
            highs++;
            (one ? ones : zeros)++;
            word = word << 1 | uint32_t{one};
            if (++bits == per_led) {
                if (led < chain_leds)
                    registers[led] = word;
                word = 0;
                bits = 0;
                led++;
            }
        }
        if (highs != pulses)
            held_told = false;
        rise = up_at;
        fall = down_at;
        t1h.count = ones;
        t0h.count = zeros;
        led_bits = bits;
        leds = led;
        pulses = highs;
        taking = word;
        return e;
    }

    void on_edge(picos t, bool level)
    {
        if (level == high)
            return;
        if (level)  // the low that ends here may have been a reset gap
            latch_if_due(t);
        high = level;
        if (level) {
            if (seen_bit)
                end_low(t);
            rise = t;
            held_told = false;
            pulses++;
        } else {
            fall = t;
            take_bit(t - rise);
        }
    }
};

void led_chain::state::latch()
{
    const picos at = fall + reset;
    const uint64_t partial = led_bits;
    if (partial && leds < held.size())
        note_once(fault::partial_led, at, static_cast<picos>(partial),
                  "LED " + std::to_string(leds) + " latched " + std::to_string(partial) + " of " +
                      std::to_string(bits_per_led) + " bits",
                  frame_number());
    refresh_texts();
    store_partial_led();
    shown = held;
    frames++;
    latched_at = at;
    last_frame_leds = static_cast<int>(std::min<uint64_t>(leds, held.size()));
    leds = led_bits = 0;
    taking = 0;
    tallies = {};
    if (latch_listener)
        latch_listener();
}

led_chain::led_chain(int count, chip kind, int bytes_per_led, picos reset)
{
    if (count < 0)
        throw std::invalid_argument("LED chain of " + std::to_string(count) + " LEDs");
    if (bytes_per_led != 0 && bytes_per_led != 3 && bytes_per_led != 4)
        throw std::invalid_argument("LEDs take 3 or 4 bytes, not " + std::to_string(bytes_per_led));
    if (reset < 0)
        throw std::invalid_argument("negative reset time");
    state_ = std::make_shared<state>(count, kind, bytes_per_led, reset);
}

void led_chain::on_edge(picos t, bool level) { state_->on_edge(t, level); }

void led_chain::on_edges(std::span<const edge> changes, bool inverted)
{
    state &s = *state_;
    const edge *e = changes.data(), *const end = e + changes.size();
    while (e != end) {
        e = s.take_clean_bits(e, end, inverted);
        if (e == end)
            break;
        s.on_edge(e->time, e->level != inverted);
        ++e;
    }
}

void led_chain::advance(picos now)
{
    state &s = *state_;
    if (s.high && !s.held_told && now - s.rise > longest_bit_low) {
        s.held_told = true;
        s.tell(fault::held_high);
    }
    s.latch_if_due(now);
}

int led_chain::count() const { return static_cast<int>(state_->shown.size()); }
chip led_chain::kind() const { return state_->kind; }
int led_chain::bytes_per_led() const { return static_cast<int>(state_->bits_per_led / 8); }

uint32_t led_chain::received(int i) const
{
    if (i < 0 || i >= count())
        throw std::out_of_range("LED " + std::to_string(i) + " of a chain of " + std::to_string(count()));
    return state_->shown[static_cast<size_t>(i)];
}

uint32_t led_chain::colour(int i) const
{
    const uint32_t bytes = received(i);
    const std::string &order = state_->order;
    uint32_t colour = 0;
    for (size_t p = 0; p < order.size(); p++) {
        const uint32_t byte = (bytes >> (8 * (order.size() - 1 - p))) & 0xFF;
        switch (order[p]) {
        case 'W': colour |= byte << 24; break;
        case 'R': colour |= byte << 16; break;
        case 'G': colour |= byte << 8; break;
        case 'B': colour |= byte; break;
        }
    }
    return colour;
}

uint64_t led_chain::frames_latched() const { return state_->frames; }
picos led_chain::last_latch_time() const { return state_->latched_at; }

int led_chain::leds_in_last_frame() const { return state_->last_frame_leds; }

void led_chain::set_latch_listener(std::function<void()> listener) { state_->latch_listener = std::move(listener); }

void led_chain::set_fault_listener(std::function<void(fault)> listener)
{
    state_->fault_listener = std::move(listener);
}

void led_chain::set_colour_order(std::string_view order)
{
    std::string upper;
    for (char c : order)
        upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    std::string sorted = upper;
    std::sort(sorted.begin(), sorted.end());
    const bool valid = upper.size() == state_->bits_per_led / 8 && (sorted == "BGR" || sorted == "BGRW");
    if (!valid)
        throw std::invalid_argument("colour order '" + std::string(order) + "' for LEDs of " +
                                    std::to_string(state_->bits_per_led / 8) + " bytes");
    state_->order = upper;
}

const std::string &led_chain::colour_order() const { return state_->order; }

std::vector<led_chain::fault_summary> led_chain::faults() const
{
    const state &s = *state_;
    std::vector<fault_summary> found;
    for (size_t k = 0; k < fault_kinds; k++) {
        const auto kind = static_cast<fault>(k);
        const state::total &all = s.totals[k];
        if (all.frames == 0)
            continue;
        found.push_back({kind, s.describe_kind(kind, all.widths), all.widths.count, all.frames,
                         s.decodes(kind, all.widths)});
    }
    return found;
}

const std::vector<led_chain::violation> &led_chain::violations() const
{
    state_->refresh_texts();
    return state_->records;
}

uint64_t led_chain::violations_total() const { return state_->records_total; }

led_chain::stats led_chain::measured() const
{
    const state &s = *state_;
    return {s.t0h.shortest, s.t0h.longest, s.t1h.shortest, s.t1h.longest, s.gaps.shortest, s.pulses, s.high};
}

} // namespace emu
