#include "display.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace ledemu {
namespace {

constexpr uint64_t one_second_ns = 1000000000;
// What is kept of the program's output to fill the region again after a
// resize or a Ctrl-Z; all of it is in the log.
constexpr size_t tail_bytes = 8192;

// The terminal's modes before the display changed them, for every way out,
// a signal handler's included.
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

void append_cell(std::string &out, uint32_t colour)
{
    // White adds to all three components of the screen's light.
    const uint32_t w = colour >> 24;
    auto component = [w](uint32_t c) {
        const uint32_t sum = c + w;
        return screen_level(static_cast<uint8_t>(sum > 255 ? 255 : sum));
    };
    char cell[40];
    std::snprintf(cell, sizeof cell, "\x1b[48;2;%u;%u;%um  ", component((colour >> 16) & 0xFF),
                  component((colour >> 8) & 0xFF), component(colour & 0xFF));
    out += cell;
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
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
}

display::display(std::string board, layout shape)
    : board_(std::move(board)), shape_(shape), log_(std::tmpfile())
{
    enter();
}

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
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_modes) == 0) {
        modes_saved = 1;
        termios keys = saved_modes;
        keys.c_lflag &= ~(ICANON | ECHO);  // signals from Ctrl-C and Ctrl-Z stay
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &keys);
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
    const int lines_before = chains_.count(header.pin) ? lines_wanted() : -1;
    chain_view &view = chains_[header.pin];
    view.last = header;
    view.colours.assign(colours, colours + header.count);
    view.recent_ns.push_back(header.time_ns);
    while (!view.recent_ns.empty() && view.recent_ns.front() + one_second_ns < header.time_ns)
        view.recent_ns.erase(view.recent_ns.begin());
    view.changed = true;
    if (active_ && lines_wanted() != lines_before)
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

// Lines the chains ask for: their rows and a status line each, or one
// line each when that does not fit.
int display::lines_wanted() const
{
    const int full = full_lines_wanted();
    return compact(full) ? static_cast<int>(chains_.size()) : full;
}

// Several chains whose own rows and status lines leave the program less
// than a quarter of the window take a line each: a short status and the
// LEDs that fit beside it.
bool display::compact(int full_lines) const { return chains_.size() > 1 && full_lines > rows_ - output_minimum(); }

int display::output_minimum() const { return rows_ >= 2 ? std::max(1, rows_ / 4) : 0; }

int display::full_lines_wanted() const
{
    int lines = 0;
    for (const auto &[pin, view] : chains_) {
        const int width = shape_.width > 0 ? shape_.width : std::max(1, columns_ / 2);
        const int count = static_cast<int>(view.colours.size());
        lines += 1 + (shape_.width > 0 && shape_.height > 0 ? shape_.height : (count + width - 1) / width);
    }
    return lines;
}

void display::redraw_all()
{
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows_ = size.ws_row;
        columns_ = size.ws_col;
    }
    // A quarter of the window, at least a line, stays for the program.
    top_lines_ = std::min(lines_wanted(), rows_ - output_minimum());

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

double display::frame_rate(const chain_view &view)
{
    const size_t n = view.recent_ns.size();
    if (n > 1 && view.recent_ns.back() > view.recent_ns.front())
        return (n - 1) * 1e9 / static_cast<double>(view.recent_ns.back() - view.recent_ns.front());
    return 0;
}

std::string display::status_line(int pin, const chain_view &view, int shown_columns, int shown_rows) const
{
    const int count = static_cast<int>(view.colours.size());
    const double rate = frame_rate(view);
    const int width = shape_.width > 0 ? shape_.width : std::max(1, columns_ / 2);
    const int rows = shape_.width > 0 && shape_.height > 0 ? shape_.height : (count + width - 1) / width;
    std::string hidden;
    if (shown_columns < width)
        hidden += std::to_string(width - shown_columns) + " of " + std::to_string(width) + " columns";
    if (shown_rows < rows)
        hidden += (hidden.empty() ? "" : ", ") + std::to_string(rows - shown_rows) + " of " + std::to_string(rows) +
                  " rows";
    // What is hidden comes first, where a narrow window still shows it.
    std::string line = "GPIO " + std::to_string(pin) + " " + view.last.mode;
    if (!hidden.empty())
        line += " | " + hidden + " hidden";
    if (count > width * rows)
        line += " | " + std::to_string(count - width * rows) + " LEDs beyond the layout";
    char text[256];
    std::snprintf(text, sizeof text, " | %d LEDs %s %s%s | %llu frames %.1f fps | ", count, view.last.chip,
                  view.last.order, view.last.inverted ? " inverted" : "",
                  static_cast<unsigned long long>(view.last.frames), rate);
    line += text + board_;
    if (static_cast<int>(line.size()) > columns_)
        line.resize(static_cast<size_t>(columns_));
    return line;
}

// GPIO, source, LEDs and rate in a fixed width, so that the LEDs beside
// it line up from chain to chain.
std::string display::compact_status(int pin, const chain_view &view) const
{
    char text[64];
    std::snprintf(text, sizeof text, "GPIO %-2d %-4s %4zu LEDs %5.1f fps ", pin, view.last.mode, view.colours.size(),
                  frame_rate(view));
    return text;
}

void display::draw_leds()
{
    // Saved and restored: the cursor's place in the program's region. No
    // line wraps, so nothing drawn here can scroll.
    std::string out = "\x1b" "7\x1b[?7l";
    if (compact(full_lines_wanted())) {
        int line = 1;
        for (auto &[pin, view] : chains_) {
            view.changed = false;
            if (line > top_lines_)
                break;
            const std::string status = compact_status(pin, view);
            out += at(line++) + status;
            const int cells = std::max(0, (columns_ - static_cast<int>(status.size())) / 2);
            for (int i = 0; i < cells && i < static_cast<int>(view.colours.size()); i++)
                append_cell(out, view.colours[i]);
            out += "\x1b[0m\x1b[K";
        }
        out += "\x1b[?7h\x1b" "8";
        write_all(out);
        return;
    }
    int line = 1;
    size_t chains_left = chains_.size();
    for (auto &[pin, view] : chains_) {
        chains_left--;
        view.changed = false;
        const int lines_left = top_lines_ - line + 1;
        if (lines_left <= 0)
            break;
        const int count = static_cast<int>(view.colours.size());
        const int width = shape_.width > 0 ? shape_.width : std::max(1, columns_ / 2);
        const int rows = shape_.width > 0 && shape_.height > 0 ? shape_.height : (count + width - 1) / width;
        const int shown_columns = std::min(width, columns_ / 2);
        const int shown_rows = std::clamp(lines_left - 1 - static_cast<int>(chains_left), 0, rows);
        for (int row = 0; row < shown_rows; row++, line++) {
            out += at(line);
            for (int column = 0; column < shown_columns; column++) {
                const int along = shape_.serpentine && row % 2 ? width - 1 - column : column;
                const int index = row * width + along;
                if (index < count)
                    append_cell(out, view.colours[index]);
                else
                    out += "\x1b[0m  ";
            }
            out += "\x1b[0m\x1b[K";
        }
        out += at(line++) + status_line(pin, view, shown_columns, shown_rows) + "\x1b[K";
    }
    out += "\x1b[?7h\x1b" "8";
    write_all(out);
}

} // namespace ledemu
