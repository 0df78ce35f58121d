#include "model.h"

#include "pin.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <numeric>

namespace emu {
namespace {

// The 128-bit product of two 64-bit numbers, from 32-bit halves: the
// 32-bit targets have no wider integer type.
struct wide {
    uint64_t high, low;
};

wide multiply(uint64_t a, uint64_t b)
{
    const uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32, b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo, lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
    const uint64_t middle = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFu) + lo_hi;  // cannot overflow
    return {hi_hi + (hi_lo >> 32) + (middle >> 32), (middle << 32) | (lo_lo & 0xFFFFFFFFu)};
}

} // namespace

// Long division of the wide product, one bit at a time; its high half is
// below d because the quotient fits 64 bits.
scaled wide_mul_div(uint64_t a, uint64_t b, uint64_t d)
{
    const wide n = multiply(a, b);
    uint64_t quotient = 0, remainder = n.high;
    for (int i = 63; i >= 0; i--) {
        const bool carry = remainder >> 63;  // the shifted remainder passes 2^64, so exceeds d
        remainder = (remainder << 1) | ((n.low >> i) & 1);
        quotient <<= 1;
        if (carry || remainder >= d) {
            remainder -= d;
            quotient |= 1;
        }
    }
    return {quotient, remainder};
}

period period::of(uint64_t source_hz, uint64_t divisor_units, uint64_t units_per_divisor)
{
    // num / den = divisor_units * 10^12 / (source_hz * units_per_divisor),
    // reduced before multiplying so that num stays within 64 bits.
    uint64_t picos_per_second = 1'000'000'000'000ull, units = divisor_units;
    uint64_t den = source_hz * units_per_divisor;
    const uint64_t g1 = std::gcd(picos_per_second, den);
    picos_per_second /= g1;
    den /= g1;
    const uint64_t g2 = std::gcd(units, den);
    if (g2 != 0) {
        units /= g2;
        den /= g2;
    }
    return {picos_per_second * units, den};
}

period::period(uint64_t num, uint64_t den) : num_(num), den_(den)
{
    for (size_t k = 0; k < steps_.size(); k++)
        steps_[k] = mul_div(k, num, den);
}

cycle_times period::times_from(int64_t cycles, picos offset) const
{
    const scaled part = split(cycles);
    return {offset + static_cast<picos>(part.quotient), part.remainder, *this};
}

void signal::set(picos t, bool level)
{
    if (level == level_)
        return;
    level_ = level;
    for (pin *p : pins_)
        p->drive(t, level);
}

void signal::change(std::span<const edge> changes)
{
    if (changes.empty())
        return;
    level_ = changes.back().level;
    for (pin *p : pins_)
        p->drive(changes);
}

void signal::connect(pin &p, picos t)
{
    pins_.push_back(&p);
    p.drive(t, level_);
}

void signal::disconnect(pin &p) { std::erase(pins_, &p); }

void shifter::load(uint32_t word, int data_bits, int64_t cycles, int64_t first, bool invert)
{
    data_bits = std::clamp(data_bits, 0, 32);
    const uint32_t data = data_bits == 0 ? 0 : word & (~0u << (32 - data_bits));
    // A word that follows the last on an unchanged clock takes its times
    // on from the last word's.
    const bool follows = times_ && timed_for_ == clock_.version() && first >= first_ && first - first_ <= 32;
    times_ = follows ? times_->from(static_cast<unsigned>(first - first_)) : clock_.times_from(first);
    timed_for_ = clock_.version();
    cycles_ = cycles;
    first_ = first;
    invert_ = invert;
    first_bit_ = (data >> 31) != 0;
    end_.known = times_ && cycles_ >= 0 && cycles_ <= 32;
    if (end_.known) {
        end_.time = times_->at(static_cast<unsigned>(cycles_));
        end_.version = timed_for_;
    }
    // A run starts at the first cycle and wherever a bit differs from the
    // one before; the zeros after the data go on from the data's last zeros.
    starts_ = cycle_set::of_word((data ^ (data >> 1)) | 0x80000000u);
    if (data & 1)
        starts_.add(32);
    starts_.keep_below(cycles_);
    next_run_ = 0;
    time_next_run();
}

void shifter::time_next_run() { next_time_ = active() ? start_of(times_, starts_.lowest()) : never; }

// The rest of flush(), once it found a run due or the clock retimed.
void shifter::drive_until(picos t)
{
    if (timed_for_ != clock_.version()) {
        times_ = clock_.times_from(first_);
        timed_for_ = clock_.version();
        time_next_run();
    }
    // On locals: the compiler cannot tell the stores to `changes` from the
    // members.
    std::array<edge, 33> changes;  // 32 bits of data, then the zeros after them
    size_t count = 0;
    cycle_set starts = starts_;
    uint64_t run = next_run_;
    picos next = next_time_;
    const std::optional<cycle_times> times = times_;
    const bool even_runs_level = first_bit_ != invert_;
    bool level = out_.level();
    while (next < t) {
        const bool run_level = even_runs_level != ((run++ & 1) != 0);
        if (run_level != level)
            changes[count++] = {next, run_level};
        level = run_level;
        starts.drop_lowest();
        next = starts.empty() ? never : start_of(times, starts.lowest());
    }
    starts_ = starts;
    next_run_ = run;
    next_time_ = next;
    out_.change({changes.data(), count});
}

void shifter::set_invert(picos t, bool invert)
{
    flush(t);
    if (invert == invert_)
        return;
    invert_ = invert;
    if (next_run_ > 0)  // the run in progress changes level now
        out_.set(t, run_bit(next_run_ - 1) != invert_);
}

void shifter::stop(picos t, bool level)
{
    flush(t);
    cycles_ = 0;
    starts_ = {};
    next_run_ = 0;
    next_time_ = never;
    end_.known = false;
    out_.set(t, level);
}

void device::unknown_register(const char *access, uint32_t offset)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s: %s of offset 0x%02x, where there is no register", name_.c_str(), access,
                  offset);
    board_.guest_error(text);
}

} // namespace emu
