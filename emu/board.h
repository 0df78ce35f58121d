// The emulated board: a Raspberry Pi 1, 2 or 3 inside the test process.
// Installed, it is the platform the driver calls (kernel devices, the
// firmware behind /dev/vcio, a virtual clock) and the observer of every
// register access, which it answers from its SoC models. The models run
// in virtual time and drive the pins; LED chains on the pins decode what
// arrives there.
#pragma once

#include "firmware.h"
#include "kernel.h"
#include "led_chain.h"
#include "model.h"
#include "pin.h"
#include "platform.h"
#include "reg.h"
#include "revision.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace emu {

class clock_manager;
class dma_channel;
class gpio;
class pcm;
class pwm;
class smi;
class spi0_output;

// Parameters of the board, where sources disagree or boards differ.
struct board_options {
    int pwm_fifo_words = 16;                  // the manual says 8, the errata 16
    pwm_idle pwm_idle_level = pwm_idle::sbit;
    smi_options smi = {};                     // what no source says for sure about the SMI
    uint32_t spidev_bufsiz = 4096;            // spidev's module parameter, also read from /sys/module/spidev/parameters/bufsiz
    uint32_t spi_core_clock_hz = 250'000'000; // 400 MHz on a Pi 3 with the core boosted
    uint32_t gpu_memory_bytes = 64u << 20;    // what the firmware hands out blocks from
    uint32_t firmware_dma_channels = 1u << 0; // a bit per DMA channel the firmware runs transfers on
    uint64_t firmware_placement_seed = 0;     // 0: each block at the lowest free address; else drawn
    picos register_read_time = ns(100);       // a read of a peripheral register
    picos call_time = ns(100);                // any other platform call, on top of what it does
    picos dma_transfer_time = ns(50);         // one 32-bit DMA transfer
    // Bus contention: the longest a DMA request waits for the bus (a
    // quarter of it while the peripheral signals panic), drawn at random
    // from `bus_contention_seed`; 0: the bus is always free.
    picos bus_contention = 0;
    uint64_t bus_contention_seed = 1;
    // The state another program left the blocks in: see board_dirty.cpp.
    bool dirty_boot = false;
    int dirty_dma_channel = 10;  // the channel left running
    pid_t pid = 4242;
};

// One CPU access to a peripheral register.
struct register_access {
    picos time;
    bool write;
    std::string_view block;  // "PWM", "PCM", "GPIO", "CM", "DMA0" to "DMA15"; empty where no block is
    std::string_view name;   // "CTL", "CS", "GPFSEL1"...; empty where the block has no register
    uint32_t address;        // physical
    uint32_t value;          // read or written
};
std::ostream &operator<<(std::ostream &out, const register_access &access);

// Something the software did that the hardware does not accept or that
// the models do not cover (an unknown offset, a clock write without the
// password, a DMA write to nowhere...).
struct logged_error {
    picos time;
    std::string what;
    bool stall = false;  // the software waits for something that cannot happen
};

// What the software holds of the board, to check that nothing leaked.
struct held_resources {
    int descriptors = 0;  // open file descriptors and /proc/cpuinfo streams
    int blocks = 0;       // firmware blocks allocated
    int locked = 0;       // of which locked
    int mappings = 0;     // live mmap mappings
    bool operator==(const held_resources &) const = default;
};
std::ostream &operator<<(std::ostream &out, const held_resources &held);

class board final : public sys::platform, public sys::register_observer, private soc, private kernel::machine {
public:
    // Any revision code of a Pi 1 to Pi 3; std::invalid_argument otherwise.
    explicit board(uint32_t revision, board_options options = {});
    ~board() override;
    board(const board &) = delete;
    board &operator=(const board &) = delete;

    uint32_t revision() const { return info_.revision; }
    soc_chip processor() const { return info_.chip; }
    const std::string &model() const { return info_.model; }
    uint32_t periph_base() const { return periph_base_; }
    uint32_t sdram_alias() const { return sdram_alias_; }  // 0x40000000 on BCM2835, else 0xC0000000

    // Becomes the process's platform and register observer (the ones it
    // replaces come back on uninstall, or when the board is destroyed).
    // While installed, every platform call and register access of any
    // thread takes the board's lock.
    void install();
    void uninstall();
    bool installed() const { return installed_; }

    pin &gpio_pin(int number);
    // The peripheral that drives GPIO `number`: "PWM", "PCM", "SPI", "SMI",
    // "GPIO" (output mode) or "" (none).
    const char *pin_source(int number) const;
    // Wires `count` LEDs to GPIO `number`; bytes_per_led and reset 0: the chip's.
    led_chain &attach_chain(int number, int count, chip kind = chip::ws2812b, int bytes_per_led = 0,
                            picos reset = 0);

    picos now() const override { return now_; }
    // Lets the hardware run on its own.
    void run_for(picos duration);
    void run_until(picos t);
    // Ties virtual time to the wall clock (for interactive use): sleeps
    // sleep, and the models run alongside the program, on a thread of the
    // board's, as the hardware does: a transfer the program starts goes on
    // while it computes or sleeps. While real time runs, reach the board
    // only through the platform and its registers, or under hold().
    void set_real_time(bool on);
    bool real_time() const { return real_time_; }
    // The host's steady (CLOCK_MONOTONIC) time at which real time reached,
    // or reaches, virtual time `t`.
    std::chrono::steady_clock::time_point host_time(picos t) const
    {
        return wall_origin_ + std::chrono::nanoseconds((t - virtual_origin_) / 1000);
    }
    // Keeps the models still while the caller looks at the board.
    std::unique_lock<std::recursive_timed_mutex> hold() { return std::unique_lock(*lock_); }

    // The device or file at `path` is absent: open and fopen fail with ENOENT.
    void withhold(const std::string &path) { kernel_->withhold(path); }
    void inject(fault f) { kernel_->inject(std::move(f)); }
    // Removes every fault, withheld device and bus error.
    void clear_faults();
    // Bus addresses in [bus_address, bus_address + size) answer no DMA access.
    void make_bus_error(uint32_t bus_address, uint32_t size);
    // Replaces the text of /proc/cpuinfo.
    void set_cpuinfo(std::string text) { kernel_->set_cpuinfo(std::move(text)); }
    const std::string &cpuinfo() const { return kernel_->cpuinfo(); }

    // spidev as the program left it: the speed set, and each message's length.
    uint32_t spidev_speed() const { return kernel_->spidev_speed(); }
    const std::vector<uint32_t> &spi_transfer_lengths() const { return kernel_->spi_transfer_lengths(); }

    const std::vector<register_access> &trace() const { return trace_; }
    void set_tracing(bool on) { tracing_ = on; }
    void clear_trace() { trace_.clear(); }
    // The first guest errors logged (at most kept_guest_errors of them),
    // and how many there were in all: a long run cannot grow the log.
    static constexpr size_t kept_guest_errors = 100;
    const std::vector<logged_error> &guest_errors() const { return guest_errors_; }
    uint64_t guest_error_count() const { return guest_error_count_; }
    void clear_guest_errors();
    // Called with every guest error as it is logged, kept or not.
    void set_guest_error_listener(std::function<void(const logged_error &)> listener);
    // Called when a pin's function select changes what drives it (see
    // pin_source), as the software sets the pin up.
    void set_pin_route_listener(std::function<void(int pin)> listener);
    held_resources held() const;
    // The blocks running now: "DMA channel 10", "PWM clock", "PCM clock",
    // "SMI clock", "PWM serialiser", "PCM block", "SMI block".
    std::vector<std::string> running() const;
    // Calls `action` once virtual time reaches `when` (one alarm at a time;
    // a later call replaces it).
    void at(picos when, std::function<void()> action);
    // The firmware blocks the software holds (not the one a dirty boot's
    // earlier program left allocated).
    std::vector<firmware_block> firmware_blocks() const;
    // A register's or a firmware block word's value now, without tracing
    // or spending time; std::out_of_range where nothing is.
    uint32_t peek(uint32_t physical_address);

    // sys::platform: the kernel's, but for the sleeps on the board's clock
    int open(const char *path, int flags) override { return kernel_->open(path, flags); }
    int close(int fd) override { return kernel_->close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override { return kernel_->ioctl(fd, request, arg); }
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) override
    {
        return kernel_->mmap(addr, length, prot, flags, fd, offset);
    }
    int munmap(void *addr, size_t length) override { return kernel_->munmap(addr, length); }
    int getpagesize() override { return kernel::page_size; }
    int mknod(const char *path, mode_t mode, dev_t dev) override { return kernel_->mknod(path, mode, dev); }
    int unlink(const char *path) override { return kernel_->unlink(path); }
    pid_t getpid() override { return options_.pid; }
    int clock_gettime(clockid_t clock, struct timespec *ts) override { return kernel_->clock_gettime(clock, ts); }
    int usleep(useconds_t usec) override;
    FILE *fopen(const char *path, const char *mode) override { return kernel_->fopen(path, mode); }

    // sys::register_observer
    void before_read(const volatile uint32_t *reg) override;
    void after_write(volatile uint32_t *reg, uint32_t value) override;

private:
    static constexpr int page_size = kernel::page_size;
    // The most virtual time one call runs in real-time mode.
    static constexpr picos max_catch_up = us(100000);
    // How often the models catch up with the wall clock in real time
    // when the program does not call.
    static constexpr std::chrono::microseconds real_time_tick{500};
    class gate;
    static constexpr uint32_t window_size = 0x01000000;  // the peripheral window
    // Places in timed_: the clock manager, DMA channels 0 to 15, the outputs
    // and the alarm.
    static constexpr int clocks_slot = 0, first_dma_slot = 1, pwm_slot = 17, pcm_slot = 18, spi_slot = 19,
                         smi_slot = 20, alarm_slot = 21;

    struct region {
        uint32_t base, size;
        device *dev;
        int slot;  // the device's place in timed_; -1 when it has none
        int read_slot;  // the same where a read can change its next event, else -1
    };

    // soc
    void guest_error(std::string what) override;
    void pin_routed(int number) override;
    void stall(std::string what) override;
    void log_guest_error(std::string what, bool stall);
    bool dreq(unsigned line) const override;
    bool dreq_modelled(unsigned line) const override;
    bool dreq_can_rise(unsigned line) const override;
    picos bus_latency(unsigned line) override;
    bool bus_read(uint32_t bus_address, uint32_t &value) override;
    bool bus_write(uint32_t bus_address, uint32_t value) override;
    bool bus_error_at(uint32_t bus_address) const;
    uint32_t *sdram_word(uint32_t bus_address);

    void make_dirty();
    void map_device(uint32_t offset, uint32_t size, device &dev);
    const region *region_at(uint32_t offset) const;
    bool in_window(const volatile uint32_t *reg, uint32_t &offset) const;
    void record(bool write, const region *r, uint32_t offset, uint32_t value);
    void spend(picos duration);
    // The model in `slot` of timed_ (-1: none) ran or was accessed, so its
    // next event and those of the models that depend on it may have moved.
    void touched(int slot);
    // Only those of the models that depend on it.
    void dependants_touched(int slot);
    // A write of `value` to the block of `r` at `offset` from its base,
    // with the outputs brought up to now first.
    void write_block(const region &r, uint32_t offset, uint32_t value);
    int slot_of(const timed *model) const;
    size_t next_model();
    void catch_up();
    void run_in_real_time();
    gate &installed_gate();
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();
    void flush_outputs(picos t);
    // kernel::machine
    picos time() const override { return now_; }
    void spend_call() override { spend(options_.call_time); }
    void send_spi(std::vector<uint8_t> data, const period &clock) override;
    void pass(picos duration) override { run_for(duration); }

    board_options options_;
    board_info info_;
    uint32_t periph_base_, sdram_alias_;
    picos now_ = 0;
    bool real_time_ = false;
    std::chrono::steady_clock::time_point wall_origin_;
    picos virtual_origin_ = 0;
    // The thread that runs the models in real time, and how it is told to stop.
    struct runner_thread {
        std::mutex lock;
        std::condition_variable wake;
        bool stop = false;
        std::thread thread;
    };
    // Both owned, but left behind in a child of fork(), which has no runner
    // and whose thread cannot release a lock its parent's thread took.
    std::unique_ptr<std::recursive_timed_mutex> lock_ = std::make_unique<std::recursive_timed_mutex>();
    std::unique_ptr<runner_thread> runner_;
    std::unique_ptr<gate> gate_;

    uint8_t *window_ = nullptr;  // host memory behind the peripheral window
    std::vector<std::vector<region>> pages_;
    firmware firmware_;
    uint32_t foreign_block_ = 0;  // left allocated by an earlier program; 0: none
    std::unique_ptr<gpio> gpio_;
    std::unique_ptr<clock_manager> clocks_;
    std::unique_ptr<pwm> pwm_;
    std::unique_ptr<pcm> pcm_;
    std::vector<std::unique_ptr<dma_channel>> dma_;
    std::unique_ptr<spi0_output> spi_;
    std::unique_ptr<smi> smi_;
    std::unique_ptr<kernel> kernel_;  // after the window and the firmware it maps
    std::vector<timed *> timed_;    // in the order they act at equal times
    std::vector<timed *> outputs_;  // the models that drive pins
    // The time each of timed_ named when last asked; a model is asked
    // again only once something that can bring its event forward happened
    // to it or to a model it depends on (see touched()).
    std::vector<picos> next_events_;
    uint32_t stale_ = 0;     // bit i: timed_[i]
    uint32_t pending_ = 0;   // the models that named a time other than never, most of them idle DMA channels
    uint32_t busy_dma_ = 0;  // the bits of the DMA channels loading or running when last asked
    std::vector<pin *> chained_pins_;
    struct alarm final : timed {
        picos when = never;
        std::function<void()> action;
        picos next_event() const override { return when; }
        void run_event(picos) override;
    } alarm_;
    bool chains_changed_ = false;

    std::vector<std::pair<uint32_t, uint32_t>> bus_errors_;
    // A bus master's word of SDRAM that no firmware block of the program's
    // holds, and the pages of such accesses flagged already.
    uint32_t unowned_word_ = 0;
    std::set<uint32_t> unowned_pages_flagged_;

    std::mt19937_64 contention_;

    std::vector<register_access> trace_;
    bool tracing_ = true;
    std::vector<logged_error> guest_errors_;
    uint64_t guest_error_count_ = 0;
    std::function<void(const logged_error &)> guest_error_listener_;
    std::function<void(int)> pin_route_listener_;

    bool installed_ = false;
    sys::platform *previous_platform_ = nullptr;
    sys::register_observer *previous_observer_ = nullptr;
};

} // namespace emu
