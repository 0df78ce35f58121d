// The launcher's live view, on the terminal's alternate screen: one cell
// per LED (larger where the window has room), in 24-bit colour where the
// terminal says it has it (COLORTERM) and in its 256 colours otherwise,
// with a status line per chain at the top (a line per chain, a short
// status beside its first LEDs, where many would not fit), and below them
// a scrolling region with what the program writes. Nothing scrolls into
// the terminal's history while it runs; on leaving, the main screen comes
// back and the program's output is written to it in full.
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
    // Takes over the terminal on standard output, and its keys from the
    // controlling terminal, however standard input is set (no echo, one
    // key at a time). With `keys_to_program` every key comes as typed,
    // Ctrl-C and Ctrl-\ among them, for the program's own terminal to
    // interpret; Ctrl-Z still stops the launcher. `model` and `code` name
    // the board.
    display(std::string model, std::string code, layout shape, bool keys_to_program);
    // Gives the terminal back and writes out all of the program's output.
    ~display();
    display(const display &) = delete;
    display &operator=(const display &) = delete;

    // A chain latched a frame, or (header.frames 0) its pin was set up.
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
    // Where the keys come from: the controlling terminal, or -1.
    int keys() const;

private:
    struct chain_view {
        frame_header last{};
        std::vector<uint32_t> colours;
        std::vector<uint64_t> recent_ns;  // latch times within the last second, and the last two
        bool changed = false;
    };
    // A chain's LEDs in rows, as drawn at a scale.
    struct grid {
        int width;
        int rows;
    };

    void enter();
    void leave();
    grid grid_of(const chain_view &view, int scale) const;
    int lines_wanted(int scale) const;
    int best_scale(int lines_free) const;
    void redraw_all();
    void draw_leds();
    void append_cell(std::string &out, uint32_t colour, int width) const;
    std::string status_line(int pin, const chain_view &view, grid shape, int shown_columns, int shown_rows) const;
    std::string compact_status(int pin, const chain_view &view) const;
    // The key that ends the program, as the status line names it.
    std::string quit_hint() const;

    std::string model_, code_;
    layout shape_;
    bool keys_to_program_;
    bool truecolor_;
    int scale_ = 1;  // an LED is scale_ lines by 2 * scale_ columns
    bool compact_ = false;  // a line per chain
    std::map<int, chain_view> chains_;
    int rows_ = 24, columns_ = 80;
    int top_lines_ = 0;  // lines the LEDs and status lines take
    bool active_ = false;
    FILE *log_;               // all of the program's output, for the end
    std::string tail_;        // its last part, to fill the region again
};

// The launcher's own key, Ctrl-] as telnet's: it ends the program and
// the launcher. Without the program reading the terminal, q ends it too.
constexpr char quit_key = '\x1d';

// The screen level that shows an LED's linear light: the LEDs' output is
// linear in the duty cycle while a screen's is gamma-encoded, so dim
// colours would be invisible if copied straight.
uint8_t screen_level(uint8_t linear);

// Puts the terminal back from a signal handler (async-signal-safe), when
// the launcher itself is ending abnormally.
void restore_terminal_now();

} // namespace ledemu
