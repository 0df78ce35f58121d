/*
 * Models clock generators that a guest controls through password-guarded registers and that other
 * models use as a timebase. A control write decides whether the clock should run; if that differs
 * from BUSY, a change is scheduled, and run_event later flips BUSY. Source and divisor are latched
 * at the start of a run, and edge times are computed from those latched values, so later register
 * writes don't alter the running period. The manager routes register offsets to its generators and
 * hands each one the events that are due.
 */
#include "models/clock.h"

#include "models/clock_registers.h"

#include <algorithm>
#include <string>

namespace emu {

using namespace clock_registers;

namespace {

// BUSY is left out, so a guest writing it back has no effect; read_ctl adds it from busy_.
constexpr uint32_t CTL_WRITABLE = CTL_SRC.mask() | CTL_ENAB.mask() | CTL_KILL.mask() | CTL_FLIP.mask() | CTL_MASH.mask();

// A result of 0 means no clock. wants_to_run refuses such a source before a start is scheduled,
// which keeps 0 out of the period arithmetic.
constexpr uint64_t source_frequency(uint32_t src)
{
    switch (src) {
    case 1: return 19'200'000;   // oscillator
    case 6: return 500'000'000;  // PLLD
    default: return 0;           // ground, test inputs and the PLLs not modelled
    }
}

} // namespace

uint32_t clock_generator::read_ctl()
{
    const uint32_t value = ctl_ | (busy_ ? CTL_BUSY.mask() : 0);
    watch_polling(value);
    return value;
}

// Reads of one value closer together than this are a program's loop.
constexpr picos poll_gap = us(100);

void clock_generator::watch_polling(uint32_t value)
{
    const picos now = board_.now();
    // The window restarts on a new value, a first read, a gap above poll_gap or a pending change,
    // since a guest waiting for a scheduled change is not stuck. The test for never must come
    // before the subtraction.
    if (value != polled_value_ || last_poll_ == never || now - last_poll_ > poll_gap || change_at_ != never) {
        polled_since_ = now;
        polled_value_ = value;
        poll_reported_ = false;
    }
    last_poll_ = now;
    if (poll_reported_ || now - polled_since_ < stall_time)
        return;
    poll_reported_ = true;
    board_.stall(std::string("CM ") + name_ + ": CTL read in a loop for 1 ms with BUSY " +
                 (busy_ ? "set and nothing stopping" : "clear and nothing starting") + " the generator");
}

void clock_generator::guest_error(const char *what) { board_.guest_error(std::string("CM ") + name_ + ": " + what); }

void clock_generator::write_ctl(uint32_t value)
{
    if (PASSWD.get(value) != PASSWORD) {
        guest_error("control write without the password ignored");
        return;
    }
    const uint32_t next = value & CTL_WRITABLE;
    const uint32_t fixed_while_busy = CTL_SRC.mask() | CTL_MASH.mask();
    // Compared before ctl_ is overwritten. The write is reported yet still stored, and takes
    // effect when run_event next starts the clock.
    if (busy_ && (next & fixed_while_busy) != (ctl_ & fixed_while_busy))
        guest_error("SRC or MASH changed while BUSY; the running clock keeps its settings");
    ctl_ = next;
    schedule();
}

void clock_generator::write_div(uint32_t value)
{
    if (PASSWD.get(value) != PASSWORD) {
        guest_error("divisor write without the password ignored");
        return;
    }
    if (busy_ && (value & 0x00FFFFFF) != div_)
        guest_error("DIV changed while BUSY; the running clock keeps its divisor");
    div_ = value & 0x00FFFFFF;
}

// The consumer stays attached, while edge numbering goes back to 0.
void clock_generator::reset()
{
    ctl_ = div_ = 0;
    busy_ = false;
    change_at_ = never;
    epoch_ = 0;
    base_ = 0;
    period_ = {};
    source_hz_ = 0;
    retimed();
}

bool clock_generator::wants_to_run()
{
    if (!CTL_ENAB.get(ctl_) || CTL_KILL.get(ctl_))
        return false;
    if (source_frequency(CTL_SRC.get(ctl_)) == 0) {
        board_.stall(std::string("CM ") + name_ + ": enabled on a source that gives no clock; it cannot start");
        return false;
    }
    if (DIV_DIVI.get(div_) == 0) {
        board_.stall(std::string("CM ") + name_ + ": enabled with DIVI 0; it cannot start");
        return false;
    }
    return true;
}

void clock_generator::schedule()
{
    const picos now = board_.now();
    const bool run = wants_to_run();
    // Setting ENAB again before a scheduled stop arrives lands here: the clock is wanted and still
    // busy, so it runs on without a break.
    if (run == busy_) {
        change_at_ = never;  // a pending change was called off
        return;
    }
    if (run) {
        // A further CTL write while the start is pending doesn't push it back.
        if (change_at_ == never)  // a couple of source cycles to start
            change_at_ = now + period::of(source_frequency(CTL_SRC.get(ctl_)), 2).after(1);
        return;
    }
    // KILL uses the latched source_hz_, because SRC in ctl_ may have changed during the run. The +
    // 1 keeps an edge falling exactly now from counting as the next one.
    const picos stop = CTL_KILL.get(ctl_) ? now + period::of(source_hz_, 2).after(1)  // at once
                                          : time_of(first_cycle_from(now + 1));      // the next clean edge
    // A later KILL can bring a pending stop forward, but no write can delay it.
    change_at_ = std::min(change_at_, stop);
}

void clock_generator::run_event(picos t)
{
    change_at_ = never;
    // The consumer must catch up while busy_, base_ and epoch_ still describe the old timing.
    if (consumer_)
        consumer_->flush(t);
    retimed();
    if (busy_) {
        // Must precede clearing busy_, or first_cycle_from would return no_cycle. Numbering
        // carries on across runs: after a stop at edge 10, the next run begins with edge 10.
        base_ = first_cycle_from(t);
        busy_ = false;
        return;
    }
    source_hz_ = source_frequency(CTL_SRC.get(ctl_));
    const uint32_t divi = DIV_DIVI.get(div_);
    // With MASH on, the divisor is in 4096ths: DIVI 2 and DIVF 2048 give 10240/4096, or 2.5 source
    // cycles per edge.
    period_ = CTL_MASH.get(ctl_) == 0 ? period::of(source_hz_, divi)
                                      : period::of(source_hz_, divi * 4096ull + DIV_DIVF.get(div_), 4096);
    epoch_ = t;
    busy_ = true;
}

// With base_ 10, cycle 12 lies two periods after epoch_, while cycle 7 is clamped to epoch_
// itself.
picos clock_generator::time_of(int64_t cycle) const
{
    if (!busy_ || cycle == no_cycle)
        return never;
    return epoch_ + period_.after(std::max<int64_t>(cycle - base_, 0));
}

// Before base_ the edges are held at epoch_: no even run.
std::optional<cycle_times> clock_generator::times_from(int64_t first) const
{
    if (!busy_ || first < base_)
        return std::nullopt;
    return period_.times_from(first - base_, epoch_);
}

int64_t clock_generator::first_cycle_from(picos t) const
{
    if (!busy_)
        return no_cycle;
    return base_ + period_.cycles_reaching(t - epoch_);
}

clock_manager::clock_manager(soc &board) : device(board, "CM"), pcm_(board, "PCM"), pwm_(board, "PWM"), smi_(board, "SMI") {}

uint32_t clock_manager::read(uint32_t offset)
{
    switch (offset) {
    case CM_PCMCTL: return pcm_.read_ctl();
    case CM_PCMDIV: return pcm_.read_div();
    case CM_PWMCTL: return pwm_.read_ctl();
    case CM_PWMDIV: return pwm_.read_div();
    case CM_SMICTL: return smi_.read_ctl();
    case CM_SMIDIV: return smi_.read_div();
    default: unknown_register("read", offset); return 0;
    }
}

void clock_manager::write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case CM_PCMCTL: pcm_.write_ctl(value); break;
    case CM_PCMDIV: pcm_.write_div(value); break;
    case CM_PWMCTL: pwm_.write_ctl(value); break;
    case CM_PWMDIV: pwm_.write_div(value); break;
    case CM_SMICTL: smi_.write_ctl(value); break;
    case CM_SMIDIV: smi_.write_div(value); break;
    default: unknown_register("write", offset); break;
    }
}

void clock_manager::reset()
{
    pcm_.reset();
    pwm_.reset();
    smi_.reset();
}

const char *clock_manager::register_name(uint32_t offset) const
{
    switch (offset) {
    case CM_PCMCTL: return "PCMCTL";
    case CM_PCMDIV: return "PCMDIV";
    case CM_PWMCTL: return "PWMCTL";
    case CM_PWMDIV: return "PWMDIV";
    case CM_SMICTL: return "SMICTL";
    case CM_SMIDIV: return "SMIDIV";
    default: return nullptr;
    }
}

picos clock_manager::next_event() const
{
    return std::min({pcm_.next_event(), pwm_.next_event(), smi_.next_event()});
}

// A generator's run_event flips BUSY without checking the time, so one that is not due must not be
// called.
void clock_manager::run_event(picos t)
{
    if (pcm_.next_event() <= t)
        pcm_.run_event(t);
    if (pwm_.next_event() <= t)
        pwm_.run_event(t);
    if (smi_.next_event() <= t)
        smi_.run_event(t);
}

} // namespace emu
