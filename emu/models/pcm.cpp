/*
 * Sends words from the TX FIFO as frames of bit clocks on one data line. Positions are cycle
 * numbers of the clock generator: next_event() gives the time of the next slot, frame or pending
 * FIFO clear, and run_event() carries out what is due. Once an underrun has been reported, slot
 * events cease, and write() must bring the frame position up to date before it changes any
 * register. cs_ holds control and error bits, while status() derives the FIFO flags at each read.
 */
#include "models/pcm.h"

#include "models/pcm_registers.h"

#include <algorithm>

namespace emu {

using namespace pcm_registers;

namespace {

// The bits a write to CS_A replaces. TXCLR and RXCLR are left out because they are commands, and
// TXERR and RXERR because writing 1 clears them.
constexpr uint32_t CS_STORED = CS_EN | CS_RXON | CS_TXON | CS_TXTHR.mask() | CS_RXTHR.mask() | CS_DMAEN | CS_RXSEX |
                               CS_SYNC | CS_STBY;
// These bits draw a warning but are stored all the same. Of them, CLKM also keeps the transmitter
// off, through may_transmit().
constexpr uint32_t MODE_UNMODELLED = MODE_FSM | MODE_CLKM | MODE_FTXP | MODE_PDME;

} // namespace

pcm::pcm(soc &board, const clock_generator &clock, signal &dout)
    : device(board, "PCM"), clock_(clock), bits_(dout, clock), fifo_(FIFO_WORDS)
{
    reset();
}

void pcm::reset()
{
    cs_ = mode_ = rxc_ = txc_ = inten_ = gray_ = 0;
    // DREQ_TX is 0x30 here and DREQ_TX_PANIC 0x10: with DMA enabled, the request holds below 48
    // words and the panic below 16.
    dreq_ = 0x10303020;
    fifo_.clear();
    clear_requested_ = never;
    next_word_for_channel1_ = true;
    stop_sending(board_.now());
}

bool pcm::may_transmit() const
{
    return (cs_ & CS_EN) && (cs_ & CS_TXON) && !(mode_ & (MODE_CLKM | MODE_CLK_DIS));
}

// Copies length and slots out of the registers, so a later write to MODE_A or TXC_A takes effect
// at the next frame and leaves the current one intact.
void pcm::start_frame(int64_t first_cycle)
{
    frame_start_ = first_cycle;
    frame_length_ = MODE_FLEN.get(mode_) + 1;
    slot_count_ = 0;
    next_slot_ = 0;
    // A width field of 8 means 8 + 8 = 16 bits, or 32 with the WEX bit set.
    const struct {
        bool enabled;
        uint32_t position, width;
        bool channel1;
    } configured[2] = {
        {(txc_ & TXC_CH1EN) != 0, TXC_CH1POS.get(txc_), TXC_CH1WID.get(txc_) + 8 + (txc_ & TXC_CH1WEX ? 16 : 0), true},
        {(txc_ & TXC_CH2EN) != 0, TXC_CH2POS.get(txc_), TXC_CH2WID.get(txc_) + 8 + (txc_ & TXC_CH2WEX ? 16 : 0), false},
    };
    // A slot that begins past the frame's end is dropped, and one that runs over it is cut: at
    // position 20 of a 32-clock frame, a 16-bit slot keeps 12 bits.
    for (const auto &c : configured)
        if (c.enabled && c.position < frame_length_)
            slots_[slot_count_++] = {c.position, static_cast<int>(std::min<int64_t>(c.width, frame_length_ - c.position)),
                                     c.channel1};
    // Slots go out by position, so channel 2 takes the first word of a frame if it is placed
    // earlier.
    if (slot_count_ == 2 && slots_[1].position < slots_[0].position)
        std::swap(slots_[0], slots_[1]);
}

int64_t pcm::next_boundary() const
{
    return next_slot_ < slot_count_ ? frame_start_ + slots_[next_slot_].position : frame_start_ + frame_length_;
}

picos pcm::next_event() const
{
    picos next = never;
    if (clear_requested_ != never) {
        // Adding 1 finds an edge strictly after the request, and the clear comes one edge later. A
        // request made right on edge 10 is carried out on edge 12. run_event() repeats this
        // calculation and must agree with it.
        const int64_t edge = clock_.first_cycle_from(clear_requested_ + 1);
        if (edge != no_cycle)
            next = clock_.time_of(edge + 1);
    }
    if (may_transmit() && !underrun_reported())
        next = std::min(next, clock_.time_of(transmitting_ ? next_boundary() : clock_.first_cycle_from(board_.now())));
    return next;
}

// With the FIFO empty and TXERR already set, every slot sends zeros and
// changes nothing that can be seen: no events run for them, and the frame
// grid is brought up to the present when something is written.
bool pcm::underrun_reported() const
{
    // A pending TXCLR counts as activity, because completing it resets next_word_for_channel1_,
    // which the guest can see in TXSYNC.
    return transmitting_ && fifo_.empty() && (cs_ & CS_TXERR) && clear_requested_ == never;
}

// Must run before a write changes the FIFO or the registers, since it judges and measures the
// silence by the old state.
void pcm::skip_silent_frames(picos t)
{
    if (!underrun_reported())
        return;
    const int64_t cycle = clock_.first_cycle_from(t);
    if (cycle == no_cycle)
        return;
    // The frame in progress keeps the length it started with; the frames
    // after it take the length MODE_A gives now.
    const int64_t next_frame = frame_start_ + frame_length_;
    if (cycle >= next_frame) {
        const int64_t length = MODE_FLEN.get(mode_) + 1;
        // Whole frames are skipped by division. If the next frame was due at cycle 32, the length
        // is 32 and the present is cycle 100, then 68 / 32 = 2 frames are skipped and the current
        // one starts at 96.
        start_frame(next_frame + (cycle - next_frame) / length * length);
    }
    // Slots already begun are passed over. One that starts exactly at this cycle is kept and can
    // still send the word being written.
    while (next_slot_ < slot_count_ && frame_start_ + slots_[next_slot_].position < cycle)
        ++next_slot_;
}

void pcm::run_event(picos t)
{
    // The clear goes first, so a slot due at the same time finds the FIFO empty. It also works
    // while the transmitter is off.
    if (clear_requested_ != never) {
        const int64_t edge = clock_.first_cycle_from(clear_requested_ + 1);
        if (edge != no_cycle && clock_.time_of(edge + 1) <= t) {
            fifo_.clear();
            clear_requested_ = never;
            next_word_for_channel1_ = true;
        }
    }
    if (!may_transmit())
        return;
    if (!transmitting_) {
        transmitting_ = true;
        start_frame(clock_.first_cycle_from(t));
    }
    // One event may cover several boundaries, such as a frame start and a slot at position 0. The
    // loop ends because a frame is at least one clock long and each pass moves to the next slot or
    // frame.
    while (clock_.time_of(next_boundary()) <= t) {
        if (next_slot_ < slot_count_)
            send_slot(t);
        else
            start_frame(frame_start_ + frame_length_);
    }
}

// At the first bit clock of a slot: its word leaves most significant bit
// first; the line is low from the end of the slot to the next one.
void pcm::send_slot(picos t)
{
    const slot &s = slots_[next_slot_];
    const int64_t start = frame_start_ + s.position;
    // The load lasts until the next slot starts, so the gap is sent as part of it. With 64-clock
    // frames and slots at 1 and 33, the second load runs from 33 to 65, into the next frame.
    const int64_t next_start = next_slot_ + 1 < slot_count_ ? frame_start_ + slots_[next_slot_ + 1].position
                                                             : frame_start_ + frame_length_ + slots_[0].position;
    uint32_t word = 0;
    if (fifo_.empty()) {
        cs_ |= CS_TXERR;
    } else {
        word = fifo_.front();
        fifo_.pop_front();
        // Words carry no channel mark; their order in the FIFO decides. An empty slot takes no
        // word and leaves this flag alone.
        next_word_for_channel1_ = !s.channel1;
    }
    // A width can reach 15 + 8 + 16 = 39, but a word has 32 bits; the rest of the slot stays low.
    const int data_bits = std::min(s.width, 32);
    bits_.flush(t);
    // A narrow slot sends the low bits of the word, moved to the top: in 16 bits, 0x1234 is loaded
    // as 0x12340000.
    bits_.load(data_bits < 32 ? word << (32 - data_bits) : word, data_bits, next_start - start, start, false);
    ++next_slot_;
}

void pcm::stop_sending(picos t)
{
    bits_.stop(t, false);
    transmitting_ = false;
}

void pcm::write_cs(uint32_t value)
{
    cs_ = (cs_ & ~CS_STORED & ~(value & (CS_TXERR | CS_RXERR))) | (value & CS_STORED);
    // Only notes the time; run_event() empties the FIFO. Writing TXCLR again before that restarts
    // the wait.
    if (value & CS_TXCLR)
        clear_requested_ = board_.now();
    if ((value & (CS_RXON | CS_RXCLR)) && !warned_unmodelled_) {
        warned_unmodelled_ = true;
        board_.guest_error("PCM: the receiver is not modelled");
    }
    // Switching off cuts the frame short at once, whereas switching on waits for run_event() to
    // find a clock edge.
    if (transmitting_ && !may_transmit())
        stop_sending(board_.now());
}

void pcm::write_fifo(uint32_t value)
{
    if (fifo_.size() >= FIFO_WORDS) {
        cs_ |= CS_TXERR;
        return;
    }
    fifo_.push_back(value);
}

bool pcm::dreq_tx() const { return (cs_ & CS_DMAEN) && fifo_.size() < DREQ_TX.get(dreq_); }

bool pcm::enabled() const { return cs_ & CS_EN; }

bool pcm::dreq_tx_can_rise() const
{
    // The FIFO drains only if the clock runs or is about to change, and if either an enabled
    // channel takes words or a clear is pending.
    const bool clocked = clock_.busy() || clock_.next_event() != never;
    const bool draining = (may_transmit() && (txc_ & (TXC_CH1EN | TXC_CH2EN))) || clear_requested_ != never;
    return (cs_ & CS_DMAEN) && DREQ_TX.get(dreq_) > 0 && clocked && draining;
}

bool pcm::panic_tx() const { return (cs_ & CS_DMAEN) && fifo_.size() < DREQ_TX_PANIC.get(dreq_); }

uint32_t pcm::status() const
{
    const size_t n = fifo_.size();
    bool below_threshold;
    switch (CS_TXTHR.get(cs_)) {
    case 0: below_threshold = n == 0; break;
    case 3: below_threshold = n < FIFO_WORDS - 1; break;
    default: below_threshold = n < FIFO_WORDS; break;
    }
    // With fewer than two channels there is no order to lose, so TXSYNC always reads as set.
    const bool two_channels = (txc_ & TXC_CH1EN) && (txc_ & TXC_CH2EN);
    return cs_ | (below_threshold ? CS_TXW : 0) | (n < FIFO_WORDS ? CS_TXD : 0) | (n == 0 ? CS_TXE : 0) |
           (!two_channels || next_word_for_channel1_ ? CS_TXSYNC : 0);
}

uint32_t pcm::read(uint32_t offset)
{
    switch (offset) {
    case PCM_CS_A: return status();
    case PCM_FIFO_A: return 0;  // the receive FIFO, not modelled
    case PCM_MODE_A: return mode_;
    case PCM_RXC_A: return rxc_;
    case PCM_TXC_A: return txc_;
    case PCM_DREQ_A: return dreq_;
    case PCM_INTEN_A: return inten_;
    case PCM_INTSTC_A: return 0;  // no interrupt sources are modelled
    case PCM_GRAY: return gray_;
    default: unknown_register("read", offset); return 0;
    }
}

bool pcm::write_keeps_outputs(uint32_t offset) const { return offset == PCM_FIFO_A && !underrun_reported(); }

bool pcm::write_keeps_next_event(uint32_t offset) const
{
    // The first word into an empty FIFO can end the silence and bring slot events back, so the
    // next event has to be asked for again.
    return offset == PCM_FIFO_A && !(transmitting_ && fifo_.empty()) && clear_requested_ == never;
}

void pcm::write(uint32_t offset, uint32_t value)
{
    skip_silent_frames(board_.now());
    switch (offset) {
    case PCM_CS_A: write_cs(value); break;
    case PCM_FIFO_A: write_fifo(value); break;
    case PCM_MODE_A:
        if (value & MODE_UNMODELLED)
            board_.guest_error("PCM: MODE_A asks for clock or frame sync inputs, packing or PDM, which are not modelled");
        // Keeps bits 0 to 28, the highest being CLK_DIS, which may_transmit() tests.
        mode_ = value & 0x1FFFFFFF;
        if (transmitting_ && !may_transmit())
            stop_sending(board_.now());
        break;
    case PCM_RXC_A: rxc_ = value; break;
    case PCM_TXC_A: txc_ = value; break;
    case PCM_DREQ_A: dreq_ = value & 0x7F7F7F7F; break;
    case PCM_INTEN_A: inten_ = value & 0xF; break;
    case PCM_INTSTC_A: break;
    case PCM_GRAY: gray_ = value; break;
    default: unknown_register("write", offset); break;
    }
}

const char *pcm::register_name(uint32_t offset) const
{
    switch (offset) {
    case PCM_CS_A: return "CS_A";
    case PCM_FIFO_A: return "FIFO_A";
    case PCM_MODE_A: return "MODE_A";
    case PCM_RXC_A: return "RXC_A";
    case PCM_TXC_A: return "TXC_A";
    case PCM_DREQ_A: return "DREQ_A";
    case PCM_INTEN_A: return "INTEN_A";
    case PCM_INTSTC_A: return "INTSTC_A";
    case PCM_GRAY: return "GRAY";
    default: return nullptr;
    }
}

} // namespace emu
