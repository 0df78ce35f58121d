// The emulated board inside a program that ledemu runs: preloaded into
// the program, it installs a board in real time before main runs, with
// the chains ledemu names, sends every latched frame to ledemu, and at
// exit writes the waveforms and the timing report.
#include "board.h"
#include "protocol.h"
#include "vcd.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Pins a serialiser can reach; without --chain each gets a chain long
// enough for any frame, shown as long as the data it received.
constexpr int signal_pins[] = {10, 12, 13, 18, 19, 21, 31, 40, 41, 45};
constexpr int auto_chain_leds = 100000;

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

class launched_board {
public:
    launched_board()
    {
        const std::string code = env(ledemu::env_board);
        if (code.empty())
            return;  // loaded outside ledemu: stay out of the way
        try {
            board_ = std::make_unique<emu::board>(static_cast<uint32_t>(std::stoul(code, nullptr, 16)));
        } catch (const std::exception &) {
            std::fprintf(stderr, "ledemu: no Raspberry Pi 1 to 3 has the revision code %s\n", code.c_str());
            _exit(2);
        }
        board_->set_tracing(false);
        vcd_ = env(ledemu::env_vcd);
        report_ = env(ledemu::env_report) == "1";
        const std::string frames = env(ledemu::env_frames);
        stop_after_ = frames.empty() ? 0 : std::stoull(frames);
        const std::string socket = env(ledemu::env_socket);
        socket_ = socket.empty() ? -1 : std::atoi(socket.c_str());

        const std::string chains = env(ledemu::env_chains);
        if (chains.empty()) {
            for (int pin : signal_pins)
                watch(pin, board_->attach_chain(pin, auto_chain_leds), true);
        } else {
            for (const std::string &spec : ledemu::split(chains, ',')) {
                const std::vector<std::string> part = ledemu::split(spec, ':');
                const int pin = std::stoi(part.at(0));
                watch(pin, board_->attach_chain(pin, std::stoi(part.at(1)), *emu::chip_named(part.at(2))), false);
            }
        }
        for (auto &[pin, w] : watched_)
            board_->gpio_pin(pin).set_recording(!vcd_.empty());
        board_->install();
        board_->set_real_time(true);
    }

    ~launched_board()
    {
        if (!board_)
            return;
        // A frame still on its way goes out whole and latches once its
        // reset gap has passed, as on a board where the program ended.
        board_->set_real_time(false);
        board_->run_for(emu::us(1000));
        board_->uninstall();
        if (!vcd_.empty())
            write_waveforms();
        if (report_)
            write_report();
    }

private:
    struct watch_state {
        emu::led_chain *chain;
        bool sized_by_data;
        uint64_t frames = 0;
        emu::picos first = 0, last = 0;
    };

    void watch(int pin, emu::led_chain &chain, bool sized_by_data)
    {
        watched_[pin] = watch_state{&chain, sized_by_data};
        chain.set_latch_listener([this, pin] { latched(pin); });
    }

    void latched(int pin)
    {
        watch_state &w = watched_[pin];
        w.frames = w.chain->frames_latched();
        w.last = board_->now();
        if (w.frames == 1)
            w.first = w.last;
        if (socket_ >= 0)
            send_frame(pin, w);
        if (stop_after_ && w.frames == stop_after_)
            kill(getpid(), SIGTERM);
    }

    int shown_leds(const watch_state &w) const
    {
        return w.sized_by_data ? w.chain->leds_in_last_frame() : w.chain->count();
    }

    void send_frame(int pin, const watch_state &w)
    {
        const int count = shown_leds(w);
        std::vector<uint32_t> message(sizeof(ledemu::frame_header) / 4 + count);
        ledemu::frame_header header{};
        header.magic = ledemu::frame_magic;
        header.pin = pin;
        header.count = static_cast<uint32_t>(count);
        header.bytes_per_led = static_cast<uint32_t>(w.chain->bytes_per_led());
        header.frames = w.frames;
        header.time_ns = static_cast<uint64_t>(board_->now() / 1000);
        std::snprintf(header.mode, sizeof header.mode, "%s", board_->pin_source(pin));
        std::memcpy(message.data(), &header, sizeof header);
        for (int i = 0; i < count; i++)
            message[sizeof header / 4 + i] = w.chain->colour(i);
        // Best effort: a launcher that lags behind loses frames, the
        // program never waits for it.
        send(socket_, message.data(), message.size() * 4, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    void write_waveforms()
    {
        std::vector<const emu::pin *> pins;
        for (auto &[pin, w] : watched_)
            if (!board_->gpio_pin(pin).edges().empty())
                pins.push_back(&board_->gpio_pin(pin));
        if (pins.empty())
            return;
        std::ofstream out(vcd_);
        emu::write_vcd(out, pins);
        if (!out)
            std::fprintf(stderr, "ledemu: cannot write %s\n", vcd_.c_str());
    }

    void write_report()
    {
        auto us = [](emu::picos t) { return t / 1e6; };
        for (auto &[pin, w] : watched_) {
            if (!w.frames)
                continue;
            const emu::led_chain::stats s = w.chain->measured();
            const double rate = w.frames > 1 && w.last > w.first ? (w.frames - 1) * 1e12 / (w.last - w.first) : 0;
            std::fprintf(stderr,
                         "gpio%d: %s, %d LEDs (%s): %llu frames, %.1f frames/s; "
                         "0 bits high %.3f-%.3f us, 1 bits high %.3f-%.3f us, shortest reset %.1f us\n",
                         pin, board_->pin_source(pin), shown_leds(w), emu::timing_of(w.chain->kind()).name,
                         static_cast<unsigned long long>(w.frames), rate, us(s.shortest_t0h), us(s.longest_t0h),
                         us(s.shortest_t1h), us(s.longest_t1h), us(s.shortest_reset));
            std::string colours;
            for (int i = 0; i < shown_leds(w); i++) {
                char hex[12];
                std::snprintf(hex, sizeof hex, w.chain->bytes_per_led() == 4 ? " %08x" : " %06x", w.chain->colour(i));
                colours += hex;
            }
            std::fprintf(stderr, "gpio%d: last frame:%s\n", pin, colours.c_str());
            for (const emu::led_chain::violation &v : w.chain->violations())
                std::fprintf(stderr, "gpio%d: timing violation: %s\n", pin, v.what.c_str());
        }
    }

    std::unique_ptr<emu::board> board_;
    std::map<int, watch_state> watched_;
    std::string vcd_;
    bool report_ = false;
    uint64_t stop_after_ = 0;
    int socket_ = -1;
};

launched_board instance;

} // namespace
