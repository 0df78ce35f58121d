// ws2811d: a network pixel node. E1.31, Art-Net and DDP packets in, frames
// on the LED chains out, through the driver's public interface like any
// other program.
#include "artnet.h"
#include "config.h"
#include "e131.h"
#include "node.h"
#include "udp.h"

#include "ws2811.h"
#include "ws2811_version.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ws2811net;
using ws2811d::config;

constexpr int exit_ok = 0, exit_runtime = 1, exit_usage = 2, exit_config = 3;
constexpr auto counters_interval = std::chrono::minutes(1);
// ArtPollReply's firmware version: the project's major and minor version.
constexpr uint16_t node_version = WS2811_VERSION_MAJOR << 8 | WS2811_VERSION_MINOR;

const char usage_text[] =
    "Usage: %s [--config FILE] [--check] [--help] [--version]\n"
    "A network pixel node: E1.31 (sACN, UDP 5568), Art-Net (UDP 6454) and DDP\n"
    "(UDP 4048) into the LED chains.\n"
    "\n"
    "  --config FILE  the TOML configuration (default: 170 GRB LEDs on GPIO 18,\n"
    "                 universe 1, all protocols on)\n"
    "  --check        validate the configuration and exit\n"
    "  -h, --help     this information\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 ok, 1 runtime failure, 2 bad command line, 3 configuration error.\n";

void say(const std::string &line)
{
    std::fprintf(stderr, "ws2811d: %s\n", line.c_str());
}

// A gamma table for the driver, which frees it with free().
uint8_t *gamma_table(double exponent)
{
    auto *table = static_cast<uint8_t *>(std::malloc(256));
    if (!table)
        return nullptr;
    for (int i = 0; i < 256; i++)
        table[i] = static_cast<uint8_t>(std::lround(255.0 * std::pow(i / 255.0, exponent)));
    return table;
}

class daemon_node {
public:
    explicit daemon_node(config c)
        : config_(std::move(c)), node_(config_.node_settings()), settle_(std::chrono::milliseconds(config_.settle_ms))
    {
    }
    ~daemon_node() { stop(false); }

    bool start();
    void stop(bool blank);
    void receive_all(int fd, protocol p, clock::time_point now);
    void tick(clock::time_point now);
    clock::time_point next_event(clock::time_point now) const;
    void log_counters();
    std::vector<pollfd> poll_fds() const;
    protocol protocol_of(int fd) const;

private:
    void answer_artpoll(int fd, const sockaddr_in &poller);
    void render(unsigned outputs, clock::time_point now);
    bool other_output_coming(clock::time_point now) const;

    config config_;
    node node_;
    ws2811_t driver_{};
    bool driver_up_ = false;
    int fds_[protocol_count] = {-1, -1, -1};
    unsigned interface_index_ = 0;
    unsigned render_waiting_ = 0;          // due outputs the wire is not ready for
    clock::time_point render_allowed_{};   // the driver's least gap between frames
    clock::time_point waiting_since_{};
    clock::time_point next_interfaces_{};
    clock::duration settle_;
};

bool daemon_node::start()
{
    driver_.freq = config_.freq;
    driver_.dmanum = config_.dma;
    for (size_t i = 0; i < config_.outputs.size(); i++) {
        const auto &o = config_.outputs[i];
        ws2811_channel_t &ch = driver_.channel[i];
        ch.gpionum = o.gpio;
        ch.count = o.layout.count;
        ch.strip_type = o.strip_type;
        ch.brightness = static_cast<uint8_t>(o.brightness);
        ch.invert = o.invert;
        ch.gamma = o.gamma ? gamma_table(*o.gamma) : nullptr;
    }
    const ws2811_return_t r = ws2811_init(&driver_);
    if (r != WS2811_SUCCESS) {
        say(std::string("ws2811_init failed: ") + ws2811_get_return_t_str(r));
        return false;
    }
    driver_up_ = true;
    if (!config_.interface.empty()) {
        interface_index_ = if_nametoindex(config_.interface.c_str());
        if (interface_index_ == 0) {
            say("interface " + config_.interface + ": " + std::strerror(errno));
            return false;
        }
    }
    const uint16_t ports[protocol_count] = {e131_port, artnet_port, ddp_port};
    for (int p = 0; p < protocol_count; p++) {
        if (!config_.enabled[p])
            continue;
        fds_[p] = ws2811d::udp_socket(ports[p]);
        if (fds_[p] < 0) {
            say(std::string(protocol_name(static_cast<protocol>(p))) + ": UDP port " + std::to_string(ports[p]) +
                ": " + std::strerror(errno));
            return false;
        }
    }
    if (fds_[0] >= 0)
        for (uint16_t u : node_.universes())
            if (!ws2811d::join_universe_group(fds_[0], u, interface_index_))
                say("e131: cannot join the group of universe " + std::to_string(u) + ": " + std::strerror(errno) +
                    " (unicast only)");
    node_.set_local_networks(ws2811d::local_networks());
    node_.log = say;
    return true;
}

void daemon_node::stop(bool blank)
{
    for (int &fd : fds_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (!driver_up_)
        return;
    if (blank) {
        for (auto &ch : driver_.channel)
            for (int i = 0; i < ch.count; i++)
                ch.leds[i] = 0;
        ws2811_render(&driver_);
    }
    ws2811_fini(&driver_);
    driver_up_ = false;
}

std::vector<pollfd> daemon_node::poll_fds() const
{
    std::vector<pollfd> list;
    for (int fd : fds_)
        if (fd >= 0)
            list.push_back({fd, POLLIN, 0});
    return list;
}

protocol daemon_node::protocol_of(int fd) const
{
    for (int p = 0; p < protocol_count; p++)
        if (fds_[p] == fd)
            return static_cast<protocol>(p);
    return protocol::e131;
}

void daemon_node::answer_artpoll(int fd, const sockaddr_in &poller)
{
    sockaddr_in to = poller;
    to.sin_port = htons(artnet_port);
    const auto own = ws2811d::local_address(config_.interface, to);
    std::array<uint8_t, 4> address{};
    if (own)
        std::memcpy(address.data(), &own->s_addr, 4);
    const std::string report = "#0001 [0000] ws2811d running";
    for (const auto &reply : artpoll_replies({address, {}, 0, config_.short_name, config_.long_name, report, node_version},
                                             node_.universes()))
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void daemon_node::receive_all(int fd, protocol p, clock::time_point now)
{
    // Bounded per call, so that one busy socket cannot starve the rest.
    uint8_t buffer[2048];
    for (int n = 0; n < 256; n++) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t size =
            recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &length);
        if (size < 0)
            return;
        // A datagram larger than the buffer is cut and counted as too long.
        const size_t kept = std::min(static_cast<size_t>(size), sizeof buffer);
        const node_answer answer = node_.receive(p, bytes(buffer, kept), ntohl(from.sin_addr.s_addr), now);
        if (answer.kind == node_answer::artpoll_reply) {
            answer_artpoll(fd, from);
        } else if (answer.kind == node_answer::ddp_status) {
            const auto reply = ddp_status_reply(answer.query, config_.short_name, "1.1");
            sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
        }
    }
}

void daemon_node::render(unsigned outputs, clock::time_point now)
{
    for (size_t o = 0; o < config_.outputs.size(); o++) {
        if (!(outputs & 1u << o))
            continue;
        ws2811net::place_on_chain(config_.outputs[o].layout, node_.map().pixels(o).data(), driver_.channel[o].leds);
    }
    const ws2811_return_t r = ws2811_render(&driver_);
    if (r != WS2811_SUCCESS)
        say(std::string("ws2811_render failed: ") + ws2811_get_return_t_str(r));
    node_.count_frame(outputs);
    render_allowed_ = now + std::chrono::microseconds(driver_.render_wait_time);
}

void daemon_node::tick(clock::time_point now)
{
    const unsigned lost = node_.take_lost(now);
    for (size_t o = 0; o < config_.outputs.size(); o++) {
        if (!(lost & 1u << o))
            continue;
        say("output " + std::to_string(o) + ": data lost, " + (config_.blank_on_data_loss ? "blanking" : "holding"));
        if (config_.blank_on_data_loss) {
            node_.map().blank(o);
            render_waiting_ |= 1u << o;
        }
    }
    const unsigned due = node_.take_due(now);
    if (due && !render_waiting_)
        waiting_since_ = now;
    render_waiting_ |= due;
    // Frames that come faster than the wire wait here: the next render
    // takes the newest pixels. One render sends both chains, so a frame
    // also waits, up to the settle time, for the other output's frame
    // that is on its way.
    if (render_waiting_ && now >= render_allowed_ && !other_output_coming(now)) {
        render(render_waiting_, now);
        render_waiting_ = 0;
    }
    for (uint16_t a : node_.take_new_sync_addresses())
        if (fds_[0] >= 0 && !ws2811d::join_universe_group(fds_[0], a, interface_index_))
            say("e131: cannot join the group of sync universe " + std::to_string(a) + ": " + std::strerror(errno));
    for (uint16_t a : node_.take_gone_sync_addresses())
        if (fds_[0] >= 0)
            ws2811d::leave_universe_group(fds_[0], a, interface_index_);
    if (now >= next_interfaces_) {
        node_.set_local_networks(ws2811d::local_networks()); // interfaces come and go
        next_interfaces_ = now + std::chrono::seconds(5);
    }
}

bool daemon_node::other_output_coming(clock::time_point now) const
{
    return (node_.pending() & ~render_waiting_) && now - waiting_since_ < settle_;
}

clock::time_point daemon_node::next_event(clock::time_point now) const
{
    auto next = node_.next_event();
    if (render_waiting_)
        next = std::min(next, std::max(render_allowed_, other_output_coming(now) ? waiting_since_ + settle_ : now));
    return next;
}

void daemon_node::log_counters()
{
    for (int i = 0; i < protocol_count; i++) {
        const protocol p = static_cast<protocol>(i);
        const protocol_counters &c = node_.counters(p);
        std::string line = std::string(protocol_name(p)) + ": packets " + std::to_string(c.packets) + ", frames " +
                           std::to_string(c.frames) + ", sources " + std::to_string(node_.source_count(p)) +
                           ", dropped";
        if (c.drops.empty())
            line += " 0";
        for (const auto &[reason, n] : c.drops)
            line += " " + reason + " " + std::to_string(n);
        say(line);
    }
}

struct options {
    std::string config_file;
    bool check = false;
};

options parse_options(int argc, char **argv)
{
    static const option longopts[] = {
        {"config", required_argument, nullptr, 'c'},
        {"check", no_argument, nullptr, 'k'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, "h", longopts, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'c':
            o.config_file = optarg;
            break;
        case 'k':
            o.check = true;
            break;
        case 'h':
            std::printf(usage_text, argv[0]);
            std::exit(exit_ok);
        case 'v':
            std::printf("ws2811d %s\n", WS2811_VERSION);
            std::exit(exit_ok);
        default:
            std::fprintf(stderr, "ws2811d: bad option %s\n", argv[optind - 1]);
            std::fprintf(stderr, usage_text, argv[0]);
            std::exit(exit_usage);
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "ws2811d: unexpected argument %s\n", argv[optind]);
        std::fprintf(stderr, usage_text, argv[0]);
        std::exit(exit_usage);
    }
    return o;
}

// The configuration, or the error said and nothing.
std::optional<config> read_config(const std::string &file)
{
    if (file.empty())
        return config{};
    auto result = ws2811d::load_config(file);
    if (auto *e = std::get_if<ws2811d::config_error>(&result)) {
        say(e->text());
        return std::nullopt;
    }
    return std::get<config>(std::move(result));
}

int poll_timeout(clock::time_point now, clock::time_point next)
{
    if (next <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(ms, 1000));
}

} // namespace

int main(int argc, char **argv)
{
    const options opts = parse_options(argc, argv);
    auto cfg = read_config(opts.config_file);
    if (!cfg)
        return exit_config;
    if (opts.check) {
        say((opts.config_file.empty() ? std::string("built-in configuration") : opts.config_file) + ": valid");
        return exit_ok;
    }

    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) {
        say(std::string("signalfd: ") + std::strerror(errno));
        return exit_runtime;
    }

    bool blank_on_exit = cfg->blank_on_exit;
    auto current = std::make_unique<daemon_node>(std::move(*cfg));
    if (!current->start())
        return exit_runtime;

    uint64_t watchdog_usec = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdog_usec) > 0 && watchdog_usec > 0;
    const auto watchdog_interval = std::chrono::microseconds(watchdog_usec / 2);
    say("ready");
    sd_notify(0, "READY=1");

    auto now = clock::now();
    auto next_counters = now + counters_interval;
    auto next_watchdog = now + watchdog_interval;
    for (;;) {
        std::vector<pollfd> fds = current->poll_fds();
        fds.push_back({signal_fd, POLLIN, 0});
        auto next = std::min(current->next_event(now), next_counters);
        if (watchdog)
            next = std::min(next, next_watchdog);
        if (poll(fds.data(), fds.size(), poll_timeout(now, next)) < 0 && errno != EINTR) {
            say(std::string("poll: ") + std::strerror(errno));
            return exit_runtime;
        }
        now = clock::now();
        for (size_t i = 0; i + 1 < fds.size(); i++)
            if (fds[i].revents & POLLIN)
                current->receive_all(fds[i].fd, current->protocol_of(fds[i].fd), now);
        current->tick(now);
        if (now >= next_counters) {
            current->log_counters();
            next_counters = now + counters_interval;
        }
        if (watchdog && now >= next_watchdog) {
            sd_notify(0, "WATCHDOG=1");
            next_watchdog = now + watchdog_interval;
        }
        if (!(fds.back().revents & POLLIN))
            continue;
        signalfd_siginfo info;
        while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            switch (info.ssi_signo) {
            case SIGUSR1:
                current->log_counters();
                break;
            case SIGHUP: {
                say("SIGHUP: rereading " + (opts.config_file.empty() ? std::string("the built-in configuration")
                                                                      : opts.config_file));
                auto fresh = read_config(opts.config_file);
                if (!fresh) {
                    say("configuration unchanged");
                    break;
                }
                sd_notify(0, "RELOADING=1");
                blank_on_exit = fresh->blank_on_exit;
                current.reset();
                current = std::make_unique<daemon_node>(std::move(*fresh));
                if (!current->start())
                    return exit_runtime;
                say("ready");
                sd_notify(0, "READY=1");
                break;
            }
            default:
                say(std::string(strsignal(static_cast<int>(info.ssi_signo))) + ": shutting down");
                sd_notify(0, "STOPPING=1");
                current->log_counters();
                current->stop(blank_on_exit);
                return exit_ok;
            }
        }
    }
}
