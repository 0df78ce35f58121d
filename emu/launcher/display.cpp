#include "display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace ledemu {
namespace {

constexpr uint64_t one_second_ns = 1000000000;

int terminal_columns()
{
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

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

display::display(std::string board, layout shape) : board_(std::move(board)), shape_(shape)
{
    std::fputs("\x1b[?25l", stdout);  // hide the cursor
    std::fflush(stdout);
}

display::~display()
{
    std::fputs("\x1b[0m\x1b[?25h", stdout);
    std::fflush(stdout);
}

void display::update(const frame_header &header, const uint32_t *colours)
{
    chain_view &view = chains_[header.pin];
    view.last = header;
    view.colours.assign(colours, colours + header.count);
    view.recent_ns.push_back(header.time_ns);
    while (!view.recent_ns.empty() && view.recent_ns.front() + one_second_ns < header.time_ns)
        view.recent_ns.erase(view.recent_ns.begin());
    view.changed = true;
}

void display::draw()
{
    bool changed = false;
    for (auto &[pin, view] : chains_)
        changed |= view.changed;
    if (!changed)
        return;

    std::string out;
    if (lines_drawn_ > 0)
        out += "\x1b[" + std::to_string(lines_drawn_) + "F";  // back to the first line drawn
    int lines = 0;
    for (auto &[pin, view] : chains_) {
        view.changed = false;
        const int count = static_cast<int>(view.colours.size());
        int width = shape_.width > 0 ? shape_.width : terminal_columns() / 2;
        if (width < 1)
            width = 1;
        const int rows = shape_.width > 0 && shape_.height > 0 ? shape_.height : (count + width - 1) / width;
        for (int row = 0; row < rows; row++) {
            for (int column = 0; column < width; column++) {
                const int along = shape_.serpentine && row % 2 ? width - 1 - column : column;
                const int index = row * width + along;
                if (index < count)
                    append_cell(out, view.colours[index]);
                else
                    out += "\x1b[0m  ";
            }
            out += "\x1b[0m\x1b[K\n";
            lines++;
        }
        const size_t n = view.recent_ns.size();
        double rate = 0;
        if (n > 1 && view.recent_ns.back() > view.recent_ns.front())
            rate = (n - 1) * 1e9 / static_cast<double>(view.recent_ns.back() - view.recent_ns.front());
        char status[160];
        std::snprintf(status, sizeof status, "%s | %s | GPIO %d | %d LEDs | %llu frames | %.1f fps",
                      board_.c_str(), view.last.mode, pin, count,
                      static_cast<unsigned long long>(view.last.frames), rate);
        out += status;
        out += "\x1b[K\n";
        lines++;
    }
    lines_drawn_ = lines;
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

} // namespace ledemu
