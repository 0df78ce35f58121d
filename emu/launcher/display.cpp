#include "display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ledemu {
namespace {

constexpr uint64_t one_second_ns = 1000000000;
// What is kept of the program's output to fill the region again after a
// resize or a Ctrl-Z; all of it is in the log.
constexpr size_t tail_bytes = 8192;

// The largest scale an LED is drawn at: 5 lines by 10 columns.
constexpr int max_scale = 5;

// The controlling terminal, where the keys come from however standard
// input is set (make, for one, gives its commands /dev/null), and its
// modes before the display changed them, for every way out, a signal
// handler's included.
int tty = -1;
termios saved_modes;
volatile sig_atomic_t modes_saved = 0;

// Scrolling region off, colours off, line wrap and cursor on, main screen.
constexpr char restore_sequence[] = "\x1b[r\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

void write_all(const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void write_all(const std::string &text) { write_all(text.data(), text.size()); }

std::string at(int line) { return "\x1b[" + std::to_string(line) + ";1H"; }

// The nearest of the 256-colour palette: the 6x6x6 cube or the grey ramp.
// A lit LED never turns black: one the cube would show black keeps its
// strongest components at the cube's lowest level, or the ramp's.
int palette_index(uint8_t r, uint8_t g, uint8_t b)
{
    static constexpr int cube_level[] = {0, 95, 135, 175, 215, 255};
    auto nearest_level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    int cr = nearest_level(r), cg = nearest_level(g), cb = nearest_level(b);
    const int grey_step = std::clamp(((r + g + b) / 3 - 3) / 10, 0, 23);  // the ramp's levels are 8 + 10 i
    if ((r | g | b) && cr + cg + cb == 0) {
        const int top = std::max({r, g, b});
        cr = r == top, cg = g == top, cb = b == top;
        if (cr && cg && cb)
            return 232 + std::max(grey_step, 1);
        return 16 + 36 * cr + 6 * cg + cb;
    }
    auto distance = [&](int x, int y, int z) { return (x - r) * (x - r) + (y - g) * (y - g) + (z - b) * (z - b); };
    const int grey = 8 + 10 * grey_step;
    if (distance(grey, grey, grey) < distance(cube_level[cr], cube_level[cg], cube_level[cb]))
        return 232 + grey_step;
    return 16 + 36 * cr + 6 * cg + cb;
}

} // namespace

uint8_t screen_level(uint8_t linear)
{
    if (linear == 0)
        return 0;
    // sRGB-like encoding of linear light, with a floor so that the dimmest
    // lit LED is still told apart from a dark one.
    const double encoded = 255.0 * std::pow(linear / 255.0, 1.0 / 2.2);
    return static_cast<uint8_t>(encoded < 24.0 ? 24.0 : std::lround(encoded));
}

void restore_terminal_now()
{
    write_all(restore_sequence, sizeof restore_sequence - 1);
    if (modes_saved)
        tcsetattr(tty, TCSANOW, &saved_modes);
}

bool says_truecolor(const char *colorterm)
{
    return colorterm && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0);
}

display::display(std::string model, std::string code, layout shape, bool keys_to_program)
    : model_(std::move(model)), code_(std::move(code)), shape_(shape), keys_to_program_(keys_to_program),
      truecolor_(says_truecolor(std::getenv("COLORTERM"))), log_(std::tmpfile())
{
    if (tty < 0)
        tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    enter();
}

int display::keys() const { return tty; }

display::~display()
{
    leave();
    if (!log_)
        return;
    std::rewind(log_);
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, log_)) > 0;)
        write_all(buffer, n);
    std::fclose(log_);
}

void display::enter()
{
    if (active_)
        return;
    if (tty >= 0 && tcgetattr(tty, &saved_modes) == 0) {
        modes_saved = 1;
        termios keys = saved_modes;
        keys.c_lflag &= ~(ICANON | ECHO);  // signals from Ctrl-C and Ctrl-Z stay
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        if (keys_to_program_) {
            keys.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
            keys.c_lflag &= ~IEXTEN;
            keys.c_cc[VINTR] = keys.c_cc[VQUIT] = _POSIX_VDISABLE;
        }
        tcsetattr(tty, TCSANOW, &keys);
    }
    write_all("\x1b[?1049h\x1b[?25l");  // the alternate screen, no cursor
    active_ = true;
    redraw_all();
}

void display::leave()
{
    if (!active_)
        return;
    active_ = false;
    restore_terminal_now();
    modes_saved = 0;
}

void display::suspend() { leave(); }

void display::resume() { active_ ? redraw_all() : enter(); }

void display::resize()
{
    if (active_)
        redraw_all();
}

void display::update(const frame_header &header, const uint32_t *colours)
{
    const auto known = chains_.find(header.pin);
    if (header.frames == 0 && known != chains_.end())
        return;  // set up again: what it showed stays
    const bool new_size = known == chains_.end() || known->second.colours.size() != header.count;
    chain_view &view = chains_[header.pin];
    view.last = header;
    view.colours.assign(colours, colours + header.count);
    if (header.frames > 0) {
        view.recent_ns.push_back(header.time_ns);
        while (view.recent_ns.size() > 2 && view.recent_ns.front() + one_second_ns < header.time_ns)
            view.recent_ns.erase(view.recent_ns.begin());
    }
    view.changed = true;
    if (active_ && new_size)
        redraw_all();  // the LEDs take more or fewer lines
}

void display::program_output(const char *data, size_t size)
{
    if (log_)
        std::fwrite(data, 1, size, log_);
    tail_.append(data, size);
    if (tail_.size() > tail_bytes)
        tail_.erase(0, tail_.size() - tail_bytes);
    if (!active_ || output_rows() <= 0)
        return;
    // The cursor stays in the region below the LEDs between frames.
    write_all(data, size);
    // The program may have written over the LEDs: they are drawn again.
    for (auto &[pin, view] : chains_)
        view.changed = true;
}

std::string display::quit_hint() const { return keys_to_program_ ? "Ctrl-] quits" : "q quits"; }

display::grid display::grid_of(const chain_view &view, int scale) const
{
    const int count = static_cast<int>(view.colours.size());
    if (shape_.width > 0 && shape_.height > 0)
        return {shape_.width, shape_.height};
    const int width = std::max(1, columns_ / (2 * scale));  // one row wrapped to the window
    return {width, (count + width - 1) / width};
}

// Lines the chains ask for at a scale: their rows and a status line each.
int display::lines_wanted(int scale) const
{
    int lines = 0;
    for (const auto &[pin, view] : chains_)
        lines += 1 + grid_of(view, scale).rows * scale;
    return lines;
}

// The largest scale at which every chain fits whole in `lines_free` and
// the window's width; 1 when none does (the LEDs are clipped).
int display::best_scale(int lines_free) const
{
    for (int scale = max_scale; scale > 1; scale--) {
        bool fits = lines_wanted(scale) <= lines_free;
        for (const auto &[pin, view] : chains_)
            fits = fits && grid_of(view, scale).width * 2 * scale <= columns_;
        if (fits)
            return scale;
    }
    return 1;
}

void display::redraw_all()
{
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows_ = size.ws_row;
        columns_ = size.ws_col;
    }
    // A quarter of the window, at least a line, stays for the program.
    const int output_minimum = rows_ >= 2 ? std::max(1, rows_ / 4) : 0;
    const int lines_free = rows_ - output_minimum;
    // Chains whose own rows and status lines cannot all fit take a line
    // each: a short status and the LEDs that fit beside it.
    compact_ = chains_.size() > 1 && lines_wanted(1) > lines_free;
    scale_ = compact_ ? 1 : best_scale(lines_free);
    top_lines_ = std::min(compact_ ? static_cast<int>(chains_.size()) : lines_wanted(scale_), lines_free);

    std::string out = "\x1b[r\x1b[0m\x1b[2J";
    if (output_rows() > 0) {
        out += "\x1b[" + std::to_string(top_lines_ + 1) + ";" + std::to_string(rows_) + "r";
        out += at(top_lines_ + 1);
        const size_t line_start = tail_.find('\n');
        if (tail_.size() == tail_bytes && line_start != std::string::npos)
            out += tail_.substr(line_start + 1);  // from the first whole line
        else
            out += tail_;
    }
    write_all(out);
    for (auto &[pin, view] : chains_)
        view.changed = true;
    draw_leds();
}

void display::draw()
{
    if (!active_)
        return;
    const bool changed = std::any_of(chains_.begin(), chains_.end(), [](const auto &c) { return c.second.changed; });
    if (changed)
        draw_leds();
}

namespace {

// A field of the status line in its forms, from the longest to the
// shortest (an empty one leaves the field out). Each shorter form has a
// rank: the line takes the shorter form of lowest rank first, whichever
// field it is in.
struct field {
    std::string longest;
    std::vector<std::pair<int, std::string>> shorter;  // rank, form
    size_t taken = 0;                                  // shorter forms taken
    const std::string &text() const { return taken ? shorter[taken - 1].second : longest; }
};

// The fields joined by " | ", each in the longest form that lets the line
// fit `columns`: a field is shortened or left out, never cut.
std::string fit_fields(std::vector<field> fields, int columns)
{
    auto joined = [&fields] {
        std::string line;
        for (const field &f : fields)
            if (!f.text().empty())
                line += (line.empty() ? "" : " | ") + f.text();
        return line;
    };
    std::string line = joined();
    while (static_cast<int>(line.size()) > columns) {
        field *next = nullptr;
        for (field &f : fields)
            if (f.taken < f.shorter.size() &&
                (!next || f.shorter[f.taken].first < next->shorter[next->taken].first))
                next = &f;
        if (!next)
            return line.substr(0, static_cast<size_t>(std::max(columns, 0)));  // narrower than its first field
        next->taken++;
        line = joined();
    }
    return line;
}

} // namespace

std::string display::status_line(int pin, const chain_view &view, grid shape, int shown_columns,
                                 int shown_rows) const
{
    const int count = static_cast<int>(view.colours.size());
    const std::string pin_name = "GPIO " + std::to_string(pin);
    std::vector<field> fields;
    fields.push_back({pin_name + " " + view.last.mode, {{9, pin_name}}});

    const int hidden_columns = shape.width - shown_columns, hidden_rows = shape.rows - shown_rows;
    if (hidden_columns > 0 || hidden_rows > 0) {
        std::string full, brief;
        auto add = [&](int hidden, int of, const char *unit, const char *short_unit) {
            full += (full.empty() ? "" : ", ") + std::to_string(hidden) + " of " + std::to_string(of) + " " + unit;
            brief += (brief.empty() ? "" : ", ") + std::to_string(hidden) + "/" + std::to_string(of) + " " + short_unit;
        };
        if (hidden_columns > 0)
            add(hidden_columns, shape.width, "columns", "cols");
        if (hidden_rows > 0)
            add(hidden_rows, shape.rows, "rows", "rows");
        fields.push_back({full + " hidden", {{3, full}, {4, brief}, {5, "clipped"}}});
    }
    if (count > shape.width * shape.rows) {
        const std::string beyond = std::to_string(count - shape.width * shape.rows);
        fields.push_back({beyond + " LEDs beyond the layout", {{4, "+" + beyond + " LEDs"}, {8, ""}}});
    }

    const std::string wiring = std::string(view.last.order) + (view.last.inverted ? " inverted" : "");
    const std::string chip = std::string(view.last.chip) + " " + wiring;
    if (count > 0) {
        const std::string leds = std::to_string(count) + " LEDs";
        fields.push_back({leds + " " + chip, {{3, leds + " " + wiring}, {5, leds}, {7, ""}}});
    } else {
        fields.push_back({chip, {{3, wiring}, {7, ""}}});
    }

    const uint64_t frames = view.last.frames;
    const size_t n = view.recent_ns.size();
    if (frames == 0) {
        fields.push_back({"no frame yet", {{6, ""}}});
    } else if (frames == 1 || n < 2 || view.recent_ns.back() <= view.recent_ns.front()) {
        fields.push_back({std::to_string(frames) + (frames == 1 ? " frame" : " frames"), {{6, ""}}});
    } else {
        const double rate = (n - 1) * 1e9 / static_cast<double>(view.recent_ns.back() - view.recent_ns.front());
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.1f fps", rate);
        const std::string counted = std::to_string(frames) + " frames";
        fields.push_back({counted + " " + fps, {{2, counted}, {6, ""}}});
    }
    fields.push_back({model_ + " (" + code_ + ")", {{0, code_}, {1, ""}}});
    fields.push_back(keys_to_program_ ? field{quit_hint(), {{0, "^] quits"}, {3, ""}}} : field{quit_hint(), {{3, ""}}});
    return fit_fields(std::move(fields), columns_);
}

void display::append_cell(std::string &out, uint32_t colour, int width) const
{
    // White adds to all three components of the screen's light.
    const uint32_t w = colour >> 24;
    auto component = [w](uint32_t c) {
        const uint32_t sum = c + w;
        return screen_level(static_cast<uint8_t>(sum > 255 ? 255 : sum));
    };
    const uint8_t r = component((colour >> 16) & 0xFF), g = component((colour >> 8) & 0xFF),
                  b = component(colour & 0xFF);
    char cell[40];
    if (truecolor_)
        std::snprintf(cell, sizeof cell, "\x1b[48;2;%u;%u;%um", r, g, b);
    else
        std::snprintf(cell, sizeof cell, "\x1b[48;5;%dm", palette_index(r, g, b));
    out += cell;
    out.append(static_cast<size_t>(width), ' ');
}

// GPIO, source, LEDs and rate in a fixed width, so that the LEDs beside
// it line up from chain to chain.
std::string display::compact_status(int pin, const chain_view &view) const
{
    const size_t n = view.recent_ns.size();
    const double rate = n > 1 && view.recent_ns.back() > view.recent_ns.front()
                            ? (n - 1) * 1e9 / static_cast<double>(view.recent_ns.back() - view.recent_ns.front())
                            : 0;
    char text[64];
    std::snprintf(text, sizeof text, "GPIO %-2d %-4s %4zu LEDs %5.1f fps ", pin, view.last.mode, view.colours.size(),
                  rate);
    return text;
}

void display::draw_leds()
{
    // Saved and restored: the cursor's place in the program's region. No
    // line wraps, so nothing drawn here can scroll.
    std::string out = "\x1b" "7\x1b[?7l";
    if (compact_) {
        int line = 1;
        for (auto &[pin, view] : chains_) {
            view.changed = false;
            if (line > top_lines_)
                break;
            const std::string status = compact_status(pin, view);
            // The first line ends with the key that quits.
            const std::string hint = line == 1 ? " " + quit_hint() : "";
            out += at(line++) + status;
            const int cells = std::max(0, (columns_ - static_cast<int>(status.size() + hint.size())) / 2);
            for (int i = 0; i < cells && i < static_cast<int>(view.colours.size()); i++)
                append_cell(out, view.colours[static_cast<size_t>(i)], 2);
            out += "\x1b[0m" + hint + "\x1b[K";
        }
        out += "\x1b[?7h\x1b" "8";
        write_all(out);
        return;
    }
    int line = 1;
    size_t chains_left = chains_.size();
    // Larger than one line, an LED is lit but for a dark line and column
    // that part it from the next.
    const int lit_columns = scale_ == 1 ? 2 : 2 * scale_ - 1;
    const int lit_lines = scale_ == 1 ? 1 : scale_ - 1;
    for (auto &[pin, view] : chains_) {
        chains_left--;
        view.changed = false;
        const int lines_left = top_lines_ - line + 1;
        if (lines_left <= 0)
            break;
        const int count = static_cast<int>(view.colours.size());
        const grid shape = grid_of(view, scale_);
        const int shown_columns = std::min(shape.width, columns_ / (2 * scale_));
        const int shown_rows = std::clamp((lines_left - 1 - static_cast<int>(chains_left)) / scale_, 0, shape.rows);
        for (int row = 0; row < shown_rows; row++) {
            for (int part = 0; part < scale_; part++, line++) {
                out += at(line);
                for (int column = 0; column < shown_columns; column++) {
                    const int along = shape_.serpentine && row % 2 ? shape.width - 1 - column : column;
                    const int index = row * shape.width + along;
                    if (index < count && part < lit_lines)
                        append_cell(out, view.colours[static_cast<size_t>(index)], lit_columns);
                    else
                        out += "\x1b[0m" + std::string(static_cast<size_t>(lit_columns), ' ');
                    if (lit_columns < 2 * scale_)
                        out += "\x1b[0m ";
                }
                out += "\x1b[0m\x1b[K";
            }
        }
        out += at(line++) + status_line(pin, view, shape, shown_columns, shown_rows) + "\x1b[K";
    }
    out += "\x1b[?7h\x1b" "8";
    write_all(out);
}

} // namespace ledemu
