// The secondary memory interface (SMI) as a parallel output: write
// transfers of 8, 9, 16 or 18 data lines from a FIFO the DMA fills, each
// held for its setup, strobe and hold cycles of the SMI clock and paced
// apart. Reads and the direct (non-FIFO) transfer are not modelled.
#pragma once

#include "models/clock.h"
#include "model.h"

#include <array>
#include <optional>
#include <span>

namespace emu {

class smi final : public device {
public:
    static constexpr int data_lines = 18;

    // `data`: SD0 to SD17; `write_strobe`: SWE; `output_enable`: SOE.
    smi(soc &board, const clock_generator &clock, std::span<signal, data_lines> data, signal &write_strobe,
        signal &output_enable, smi_options options);

    // The DMA request (line 4), and its panic.
    bool dreq() const;
    bool panic() const;
    // Whether the request can rise as transfers drain the FIFO.
    bool dreq_can_rise() const;
    bool enabled() const;

    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;
    const char *register_name(uint32_t offset) const override;
    bool reads_keep_next_event() const override { return true; }
    // A word into the FIFO moves no event unless transfers wait for one.
    bool write_keeps_next_event(uint32_t offset) const override;
    // A word into the FIFO changes nothing on the lines until it goes out.
    bool write_keeps_outputs(uint32_t offset) const override;
    picos next_event() const override;
    void run_event(picos t) override;
    void flush(picos t) override;

private:
    // The write settings a burst took at START.
    struct timing {
        int64_t setup = 0, strobe = 0, hold = 0, pace = 0;
        int width = 8;
        int per_word = 1;  // transfers in one FIFO word
    };
    // One transfer of the word on its way out: from `start`, `value` on
    // the data lines; SWE low from start + setup to start + setup + strobe.
    struct transfer {
        int64_t start;
        uint32_t value;
    };

    bool active() const { return remaining_ > 0 || ending_; }
    void write_cs(uint32_t value);
    void write_setting(uint32_t offset, uint32_t value);
    void write_fifo(uint32_t value);
    void start(picos t);
    void stop(picos t);
    timing take_timing();
    void next_word(picos t);
    // Whether next_times_ holds on the clock as it runs now.
    bool next_times_valid() const
    {
        return next_times_ && strides_known_ && strides_for_ == clock_.version();
    }
    void time_word(int64_t first);
    void retime_word();
    void drive_until(picos t);
    void drive_data(picos t, uint32_t value);
    void hand_over();
    uint32_t status() const;
    void error(const std::string &what);
    void warn_once(uint32_t kind, const std::string &what);

    const clock_generator &clock_;
    std::span<signal, data_lines> data_;
    signal &swe_, &soe_;
    const smi_options options_;
    uint32_t cs_ = 0, l_ = 0, a_ = 0, dc_ = 0, dcs_ = 0, da_ = 0, dd_ = 0;
    std::array<uint32_t, 8> settings_{};  // DSR0, DSW0, ... DSR3, DSW3
    word_fifo fifo_;
    size_t highest_ = 0;  // the FIFO's highest level

    // The burst: its timing, the transfers not yet begun, the first cycle
    // the next may begin at (0 at START: as soon as data is there).
    timing timing_;
    uint64_t remaining_ = 0;
    int64_t free_at_ = 0;
    // The last transfer taken, and the cycle its hold ends at.
    bool ending_ = false;
    int64_t end_ = 0;
    // The current word's transfers, the times of their changes (data,
    // strobe low, strobe high: three each) on the clock as it ran at
    // version word_timed_for_, and how many of them are driven.
    std::array<transfer, 4> word_{};
    std::array<picos, 12> change_time_{};
    uint64_t word_timed_for_ = 0;
    int word_transfers_ = 0;
    int driven_changes_ = 0;
    // Where the transfers of the next word start when it follows at once
    // (free_at_), and the lengths of a transfer's parts, divided out once
    // for the clock as it runs at version strides_for_.
    std::optional<cycle_times> next_times_;
    scaled setup_stride_{}, strobe_end_stride_{}, step_stride_{};
    uint64_t strides_for_ = 0;
    bool strides_known_ = false;
    uint32_t bus_ = 0;  // the data lines' levels, SD0 in bit 0
    // The data lines' changes not yet handed to their signals, in runs
    // per line: a pin and its chains take a run at once.
    static constexpr int pending_capacity = 64;
    std::array<std::array<edge, pending_capacity>, data_lines> pending_{};
    std::array<int, data_lines> pending_count_{};
    uint32_t pending_lines_ = 0;  // a bit per line with changes in pending_
    uint32_t warned_ = 0;  // the guest errors named once
};

} // namespace emu
