// SPI0's data out as the kernel's driver runs it for a spidev transfer:
// bytes back to back, most significant bit first, one bit per SPI clock.
#pragma once

#include "model.h"

#include <vector>

namespace emu {

class spi0_output final : public timed {
public:
    explicit spi0_output(signal &mosi) : bits_(mosi, clock_) {}

    // Starts sending `data` at `start`, one bit per `bit_time`; returns when
    // the last bit ends. MOSI goes low then.
    picos send(std::vector<uint8_t> data, picos start, period bit_time);

    picos next_event() const override;
    void run_event(picos t) override;
    void flush(picos t) override { bits_.flush(t); }

private:
    void load_next_word();

    free_running_clock clock_{0, period::of(1, 1)};
    shifter bits_;
    std::vector<uint8_t> data_;
    size_t sent_ = 0;  // bytes loaded into the shifter so far
    bool busy_ = false;
};

} // namespace emu
