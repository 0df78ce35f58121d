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

// Names pin i of `pins` by identifier(i).
template <typename pin_pointer>
void write_header(std::ostream &out, const std::vector<pin_pointer> &pins)
{
    std::set<int> numbers;
    for (const pin *p : pins) {
        if (!p)
            throw std::invalid_argument("no pin to write as VCD");
        if (!numbers.insert(p->number()).second)
            throw std::invalid_argument("GPIO " + std::to_string(p->number()) + " given twice for VCD");
    }
    out << "$version ws2811 emulated board $end\n"
        << "$timescale 1 ns $end\n"
        << "$scope module board $end\n";
    for (size_t i = 0; i < pins.size(); i++)
        out << "$var wire 1 " << identifier(i) << " gpio" << pins[i]->number() << " $end\n";
    out << "$upscope $end\n"
        << "$enddefinitions $end\n";
}

} // namespace

void write_vcd(std::ostream &out, const std::vector<const pin *> &pins)
{
    if (pins.empty())
        throw std::invalid_argument("no pins to write as VCD");

    std::vector<track> tracks;
    int64_t begin = std::numeric_limits<int64_t>::max(), end = 0;
    for (const pin *p : pins) {
        tracks.push_back({p, identifier(tracks.size()), 0, 'x'});
        begin = std::min(begin, to_ticks(p->record_start().time));
        end = std::max(end, to_ticks(p->record_end()));
    }

    write_header(out, pins);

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

vcd_stream::vcd_stream(std::ostream &out, const std::vector<pin *> &pins) : out_(out), pins_(pins)
{
    if (pins.empty())
        throw std::invalid_argument("no pins to write as VCD");
    write_header(out, pins);
    last_tick_ = to_ticks(pins.front()->record_start().time);
    out << "#" << last_tick_ << "\n$dumpvars\n";
    for (size_t i = 0; i < pins.size(); i++) {
        written_.push_back(pins[i]->record_start().level ? '1' : '0');
        out << written_.back() << identifier(i) << "\n";
    }
    out << "$end\n";
    out.flush();
}

void vcd_stream::write_until(picos t)
{
    struct change {
        int64_t tick;
        size_t pin;
        bool level;
    };
    std::vector<change> changes;
    for (size_t i = 0; i < pins_.size(); i++)
        for (const edge &e : pins_[i]->take_edges_until(t))
            changes.push_back({to_ticks(e.time), i, e.level});
    // Each pin's edges are in order already; of several changes of one pin
    // within a tick the last one counts.
    std::stable_sort(changes.begin(), changes.end(), [](const change &a, const change &b) { return a.tick < b.tick; });
    for (size_t first = 0; first < changes.size();) {
        size_t end = first;
        while (end < changes.size() && changes[end].tick == changes[first].tick)
            end++;
        std::vector<char> level(written_);
        for (size_t c = first; c < end; c++)
            level[changes[c].pin] = changes[c].level ? '1' : '0';
        for (size_t i = 0; i < pins_.size(); i++) {
            if (level[i] == written_[i])
                continue;
            if (changes[first].tick != last_tick_)
                out_ << "#" << changes[first].tick << "\n";
            last_tick_ = changes[first].tick;
            out_ << level[i] << identifier(i) << "\n";
            written_[i] = level[i];
        }
        first = end;
    }
    out_.flush();
}

void vcd_stream::finish(picos t)
{
    write_until(t);
    if (to_ticks(t) > last_tick_)
        out_ << "#" << to_ticks(t) << "\n";
    out_.flush();
}

} // namespace emu
