#include "model.h"

#include "pin.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace emu {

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
}

bool shifter::bit_at(int64_t index) const { return index < data_bits_ && ((word_ << index) & 0x80000000u); }

void shifter::flush(picos t)
{
    while (next_ < cycles_) {
        const picos start = clock_.time_of(first_ + next_);
        if (start >= t)
            return;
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
