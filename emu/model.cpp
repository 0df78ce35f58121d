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

void signal::set(picos t, bool level)
{
    if (level == level_)
        return;
    level_ = level;
    for (pin *p : pins_)
        p->drive(t, level);
}

void signal::connect(pin &p, picos t)
{
    pins_.push_back(&p);
    p.drive(t, level_);
}

void signal::disconnect(pin &p) { std::erase(pins_, &p); }

void shifter::load(uint32_t word, int data_bits, int64_t cycles, int64_t first, bool invert)
{
    word_ = word;
    data_bits_ = std::clamp(data_bits, 0, 32);
    cycles_ = cycles;
    first_ = first;
    next_ = 0;
    invert_ = invert;
    start_.known = end_.known = false;
}

bool shifter::bit_at(int64_t index) const { return index < data_bits_ && ((word_ << index) & 0x80000000u); }

// The rest of flush(), once it found the run at next_ due (start_ holds
// its time).
void shifter::drive_until(picos t)
{
    picos start = start_.time;
    for (;;) {
        const bool level = bit_at(next_);
        int64_t run;
        if (next_ < data_bits_) {
            const uint32_t rest = word_ << next_;
            run = std::min<int64_t>(level ? std::countl_one(rest) : std::countl_zero(rest), data_bits_ - next_);
            if (!level && next_ + run >= data_bits_)
                run = cycles_ - next_;  // the zeros after the data continue the run
        } else {
            run = cycles_ - next_;
        }
        out_.set(start, level != invert_);
        next_ += run;
        start_.known = false;
        if (next_ >= cycles_)
            return;
        start = start_.of(clock_, first_ + next_);
        if (start >= t)
            return;
    }
}

void shifter::set_invert(picos t, bool invert)
{
    flush(t);
    if (invert == invert_)
        return;
    invert_ = invert;
    if (next_ > 0)  // the run in progress changes level now
        out_.set(t, bit_at(next_ - 1) != invert_);
}

void shifter::stop(picos t, bool level)
{
    flush(t);
    next_ = cycles_ = 0;
    start_.known = end_.known = false;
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
