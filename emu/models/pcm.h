// The transmit side of the PCM/I2S block: frames of FLEN+1 bit clocks,
// each enabled channel's slot filled from the 64-word TX FIFO.
#pragma once

#include "models/clock.h"
#include "model.h"

namespace emu {

class pcm final : public device {
public:
    pcm(soc &board, const clock_generator &clock, signal &dout);

    // DMA request of the transmitter (line 2), and its panic.
    bool dreq_tx() const;
    bool panic_tx() const;
    // Whether the request can rise as the transmitter drains the FIFO.
    bool dreq_tx_can_rise() const;
    bool enabled() const;

    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;
    const char *register_name(uint32_t offset) const override;
    // A word into the FIFO changes nothing on the line until it goes out,
    // nor the next event while the FIFO holds one already.
    bool write_keeps_outputs(uint32_t offset) const override;
    bool write_keeps_next_event(uint32_t offset) const override;
    picos next_event() const override;
    void run_event(picos t) override;
    void flush(picos t) override { bits_.flush(t); }

private:
    struct slot {
        int64_t position;
        int width;
        bool channel1;
    };

    bool may_transmit() const;
    void write_cs(uint32_t value);
    void write_fifo(uint32_t value);
    void start_frame(int64_t first_cycle);
    int64_t next_boundary() const;  // cycle of the next slot start or frame start
    void send_slot(picos t);
    void stop_sending(picos t);
    bool underrun_reported() const;
    void skip_silent_frames(picos t);
    uint32_t status() const;

    const clock_generator &clock_;
    shifter bits_;
    uint32_t cs_ = 0, mode_ = 0, rxc_ = 0, txc_ = 0, dreq_ = 0, inten_ = 0, gray_ = 0;
    word_fifo fifo_;
    picos clear_requested_ = never;  // TXCLR takes two PCM clocks
    // The frame on its way out, with the slots taken from TXC at its start.
    bool transmitting_ = false;
    int64_t frame_start_ = 0;
    int64_t frame_length_ = 0;
    slot slots_[2] = {};
    int slot_count_ = 0;
    int next_slot_ = 0;
    bool next_word_for_channel1_ = true;
    bool warned_unmodelled_ = false;
};

} // namespace emu
