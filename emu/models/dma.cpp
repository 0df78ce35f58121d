/*
 * Runs one DMA channel as a state machine driven by timed events. Setting ACTIVE schedules the
 * load of a control block; once loaded, each event moves up to four bytes, until the block
 * completes and either chains to the next or leaves the channel idle. next_event tells the board
 * when the next step is due, and run_event performs it according to state_. A paced channel whose
 * request line is low only wakes to check whether that request can still come, and reports a stall
 * if it can't. A failed bus read halts the channel.
 */
#include "models/dma.h"

#include "models/dma_registers.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace emu {

using namespace dma_registers;

namespace {

// The bits a CS write replaces outright. END and INT are cleared by writing 1, so write_cs treats
// them separately.
constexpr uint32_t CS_STORED =
    CS_PRIORITY.mask() | CS_PANIC_PRIORITY.mask() | CS_WAIT_FOR_OUTSTANDING_WRITES | CS_DISDEBUG;
constexpr uint32_t DEBUG_ERRORS = DEBUG_READ_LAST_NOT_SET_ERROR | DEBUG_FIFO_ERROR | DEBUG_READ_ERROR;
constexpr picos bus_cycle = 4000;  // 250 MHz
constexpr picos stall_check = us(250);  // how often a waiting channel looks at its request
// A load is charged for the full 32-byte block, though load_block reads only the first six words.
constexpr int block_words = 8;

const char *request_line_name(unsigned line)
{
    switch (line) {
    case 2: return "PCM TX";
    case 3: return "PCM RX";
    case 4: return "SMI";
    case 5: return "PWM";
    case 6: return "SPI TX";
    case 7: return "SPI RX";
    default: return "another peripheral";
    }
}

// Lets a stride step backwards: 0xFFFC becomes -4.
int32_t signed16(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

} // namespace

dma_channel::dma_channel(soc &board, int number, picos transfer_time, bool firmware_uses)
    : device(board, "DMA" + std::to_string(number)), number_(number), transfer_time_(transfer_time),
      firmware_uses_(firmware_uses)
{
    reset();
}

// firmware_named_ is deliberately not touched here, so the firmware warning appears once in the
// channel's life, not once per reset.
void dma_channel::reset()
{
    state_ = state::idle;
    paused_ = false;
    ready_ = 0;
    cs_ = conblk_ad_ = ti_ = source_ad_ = dest_ad_ = txfr_len_ = stride_ = nextconbk_ = debug_ = 0;
    row_left_ = rows_left_ = row_length_ = 0;
    granted_ = false;
    hopeless_since_ = never;
    stall_reported_ = false;
    check_at_ = 0;
}

// Forgets the stall watch, so that a later wait is timed afresh and can be reported again.
inline void dma_channel::made_progress()
{
    hopeless_since_ = never;
    stall_reported_ = false;
}

void dma_channel::error(const char *what) { board_.guest_error(name() + ": " + what); }

inline unsigned dma_channel::request_line() const { return TI_PERMAP.get(ti_); }

inline bool dma_channel::paced() const { return (ti_ & (TI_DEST_DREQ | TI_SRC_DREQ)) && request_line() != 0; }

inline bool dma_channel::waiting_for_request() const
{
    return state_ == state::running && !paused_ && paced() && !board_.dreq(request_line());
}

picos dma_channel::next_event() const
{
    if (paused_ || state_ == state::idle || state_ == state::halted)
        return never;
    // After a report no more checks are asked for; when the request rises, this branch no longer
    // applies and the channel is due again.
    if (waiting_for_request())  // woken now and then to see whether the request can still come
        return stall_reported_ ? never : check_at_;
    // ready_ may have passed during a pause or a wait, so it is raised to now to keep the event
    // out of the past.
    return std::max(ready_, board_.now());
}

void dma_channel::run_event(picos t)
{
    if (waiting_for_request()) {
        watch_request(t);
        return;
    }
    if (state_ == state::loading)
        load_block(t);
    else if (state_ == state::running)
        transfer(t);
}

// A request that nothing can raise any more (its peripheral stopped, its
// clock off, or a line no model drives) is named once it has been so for
// most of a millisecond.
void dma_channel::watch_request(picos t)
{
    const unsigned line = request_line();
    check_at_ = t + stall_check;
    if (board_.dreq_can_rise(line)) {
        hopeless_since_ = never;
        return;
    }
    if (hopeless_since_ == never)
        hopeless_since_ = t;
    // The request may have become hopeless up to one check before hopeless_since_ was set, so that
    // interval is taken off the limit.
    if (t - hopeless_since_ < stall_time - stall_check)
        return;
    char text[200];
    std::snprintf(text, sizeof text, "waiting on request line %u (%s), which nothing %s; the transfer is stalled", line,
                  request_line_name(line), board_.dreq_modelled(line) ? "can raise now" : "on this board raises");
    stall_reported_ = true;
    board_.stall(name() + ": " + text);
}

void dma_channel::start(picos t)
{
    if (firmware_uses_ && !firmware_named_) {
        firmware_named_ = true;
        error("started by the software, but the firmware runs its own transfers on this channel; "
              "the two would overwrite each other's control blocks");
    }
    // The state is left as it was, idle or halted; complete_block and an abort test for 0
    // themselves before calling.
    if (conblk_ad_ == 0) {
        error("ACTIVE set with CONBLK_AD 0; nothing to load");
        return;
    }
    // When a chain leads here, state_ is still running from the finished block, so it must be set
    // to idle. Address 0x1010 is refused, 0x1020 accepted.
    if (conblk_ad_ % 32) {
        error("control block address not 32-byte aligned; not loaded");
        state_ = state::idle;
        return;
    }
    state_ = state::loading;
    ready_ = t + block_words * transfer_time_;
    made_progress();
}

void dma_channel::load_block(picos t)
{
    // Read into a local copy first, so a failure partway leaves the visible registers showing the
    // previous block.
    uint32_t block[6];
    for (int i = 0; i < 6; ++i)
        if (!board_.bus_read(conblk_ad_ + 4 * i, block[i])) {
            fail(DEBUG_READ_ERROR);
            return;
        }
    ti_ = block[0];
    source_ad_ = block[1];
    dest_ad_ = block[2];
    txfr_len_ = block[3];
    stride_ = block[4];
    nextconbk_ = block[5];
    if ((ti_ & TI_TDMODE) && lite())
        error("2D mode on a lite channel, which has none; run as a linear transfer");
    if ((ti_ & TI_TDMODE) && !lite()) {
        row_length_ = TXFR_XLENGTH.get(txfr_len_);
        // YLENGTH holds the number of rows less one: 3 means four rows of XLENGTH bytes.
        rows_left_ = TXFR_YLENGTH.get(txfr_len_) + 1;
    } else {
        row_length_ = txfr_len_ & (lite() ? TXFR_LITE_MASK : TXFR_LINEAR_MASK);
        rows_left_ = 1;
        txfr_len_ = row_length_;
    }
    row_left_ = row_length_;
    state_ = state::running;
    ready_ = t + transfer_time_;
    granted_ = false;
    made_progress();
    // An empty block completes without touching source or destination. A chained successor still
    // has to be loaded in a later event.
    if (row_length_ == 0)
        complete_block(t);
}

void dma_channel::transfer(picos t)
{
    // A burst of paced transfers, or a block's unpaced ones, waits for the
    // bus first; once granted it goes on while the request lasts.
    if (!granted_) {
        // Set before the latency is waited out, so the next event moves data instead of asking for
        // the bus again.
        granted_ = true;
        const picos latency = board_.bus_latency(paced() ? request_line() : 0);
        if (latency > 0) {
            ready_ = t + latency;
            return;
        }
    }
    made_progress();
    const uint32_t bytes = std::min<uint32_t>(4, row_left_);
    uint32_t value = 0;
    if (!(ti_ & TI_SRC_IGNORE) && !board_.bus_read(source_ad_ & ~3u, value)) {
        fail(DEBUG_READ_ERROR);
        return;
    }
    // With 2 bytes left, 0x11223344 becomes 0x3344, and the write still covers a whole word. The
    // test also avoids a shift by 32, which is undefined for a 32-bit value.
    if (bytes < 4)
        value &= (1u << (8 * bytes)) - 1;
    // Unlike a failed read, a failed write is only logged and the transfer goes on.
    if (!(ti_ & TI_DEST_IGNORE) && !board_.bus_write(dest_ad_ & ~3u, value)) {
        char text[80];
        std::snprintf(text, sizeof text, "write to bus address 0x%08x, where nothing answers; lost", dest_ad_);
        error(text);
    }
    if (ti_ & TI_SRC_INC)
        source_ad_ += bytes;
    if (ti_ & TI_DEST_INC)
        dest_ad_ += bytes;
    row_left_ -= bytes;
    // The row count drops only when a row is finished. Strides are added on top of the increments:
    // with 8-byte rows, an incrementing source and a stride of 16, rows start 24 bytes apart.
    if (row_left_ == 0 && --rows_left_ > 0) {
        row_left_ = row_length_;
        source_ad_ += signed16(STRIDE_S.get(stride_));
        dest_ad_ += signed16(STRIDE_D.get(stride_));
    }
    // TXFR_LEN reads back what remains: two rows left with 8 bytes in the current one show YLENGTH
    // 1 and XLENGTH 8. The test for 0 keeps the row count from wrapping below zero.
    txfr_len_ = (ti_ & TI_TDMODE) && !lite() ? TXFR_YLENGTH.put(row_left_, rows_left_ ? rows_left_ - 1 : 0)
                                              : row_left_;
    if (row_left_ == 0 && rows_left_ == 0) {
        complete_block(t);
        return;
    }
    // TI_WAITS of 2 adds 8000 ps to the transfer time.
    ready_ = t + transfer_time_ + TI_WAITS.get(ti_) * bus_cycle;
    // The burst ends when the request drops, so the next one pays the bus latency again.
    if (paced() && !board_.dreq(request_line())) {
        granted_ = false;
        check_at_ = t + stall_check;
    }
}

// END is set for each finished block, even in the middle of a chain, and INT only where the block
// asks for it.
void dma_channel::complete_block(picos t)
{
    cs_ |= CS_END;
    if (ti_ & TI_INTEN)
        cs_ |= CS_INT;
    conblk_ad_ = nextconbk_;
    if (conblk_ad_ != 0)
        start(t);
    else
        state_ = state::idle;
}

// A halted channel asks for no events. conblk_ad_ still points at the failed block, so setting
// ACTIVE loads that block again.
void dma_channel::fail(uint32_t debug_flag)
{
    debug_ |= debug_flag;
    state_ = state::halted;
}

uint32_t dma_channel::status() const
{
    const bool running = state_ == state::loading || state_ == state::running;
    const bool line = request_line() == 0 || board_.dreq(request_line());
    return cs_ | (running && !paused_ ? CS_ACTIVE : 0) | (line ? CS_DREQ : 0) | (running && paused_ ? CS_PAUSED : 0) |
           (waiting_for_request() ? CS_DREQ_STOPS_DMA : 0) | (debug_ & DEBUG_ERRORS ? CS_ERROR : 0);
}

void dma_channel::write_cs(uint32_t value)
{
    const picos now = board_.now();
    if (value & CS_RESET) {
        reset();
        return;
    }
    // Writing END alone clears END, keeps INT and zeroes the stored priorities, as they are taken
    // from the new value.
    cs_ = (cs_ & ~CS_STORED & ~(value & (CS_END | CS_INT))) | (value & CS_STORED);
    // Sampled before the abort: if ABORT and ACTIVE come together on the last block, the channel
    // just goes idle, and start isn't called with a zero address.
    const bool running = state_ == state::loading || state_ == state::running;
    if ((value & CS_ABORT) && state_ == state::running) {
        conblk_ad_ = nextconbk_;
        if (conblk_ad_ != 0)
            start(now);
        else
            state_ = state::idle;
    }
    if (!(value & CS_ACTIVE))
        paused_ = running;
    else if (running)
        paused_ = false;
    else
        start(now);
}

uint32_t dma_channel::read(uint32_t offset)
{
    switch (offset) {
    case DMA_CS: return status();
    case DMA_CONBLK_AD: return conblk_ad_;
    case DMA_TI: return ti_;
    case DMA_SOURCE_AD: return source_ad_;
    case DMA_DEST_AD: return dest_ad_;
    case DMA_TXFR_LEN: return txfr_len_;
    case DMA_STRIDE: return stride_;
    case DMA_NEXTCONBK: return nextconbk_;
    case DMA_DEBUG: return debug_ | (lite() ? DEBUG_LITE : 0);
    default: unknown_register("read", offset); return 0;
    }
}

void dma_channel::write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case DMA_CS: write_cs(value); break;
    case DMA_CONBLK_AD: conblk_ad_ = value; break;
    case DMA_TI:
    case DMA_SOURCE_AD:
    case DMA_DEST_AD:
    case DMA_TXFR_LEN:
    case DMA_STRIDE:
    case DMA_NEXTCONBK:
        error((std::string("write to the read-only ") + register_name(offset) + " ignored").c_str());
        break;
    // Clearing the last error bit also drops CS_ERROR from the status, but a halted channel stays
    // halted.
    case DMA_DEBUG: debug_ &= ~(value & DEBUG_ERRORS); break;
    default: unknown_register("write", offset); break;
    }
}

// write() appends this name to a string for the read-only registers, so each of those needs an
// entry; a null pointer there would be undefined behaviour.
const char *dma_channel::register_name(uint32_t offset) const
{
    switch (offset) {
    case DMA_CS: return "CS";
    case DMA_CONBLK_AD: return "CONBLK_AD";
    case DMA_TI: return "TI";
    case DMA_SOURCE_AD: return "SOURCE_AD";
    case DMA_DEST_AD: return "DEST_AD";
    case DMA_TXFR_LEN: return "TXFR_LEN";
    case DMA_STRIDE: return "STRIDE";
    case DMA_NEXTCONBK: return "NEXTCONBK";
    case DMA_DEBUG: return "DEBUG";
    default: return nullptr;
    }
}

} // namespace emu
