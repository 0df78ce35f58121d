// The launcher's live view, on the terminal's alternate screen: one cell
// per LED in 24-bit colour with a status line per chain at the top (or,
// where many chains would not fit, a line per chain: a short status and
// its first LEDs), and
// below them a scrolling region with what the program writes. Nothing
// scrolls into the terminal's history while it runs; on leaving, the main
// screen comes back and the program's output is written to it in full.
#pragma once

#include "protocol.h"

#include <cstdint>
#include <cstdio>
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
    // Takes over the terminal on standard output (and the keys on standard
    // input, when that is a terminal: no echo, one key at a time).
    display(std::string board, layout shape);
    // Gives the terminal back and writes out all of the program's output.
    ~display();
    display(const display &) = delete;
    display &operator=(const display &) = delete;

    // A chain latched a frame.
    void update(const frame_header &header, const uint32_t *colours);
    // Bytes the program wrote.
    void program_output(const char *data, size_t size);
    // Redraws what changed since the last call.
    void draw();
    // The window changed size: everything is drawn anew.
    void resize();
    // Ctrl-Z: the terminal as it was, until resume().
    void suspend();
    void resume();

    // The size of the region below the LEDs, for the program's terminal.
    int output_rows() const { return rows_ - top_lines_; }
    int columns() const { return columns_; }

private:
    struct chain_view {
        frame_header last{};
        std::vector<uint32_t> colours;
        std::vector<uint64_t> recent_ns;  // latch times within the last second
        bool changed = false;
    };

    void enter();
    void leave();
    int lines_wanted() const;
    int full_lines_wanted() const;
    bool compact(int full_lines) const;
    int output_minimum() const;
    static double frame_rate(const chain_view &view);
    std::string compact_status(int pin, const chain_view &view) const;
    void redraw_all();
    void draw_leds();
    std::string status_line(int pin, const chain_view &view, int shown_columns, int shown_rows) const;

    std::string board_;
    layout shape_;
    std::map<int, chain_view> chains_;
    int rows_ = 24, columns_ = 80;
    int top_lines_ = 0;  // lines the LEDs and status lines take
    bool active_ = false;
    FILE *log_;               // all of the program's output, for the end
    std::string tail_;        // its last part, to fill the region again
};

// The screen level that shows an LED's linear light: the LEDs' output is
// linear in the duty cycle while a screen's is gamma-encoded, so dim
// colours would be invisible if copied straight.
uint8_t screen_level(uint8_t linear);

// Puts the terminal back from a signal handler (async-signal-safe), when
// the launcher itself is ending abnormally.
void restore_terminal_now();

} // namespace ledemu
