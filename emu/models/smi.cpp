/*
 * Turns words written to a FIFO into timed changes on the data lines and the write strobe. A CS
 * write with START takes the device's timing and the transfer count; from then on next_event()
 * says when a word may begin, run_event() splits it into transfers, and the times of their changes
 * are worked out ahead on the SMI clock. A change is driven only once time reaches it, so a clock
 * that changes speed still moves those to come. Data line changes gather in runs that flush()
 * hands over, while the strobe is set directly.
 */
#include "models/smi.h"

#include "models/smi_registers.h"

#include <algorithm>
#include <bit>
#include <string>

namespace emu {

using namespace smi_registers;

namespace {

// The bits a CS write simply replaces. DONE and SETERR also live in cs_ but are cleared by writing
// 1, START and CLEAR act once, and the FIFO levels and ACTIVE are worked out in status().
constexpr uint32_t CS_STORED = CS_ENABLE.mask() | CS_WRITE.mask() | CS_PAD.mask() | CS_TEEN.mask() | CS_INTD.mask() |
                               CS_INTT.mask() | CS_INTR.mask() | CS_PVMODE.mask() | CS_PXLDAT.mask() | CS_EDREQ.mask();
// What a burst takes at START: changing them while ACTIVE changes nothing
// under way.
constexpr uint32_t CS_BURST_MODE = CS_WRITE.mask() | CS_PAD.mask() | CS_PVMODE.mask() | CS_PXLDAT.mask();
constexpr uint32_t A_STORED = A_ADDRESS.mask() | A_DEVICE.mask();
constexpr uint32_t DC_STORED = DC_REQW.mask() | DC_REQR.mask() | DC_PANICW.mask() | DC_PANICR.mask() | DC_DMAP.mask() |
                               DC_DMAEN.mask();

// The alignment test matters because callers index settings_ with (offset - DSR0) / 4, which would
// round an odd offset down to a neighbour.
bool is_setting(uint32_t offset) { return offset >= DSR0 && offset <= DSW3 && offset % 4 == 0; }

constexpr int width_bits(uint32_t code)
{
    constexpr int bits[] = {8, 16, 18, 9};  // WWIDTH 0 to 3
    return bits[code & 3];
}

// Guest errors named once per board reset, so that a frame loop cannot
// flood the log with them.
enum warning : uint32_t {
    // Each value is one bit of warned_. A read START and a read of D share warn_read, so the first
    // of them silences the other.
    warn_unmodelled_settings = 1,
    warn_packing = 2,
    warn_direct = 4,
    warn_dmap = 8,
    warn_pvmode = 16,
    warn_read = 32,
};

} // namespace

// The FIFO depth is held to 1 to 63 words, as the six-bit counts in FD can show no more.
smi::smi(soc &board, const clock_generator &clock, std::span<signal, data_lines> data, signal &write_strobe,
         signal &output_enable, smi_options options)
    : device(board, "SMI"), clock_(clock), data_(data), swe_(write_strobe), soe_(output_enable), options_(options),
      fifo_(static_cast<size_t>(std::clamp(options.fifo_words, 1, 63)))
{
    reset();
}

void smi::error(const std::string &what) { board_.guest_error("SMI: " + what); }

void smi::warn_once(uint32_t kind, const std::string &what)
{
    if (warned_ & kind)
        return;
    warned_ |= kind;
    error(what);
}

void smi::reset()
{
    cs_ = l_ = a_ = dc_ = dcs_ = da_ = dd_ = 0;
    settings_.fill(0);
    fifo_.clear();
    highest_ = 0;
    warned_ = 0;
    // Changes due before now still go out first, then the bus goes low and SWE high.
    stop(board_.now());
    soe_.set(board_.now(), true);  // the strobes are active low
}

bool smi::enabled() const { return CS_ENABLE.get(cs_); }

bool smi::dreq() const { return DC_DMAEN.get(dc_) && fifo_.size() < DC_REQW.get(dc_); }

bool smi::panic() const { return DC_DMAEN.get(dc_) && fifo_.size() < DC_PANICW.get(dc_); }

// The FIFO drains, and the request rises, during a burst: one under way,
// or one the program may still start while the interface is enabled (a
// DMA channel started first fills the FIFO and waits for it).
bool smi::dreq_can_rise() const
{
    // A stopped clock counts as running if it has an event of its own ahead, since that may start
    // it.
    const bool clocked = clock_.busy() || clock_.next_event() != never;
    return DC_DMAEN.get(dc_) && DC_REQW.get(dc_) > 0 && (remaining_ > 0 || enabled()) && clocked;
}

// ---- transfers

picos smi::next_event() const
{
    if (ending_)
        return clock_.time_of(end_);
    // With the FIFO empty the burst stalls without an event; the next write to D brings one back.
    if (remaining_ == 0 || fifo_.empty())
        return never;
    // On an even clock the next word's first cycle is due from its time on.
    if (next_times_valid() && next_times_->time() >= board_.now())
        return next_times_->time();
    // The word waits for both the clock's next cycle and the end of the transfer before it, pace
    // included.
    const int64_t now = clock_.first_cycle_from(board_.now());
    return now == no_cycle ? never : clock_.time_of(std::max(free_at_, now));
}

void smi::run_event(picos t)
{
    if (ending_) {
        // The clock may have changed since this event was asked for, so the end is worked out
        // again and may now lie later.
        if (clock_.time_of(end_) > t)
            return;
        drive_until(t);
        drive_data(t, 0);  // an idle bus drives its data lines low
        ending_ = false;
        word_transfers_ = 0;
        cs_ |= CS_DONE.mask();
        return;
    }
    if (remaining_ > 0 && !fifo_.empty())
        next_word(t);
}

void smi::flush(picos t)
{
    // Three changes per transfer: once all are driven only the gathered runs are left to hand
    // over.
    if (driven_changes_ < 3 * word_transfers_)
        drive_until(t);
    hand_over();
}

// At the first cycle the next transfer may begin at, with a word in the
// FIFO: the word's transfers follow each other, each setup + strobe + hold
// cycles long and pace cycles apart.
void smi::next_word(picos t)
{
    // What is due of the previous word must go out before word_ is overwritten below.
    drive_until(t);
    // If the start worked out ahead is not yet past, the word follows without a gap. Otherwise the
    // FIFO ran dry or the clock changed, and the word begins at the first cycle from t on, but not
    // before free_at_.
    const bool follows = next_times_valid() && next_times_->time() >= t;
    const int64_t first = follows ? free_at_ : std::max(free_at_, clock_.first_cycle_from(t));
    const uint32_t word = fifo_.front();
    fifo_.pop_front();
    // With setup 2, strobe 3, hold 1 and pace 4, length is 6 and step 10: two transfers start at
    // cycles 0 and 10, the next may start at 20, and a burst ending here ends at 16.
    const int64_t length = timing_.setup + timing_.strobe + timing_.hold;
    const int64_t step = length + timing_.pace;
    const uint32_t mask = (1u << timing_.width) - 1;
    // The last word may be used in part: L 3 with two transfers per word takes one from the second
    // word and drops the rest.
    const int count = static_cast<int>(std::min<uint64_t>(timing_.per_word, remaining_));
    for (int i = 0; i < count; ++i)
        word_[i] = {first + i * step, (word >> (i * timing_.width)) & mask};
    word_transfers_ = count;
    driven_changes_ = 0;
    // Needs word_transfers_ and driven_changes_ already set for this word, but free_at_ still at
    // its old value, which time_word() compares with first to see whether next_times_ applies.
    time_word(first);
    remaining_ -= count;
    free_at_ = first + count * step;
    if (remaining_ == 0) {
        ending_ = true;
        end_ = first + (count - 1) * step + length;  // no pace after the last
    }
    drive_until(t);
}

// The times of the word's changes. On an even clock they are steps from
// the time of its first cycle, which a word right behind the last takes
// on from it: no division per word, let alone per change.
void smi::time_word(int64_t first)
{
    const uint64_t version = clock_.version();
    word_timed_for_ = version;
    std::optional<cycle_times> times;
    if (next_times_valid() && first == free_at_)
        times = next_times_;
    else
        times = clock_.times_from(first);
    next_times_.reset();
    // Without even times next_times_ stays empty, so the following word also goes the slow way
    // through the clock.
    if (!times) {
        retime_word();
        return;
    }
    // start() clears strides_known_ because a new burst may bring new timing; a new clock version
    // makes the strides stale as well.
    if (!strides_known_ || strides_for_ != version) {
        setup_stride_ = times->stride(timing_.setup);
        strobe_end_stride_ = times->stride(timing_.setup + timing_.strobe);
        step_stride_ = times->stride(timing_.setup + timing_.strobe + timing_.hold + timing_.pace);
        strides_for_ = version;
        strides_known_ = true;
    }
    for (int i = 0; i < word_transfers_; ++i) {
        change_time_[3 * i] = times->time();
        change_time_[3 * i + 1] = times->after(setup_stride_).time();
        change_time_[3 * i + 2] = times->after(strobe_end_stride_).time();
        times = times->after(step_stride_);
    }
    // Now one step past the last transfer, the same cycle next_word() moves free_at_ to.
    next_times_ = times;
}

// The times of the word's changes asked of the clock one by one, as it
// runs now (it need not run evenly).
void smi::retime_word()
{
    word_timed_for_ = clock_.version();
    // Changes already driven keep their times; only those still to come move with the clock.
    for (int p = driven_changes_; p < 3 * word_transfers_; ++p) {
        const int kind = p % 3;
        const int64_t offset = kind == 0 ? 0 : kind == 1 ? timing_.setup : timing_.setup + timing_.strobe;
        change_time_[p] = clock_.time_of(word_[p / 3].start + offset);
    }
}

// Drives the changes of the current word's transfers due by `t`: its data
// at each start, the write strobe low after setup and high after strobe.
void smi::drive_until(picos t)
{
    // Times from an older clock version must not be driven. The start foreseen for the next word
    // rests on that version too, so it goes as well.
    if (word_timed_for_ != clock_.version()) {
        next_times_.reset();
        retime_word();
    }
    const int changes = 3 * word_transfers_;
    for (int p = driven_changes_; p < changes; ++p) {
        const picos when = change_time_[p];
        if (when > t)
            return;
        driven_changes_ = p + 1;
        const int kind = p % 3;
        if (kind == 0)
            drive_data(when, word_[p / 3].value);
        else if (timing_.strobe > 0)
            swe_.set(when, kind == 2);
    }
}

// The data lines' changes gather per line until a flush or a full run.
void smi::drive_data(picos t, uint32_t value)
{
    for (uint32_t changed = value ^ bus_; changed; changed &= changed - 1) {
        const int line = std::countr_zero(changed);
        int &n = pending_count_[line];
        // A full run goes out early to make room. The line's bit in pending_lines_ stays right, as
        // a change is added straight after.
        if (n == pending_capacity) {
            data_[line].change({pending_[line].data(), static_cast<size_t>(n)});
            n = 0;
        }
        pending_[line][n++] = {t, ((value >> line) & 1) != 0};
        pending_lines_ |= 1u << line;
    }
    bus_ = value;
}

void smi::hand_over()
{
    // A set bit means at least one change is waiting, so no signal gets an empty run.
    for (uint32_t lines = pending_lines_; lines; lines &= lines - 1) {
        const int line = std::countr_zero(lines);
        data_[line].change({pending_[line].data(), static_cast<size_t>(pending_count_[line])});
        pending_count_[line] = 0;
    }
    pending_lines_ = 0;
}

// Abandons the transfers under way: the bus goes idle at `t`.
void smi::stop(picos t)
{
    // Must come before the counts are zeroed below, or changes already due would be lost. The FIFO
    // keeps its words and DONE is not set.
    drive_until(t);
    drive_data(t, 0);
    swe_.set(t, true);
    hand_over();
    remaining_ = 0;
    ending_ = false;
    word_transfers_ = driven_changes_ = 0;
    free_at_ = 0;
    next_times_.reset();
}

smi::timing smi::take_timing()
{
    const unsigned device = A_DEVICE.get(a_);
    // Read and write settings alternate, so device 2 has DSR2 at index 4 and DSW2 at index 5.
    const uint32_t dsw = settings_[2 * device + 1];
    timing out;
    out.setup = DSW_WSETUP.get(dsw);
    out.strobe = DSW_WSTROBE.get(dsw);
    out.hold = DSW_WHOLD.get(dsw);
    const bool paced = options_.pace == smi_pace::every_transfer || DSW_WPACEALL.get(dsw);
    out.pace = paced ? DSW_WPACE.get(dsw) : 0;
    out.width = width_bits(DSW_WWIDTH.get(dsw));
    if (out.setup + out.strobe + out.hold == 0) {
        error("DSW" + std::to_string(device) + ": a write transfer of no cycles (WSETUP, WSTROBE and WHOLD 0); "
              "taken as one cycle of strobe");
        // Without this and with no pace, step would be 0 and the whole burst would fall on one
        // cycle.
        out.strobe = 1;
    }
    if (dsw & (DSW_WDREQ.mask() | DSW_WSWAP.mask() | DSW_WFORMAT.mask()))
        warn_once(warn_unmodelled_settings, "DSW" + std::to_string(device) +
                                                ": WDREQ, WSWAP or WFORMAT set, which are not modelled; ignored");
    if (CS_PXLDAT.get(cs_)) {
        // Gives 4 transfers of 8 bits or 2 of 16. word_ has room for 4, and change_time_ for their
        // 12 changes.
        if (out.width == 8 || out.width == 16)
            out.per_word = 32 / out.width;
        else
            warn_once(warn_packing, "PXLDAT with " + std::to_string(out.width) +
                                        "-bit transfers, whose packing is not modelled; one transfer per word");
    }
    return out;
}

void smi::start(picos t)
{
    if (active()) {
        error("START while ACTIVE; ignored");
        return;
    }
    if (!CS_ENABLE.get(cs_)) {
        error("START with ENABLE clear; nothing starts");
        return;
    }
    if (!CS_WRITE.get(cs_)) {
        warn_once(warn_read, "START of read transfers, which are not modelled; nothing starts");
        return;
    }
    if (CS_PVMODE.get(cs_))
        warn_once(warn_pvmode, "PVMODE set, which is not modelled; the transfers go out as plain writes");
    // An empty burst counts as done at once, so a program polling DONE does not hang.
    if (l_ == 0) {
        error("START with L 0; nothing to send");
        cs_ |= CS_DONE.mask();
        return;
    }
    // The burst is still set up; next_event() gives it a time once the clock has cycles again.
    if (!clock_.busy())
        error("START with the SMI clock stopped; the transfers wait for it");
    drive_until(t);
    timing_ = take_timing();
    strides_known_ = false;
    next_times_.reset();
    remaining_ = l_;
    free_at_ = 0;
    ending_ = false;
}

// ---- registers

void smi::write_cs(uint32_t value)
{
    const picos now = board_.now();
    if (active() && ((value ^ cs_) & CS_BURST_MODE))
        error("CS: WRITE, PAD, PXLDAT or PVMODE changed while ACTIVE; the transfers under way keep theirs");
    // DONE and SETERR survive a write that has 0 in their place and fall to one that has 1.
    cs_ = (cs_ & ~CS_STORED & ~(value & (CS_DONE.mask() | CS_SETERR.mask()))) | (value & CS_STORED);
    // The order lets one write empty the FIFO and start a burst. A write that clears ENABLE stops
    // the burst first, so a START in it is then refused.
    if (CS_CLEAR.get(value))
        fifo_.clear();
    if (!CS_ENABLE.get(cs_) && active())
        stop(now);
    if (CS_START.get(value))
        start(now);
}

void smi::write_setting(uint32_t offset, uint32_t value)
{
    if (active()) {
        cs_ |= CS_SETERR.mask();
        error(std::string(register_name(offset)) + " written while ACTIVE; ignored, SETERR set");
        return;
    }
    settings_[(offset - DSR0) / 4] = value;
}

void smi::write_fifo(uint32_t value)
{
    if (fifo_.size() >= fifo_.capacity()) {
        error("D written with the FIFO full; the word is lost");
        return;
    }
    fifo_.push_back(value);
    // CLEAR leaves this mark alone; only a reset lowers it.
    highest_ = std::max(highest_, fifo_.size());
}

uint32_t smi::status() const
{
    // Worked out at each read from the FIFO and the burst, so these bits cannot go stale. With
    // REQW 0, TXW is never set.
    const size_t n = fifo_.size();
    return cs_ | (active() ? CS_ACTIVE.mask() : 0) | (n < DC_REQW.get(dc_) ? CS_TXW.mask() : 0) |
           (n < fifo_.capacity() ? CS_TXD.mask() : 0) | (n == 0 ? CS_TXE.mask() : 0);
}

uint32_t smi::read(uint32_t offset)
{
    if (is_setting(offset))
        return settings_[(offset - DSR0) / 4];
    switch (offset) {
    case CS: return status();
    case L: return l_;
    case A: return a_;
    case D:
        warn_once(warn_read, "D read: reads are not modelled; 0");
        return 0;
    case DC: return dc_;
    case DCS: return dcs_;
    case DA: return da_;
    case DD: return dd_;
    case FD:
        return FD_COUNT.of(static_cast<uint32_t>(fifo_.size())) | FD_HIGHEST.of(static_cast<uint32_t>(highest_));
    default: unknown_register("read", offset); return 0;
    }
}

void smi::write(uint32_t offset, uint32_t value)
{
    if (is_setting(offset)) {
        write_setting(offset, value);
        return;
    }
    switch (offset) {
    case CS: write_cs(value); break;
    case L: {
        // A shift by 32 is undefined for a 32-bit value, hence the separate case.
        const uint32_t mask = options_.length_bits >= 32 ? ~0u : (1u << options_.length_bits) - 1;
        if (value & ~mask)
            error("L written with bits above its " + std::to_string(options_.length_bits) + " bits; they are lost");
        if (active())
            error("L written while ACTIVE; the transfers under way keep their count");
        // Stored even while ACTIVE, for the next START; the burst counts down its own remaining_.
        l_ = value & mask;
        break;
    }
    case A:
        if (active())
            error("A written while ACTIVE; the transfers under way keep their device");
        a_ = value & A_STORED;
        break;
    case D: write_fifo(value); break;
    case DC:
        if (DC_DMAP.get(value))
            warn_once(warn_dmap, "DC: DMAP set, which is not modelled; ignored");
        dc_ = value & DC_STORED;
        break;
    case DCS:
        if (value != 0)
            warn_once(warn_direct, "DCS: the direct transfer is not modelled; nothing moves");
        dcs_ = value;
        break;
    case DA: da_ = value; break;
    case DD: dd_ = value; break;
    case FD: error("write to the read-only FD ignored"); break;
    default: unknown_register("write", offset); break;
    }
}

bool smi::write_keeps_outputs(uint32_t offset) const { return offset == D; }

// A word behind others leaves the next event alone. Only a burst stalled on an empty FIFO gains
// one, going from never to a time.
bool smi::write_keeps_next_event(uint32_t offset) const { return offset == D && !(remaining_ > 0 && fifo_.empty()); }

const char *smi::register_name(uint32_t offset) const
{
    // In the order of settings_, so both use the same index.
    static const char *const settings[] = {"DSR0", "DSW0", "DSR1", "DSW1", "DSR2", "DSW2", "DSR3", "DSW3"};
    if (is_setting(offset))
        return settings[(offset - DSR0) / 4];
    switch (offset) {
    case CS: return "CS";
    case L: return "L";
    case A: return "A";
    case D: return "D";
    case DC: return "DC";
    case DCS: return "DCS";
    case DA: return "DA";
    case DD: return "DD";
    case FD: return "FD";
    default: return nullptr;
    }
}

} // namespace emu
