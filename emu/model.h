// Building blocks shared by the SoC models: time bases, signals that
// reach pins, a shifter that sends words bit by bit on a clock, and the
// device interface every register block answers.
#pragma once

#include "led_chain.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace emu {

class pin;

constexpr picos never = std::numeric_limits<picos>::max();
constexpr int64_t no_cycle = std::numeric_limits<int64_t>::max();

// What a PWM serialiser channel's output does while it has nothing to
// send. Sources disagree; by default it sits at SBIT (inverted by POLA).
enum class pwm_idle { sbit, last_bit };

// A register field: `width` bits from bit `shift`.
struct field {
    unsigned shift, width;
    constexpr uint32_t mask() const { return (width >= 32 ? ~0u : (1u << width) - 1) << shift; }
    constexpr uint32_t get(uint32_t reg) const { return (reg & mask()) >> shift; }
    constexpr uint32_t put(uint32_t reg, uint32_t value) const { return (reg & ~mask()) | ((value << shift) & mask()); }
};
constexpr field bit(unsigned n) { return {n, 1}; }

// Clock edges numbered by cycle; edge `c` happens at time_of(c).
class timebase {
public:
    virtual ~timebase() = default;
    // When edge `cycle` happens; `never` when it will not (clock stopped).
    virtual picos time_of(int64_t cycle) const = 0;
    // The first edge at or after `t`; `no_cycle` when the clock is stopped.
    virtual int64_t first_cycle_from(picos t) const = 0;
};

// Picoseconds per cycle as an exact fraction, so that millions of bits
// keep their place on the clock.
struct period {
    unsigned __int128 num = 0, den = 1;
    static period of(uint64_t source_hz, uint64_t divisor_units, uint64_t units_per_divisor = 1)
    {
        return {static_cast<unsigned __int128>(divisor_units) * 1'000'000'000'000ull,
                static_cast<unsigned __int128>(source_hz) * units_per_divisor};
    }
    bool valid() const { return num != 0 && den != 0; }
    picos after(int64_t cycles) const { return static_cast<picos>(static_cast<unsigned __int128>(cycles) * num / den); }
    // The smallest cycle count whose time is at least `t`.
    int64_t cycles_reaching(picos t) const
    {
        if (t <= 0)
            return 0;
        return static_cast<int64_t>((static_cast<unsigned __int128>(t) * den + num - 1) / num);
    }
};

// A clock that runs without a stop from `epoch` on.
class free_running_clock final : public timebase {
public:
    free_running_clock(picos epoch, period p) : epoch_(epoch), period_(p) {}
    picos time_of(int64_t cycle) const override { return epoch_ + period_.after(cycle); }
    int64_t first_cycle_from(picos t) const override { return period_.cycles_reaching(t - epoch_); }

private:
    picos epoch_;
    period period_;
};

// A peripheral output (PWM channel, PCM data out, SPI data out, a GPIO
// output latch): its level goes to every pin the GPIO routes it to.
class signal {
public:
    bool level() const { return level_; }
    void set(picos t, bool level);
    void connect(pin &p, picos t);
    void disconnect(pin &p);

private:
    bool level_ = false;
    std::vector<pin *> pins_;
};

// Shifts one word at a time onto a signal, one bit per clock cycle,
// most significant bit first. Levels are handed on run by run, so a word
// costs one call per change of level, not one per bit.
class shifter {
public:
    shifter(signal &out, const timebase &clock) : out_(out), clock_(clock) {}

    // From edge `first` on, for `cycles` cycles: the top `data_bits` bits of
    // `word`, then zeros; every level inverted when `invert` is set.
    // Call flush() for the time of `first` before loading.
    void load(uint32_t word, int data_bits, int64_t cycles, int64_t first, bool invert);
    // Drives the levels of every cycle that starts before `t`.
    void flush(picos t);
    // From `t` on the levels of the rest of the word are inverted or not.
    void set_invert(picos t, bool invert);
    // Abandons the word at `t`; the signal goes to `level`.
    void stop(picos t, bool level);

    bool active() const { return next_ < cycles_; }
    int64_t end_cycle() const { return first_ + cycles_; }

private:
    bool bit_at(int64_t index) const;

    signal &out_;
    const timebase &clock_;
    uint32_t word_ = 0;
    int data_bits_ = 0;
    int64_t cycles_ = 0;
    int64_t first_ = 0;
    int64_t next_ = 0;  // index of the next run start not yet driven
    bool invert_ = false;
};

// What a model reaches of the rest of the board.
class soc {
public:
    virtual ~soc() = default;
    virtual picos now() const = 0;
    virtual void guest_error(std::string what) = 0;
    // Whether DMA request line `line` is asserted (0: always).
    virtual bool dreq(unsigned line) const = 0;
    // A bus master's access to a bus address; false when nothing answers.
    virtual bool bus_read(uint32_t bus_address, uint32_t &value) = 0;
    virtual bool bus_write(uint32_t bus_address, uint32_t value) = 0;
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

protected:
    void unknown_register(const char *access, uint32_t offset);
    soc &board_;

private:
    std::string name_;
};

} // namespace emu
