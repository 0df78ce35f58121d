// The clock manager's PCM, PWM and SMI clock generators: a source divided
// down to the bit clock of a serialiser or the cycle of a bus.
#pragma once

#include "model.h"

namespace emu {

class clock_generator final : public timebase {
public:
    clock_generator(soc &board, const char *name) : board_(board), name_(name) {}

    // A read of CTL; reads in a tight loop for a millisecond while the
    // generator can neither start nor stop are named as a stall.
    uint32_t read_ctl();
    uint32_t read_div() const { return div_; }
    void write_ctl(uint32_t value);
    void write_div(uint32_t value);
    void reset();

    // The serialiser clocked by this generator; its output is brought up
    // to date before the clock starts or stops.
    void set_consumer(timed *consumer) { consumer_ = consumer; }

    bool busy() const { return busy_; }
    picos next_event() const { return change_at_; }
    void run_event(picos t);

    picos time_of(int64_t cycle) const override;
    int64_t first_cycle_from(picos t) const override;
    std::optional<cycle_times> times_from(int64_t first) const override;

private:
    bool wants_to_run();
    void schedule();
    void guest_error(const char *what);
    void watch_polling(uint32_t value);

    soc &board_;
    const char *name_;
    timed *consumer_ = nullptr;
    uint32_t ctl_ = 0;
    uint32_t div_ = 0;
    bool busy_ = false;
    picos change_at_ = never;  // when BUSY follows ENAB/KILL
    // The run in progress: edge `base_` at `epoch_`, one per `period_`.
    picos epoch_ = 0;
    int64_t base_ = 0;
    period period_;
    uint64_t source_hz_ = 0;
    // A loop of reads of one CTL value: since when, the last one.
    picos polled_since_ = 0, last_poll_ = never;
    uint32_t polled_value_ = 0;
    bool poll_reported_ = false;
};

class clock_manager final : public device {
public:
    explicit clock_manager(soc &board);

    clock_generator &pcm() { return pcm_; }
    clock_generator &pwm() { return pwm_; }
    clock_generator &smi() { return smi_; }

    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;
    const char *register_name(uint32_t offset) const override;
    picos next_event() const override;
    void run_event(picos t) override;

private:
    clock_generator pcm_, pwm_, smi_;
};

} // namespace emu
