// Building blocks shared by the SoC models: time bases, signals that
// reach pins, a shifter that sends words bit by bit on a clock, and the
// device interface every register block answers.
#pragma once

#include "virtual_time.h"
#include "register_field.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu {

class pin;

constexpr int64_t no_cycle = std::numeric_limits<int64_t>::max();
// How long software may wait on something that cannot happen before the
// board names the stall.
constexpr picos stall_time = us(1000);

// What a PWM serialiser channel's output does while it has nothing to
// send. Sources disagree; by default it sits at SBIT (inverted by POLA).
enum class pwm_idle { sbit, last_bit };

// What WPACE does: waited after every write transfer, WPACEALL set or
// not; or waited only where WPACEALL is set, the transfers otherwise
// following each other at once.
enum class smi_pace { every_transfer, paceall_only };

// What no source says for sure about the SMI, as parameters.
struct smi_options {
    int fifo_words = 32;   // 1 to 63: FD counts in 6 bits
    int length_bits = 32;  // the width of L
    smi_pace pace = smi_pace::every_transfer;
};

// A set of cycle offsets 0 to 63 from some first cycle, taken from the
// lowest up.
class cycle_set {
public:
    cycle_set() = default;
    // Offsets 0 to 31 from the bits of `word`, the most significant bit
    // being offset 0.
    static cycle_set of_word(uint32_t word) { return cycle_set(reversed(word)); }
    void add(unsigned offset) { bits_ |= uint64_t{1} << offset; }
    // Keeps the offsets below `limit`.
    void keep_below(int64_t limit)
    {
        if (limit <= 0)
            bits_ = 0;
        else if (limit < 64)
            bits_ &= (uint64_t{1} << limit) - 1;
    }
    bool empty() const { return bits_ == 0; }
    // Only while not empty().
    unsigned lowest() const { return static_cast<unsigned>(__builtin_ctzll(bits_)); }  // no zero case to handle
    void drop_lowest() { bits_ &= bits_ - 1; }

private:
    explicit cycle_set(uint64_t bits) : bits_(bits) {}
    static uint32_t reversed(uint32_t v)
    {
        v = (v >> 1 & 0x55555555u) | (v & 0x55555555u) << 1;
        v = (v >> 2 & 0x33333333u) | (v & 0x33333333u) << 2;
        v = (v >> 4 & 0x0F0F0F0Fu) | (v & 0x0F0F0F0Fu) << 4;
        return __builtin_bswap32(v);
    }
    uint64_t bits_ = 0;  // offset k is bit k
};

// floor(a * b / d) and its remainder, exact for any a * b whose quotient
// fits 64 bits (as it does when a < d or b < d).
struct scaled {
    uint64_t quotient, remainder;
};
scaled wide_mul_div(uint64_t a, uint64_t b, uint64_t d);
inline scaled mul_div(uint64_t a, uint64_t b, uint64_t d)
{
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        return wide_mul_div(a, b, d);
    return {product / d, product % d};
}

class cycle_times;

// Picoseconds per cycle as an exact fraction num / den in lowest terms,
// so that millions of bits keep their place on the clock. Cycles are
// taken in whole multiples of den, which last exactly num picoseconds, so
// the products left stay below num * den, however long the run.
class period {
public:
    period() = default;
    // `divisor_units` / `units_per_divisor` cycles of a `source_hz` source;
    // `divisor_units` below 2^24 (the clock manager's widest divisor).
    static period of(uint64_t source_hz, uint64_t divisor_units, uint64_t units_per_divisor = 1);
    // The time `cycles` (not negative) cycles take.
    picos after(int64_t cycles) const { return static_cast<picos>(split(cycles).quotient); }
    // The smallest cycle count whose time is at least `t`.
    int64_t cycles_reaching(picos t) const
    {
        if (t <= 0)
            return 0;
        const auto u = static_cast<uint64_t>(t);
        const scaled part = mul_div(u % num_, den_, num_);
        return static_cast<int64_t>(u / num_ * den_ + part.quotient + (part.remainder != 0));
    }
    // `offset` plus the times of `cycles` to `cycles` + 32 cycles: the
    // divisions are done for `cycles` alone, the rest is looked up.
    cycle_times times_from(int64_t cycles, picos offset) const;

private:
    friend class cycle_times;
    period(uint64_t num, uint64_t den);
    // The whole picoseconds `cycles` cycles take, and the den_ths of one left.
    scaled split(int64_t cycles) const
    {
        const auto c = static_cast<uint64_t>(cycles);
        const scaled part = mul_div(c % den_, num_, den_);
        return {c / den_ * num_ + part.quotient, part.remainder};
    }
    uint64_t num_ = 0, den_ = 1;
    // The time of k cycles, for the k a word's runs can start at (0 to 32):
    // picoseconds and den_ths of one.
    std::array<scaled, 33> steps_{};
};

// The times of 33 cycles in a row, `first` + k for k from 0 to 32, of a
// clock that runs evenly: with first * num = q * den + r and the table's
// k * num = q_k * den + r_k, cycle first + k takes q + q_k picoseconds
// and one more where r + r_k reaches den.
class cycle_times {
public:
    cycle_times(picos time, uint64_t remainder, const period &p) : time_(time), remainder_(remainder), period_(&p) {}
    picos at(unsigned k) const { return from(k).time_; }
    // The times from cycle `first` + k on, with no division either.
    cycle_times from(unsigned k) const { return after(period_->steps_[k]); }
    // The length of `cycles` cycles (not negative), to step by with after():
    // for a stride of any length, divided once.
    scaled stride(int64_t cycles) const { return period_->split(cycles); }
    // The times from `step` (a stride()) further on.
    cycle_times after(const scaled &step) const
    {
        const bool carry = remainder_ + step.remainder >= period_->den_;
        return {time_ + static_cast<picos>(step.quotient + carry),
                remainder_ + step.remainder - (carry ? period_->den_ : 0), *period_};
    }
    picos time() const { return time_; }

private:
    picos time_;
    uint64_t remainder_;
    const period *period_;  // stays while the clock keeps its version
};

// Clock edges numbered by cycle; edge `c` happens at time_of(c).
class timebase {
public:
    virtual ~timebase() = default;
    // When edge `cycle` happens; `never` when it will not (clock stopped).
    virtual picos time_of(int64_t cycle) const = 0;
    // The first edge at or after `t`; `no_cycle` when the clock is stopped.
    virtual int64_t first_cycle_from(picos t) const = 0;
    // The times of edges `first` to `first` + 32 as time_of() gives them,
    // where the clock runs evenly from `first` on; none where it does not.
    virtual std::optional<cycle_times> times_from(int64_t) const { return std::nullopt; }
    // Changes whenever time_of() may give another answer for a cycle (the
    // clock started, stopped or restarted), so that its users can keep the
    // times they asked for until then.
    uint64_t version() const { return version_; }

protected:
    void retimed() { ++version_; }

private:
    uint64_t version_ = 0;
};

// A clock that runs without a stop from `epoch` on.
class free_running_clock final : public timebase {
public:
    free_running_clock(picos epoch, period p) : epoch_(epoch), period_(p) {}
    void restart(picos epoch, period p)
    {
        epoch_ = epoch;
        period_ = p;
        retimed();
    }
    picos time_of(int64_t cycle) const override { return epoch_ + period_.after(cycle); }
    int64_t first_cycle_from(picos t) const override { return period_.cycles_reaching(t - epoch_); }
    std::optional<cycle_times> times_from(int64_t first) const override { return period_.times_from(first, epoch_); }

private:
    picos epoch_;
    period period_;
};

// A serialiser's FIFO of at most `capacity` words, kept in place: its
// size is asked at every DMA request.
class word_fifo {
public:
    explicit word_fifo(size_t capacity) : words_(capacity) {}
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t capacity() const { return words_.size(); }
    void clear() { head_ = count_ = 0; }
    // Only while size() < capacity().
    void push_back(uint32_t word) { words_[wrap(head_ + count_++)] = word; }
    // Only while not empty().
    uint32_t front() const { return words_[head_]; }
    void pop_front()
    {
        head_ = wrap(head_ + 1);
        --count_;
    }

private:
    size_t wrap(size_t index) const { return index >= words_.size() ? index - words_.size() : index; }

    std::vector<uint32_t> words_;
    size_t head_ = 0, count_ = 0;
};

// A peripheral output (PWM channel, PCM data out, SPI data out, a GPIO
// output latch): its level goes to every pin the GPIO routes it to.
class signal {
public:
    bool level() const { return level_; }
    void set(picos t, bool level);
    // Changes in time order, each to the level the one before it left.
    void change(std::span<const edge> changes);
    void connect(pin &p, picos t);
    void disconnect(pin &p);

private:
    bool level_ = false;
    std::vector<pin *> pins_;
};

// Shifts one word at a time onto a signal, one bit per clock cycle,
// most significant bit first. A word is taken apart into its runs of one
// level when it is loaded, so a word costs a few steps per change of
// level, not one per bit.
class shifter {
public:
    shifter(signal &out, const timebase &clock) : out_(out), clock_(clock) {}

    // From edge `first` on, for `cycles` cycles: the top `data_bits` bits of
    // `word`, then zeros; every level inverted when `invert` is set.
    // Call flush() for the time of `first` before loading.
    void load(uint32_t word, int data_bits, int64_t cycles, int64_t first, bool invert);
    // Drives the levels of every cycle that starts before `t`.
    void flush(picos t)
    {
        if (active() && (timed_for_ != clock_.version() || next_time_ < t))
            drive_until(t);
    }
    // From `t` on the levels of the rest of the word are inverted or not.
    void set_invert(picos t, bool invert);
    // Abandons the word at `t`; the signal goes to `level`.
    void stop(picos t, bool level);

    bool active() const { return !starts_.empty(); }
    int64_t end_cycle() const { return first_ + cycles_; }
    // When the word's last cycle ends.
    picos end_time() const { return end_.of(clock_, end_cycle()); }

private:
    // The level of run `r` before inversion: runs alternate.
    bool run_bit(uint64_t r) const { return first_bit_ != ((r & 1) != 0); }
    // When the run that starts at cycle `k` of the word starts.
    picos start_of(const std::optional<cycle_times> &times, unsigned k) const
    {
        return times ? times->at(k) : clock_.time_of(first_ + k);
    }
    void time_next_run();
    void drive_until(picos t);

    // The time of one cycle, asked of the clock again only once the cycle
    // or the clock changed.
    struct kept_time {
        picos time = 0;
        uint64_t version = 0;
        bool known = false;
        picos of(const timebase &clock, int64_t cycle)
        {
            if (!known || version != clock.version()) {
                time = clock.time_of(cycle);
                version = clock.version();
                known = true;
            }
            return time;
        }
    };

    signal &out_;
    const timebase &clock_;
    int64_t cycles_ = 0;
    int64_t first_ = 0;
    bool invert_ = false;
    bool first_bit_ = false;
    // Where the runs not yet driven start within the word, how many runs
    // were driven, and when the next one starts, on the clock as it ran
    // at version timed_for_.
    cycle_set starts_;
    uint64_t next_run_ = 0;
    picos next_time_ = never;
    std::optional<cycle_times> times_;
    uint64_t timed_for_ = 0;
    mutable kept_time end_;  // of cycle end_cycle(); asked while models are asked for their next event
};

// What a model reaches of the rest of the board.
class soc {
public:
    virtual ~soc() = default;
    virtual picos now() const = 0;
    virtual void guest_error(std::string what) = 0;
    // A guest error of a kind that leaves the software waiting for ever:
    // a transfer that cannot go on, a clock that cannot start or stop.
    virtual void stall(std::string what) = 0;
    // Whether DMA request line `line` is asserted (0: always).
    virtual bool dreq(unsigned line) const = 0;
    // Whether any model raises request line `line`, and whether it can
    // rise without the software's doing: its peripheral is draining its FIFO.
    virtual bool dreq_modelled(unsigned line) const = 0;
    virtual bool dreq_can_rise(unsigned line) const = 0;
    // How long a DMA request on `line` waits for the bus, when the ARM and
    // the GPU load it: up to the board's bound, less while the peripheral
    // signals panic (its FIFO nearly empty).
    virtual picos bus_latency(unsigned line) = 0;
    // A bus master's access to a bus address; false when nothing answers.
    virtual bool bus_read(uint32_t bus_address, uint32_t &value) = 0;
    virtual bool bus_write(uint32_t bus_address, uint32_t value) = 0;
    // A pin's function select has changed what drives it.
    virtual void pin_routed(int /*number*/) {}
};

// Something that changes with time on its own.
class timed {
public:
    virtual ~timed() = default;
    // When the model next has something to do; `never` while it waits.
    virtual picos next_event() const { return never; }
    // Does what is due at `t` (the time next_event() named).
    virtual void run_event(picos) {}
    // Brings its outputs up to `t`.
    virtual void flush(picos) {}
};

// A register block: answers reads and writes at offsets from its base.
class device : public timed {
public:
    device(soc &board, std::string name) : board_(board), name_(std::move(name)) {}
    const std::string &name() const { return name_; }
    virtual uint32_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint32_t value) = 0;
    virtual void reset() = 0;
    // The register's name at `offset`, or nullptr when there is none.
    virtual const char *register_name(uint32_t offset) const = 0;
    // Whether reads leave what the block does next as it was, so that the
    // board need not ask it for its next event again after one.
    virtual bool reads_keep_next_event() const { return false; }
    // The same for a write at `offset`, asked before it.
    virtual bool write_keeps_next_event(uint32_t) const { return false; }
    // Whether a write at `offset` changes no output of any block before
    // the time it is made (a word into a FIFO), so that the outputs need
    // not be brought up to that time first.
    virtual bool write_keeps_outputs(uint32_t) const { return false; }

protected:
    void unknown_register(const char *access, uint32_t offset);
    soc &board_;

private:
    std::string name_;
};

} // namespace emu
