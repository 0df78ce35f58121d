// ws2811d: a network pixel node. E1.31, Art-Net and DDP packets in, frames
// on the LED chains out, through the driver's public interface like any
// other program.
#include "artnet.h"
#include "config.h"
#include "e131.h"
#include "node.h"
#include "udp.h"
#include "http_password.h"
#include "web_server.h"

#include "ws2811.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <net/if.h>
#include <poll.h>
#include <termios.h>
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
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ws2811net;
using ws2811d::config;
namespace web = ws2811d::web;

constexpr int exit_ok = 0, exit_runtime = 1, exit_usage = 2, exit_config = 3;
constexpr auto counters_interval = std::chrono::minutes(1);
constexpr uint16_t node_version = 0x0101;

const char usage_text[] =
    "Usage: %s [--config FILE] [--check] [--hash-password] [--help]\n"
    "A network pixel node: E1.31 (sACN, UDP 5568), Art-Net (UDP 6454) and DDP\n"
    "(UDP 4048) into the LED chains.\n"
    "\n"
    "  --config FILE  the TOML configuration (default: 170 GRB LEDs on GPIO 18,\n"
    "                 universe 1, all protocols on)\n"
    "  --check        validate the configuration and exit\n"
    "  --hash-password  read a password on standard input and print the line\n"
    "                 for the [http] table that stores it, salted and hashed\n"
    "  -h, --help     this information\n"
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

    // For the web page.
    const config &settings() const { return config_; }
    const node &protocol_node() const { return node_; }
    const ws2811_t &driver() const { return driver_; }
    uint64_t output_frames(size_t o) const { return o < output_frames_.size() ? output_frames_[o] : 0; }
    // Takes a change of brightness, gamma or colour order (and nothing
    // else) at once, showing the frame again; false for any other change.
    bool adjust(const config &fresh);
    // Shows `leds` (from a node of the same hardware) until new data comes.
    void show_again(const ws2811_t &previous);
    void show_test_pattern(web::test_pattern p, clock::time_point now);
    web::test_pattern test_pattern() const { return test_; }
    std::function<void(const ws2811_t &)> frame_sent;

private:
    void send();
    void draw_test_pattern();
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
    clock::duration settle_;
    std::vector<uint64_t> output_frames_ = std::vector<uint64_t>(2);
    web::test_pattern test_ = web::test_pattern::off;
    unsigned chase_step_ = 0;
    clock::time_point next_chase_ = clock::time_point::max();
};

constexpr auto chase_interval = std::chrono::milliseconds(100);

// Whether two configurations drive the same hardware the same way: pins,
// counts, colours per LED, inversion, DMA and bit rate.
bool same_hardware(const config &a, const config &b)
{
    if (a.outputs.size() != b.outputs.size() || a.dma != b.dma || a.freq != b.freq)
        return false;
    for (size_t i = 0; i < a.outputs.size(); i++) {
        const auto &x = a.outputs[i], &y = b.outputs[i];
        if (x.gpio != y.gpio || x.layout.count != y.layout.count || x.layout.colours != y.layout.colours ||
            x.invert != y.invert)
            return false;
    }
    return true;
}

void set_strip_order(ws2811_channel_t &ch, int strip_type)
{
    const auto type = static_cast<uint32_t>(strip_type);
    ch.strip_type = strip_type;
    ch.wshift = static_cast<uint8_t>(type >> 24);
    ch.rshift = static_cast<uint8_t>(type >> 16);
    ch.gshift = static_cast<uint8_t>(type >> 8);
    ch.bshift = static_cast<uint8_t>(type);
}

bool daemon_node::adjust(const config &fresh)
{
    if (!same_hardware(config_, fresh))
        return false;
    config rest = fresh;
    for (size_t i = 0; i < rest.outputs.size(); i++) {
        rest.outputs[i].brightness = config_.outputs[i].brightness;
        rest.outputs[i].gamma = config_.outputs[i].gamma;
        rest.outputs[i].strip_type = config_.outputs[i].strip_type;
        rest.outputs[i].matrix_width = config_.outputs[i].matrix_width;
        rest.outputs[i].zigzag = config_.outputs[i].zigzag;
    }
    if (ws2811d::to_toml(rest, true) != ws2811d::to_toml(config_, true))
        return false;
    for (size_t i = 0; i < fresh.outputs.size(); i++) {
        const auto &o = fresh.outputs[i];
        ws2811_channel_t &ch = driver_.channel[i];
        ch.brightness = static_cast<uint8_t>(o.brightness);
        set_strip_order(ch, o.strip_type);
        if (o.gamma != config_.outputs[i].gamma) {
            uint8_t *table = o.gamma ? gamma_table(*o.gamma) : static_cast<uint8_t *>(std::malloc(256));
            if (!table)
                return false;
            if (!o.gamma)
                for (int x = 0; x < 256; x++)
                    table[x] = static_cast<uint8_t>(x);
            // The driver owns the tables; the channels may have shared one.
            uint8_t *old = ch.gamma;
            ch.gamma = table;
            if (old != driver_.channel[1 - i].gamma)
                std::free(old);
        }
    }
    config_ = fresh;
    send();
    return true;
}

void daemon_node::show_again(const ws2811_t &previous)
{
    for (size_t i = 0; i < config_.outputs.size(); i++) {
        const ws2811_channel_t &from = previous.channel[i];
        ws2811_channel_t &to = driver_.channel[i];
        if (from.leds && to.leds)
            std::copy(from.leds, from.leds + std::min(from.count, to.count), to.leds);
    }
    send();
}

void daemon_node::send()
{
    const ws2811_return_t r = ws2811_render(&driver_);
    if (r != WS2811_SUCCESS)
        say(std::string("ws2811_render failed: ") + ws2811_get_return_t_str(r));
    if (frame_sent)
        frame_sent(driver_);
}

void daemon_node::show_test_pattern(web::test_pattern p, clock::time_point now)
{
    test_ = p;
    chase_step_ = 0;
    next_chase_ = p == web::test_pattern::chase ? now + chase_interval : clock::time_point::max();
    if (p == web::test_pattern::off) {
        // Back to what the network sent last.
        for (size_t o = 0; o < config_.outputs.size(); o++) {
            const auto &pixels = node_.map().pixels(o);
            std::copy(pixels.begin(), pixels.end(), driver_.channel[o].leds);
        }
        send();
        return;
    }
    draw_test_pattern();
}

void daemon_node::draw_test_pattern()
{
    using web::test_pattern;
    for (size_t o = 0; o < config_.outputs.size(); o++) {
        ws2811_channel_t &ch = driver_.channel[o];
        const bool four = config_.outputs[o].layout.colours == 4;
        for (int i = 0; i < ch.count; i++) {
            ws2811_led_t c = 0;
            switch (test_) {
            case test_pattern::red: c = 0xFF0000; break;
            case test_pattern::green: c = 0x00FF00; break;
            case test_pattern::blue: c = 0x0000FF; break;
            case test_pattern::white: c = four ? 0xFF000000 : 0xFFFFFF; break;
            // Every eighth LED lit, red, green and blue in turn, moving on
            // one LED a step.
            case test_pattern::chase:
                if ((static_cast<unsigned>(i) + 8 - chase_step_ % 8) % 8 == 0)
                    c = 0xFF0000u >> (8 * ((static_cast<unsigned>(i) / 8) % 3));
                break;
            case test_pattern::off: break;
            }
            ch.leds[i] = c;
        }
    }
    send();
}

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
    if (config_.outputs.size() == 2 && driver_.channel[1].count == 0) {
        say("the second output (gpio " + std::to_string(config_.outputs[1].gpio) +
            ") cannot run beside the first (gpio " + std::to_string(config_.outputs[0].gpio) +
            "): two outputs need the two PWM channels");
        return false;
    }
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
        send();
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
    uint8_t bind_index = 1;
    const std::string report = "#0001 [0000] ws2811d running";
    for (uint16_t u : node_.universes()) {
        const auto reply = artpollreply({address, u, bind_index++, config_.short_name, config_.long_name, report,
                                         node_version});
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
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
    // Network data ends a test pattern.
    if (test_ != web::test_pattern::off) {
        test_ = web::test_pattern::off;
        next_chase_ = clock::time_point::max();
        outputs = (1u << config_.outputs.size()) - 1;
    }
    for (size_t o = 0; o < config_.outputs.size(); o++) {
        if (!(outputs & 1u << o))
            continue;
        const auto &pixels = node_.map().pixels(o);
        std::copy(pixels.begin(), pixels.end(), driver_.channel[o].leds);
    }
    send();
    node_.count_frame(outputs);
    for (size_t o = 0; o < config_.outputs.size(); o++)
        if (outputs & 1u << o)
            output_frames_[o]++;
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
    if (test_ == web::test_pattern::chase && now >= next_chase_) {
        chase_step_++;
        next_chase_ = now + chase_interval;
        draw_test_pattern();
    }
    for (uint16_t a : node_.take_new_sync_addresses())
        if (fds_[0] >= 0 && !ws2811d::join_universe_group(fds_[0], a, interface_index_))
            say("e131: cannot join the group of sync universe " + std::to_string(a) + ": " + std::strerror(errno));
}

bool daemon_node::other_output_coming(clock::time_point now) const
{
    return (node_.pending() & ~render_waiting_) && now - waiting_since_ < settle_;
}

clock::time_point daemon_node::next_event(clock::time_point now) const
{
    auto next = std::min(node_.next_event(), next_chase_);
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
    bool hash_password = false;
};

options parse_options(int argc, char **argv)
{
    static const option longopts[] = {
        {"config", required_argument, nullptr, 'c'},
        {"check", no_argument, nullptr, 'k'},
        {"hash-password", no_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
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
        case 'p':
            o.hash_password = true;
            break;
        case 'h':
            std::printf(usage_text, argv[0]);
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

// Reads a password on standard input (without echo on a terminal) and
// prints the [http] line that stores its hash.
int print_password_hash()
{
    const bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fprintf(stderr, "Password: ");
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        say("--hash-password: no password on standard input");
        return exit_usage;
    }
    const auto hash = ws2811d::hash_password(password);
    if (!hash) {
        say("--hash-password: the system gave no salt");
        return exit_runtime;
    }
    std::printf("password = \"%s\"\n", hash->c_str());
    return exit_ok;
}

// The web page's view of the running node, on the daemon's loop.
class web_view : public ws2811d::web::web_node {
public:
    web_view(std::unique_ptr<daemon_node> &current, const options &opts) : current_(current), opts_(opts) {}

    ws2811d::web::node_status status() override;
    const config &running() const override { return current_->settings(); }
    std::optional<ws2811d::web::refusal> refuse(const config &fresh) override;
    void apply(const config &fresh) override;
    void show_test_pattern(ws2811d::web::test_pattern p) override { current_->show_test_pattern(p, clock::now()); }
    const ws2811_t &driver() const override { return current_->driver(); }

    // Replaces the running node by one of `fresh`, showing the frame it
    // showed with `keep_frame`; false when the new one cannot start.
    bool replace(config fresh, bool keep_frame);
    ws2811d::web::web_server *server = nullptr;

private:
    std::unique_ptr<daemon_node> &current_;
    const options &opts_;
    clock::time_point started_ = clock::now();
    clock::time_point fps_since_ = clock::now();
    std::vector<uint64_t> fps_frames_ = std::vector<uint64_t>(2);
    std::vector<double> fps_ = std::vector<double>(2);
};

std::string source_id_text(const node::source_info &s)
{
    char text[40];
    if (s.from == protocol::e131) {
        const auto &c = s.id;
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", c[0],
                      c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
    } else {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", s.id[0], s.id[1], s.id[2], s.id[3]);
    }
    return text;
}

ws2811d::web::node_status web_view::status()
{
    namespace web = ws2811d::web;
    const auto now = clock::now();
    const daemon_node &d = *current_;
    const config &c = d.settings();
    web::node_status s;
    s.name = c.short_name;
    s.long_name = c.long_name;
    s.version = WS2811D_VERSION;
    s.uptime_seconds = std::chrono::duration<double>(now - started_).count();
    if (d.test_pattern() != web::test_pattern::off)
        s.test_pattern = web::test_pattern_name(d.test_pattern());
    const double since = std::chrono::duration<double>(now - fps_since_).count();
    for (size_t i = 0; i < c.outputs.size(); i++) {
        const auto &o = c.outputs[i];
        web::output_status out;
        out.gpio = o.gpio;
        out.count = o.layout.count;
        out.strip = ws2811d::strip_keyword(o.strip_type);
        out.brightness = o.brightness;
        out.gamma = o.gamma;
        out.universe = o.layout.universe;
        out.universes = o.layout.universes();
        out.frames = d.output_frames(i);
        if (since >= 1.0 && out.frames >= fps_frames_[i])
            fps_[i] = static_cast<double>(out.frames - fps_frames_[i]) / since;
        out.fps = fps_[i];
        out.matrix_width = o.matrix_width;
        out.zigzag = o.zigzag;
        s.outputs.push_back(out);
    }
    if (since >= 1.0) {
        for (size_t i = 0; i < c.outputs.size(); i++)
            fps_frames_[i] = d.output_frames(i);
        fps_since_ = now;
    }
    for (int i = 0; i < protocol_count; i++) {
        const protocol p = static_cast<protocol>(i);
        const protocol_counters &pc = d.protocol_node().counters(p);
        s.counters.push_back({protocol_name(p), c.enabled[i], pc.packets, pc.frames,
                              d.protocol_node().source_count(p), pc.drops});
    }
    for (const auto &src : d.protocol_node().sources()) {
        web::source_status out;
        out.protocol = protocol_name(src.from);
        out.id = source_id_text(src);
        out.priority = src.priority;
        out.universes.assign(src.universes.begin(), src.universes.end());
        out.seen_seconds_ago = std::chrono::duration<double>(now - src.last_seen).count();
        s.sources.push_back(out);
    }
    return s;
}

std::optional<ws2811d::web::refusal> web_view::refuse(const config &fresh)
{
    // Starting the driver again needs the privileges the daemon had at start.
    if (!same_hardware(current_->settings(), fresh) && geteuid() != 0)
        return ws2811d::web::refusal{409,
                                     "this change of pins, counts, strip type, DMA or frequency needs the driver "
                                     "started again, which the node cannot do without root: restart the node",
                                     ""};
    return std::nullopt;
}

void web_view::apply(const config &fresh)
{
    say("configuration changed from the web page");
    if (current_->adjust(fresh))
        return;
    if (!replace(fresh, true))
        say("the new configuration cannot start: restart the node");
}

bool web_view::replace(config fresh, bool keep_frame)
{
    sd_notify(0, "RELOADING=1");
    // The frame on the LEDs, to show again in the new configuration.
    const ws2811_t &old = current_->driver();
    std::vector<std::vector<ws2811_led_t>> shown;
    for (const auto &ch : old.channel)
        shown.emplace_back(ch.leds ? std::vector<ws2811_led_t>(ch.leds, ch.leds + ch.count)
                                   : std::vector<ws2811_led_t>());
    auto frame_sent = std::move(current_->frame_sent);
    current_.reset();
    current_ = std::make_unique<daemon_node>(std::move(fresh));
    current_->frame_sent = std::move(frame_sent);
    if (!current_->start())
        return false;
    if (server)
        server->set_password(current_->settings().http.password_hash);
    ws2811_t previous{};
    for (size_t i = 0; i < 2; i++) {
        previous.channel[i].leds = shown[i].data();
        previous.channel[i].count = static_cast<int>(shown[i].size());
    }
    if (keep_frame)
        current_->show_again(previous);
    say("ready");
    sd_notify(0, "READY=1");
    return true;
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
    if (opts.hash_password)
        return print_password_hash();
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

    const ws2811d::http_config http = cfg->http;
    auto current = std::make_unique<daemon_node>(std::move(*cfg));
    if (!current->start())
        return exit_runtime;
    // The page's port is bound while the daemon still may.
    web_view view(current, opts);
    std::unique_ptr<ws2811d::web::web_server> web;
    if (http.enabled)
        web = ws2811d::web::web_server::start({http, opts.config_file, WS2811D_VERSION}, view, say);
    view.server = web.get();
    if (web)
        current->frame_sent = [server = web.get()](const ws2811_t &driver) { server->publish_frame(driver); };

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
        if (web)
            fds.push_back({web->event_fd(), POLLIN, 0});
        fds.push_back({signal_fd, POLLIN, 0});
        auto next = std::min(current->next_event(now), next_counters);
        if (watchdog)
            next = std::min(next, next_watchdog);
        if (poll(fds.data(), fds.size(), poll_timeout(now, next)) < 0 && errno != EINTR) {
            say(std::string("poll: ") + std::strerror(errno));
            return exit_runtime;
        }
        now = clock::now();
        const size_t sockets = fds.size() - (web ? 2 : 1);
        for (size_t i = 0; i < sockets; i++)
            if (fds[i].revents & POLLIN)
                current->receive_all(fds[i].fd, current->protocol_of(fds[i].fd), now);
        if (web && (fds[sockets].revents & POLLIN))
            web->run_tasks();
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
                if (!view.replace(std::move(*fresh), false))
                    return exit_runtime;
                break;
            }
            default:
                say(std::string(strsignal(static_cast<int>(info.ssi_signo))) + ": shutting down");
                sd_notify(0, "STOPPING=1");
                current->log_counters();
                current->stop(current->settings().blank_on_exit);
                return exit_ok;
            }
        }
    }
}
