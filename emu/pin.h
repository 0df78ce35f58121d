// One GPIO pin of the emulated board: the level it is driven to over
// virtual time, recorded as timed edges and handed to the LED chains
// wired to it.
#pragma once

#include "led_chain.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace emu {

struct edge {
    picos time;
    bool level;
};

class pin {
public:
    explicit pin(int number);

    int number() const { return number_; }

    // The pin is driven to `level` from time `t` on (t never decreases).
    // Only changes are recorded and passed on.
    void drive(picos t, bool level);
    // Time has reached `now` with the level unchanged since the last edge.
    void advance(picos now);

    bool level() const { return level_; }
    // Every recorded change, oldest first (only while recording).
    const std::vector<edge> &edges() const { return edges_; }
    void set_recording(bool on) { recording_ = on; }
    bool driven() const { return driven_; }

    // Wires a chain to the pin; the pin keeps it alive.
    led_chain &attach(std::shared_ptr<led_chain> chain);
    const std::vector<std::shared_ptr<led_chain>> &chains() const { return chains_; }

private:
    int number_;
    bool level_ = false;
    bool driven_ = false;
    bool recording_ = true;
    std::vector<edge> edges_;
    std::vector<std::shared_ptr<led_chain>> chains_;
};

} // namespace emu
