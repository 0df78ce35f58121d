/*
 * Sends a byte buffer by loading up to four bytes at a time into a shifter; the end of each load
 * is an event that loads more or, with no bytes left, stops the line low.
 */
#include "models/spi.h"

#include <algorithm>

namespace emu {

picos spi0_output::send(std::vector<uint8_t> data, picos start, period bit_time)
{
    clock_.restart(start, bit_time);
    data_ = std::move(data);
    sent_ = 0;
    busy_ = !data_.empty();
    if (busy_)
        load_next_word();
    return clock_.time_of(8 * static_cast<int64_t>(data_.size()));
}

void spi0_output::load_next_word()
{
    const size_t n = std::min<size_t>(4, data_.size() - sent_);
    uint32_t word = 0;
    // The first byte goes to the top: a remainder of 0x12, 0x34 gives 0x12340000 and 16 bits.
    for (size_t i = 0; i < n; ++i)
        word |= uint32_t(data_[sent_ + i]) << (24 - 8 * i);
    const int bits = static_cast<int>(8 * n);
    bits_.load(word, bits, bits, 8 * static_cast<int64_t>(sent_), false);
    sent_ += n;
}

picos spi0_output::next_event() const { return busy_ ? bits_.end_time() : never; }

void spi0_output::run_event(picos t)
{
    bits_.flush(t);
    if (sent_ < data_.size()) {
        load_next_word();
        return;
    }
    bits_.stop(t, false);
    busy_ = false;
}

} // namespace emu
