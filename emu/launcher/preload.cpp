// The emulated board inside a program that ledemu runs: preloaded into
// the program, it installs a board in real time before main runs, with
// the chains ledemu names, sends every latched frame to ledemu, writes
// the waveforms as the run goes and at exit the timing report.
#include "board.h"
#include "protocol.h"
#include "vcd.h"
#include "ws2811.h"

#include <dlfcn.h>
#include <ext/stdio_filebuf.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ledemu::program_name;

// Pins a serialiser or the SMI can reach (GPIO 8 to 25 are the SMI's data
// lines, the PWM's, PCM's and SPI's pins among them); without --chain
// each gets a chain long enough for any frame, shown as long as the data
// it received.
constexpr int signal_pins[] = {8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                               21, 22, 23, 24, 25, 31, 40, 41, 45};
constexpr int auto_chain_leds = 100000;
// With --frames, how long the program has for its first frame.
constexpr emu::picos first_frame_deadline = emu::us(10'000'000);
// Exit status of a program ended for latching no frame, as timeout(1) gives.
constexpr int no_frame_status = 124;

// Signals that end a program which does not handle them itself, after
// which the waveform and the report are still written.
constexpr int ending_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT,
                                  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2};

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

void end_on_signal(int signum);

// The program opened /proc/cpuinfo through the C library, not through the
// board: a copy of the driver of its own, linked in statically, does so.
std::atomic<bool> cpuinfo_read_past_board = false;

class launched_board {
public:
    launched_board()
    {
        const std::string code = env(ledemu::env_board);
        if (code.empty())
            return;  // loaded outside ledemu: stay out of the way
        emu::board_options options;
        options.dirty_boot = env(ledemu::env_dirty_boot) == "1";
        try {
            board_ = std::make_unique<emu::board>(static_cast<uint32_t>(std::stoul(code, nullptr, 16)), options);
        } catch (const std::exception &) {
            std::fprintf(stderr, "%s: no Raspberry Pi 1 to 3 has the revision code %s\n", program_name, code.c_str());
            _exit(2);
        }
        board_->set_tracing(false);
        board_->set_guest_error_listener([this](const emu::logged_error &e) { guest_error(e); });
        left_by_others_ = board_->running();  // a dirty boot's earlier program
        report_ = env(ledemu::env_report) == "1";
        const std::vector<std::string> current = ledemu::split(env(ledemu::env_current), ':');
        if (current.size() == 2) {
            power_.ma_per_colour = std::strtod(current[0].c_str(), nullptr);
            power_.idle_ma = std::strtod(current[1].c_str(), nullptr);
        }
        const std::string frames = env(ledemu::env_frames);
        stop_after_ = frames.empty() ? 0 : std::stoull(frames);
        const std::string socket = env(ledemu::env_socket);
        socket_ = socket.empty() ? -1 : std::atoi(socket.c_str());
        const std::string vcd = env(ledemu::env_vcd);
        if (!vcd.empty()) {
            vcd_file_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(std::atoi(vcd.c_str()), std::ios::out);
            vcd_out_ = std::make_unique<std::ostream>(vcd_file_.get());
        }

        const std::string chains = env(ledemu::env_chains);
        if (chains.empty()) {
            const std::string order = env(ledemu::env_order);
            const emu::chip kind = order.size() == 4 ? emu::chip::sk6812_rgbw : emu::chip::ws2812b;
            for (int pin : signal_pins)
                watch(pin, std::make_shared<emu::led_chain>(auto_chain_leds, kind), order, false, true);
        } else {
            for (const std::string &spec : ledemu::split(chains, ',')) {
                const std::vector<std::string> part = ledemu::split(spec, ':');
                auto chain = std::make_shared<emu::led_chain>(std::stoi(part.at(1)), *emu::chip_named(part.at(2)));
                watch(std::stoi(part.at(0)), chain, part.at(3), part.size() > 4, false);
            }
        }
        for (auto &[pin, w] : watched_)
            board_->gpio_pin(pin).set_recording(vcd_out_ != nullptr);
        board_->set_pin_route_listener([this](int pin) { routed(pin); });
        if (stop_after_)
            board_->at(board_->now() + first_frame_deadline, [this] { no_frame_in_time(); });
        struct sigaction sa = {};
        sa.sa_handler = end_on_signal;
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        for (int signum : ending_signals) {
            struct sigaction before;
            // One the program was started ignoring (under nohup) stays so.
            if (sigaction(signum, nullptr, &before) != 0 || before.sa_handler != SIG_IGN)
                sigaction(signum, &sa, nullptr);
        }
        board_->install();
        board_->set_real_time(true);
    }

    ~launched_board()
    {
        if (!board_ || finished_)
            return;
        // A frame still on its way goes out whole and latches once its
        // reset gap has passed, as on a board where the program ended.
        board_->set_real_time(false);
        board_->run_for(emu::us(1000));
        board_->uninstall();
        report_left_over();
        if (cpuinfo_read_past_board && !drove_a_pin() && board_->held().blocks == 0)
            std::fprintf(stderr,
                         "%s: the program read /proc/cpuinfo itself and used nothing of the emulated board: a "
                         "driver linked in statically (libws2811.a, ws2811::ws2811_static) cannot reach the board. "
                         "Link the program against the shared library (-lws2811, ws2811::ws2811) to run it here\n",
                         program_name);
        finish();
    }

    // The program ends on a signal, perhaps inside the board: what was
    // recorded so far is written as it stands, the board is not run on.
    void finish_on_signal()
    {
        if (!board_ || finished_)
            return;
        const auto still = board_->hold();  // the models stop where they are
        finish();
    }

private:
    struct watch_state {
        emu::led_chain *chain;
        bool inverted;
        bool sized_by_data;
        bool announced = false;  // the launcher knows of the chain
        uint64_t frames = 0;
        emu::picos first = 0, last = 0;
        bool hinted = false;
        const char *source = "";  // what drove the pin at the last latch
        double peak_ma = 0, total_ma = 0;  // estimated current of the frames latched
    };

    void watch(int pin, std::shared_ptr<emu::led_chain> chain, const std::string &order, bool inverted,
               bool sized_by_data)
    {
        if (!order.empty())
            chain->set_colour_order(order);
        emu::led_chain &attached = board_->gpio_pin(pin).attach(
            std::move(chain), inverted ? emu::level_shifter::inverting : emu::level_shifter::none);
        watched_[pin] = watch_state{&attached, inverted, sized_by_data};
        attached.set_latch_listener([this, pin] { latched(pin); });
        // A program whose frames never latch still has its waveform
        // written: faults come at most once per kind and frame.
        attached.set_fault_listener([this, pin](emu::led_chain::fault kind) {
            if (kind == emu::led_chain::fault::held_high)
                hint_idle_high(pin);
            write_waveforms(recorded_until());
        });
    }

    // A pin that idles high drives LEDs through an inverting level shifter,
    // or the program inverts where nothing undoes it.
    void hint_idle_high(int pin)
    {
        watch_state &w = watched_[pin];
        if (w.inverted || w.hinted)
            return;
        w.hinted = true;
        const std::string count = w.sized_by_data ? "COUNT" : std::to_string(w.chain->count());
        // The order the chain reads now, where it is not the chip's own, so
        // that the chain the hint gives shows the same colours.
        const emu::chip_timing &chip = emu::timing_of(w.chain->kind());
        std::string order;
        if (w.chain->colour_order() != chip.colour_order)
            for (char c : ":" + w.chain->colour_order())
                order += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::fprintf(stderr,
                     "%s: gpio%d idles high: if an inverting level shifter sits between the pin and the LEDs, "
                     "say so with --chain %d:%s:%s%s:inverted\n",
                     program_name, pin, pin, count.c_str(), chip.name, order.c_str());
    }

    // Each guest error on standard error as it happens, up to the number
    // the board keeps; then one line, and the count in the report.
    void guest_error(const emu::logged_error &e)
    {
        const uint64_t n = board_->guest_error_count();
        if (n <= emu::board::kept_guest_errors)
            std::fprintf(stderr, "ledemu: guest error at %.3f ms: %s\n", e.time / 1e9, e.what.c_str());
        else if (n == emu::board::kept_guest_errors + 1)
            std::fprintf(stderr, "ledemu: more guest errors; --report counts them\n");
    }

    // What the program left held or running on the board as it exits.
    void report_left_over()
    {
        const emu::held_resources held = board_->held();
        std::vector<std::string> left;
        if (held.blocks)
            left.push_back(std::to_string(held.blocks) + " firmware block" + (held.blocks > 1 ? "s" : "") +
                           " allocated" + (held.locked ? ", " + std::to_string(held.locked) + " locked" : ""));
        for (const std::string &block : board_->running())
            if (std::find(left_by_others_.begin(), left_by_others_.end(), block) == left_by_others_.end())
                left.push_back(block + " running");
        if (left.empty())
            return;
        std::string text;
        for (const std::string &item : left)
            text += (text.empty() ? "" : "; ") + item;
        std::fprintf(stderr, "ledemu: the program left %s\n", text.c_str());
    }

    // --frames: no frame in the first 10 s of emulated time. Says what
    // each driven pin saw and ends the program.
    void no_frame_in_time()
    {
        for (auto &[pin, w] : watched_)
            if (w.frames)
                return;
        std::fprintf(stderr, "ledemu: no frame latched in %.0f s of emulated time\n", first_frame_deadline / 1e12);
        for (int pin = 0; pin < 54; pin++) {
            const emu::pin &p = board_->gpio_pin(pin);
            const char *source = board_->pin_source(pin);
            if (!*source && !p.edge_count())
                continue;
            const auto w = watched_.find(pin);
            const bool violated = w != watched_.end() && !w->second.chain->violations().empty();
            std::fprintf(stderr, "%s: gpio%d: %s, %llu level changes, now %s%s%s\n", program_name, pin,
                         *source ? source : "not driven", static_cast<unsigned long long>(p.edge_count()),
                         p.level() ? "high" : "low", violated ? "; " : "",
                         violated ? w->second.chain->violations().front().what.c_str() : "");
        }
        if (report_)
            write_report();
        std::fflush(stderr);
        _exit(no_frame_status);
    }

    // A watched pin now carries a serialiser's signal: the launcher shows
    // its chain before the first frame (LEDs of a chain sized by its data
    // come with that frame).
    void routed(int pin)
    {
        const auto w = watched_.find(pin);
        const std::string source = board_->pin_source(pin);
        if (w == watched_.end() || w->second.announced || source.empty() || source == "GPIO")
            return;
        if (socket_ >= 0)
            send_frame(pin, w->second);
    }

    void latched(int pin)
    {
        watch_state &w = watched_[pin];
        w.frames = w.chain->frames_latched();
        w.last = board_->now();
        w.source = board_->pin_source(pin);
        if (w.frames == 1)
            w.first = w.last;
        const double ma = current_ma(w);
        w.peak_ma = std::max(w.peak_ma, ma);
        w.total_ma += ma;
        if (socket_ >= 0)
            send_frame(pin, w);
        write_waveforms(recorded_until());
        if (stop_after_ && w.frames == stop_after_)
            kill(getpid(), SIGTERM);
    }

    // What the chain's LEDs draw with the colours they latched, by the
    // library's own estimate.
    double current_ma(const watch_state &w) const
    {
        const int leds = shown_leds(w), width = w.chain->bytes_per_led();
        std::vector<uint8_t> bytes;
        bytes.reserve(static_cast<size_t>(leds * width));
        for (int i = 0; i < leds; i++)
            for (int k = width - 1; k >= 0; k--)
                bytes.push_back(static_cast<uint8_t>(w.chain->received(i) >> (8 * k)));
        return ws2811_bytes_current(bytes.data(), bytes.size(), leds, &power_);
    }

    int shown_leds(const watch_state &w) const
    {
        return w.sized_by_data ? w.chain->leds_in_last_frame() : w.chain->count();
    }

    // The chain's latest frame, or with none yet its dark LEDs.
    void send_frame(int pin, watch_state &w)
    {
        w.announced = true;
        const int count = w.frames || !w.sized_by_data ? shown_leds(w) : 0;
        std::vector<uint32_t> message(sizeof(ledemu::frame_header) / 4 + count);
        ledemu::frame_header header{};
        header.magic = ledemu::frame_magic;
        header.pin = pin;
        header.count = static_cast<uint32_t>(count);
        header.bytes_per_led = static_cast<uint32_t>(w.chain->bytes_per_led());
        header.frames = w.frames;
        header.time_ns = static_cast<uint64_t>(board_->now() / 1000);
        header.host_ns = static_cast<uint64_t>(
            board_->host_time(w.chain->last_latch_time()).time_since_epoch() / std::chrono::nanoseconds(1));
        std::snprintf(header.mode, sizeof header.mode, "%s", board_->pin_source(pin));
        std::snprintf(header.chip, sizeof header.chip, "%s", emu::timing_of(w.chain->kind()).name);
        std::snprintf(header.order, sizeof header.order, "%s", w.chain->colour_order().c_str());
        header.inverted = w.inverted;
        std::memcpy(message.data(), &header, sizeof header);
        for (int i = 0; i < count; i++)
            message[sizeof header / 4 + i] = w.chain->colour(i);
        // Best effort: a launcher that lags behind loses frames, the
        // program never waits for it.
        send(socket_, message.data(), message.size() * 4, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    // Every watched pin has been told of the time up to here, so none of
    // them can still record an edge before it.
    emu::picos recorded_until()
    {
        emu::picos t = board_->now();
        for (auto &[pin, w] : watched_)
            t = std::min(t, board_->gpio_pin(pin).now());
        return t;
    }

    // The waveform file names the pins driven by the first frame, and the
    // chains that were asked for; the other pins stop recording.
    void write_waveforms(emu::picos until)
    {
        if (!vcd_out_)
            return;
        if (!vcd_) {
            std::vector<emu::pin *> pins;
            for (auto &[pin, w] : watched_) {
                emu::pin &p = board_->gpio_pin(pin);
                if (p.driven() || !w.sized_by_data)
                    pins.push_back(&p);
                else
                    p.set_recording(false);
            }
            if (pins.empty())
                return;
            vcd_ = std::make_unique<emu::vcd_stream>(*vcd_out_, pins);
        }
        vcd_->write_until(until);
    }

    // A process of the program's that never drove a pin (a helper it ran,
    // a wrapper script) leaves the waveform and the report to the one that did.
    bool drove_a_pin()
    {
        for (auto &[pin, w] : watched_)
            if (board_->gpio_pin(pin).driven() || w.chain->measured().pulses > 0)
                return true;
        return false;
    }

    void finish()
    {
        finished_ = true;
        if (!drove_a_pin())
            return;
        const emu::picos end = recorded_until();
        write_waveforms(end);
        if (vcd_)
            vcd_->finish(end);
        if (report_)
            write_report();
    }

    void write_report()
    {
        auto us = [](emu::picos t) { return t / 1e6; };
        std::fprintf(stderr, "ledemu: guest errors: %llu\n", static_cast<unsigned long long>(board_->guest_error_count()));
        for (const emu::logged_error &e : board_->guest_errors())
            std::fprintf(stderr, "ledemu:   at %.3f ms: %s\n", e.time / 1e9, e.what.c_str());
        for (auto &[pin, w] : watched_) {
            const emu::led_chain::stats s = w.chain->measured();
            const std::vector<emu::led_chain::fault_summary> faults = w.chain->faults();
            if (w.sized_by_data && s.pulses == 0 && !board_->gpio_pin(pin).driven())
                continue;  // a pin the program never used
            const std::string chip = std::string(emu::timing_of(w.chain->kind()).name) + " " +
                                     w.chain->colour_order() + (w.inverted ? ", inverted" : "");
            const std::string saw = "0 bits high " + range(us(s.shortest_t0h), us(s.longest_t0h)) +
                                    " us, 1 bits high " + range(us(s.shortest_t1h), us(s.longest_t1h)) + " us";
            if (!w.frames) {
                const char *source = board_->pin_source(pin);
                std::fprintf(stderr, "%s: gpio%d: %s, %s LEDs (%s): latched nothing; saw %llu pulses%s, line %s\n",
                             program_name, pin, *source ? source : "not driven",
                             w.sized_by_data ? "any" : std::to_string(w.chain->count()).c_str(), chip.c_str(),
                             static_cast<unsigned long long>(s.pulses), s.pulses ? ("; " + saw).c_str() : "",
                             s.high ? "high at the end" : "low at the end");
            } else {
                const double rate =
                    w.frames > 1 && w.last > w.first ? (w.frames - 1) * 1e12 / (w.last - w.first) : 0;
                std::fprintf(stderr, "%s: gpio%d: %s, %d LEDs (%s): %llu frames, %.1f frames/s; %s, shortest reset %.1f us\n",
                             program_name, pin, w.source, shown_leds(w), chip.c_str(),
                             static_cast<unsigned long long>(w.frames), rate, saw.c_str(), us(s.shortest_reset));
                std::string colours;
                for (int i = 0; i < shown_leds(w); i++) {
                    char hex[12];
                    std::snprintf(hex, sizeof hex, w.chain->bytes_per_led() == 4 ? " %08x" : " %06x",
                                  w.chain->colour(i));
                    colours += hex;
                }
                std::fprintf(stderr, "%s: gpio%d: last frame:%s\n", program_name, pin, colours.c_str());
                std::fprintf(stderr,
                             "%s: gpio%d: current: peak %.1f mA, mean %.1f mA over %llu frames "
                             "(%g mA per colour, %g mA idle per LED)\n",
                             program_name, pin, w.peak_ma, w.total_ma / w.frames,
                             static_cast<unsigned long long>(w.frames), power_.ma_per_colour, power_.idle_ma);
            }
            for (const emu::led_chain::fault_summary &f : faults)
                std::fprintf(stderr, "%s: gpio%d: timing violation, %s: %s: %llu %s in %llu frames; %s\n",
                             program_name, pin, f.decodes ? "warning" : "error", f.what.c_str(),
                             static_cast<unsigned long long>(f.count), unit_of(f.kind),
                             static_cast<unsigned long long>(f.frames),
                             f.decodes ? "the chips still decode it" : "the LEDs do not show what was sent");
        }
    }

    static std::string range(double shortest, double longest)
    {
        char text[48];
        std::snprintf(text, sizeof text, shortest == longest ? "%.3f" : "%.3f-%.3f", shortest, longest);
        return text;
    }

    static const char *unit_of(emu::led_chain::fault kind)
    {
        switch (kind) {
        case emu::led_chain::fault::short_reset: return "gaps";
        case emu::led_chain::fault::partial_led: return "LEDs";
        case emu::led_chain::fault::held_high: return "pulses";
        default: return "bits";
        }
    }

    std::unique_ptr<emu::board> board_;
    std::map<int, watch_state> watched_;
    std::vector<std::string> left_by_others_;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> vcd_file_;
    std::unique_ptr<std::ostream> vcd_out_;
    std::unique_ptr<emu::vcd_stream> vcd_;
    bool report_ = false;
    ws2811_power_t power_{20, 1, 0};
    bool finished_ = false;
    uint64_t stop_after_ = 0;
    int socket_ = -1;
};

launched_board instance;

void end_on_signal(int signum)
{
    // Not async-signal-safe, and need not be: the process is ending, and a
    // report written in full beats none.
    instance.finish_on_signal();
    raise(signum);  // the program's own ending, now with the default action
}

} // namespace

// Watches the C library's fopen for /proc/cpuinfo. Compiled as the driver
// is, the name is the symbol the driver calls (fopen64 where 32-bit files
// take 64-bit offsets).
extern "C" FILE *fopen(const char *__restrict path, const char *__restrict mode)
{
#if defined(__USE_FILE_OFFSET64) && __WORDSIZE == 32
    static const auto next = reinterpret_cast<FILE *(*)(const char *, const char *)>(dlsym(RTLD_NEXT, "fopen64"));
#else
    static const auto next = reinterpret_cast<FILE *(*)(const char *, const char *)>(dlsym(RTLD_NEXT, "fopen"));
#endif
    if (path && std::strcmp(path, "/proc/cpuinfo") == 0)
        cpuinfo_read_past_board = true;
    return next(path, mode);
}

// The board's handlers of the ending signals stand in for the default
// action, and read as SIG_DFL to the program: a program that installs a
// handler of its own only over the default one does so as on a board
// (Python's KeyboardInterrupt on SIGINT is one).
extern "C" int sigaction(int signum, const struct sigaction *__restrict action,
                         struct sigaction *__restrict before) noexcept
{
    using sigaction_call = int (*)(int, const struct sigaction *, struct sigaction *);
    static const auto next = reinterpret_cast<sigaction_call>(dlsym(RTLD_NEXT, "sigaction"));
    const int result = next(signum, action, before);
    if (result == 0 && before && !(before->sa_flags & SA_SIGINFO) && before->sa_handler == end_on_signal) {
        *before = {};
        before->sa_handler = SIG_DFL;
    }
    return result;
}
