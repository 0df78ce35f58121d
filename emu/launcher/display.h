// The launcher's live view: one cell per LED in 24-bit colour, redrawn in
// place, and a status line.
#pragma once

#include "protocol.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ledemu {

struct layout {
    int width = 0;   // 0: one row wrapped to the terminal
    int height = 0;
    bool serpentine = false;
};

class display {
public:
    display(std::string board, layout shape);
    ~display();

    // A chain latched a frame.
    void update(const frame_header &header, const uint32_t *colours);
    // Redraws when something changed since the last call.
    void draw();

private:
    struct chain_view {
        frame_header last{};
        std::vector<uint32_t> colours;
        std::vector<uint64_t> recent_ns;  // latch times within the last second
        bool changed = false;
    };

    std::string board_;
    layout shape_;
    std::map<int, chain_view> chains_;
    int lines_drawn_ = 0;
};

// The screen level that shows an LED's linear light: the LEDs' output is
// linear in the duty cycle while a screen's is gamma-encoded, so dim
// colours would be invisible if copied straight.
uint8_t screen_level(uint8_t linear);

} // namespace ledemu
