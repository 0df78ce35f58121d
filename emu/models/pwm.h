// The PWM block in serialiser mode: two channels shifting words out at
// the PWM clock, fed from DAT or from the shared FIFO that the DMA fills.
#pragma once

#include "models/clock.h"
#include "model.h"

#include <array>

namespace emu {

class pwm final : public device {
public:
    pwm(soc &board, const clock_generator &clock, signal &channel1, signal &channel2, int fifo_words,
        pwm_idle idle);

    // DMA request (line 5), and the panic that raises its priority.
    bool dreq() const;
    bool panic() const;
    // Whether the request can rise as the channels drain the FIFO.
    bool dreq_can_rise() const;
    // Either channel enabled.
    bool enabled() const;

    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;
    const char *register_name(uint32_t offset) const override;
    bool reads_keep_next_event() const override { return true; }
    // A word into the FIFO moves no event while no channel waits for one.
    bool write_keeps_next_event(uint32_t offset) const override;
    // Nor does it change what the channels send before it.
    bool write_keeps_outputs(uint32_t offset) const override;
    picos next_event() const override;
    void run_event(picos t) override;
    void flush(picos t) override;

private:
    struct channel {
        channel(signal &out, const timebase &clock) : out(out), bits(out, clock) {}
        signal &out;
        shifter bits;
        bool sending = false;  // a word is on its way out (STA1/STA2)
        uint32_t last_word = 0;
    };

    uint32_t ctl(int ch, uint32_t bit_of_channel1) const;
    bool serialising(int ch) const;
    bool uses_fifo(int ch) const;
    bool idle_level(int ch) const;
    bool can_take(int ch) const;
    picos channel_event(int ch) const;
    void next_word(int ch, picos t);
    void write_ctl(uint32_t value);
    void write_fifo(uint32_t value);

    const clock_generator &clock_;
    const pwm_idle idle_;
    std::array<channel, 2> ch_;
    uint32_t ctl_ = 0, sta_ = 0, dmac_ = 0;
    std::array<uint32_t, 2> rng_{}, dat_{};
    word_fifo fifo_;
    int turn_ = 0;  // with both channels on the FIFO: which one takes the next word
    bool warned_pwm_mode_ = false;
};

} // namespace emu
