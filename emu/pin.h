// One GPIO pin of the emulated board: the level it is driven to over
// virtual time, recorded as timed edges and handed to the LED chains
// wired to it.
#pragma once

#include "led_chain.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace emu {

// What sits between the pin and a chain: a plain wire, or an inverting
// level shifter (a 74HCT14, say), after which the chain sees the
// opposite level.
enum class level_shifter { none, inverting };

class pin {
public:
    explicit pin(int number);

    int number() const { return number_; }

    // The pin is driven to `level` from time `t` on (t never decreases).
    // Only changes are recorded and passed on.
    void drive(picos t, bool level);
    // The same for each of `changes` in turn.
    void drive(std::span<const edge> changes);
    // Time has reached `now` with the level unchanged since the last edge.
    void advance(picos now);

    bool level() const { return level_; }
    // The latest time the pin has been told of.
    picos now() const { return now_; }
    // Every recorded change, oldest first.
    const std::vector<edge> &edges() const { return edges_; }
    // Switching recording off keeps what was recorded and stops the record
    // growing; switching it back on starts a fresh record at now().
    void set_recording(bool on);
    bool recording() const { return recording_; }
    // The record covers record_start().time, where the pin was at
    // record_start().level, up to record_end().
    edge record_start() const { return start_; }
    picos record_end() const { return recording_ ? now_ : stopped_; }
    bool driven() const { return driven_; }
    // Changes of level so far, recorded or not.
    uint64_t edge_count() const { return edge_count_; }

    // Hands the recorded edges up to `t` to the caller and keeps only the
    // later ones, so that a record written out as it goes stays small.
    std::vector<edge> take_edges_until(picos t);

    // Wires a chain to the pin; the pin keeps it alive. Behind an
    // inverting shifter the chain sees the pin's low as high from now on.
    led_chain &attach(std::shared_ptr<led_chain> chain, level_shifter shifter = level_shifter::none);
    const std::vector<std::shared_ptr<led_chain>> &chains() const { return chains_; }
    level_shifter shifter_of(size_t chain_index) const { return shifters_.at(chain_index); }

private:
    void move_to(picos t)
    {
        if (t < now_) [[unlikely]]
            time_goes_back(t);
        now_ = t;
    }
    [[noreturn]] void time_goes_back(picos t) const;
    // Out of line, so that drive() needs no stack frame when the record
    // is off and the vector's growth is not inlined into it.
    [[gnu::noinline]] void record(picos t, bool level);
    void record(std::span<const edge> changes);

    int number_;
    bool level_ = false;
    bool driven_ = false;
    uint64_t edge_count_ = 0;
    bool recording_ = true;
    picos now_ = 0;
    edge start_{0, false};
    picos stopped_ = 0;
    std::vector<edge> edges_;
    std::vector<std::shared_ptr<led_chain>> chains_;
    std::vector<level_shifter> shifters_;  // one per chain
};

} // namespace emu
