#include "vcd.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

namespace emu {
namespace {

// sigrok's VCD input turns every timescale unit into one sample, so 1 ps
// would make a frame hundreds of millions of samples; 1 ns resolves the
// 0.4 us bit times of the LEDs well and keeps files and sample counts small.
constexpr picos timescale = ns(1);

int64_t to_ticks(picos t) { return (t + timescale / 2) / timescale; }

// Short identifiers from the printable range '!' to '~'.
std::string identifier(size_t n)
{
    constexpr size_t symbols = '~' - '!' + 1;
    std::string id;
    do {
        id += static_cast<char>('!' + n % symbols);
        n /= symbols;
    } while (n > 0);
    return id;
}

// The value changes of one pin, in order: its record's start level (when it
// starts after the dump does), its edges, and `x` after its record ends.
struct track {
    const pin *source;
    std::string id;
    size_t next = 0;  // 0: the start, 1..n: edge next-1, n+1: the end
    char written;

    size_t changes() const { return source->edges().size() + 2; }

    bool done() const { return next >= changes(); }

    int64_t time() const
    {
        if (next == 0)
            return to_ticks(source->record_start().time);
        if (next <= source->edges().size())
            return to_ticks(source->edges()[next - 1].time);
        return to_ticks(source->record_end());
    }

    char value() const
    {
        if (next == 0)
            return source->record_start().level ? '1' : '0';
        if (next <= source->edges().size())
            return source->edges()[next - 1].level ? '1' : '0';
        return 'x';
    }
};

} // namespace

void write_vcd(std::ostream &out, const std::vector<const pin *> &pins)
{
    if (pins.empty())
        throw std::invalid_argument("no pins to write as VCD");
    std::set<int> numbers;
    for (const pin *p : pins) {
        if (!p)
            throw std::invalid_argument("no pin to write as VCD");
        if (!numbers.insert(p->number()).second)
            throw std::invalid_argument("GPIO " + std::to_string(p->number()) + " given twice for VCD");
    }

    std::vector<track> tracks;
    int64_t begin = std::numeric_limits<int64_t>::max(), end = 0;
    for (const pin *p : pins) {
        tracks.push_back({p, identifier(tracks.size()), 0, 'x'});
        begin = std::min(begin, to_ticks(p->record_start().time));
        end = std::max(end, to_ticks(p->record_end()));
    }

    out << "$version ws2811 emulated board $end\n"
        << "$timescale 1 ns $end\n"
        << "$scope module board $end\n";
    for (const track &t : tracks)
        out << "$var wire 1 " << t.id << " gpio" << t.source->number() << " $end\n";
    out << "$upscope $end\n"
        << "$enddefinitions $end\n";

    // The levels at `begin`, then the changes at each later tick, where of
    // several changes of one pin within a tick the last one counts.
    auto settle = [&](track &t, int64_t tick) {
        char value = t.written;
        while (!t.done() && t.time() <= tick) {
            if (t.next <= t.source->edges().size() || t.time() < end)
                value = t.value();
            t.next++;
        }
        return value;
    };
    out << "#" << begin << "\n$dumpvars\n";
    for (track &t : tracks) {
        t.written = settle(t, begin);
        out << t.written << t.id << "\n";
    }
    out << "$end\n";

    int64_t last = begin;
    for (;;) {
        int64_t tick = std::numeric_limits<int64_t>::max();
        for (const track &t : tracks)
            if (!t.done())
                tick = std::min(tick, t.time());
        if (tick == std::numeric_limits<int64_t>::max())
            break;
        bool stamped = false;
        for (track &t : tracks) {
            const char value = settle(t, tick);
            if (value == t.written)
                continue;
            if (!stamped)
                out << "#" << tick << "\n";
            stamped = true;
            out << value << t.id << "\n";
            t.written = value;
            last = tick;
        }
    }
    if (end > last)
        out << "#" << end << "\n";
}

} // namespace emu
