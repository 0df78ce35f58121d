// GPIO: function select, output latches and levels, and the routing of
// each peripheral signal to the pins whose function select names it.
#pragma once

#include "model.h"
#include "pin.h"

#include <array>
#include <deque>

namespace emu {

// The peripheral outputs that can reach a pin: the SMI's data lines are
// smi_sd0 + n for SDn.
enum class peripheral_signal {
    pwm0, pwm1, pcm_dout, spi0_mosi, smi_soe, smi_swe, smi_sd0, smi_sd17 = smi_sd0 + 17, count
};
constexpr peripheral_signal smi_data_line(int n)
{
    return static_cast<peripheral_signal>(static_cast<int>(peripheral_signal::smi_sd0) + n);
}

class gpio final : public device {
public:
    static constexpr int pin_count = 54;

    explicit gpio(soc &board);

    pin &at(int number) { return pins_[number]; }
    signal &output(peripheral_signal s) { return peripheral_[static_cast<int>(s)]; }
    // What drives pin `number` now: "PWM", "PCM", "SPI", "SMI", "GPIO"
    // (output mode) or "" (nothing).
    const char *source_name(int number) const;

    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;
    const char *register_name(uint32_t offset) const override;

private:
    static bool is_fsel(uint32_t offset);
    static bool is_plain(uint32_t offset);
    void select(int number, uint32_t code);
    signal *source_for(int number, uint32_t code);
    void write_latch(int first_pin, uint32_t bits, bool level);
    uint32_t levels(int first_pin) const;

    std::deque<pin> pins_;
    std::array<signal, static_cast<size_t>(peripheral_signal::count)> peripheral_;
    std::array<signal, pin_count> latch_;    // what a pin in output mode drives
    std::array<uint32_t, pin_count> code_{};  // function select per pin
    std::array<signal *, pin_count> route_{};
    std::array<uint32_t, 24> plain_{};        // event detect and pull registers, kept as written
};

} // namespace emu
