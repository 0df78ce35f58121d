// One channel of the DMA controller: loads control blocks from the bus,
// moves words paced by a peripheral's request line, chains blocks.
#pragma once

#include "model.h"

namespace emu {

class dma_channel final : public device {
public:
    // `transfer_time`: what one 32-bit transfer costs on the bus;
    // `firmware_uses`: whether the firmware runs transfers of its own on it.
    dma_channel(soc &board, int number, picos transfer_time, bool firmware_uses = false);

    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;
    const char *register_name(uint32_t offset) const override;
    bool reads_keep_next_event() const override { return true; }
    picos next_event() const override;
    void run_event(picos t) override;
    // Loading or running control blocks.
    bool busy() const { return state_ == state::loading || state_ == state::running; }

private:
    enum class state { idle, loading, running, halted };

    bool lite() const { return number_ >= 7; }
    bool paced() const;
    bool waiting_for_request() const;
    unsigned request_line() const;
    uint32_t status() const;
    void write_cs(uint32_t value);
    void start(picos t);
    void load_block(picos t);
    void transfer(picos t);
    void complete_block(picos t);
    void fail(uint32_t debug_flag);
    void made_progress();
    void watch_request(picos t);
    void error(const char *what);

    const int number_;
    const picos transfer_time_;
    const bool firmware_uses_;
    bool firmware_named_ = false;  // the software's start on a channel of the firmware's logged
    state state_ = state::idle;
    bool paused_ = false;
    picos ready_ = 0;  // when the next load or transfer may happen
    uint32_t cs_ = 0;  // the stored bits: END, INT, priorities, write waits, DISDEBUG
    uint32_t conblk_ad_ = 0, ti_ = 0, source_ad_ = 0, dest_ad_ = 0, txfr_len_ = 0, stride_ = 0, nextconbk_ = 0;
    uint32_t debug_ = 0;
    // Progress of the block: bytes left in the row, rows left, row length.
    uint32_t row_left_ = 0, rows_left_ = 0, row_length_ = 0;
    bool granted_ = false;       // the bus is the channel's for the burst in progress
    picos check_at_ = 0;            // when a waiting channel next looks at its request
    picos hopeless_since_ = never;  // since when the request it waits for cannot come
    bool stall_reported_ = false;
};

} // namespace emu
