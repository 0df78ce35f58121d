/*
 * Serialises words on two channels, taken from each channel's data register or from a FIFO they
 * can share. next_event() reports the earlier of the two channels' word boundaries, and
 * run_event() lets next_word() load the next word or put the channel to rest. The channels are
 * coupled through the FIFO and turn_, which says whose word is next when both read from it.
 * Register writes do not start a word themselves; they change the conditions that channel_event()
 * tests.
 */
#include "models/pwm.h"

#include "models/pwm_registers.h"

#include <algorithm>
#include <string>

namespace emu {

using namespace pwm_registers;

namespace {

// Laid out for channel 1; channel 2 has the same bits 8 places higher, which ctl() relies on. CLRF
// is left out of the stored bits because it acts once, in write_ctl().
constexpr uint32_t CTL_CHANNEL = CTL_PWEN | CTL_MODE | CTL_RPTL | CTL_SBIT | CTL_POLA | CTL_USEF | CTL_MSEN;
// Multiplying by 0xF covers four neighbouring bits from GAPO1 upwards.
constexpr uint32_t STA_CLEARABLE = STA_WERR1 | STA_RERR1 | (0xFu * STA_GAPO1) | STA_BERR;
constexpr uint32_t CTL_STORED = CTL_CHANNEL | (CTL_CHANNEL << 8);

} // namespace

pwm::pwm(soc &board, const clock_generator &clock, signal &channel1, signal &channel2, int fifo_words,
         pwm_idle idle)
    : device(board, "PWM"), clock_(clock), idle_(idle), ch_{channel(channel1, clock), channel(channel2, clock)},
      fifo_(static_cast<size_t>(std::max(fifo_words, 0)))
{
    reset();
}

void pwm::reset()
{
    const picos now = board_.now();
    ctl_ = sta_ = 0;
    dmac_ = 0x00000707;
    rng_ = {32, 32};
    dat_ = {0, 0};
    fifo_.clear();
    turn_ = 0;
    for (channel &c : ch_) {
        c.bits.stop(now, false);
        c.sending = false;
        // With RPTL set and an empty FIFO, a channel repeats this word, so after a reset it
        // repeats zeros.
        c.last_word = 0;
    }
}

// The small tests of CTL are asked at every event: inline.
inline uint32_t pwm::ctl(int ch, uint32_t bit_of_channel1) const { return ctl_ & (bit_of_channel1 << (8 * ch)); }

// A range of 0 counts as off, so next_word() is not asked to load a word of no length.
inline bool pwm::serialising(int ch) const { return ctl(ch, CTL_PWEN) && ctl(ch, CTL_MODE) && rng_[ch] != 0; }

inline bool pwm::uses_fifo(int ch) const { return serialising(ch) && ctl(ch, CTL_USEF); }

bool pwm::idle_level(int ch) const
{
    // In this mode the line rests at the level it has now, so the output must be flushed up to the
    // present before this is asked.
    if (idle_ == pwm_idle::last_bit && serialising(ch))
        return ch_[ch].out.level();
    // POLA inverts the resting level as well: SBIT and POLA both set give a low line.
    return (ctl(ch, CTL_SBIT) != 0) != (ctl(ch, CTL_POLA) != 0);
}

bool pwm::can_take(int ch) const
{
    // The data register always has a word to give, and RPTL can fall back on the last one.
    if (!ctl(ch, CTL_USEF) || ctl(ch, CTL_RPTL))
        return true;
    const bool shared = uses_fifo(0) && uses_fifo(1);
    return !fifo_.empty() && (!shared || turn_ == ch);
}

picos pwm::channel_event(int ch) const
{
    if (!serialising(ch))
        return never;
    if (ch_[ch].sending)
        return ch_[ch].bits.end_time();
    if (can_take(ch))
        return clock_.time_of(clock_.first_cycle_from(board_.now()));
    // An idle channel with nothing to send has no event of its own; a register write or the other
    // channel's turn wakes it.
    return never;
}

picos pwm::next_event() const { return std::min(channel_event(0), channel_event(1)); }

void pwm::run_event(picos t)
{
    // Channel 2 is tested after channel 1 has run, so if channel 1 just took a shared word and
    // passed the turn, channel 2 can take its own in the same event.
    for (int ch = 0; ch < 2; ++ch)
        if (channel_event(ch) <= t)
            next_word(ch, t);
}

void pwm::flush(picos t)
{
    for (channel &c : ch_)
        c.bits.flush(t);
}

// At a word boundary, or at the first clock edge after an idle channel
// found something to send.
void pwm::next_word(int ch, picos t)
{
    channel &c = ch_[ch];
    // A running channel continues exactly where its last word ends, which leaves no gap; an idle
    // one waits for a clock edge.
    const int64_t start = c.sending ? c.bits.end_cycle() : clock_.first_cycle_from(t);
    c.bits.flush(t);
    uint32_t word;
    if (!ctl(ch, CTL_USEF)) {
        word = dat_[ch];
    } else if (!fifo_.empty() && (!(uses_fifo(0) && uses_fifo(1)) || turn_ == ch)) {
        // With both channels on the FIFO, words A, B, C, D go A and C to channel 1, B and D to
        // channel 2. A channel whose turn it is not gets nothing, even if words are waiting.
        word = fifo_.front();
        fifo_.pop_front();
        if (uses_fifo(0) && uses_fifo(1))
            turn_ = 1 - ch;
    } else if (ctl(ch, CTL_RPTL)) {
        word = c.last_word;
    } else {
        sta_ |= STA_RERR1;
        // Having no word is a gap only for a channel that was sending.
        if (c.sending)
            sta_ |= STA_GAPO1 << ch;
        // Read before stop() changes the line, because idle_level() may return the present output.
        const bool level = idle_level(ch);
        c.sending = false;
        c.bits.stop(t, level);
        return;
    }
    const uint32_t bits = rng_[ch];
    // A range of 40 sends 32 data bits and fills the other 8 clocks; a range of 24 sends 24 bits
    // of the word.
    c.bits.load(word, static_cast<int>(std::min<uint32_t>(bits, 32)), bits, start, ctl(ch, CTL_POLA));
    c.sending = true;
    c.last_word = word;
}

void pwm::write_ctl(uint32_t value)
{
    const picos now = board_.now();
    const uint32_t old = ctl_;
    // Taken before ctl_ changes, as the loop below acts on the difference.
    const bool fed_from_fifo[2] = {uses_fifo(0), uses_fifo(1)};
    const bool was_serialising[2] = {serialising(0), serialising(1)};
    ctl_ = value & CTL_STORED;
    if (value & CTL_CLRF) {
        fifo_.clear();
        turn_ = 0;
    }
    for (int ch = 0; ch < 2; ++ch) {
        channel &c = ch_[ch];
        if (ctl(ch, CTL_PWEN) && !ctl(ch, CTL_MODE) && !warned_pwm_mode_) {
            warned_pwm_mode_ = true;
            board_.guest_error("PWM: channel " + std::to_string(ch + 1) +
                               " enabled in PWM mode, which is not modelled; it sends nothing");
        }
        // A channel just switched on or off goes to its resting level, and its first word waits
        // for run_event(). A channel that stays on keeps its current word, and of the new settings
        // only POLA acts within it.
        if (!serialising(ch) || !was_serialising[ch]) {
            c.sending = false;
            c.bits.stop(now, idle_level(ch));
        } else if (c.sending) {
            if ((old ^ ctl_) & (CTL_POLA << (8 * ch)))
                c.bits.set_invert(now, ctl(ch, CTL_POLA));
        } else {
            // SBIT or POLA may have changed while the channel waits for a word.
            c.out.set(now, idle_level(ch));
        }
        // When a channel joins or leaves the FIFO, the alternation starts again with channel 1.
        if (fed_from_fifo[ch] != uses_fifo(ch))
            turn_ = 0;
    }
}

void pwm::write_fifo(uint32_t value)
{
    if (fifo_.size() >= fifo_.capacity()) {
        sta_ |= STA_WERR1;
        return;
    }
    fifo_.push_back(value);
}

bool pwm::dreq() const { return DMAC_ENAB.get(dmac_) && fifo_.size() < DMAC_DREQ.get(dmac_); }

bool pwm::enabled() const { return ctl(0, CTL_PWEN) || ctl(1, CTL_PWEN); }

// Words leave the FIFO through a channel that uses it, so without one, or without a clock that
// runs or will change, the request cannot rise by itself.
bool pwm::dreq_can_rise() const
{
    const bool clocked = clock_.busy() || clock_.next_event() != never;
    return DMAC_ENAB.get(dmac_) && DMAC_DREQ.get(dmac_) > 0 && clocked && (uses_fifo(0) || uses_fifo(1));
}

bool pwm::panic() const { return DMAC_ENAB.get(dmac_) && fifo_.size() < DMAC_PANIC.get(dmac_); }

uint32_t pwm::read(uint32_t offset)
{
    switch (offset) {
    case PWM_CTL: return ctl_;
    case PWM_STA:
        // FULL, EMPT and the STA bits follow the present state and are not kept in sta_, so
        // writing 1 does not clear them.
        return sta_ | (fifo_.size() >= fifo_.capacity() ? STA_FULL1 : 0) | (fifo_.empty() ? STA_EMPT1 : 0) |
               (ch_[0].sending ? STA_STA1 : 0) | (ch_[1].sending ? STA_STA1 << 1 : 0);
    case PWM_DMAC: return dmac_;
    case PWM_RNG1: return rng_[0];
    case PWM_DAT1: return dat_[0];
    case PWM_FIF1: return 0;  // write-only
    case PWM_RNG2: return rng_[1];
    case PWM_DAT2: return dat_[1];
    default: unknown_register("read", offset); return 0;
    }
}

void pwm::write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case PWM_CTL: write_ctl(value); break;
    case PWM_STA: sta_ &= ~(value & STA_CLEARABLE); break;
    case PWM_DMAC: dmac_ = value & (DMAC_ENAB.mask() | DMAC_PANIC.mask() | DMAC_DREQ.mask()); break;
    case PWM_RNG1:
    case PWM_RNG2:
        if (value == 0)
            board_.guest_error("PWM: a range of 0 bits; the channel sends nothing");
        // The comparison gives index 0 for RNG1 and 1 for RNG2. A word already loaded keeps its
        // length.
        rng_[offset == PWM_RNG2] = value;
        break;
    case PWM_DAT1: dat_[0] = value; break;
    case PWM_FIF1: write_fifo(value); break;
    case PWM_DAT2: dat_[1] = value; break;
    default: unknown_register("write", offset); break;
    }
}

bool pwm::write_keeps_outputs(uint32_t offset) const { return offset == PWM_FIF1; }

bool pwm::write_keeps_next_event(uint32_t offset) const
{
    if (offset != PWM_FIF1)
        return false;
    // A new word can wake a waiting channel and so bring its event forward. A sending channel
    // keeps its event at the end of its word.
    for (int ch = 0; ch < 2; ++ch)
        if (serialising(ch) && !ch_[ch].sending)
            return false;
    return true;
}

const char *pwm::register_name(uint32_t offset) const
{
    switch (offset) {
    case PWM_CTL: return "CTL";
    case PWM_STA: return "STA";
    case PWM_DMAC: return "DMAC";
    case PWM_RNG1: return "RNG1";
    case PWM_DAT1: return "DAT1";
    case PWM_FIF1: return "FIF1";
    case PWM_RNG2: return "RNG2";
    case PWM_DAT2: return "DAT2";
    default: return nullptr;
    }
}

} // namespace emu
