// ws2811d: a network pixel node. E1.31, Art-Net and DDP packets in, frames
// on the LED chains out, through the driver's public interface like any
// other program.
#include "announce.h"
#include "artnet.h"
#include "config.h"
#include "e131.h"
#include "effects.h"
#include "node.h"
#include "multisync_link.h"
#include "player.h"
#include "udp.h"
#include "hardware_address.h"
#include "http_password.h"
#include "web_server.h"

#include "ws2811.h"
#include "ws2811_version.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/utsname.h>
#include <termios.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace ws2811net;
using ws2811d::config;
namespace web = ws2811d::web;

constexpr int exit_ok = 0, exit_runtime = 1, exit_usage = 2, exit_config = 3;
constexpr auto counters_interval = std::chrono::minutes(1);
// ArtPollReply's firmware version: the project's major and minor version.
constexpr uint16_t node_version = WS2811_VERSION_MAJOR << 8 | WS2811_VERSION_MINOR;

const char usage_text[] =
    "Usage: %s [--config FILE] [--check [--board REV]] [--test PATTERN] [--play FILE] [--hash-password]\n"
    "       [--help] [--version]\n"
    "A network pixel node: E1.31 (sACN, UDP 5568), Art-Net (UDP 6454) and DDP\n"
    "(UDP 4048) into the LED chains.\n"
    "\n"
    "  --config FILE  the TOML configuration (default: 170 GRB LEDs on GPIO 18,\n"
    "                 universe 1, all protocols on)\n"
    "  --check        make every check of start-up (the file, the outputs on this\n"
    "                 board, the interface, the user) and exit\n"
    "  --board REV    with --check: judge the outputs for the board of this\n"
    "                 revision code (hex, as /proc/cpuinfo gives it) instead\n"
    "  --test PATTERN light every output with red, green, blue, white or chase\n"
    "                 through its string settings and power budget until stopped,\n"
    "                 whatever the network sends: a check of the wiring\n"
    "  --play FILE    play one sequence file (.fseq) on the outputs and exit at its\n"
    "                 end\n"
    "  --hash-password  read a password on standard input and print the line\n"
    "                 for the [http] table that stores it, salted and hashed\n"
    "  -h, --help     this information\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 ok, 1 runtime failure, 2 bad command line, 3 configuration error.\n";

void say(const std::string &line)
{
    std::fprintf(stderr, "ws2811d: %s\n", line.c_str());
}

// The correction curve of an exponent; linear without one.
void fill_gamma(uint8_t *table, std::optional<double> exponent)
{
    for (int i = 0; i < 256; i++)
        table[i] = exponent ? static_cast<uint8_t>(std::lround(255.0 * std::pow(i / 255.0, *exponent)))
                            : static_cast<uint8_t>(i);
}

// A gamma table for the driver, which frees it with free().
uint8_t *gamma_table(double exponent)
{
    auto *table = static_cast<uint8_t *>(std::malloc(256));
    if (table)
        fill_gamma(table, exponent);
    return table;
}

// What the driver fixes at ws2811_init, told apart between two
// configurations; empty when a running driver can take the second.
std::vector<std::string> hardware_changes(const config &from, const config &to)
{
    std::vector<std::string> changes;
    auto note = [&](const std::string &what, long long a, long long b) {
        if (a != b)
            changes.push_back(what + " " + std::to_string(a) + " -> " + std::to_string(b));
    };
    note("driver.dma", from.dma, to.dma);
    note("driver.parallel_dma", from.parallel_dma, to.parallel_dma);
    note("driver.freq", from.freq, to.freq);
    note("outputs", static_cast<long long>(from.outputs.size()), static_cast<long long>(to.outputs.size()));
    for (size_t i = 0; i < std::min(from.outputs.size(), to.outputs.size()); i++) {
        const auto &a = from.outputs[i], &b = to.outputs[i];
        const std::string name = "output[" + std::to_string(i) + "].";
        note(name + "gpio", a.gpio, b.gpio);
        note(name + "count", a.layout.count, b.layout.count);
        note(name + "colours", a.layout.colours, b.layout.colours);
        note(name + "invert", a.invert, b.invert);
        note(name + "parallel", a.parallel, b.parallel);
    }
    return changes;
}

std::string joined(const std::vector<std::string> &parts)
{
    std::string s;
    for (const auto &p : parts)
        s += (s.empty() ? "" : ", ") + p;
    return s;
}

// A driver channel for an output, without a gamma table.
ws2811_channel_t channel_of(const ws2811d::output_config &o)
{
    ws2811_channel_t ch{};
    ch.gpionum = o.gpio;
    ch.count = o.layout.count;
    ch.strip_type = o.strip_type;
    ch.brightness = static_cast<uint8_t>(o.brightness);
    ch.invert = o.invert;
    return ch;
}

// The outputs of one kind: those of the parallel output, or the others.
size_t outputs_of(const config &c, bool parallel)
{
    return static_cast<size_t>(
        std::count_if(c.outputs.begin(), c.outputs.end(), [&](const ws2811d::output_config &o) { return o.parallel == parallel; }));
}

// The driver's records for a configuration's outputs: the PWM, PCM or
// SPI ones in a ws2811_t, the lanes in a ws2811_parallel_t, in the order
// of the configuration.
ws2811_t driver_record(const config &c)
{
    ws2811_t d{};
    d.freq = c.freq;
    d.dmanum = c.dma;
    size_t n = 0;
    for (const auto &o : c.outputs)
        if (!o.parallel)
            d.channel[n++] = channel_of(o);
    return d;
}

ws2811_parallel_t parallel_record(const config &c)
{
    ws2811_parallel_t p{};
    p.freq = c.freq;
    p.dmanum = c.parallel_dma;
    size_t n = 0;
    for (const auto &o : c.outputs)
        if (o.parallel)
            p.channel[n++] = channel_of(o);
    return p;
}

// The driver's judgement of both records, as far as there are outputs of
// each kind; with the running outputs' driver states, as their restart,
// which leaves out what they hold.
ws2811_return_t check_outputs(const config &c, uint32_t board, ws2811_device *running_serial = nullptr,
                              ws2811_parallel_device *running_parallel = nullptr)
{
    if (outputs_of(c, false) > 0) {
        ws2811_t record = driver_record(c);
        record.device = running_serial;
        const ws2811_return_t r = ws2811_check(&record, board);
        if (r != WS2811_SUCCESS)
            return r;
    }
    if (outputs_of(c, true) > 0) {
        ws2811_parallel_t record = parallel_record(c);
        record.device = running_parallel;
        return ws2811_parallel_check(&record, board);
    }
    return WS2811_SUCCESS;
}

// The LED chains: the driver, and the thread that renders on it.
//
// ws2811_render blocks while the previous frame is on the wire (and in SPI
// mode for the whole transfer), and the public interface has no way to ask
// whether the wire is free without waiting. So the render runs on a thread
// of its own: the receive loop hands over each complete frame and goes
// back to its sockets at once; a frame handed over while one is being sent
// waits, the newest replacing an older one, and goes out when the wire is
// free. Every frame carries all outputs: one render sends both chains.
class led_chains {
public:
    ~led_chains() { stop(false); }

    // Starts the driver on the outputs of `c`; what failed, or nothing.
    std::optional<std::string> start(const config &c)
    {
        driver_ = driver_record(c);
        bus_ = parallel_record(c);
        channels_.clear();
        size_t serial = 0, lanes = 0;
        for (const auto &o : c.outputs) {
            ws2811_channel_t *ch = o.parallel ? &bus_.channel[lanes++] : &driver_.channel[serial++];
            if (o.gamma)
                ch->gamma = gamma_table(*o.gamma);
            channels_.push_back(ch);
        }
        if (serial > 0) {
            const ws2811_return_t r = ws2811_init(&driver_);
            if (r != WS2811_SUCCESS) {
                for (size_t i = 0; i < lanes; i++)
                    std::free(bus_.channel[i].gamma);
                return std::string("ws2811_init failed: ") + ws2811_get_return_t_str(r);
            }
        }
        if (lanes > 0) {
            const ws2811_return_t r = ws2811_parallel_init(&bus_);
            if (r != WS2811_SUCCESS) {
                if (serial > 0)
                    ws2811_fini(&driver_);
                return std::string("ws2811_parallel_init failed: ") + ws2811_get_return_t_str(r);
            }
        }
        serial_ = serial > 0;
        parallel_ = lanes > 0;
        up_ = true;
        outputs_ = c.outputs.size();
        own_brightness_.clear();
        for (const auto &o : c.outputs)
            own_brightness_.push_back(o.brightness);
        dimming_.resize(outputs_, 255);
        set_power(c);
        waiting_.assign(outputs_, {});
        sending_.assign(outputs_, {});
        frame_waiting_ = false; // what waited for the driver before is gone
        resume();
        return std::nullopt;
    }

    // The driver's judgement of `c` as the restart of these outputs.
    ws2811_return_t check_restart(const config &c) const { return check_outputs(c, 0, driver_.device, bus_.device); }

    // The driver stopped, the LEDs dark first when `blank`.
    void stop(bool blank)
    {
        pause();
        if (!up_)
            return;
        if (blank)
            send_dark(nullptr);
        if (serial_)
            ws2811_fini(&driver_);
        if (parallel_)
            ws2811_parallel_fini(&bus_);
        up_ = false;
    }

    // Hands over the newest frame: the LEDs of every output, placed from
    // their data pixels. False when it takes the place of one still
    // waiting, which then never shows.
    bool show(const pixel_map &map)
    {
        bool replaced;
        {
            std::lock_guard held(lock_);
            for (size_t o = 0; o < outputs_; o++) {
                waiting_[o].resize(static_cast<size_t>(channels_[o]->count));
                const bool effect = effects_ && (effect_outputs_ >> o & 1u);
                map.place_on_chain(o, (effect ? effects_->pixels(o) : map.pixels(o)).data(), waiting_[o].data());
            }
            replaced = std::exchange(frame_waiting_, true);
        }
        wake_.notify_one();
        testing_ = false;
        return !replaced;
    }

    // Hands over a test pattern's frame, shown until the next show().
    void show_test(const std::vector<std::vector<uint32_t>> &frame)
    {
        {
            std::lock_guard held(lock_);
            for (size_t o = 0; o < outputs_; o++)
                waiting_[o] = frame[o];
            frame_waiting_ = true;
        }
        wake_.notify_one();
        testing_ = true;
    }
    bool testing() const { return testing_; }
    size_t outputs() const { return outputs_; }

    // The outputs whose bit is set show the effect's pixels instead of the
    // network's from the next show() on.
    void show_effect(const effects_engine *effects, unsigned outputs)
    {
        std::lock_guard held(lock_);
        effects_ = effects;
        effect_outputs_ = effects ? outputs : 0;
    }

    // A factor (0 to 255) on each output's own brightness, over whatever
    // it shows; a new one sends the last frame again with it.
    void dim(std::vector<int> factors)
    {
        {
            std::lock_guard held(lock_);
            factors.resize(outputs_, 255);
            if (factors == dimming_)
                return;
            dimming_ = std::move(factors);
            if (!frame_waiting_) {
                waiting_ = sending_;
                frame_waiting_ = true;
            }
        }
        wake_.notify_one();
    }

    // `sent` is called with each frame just sent (for the live view), on
    // the thread that sent it.
    void on_frame_sent(std::function<void(const std::vector<ws2811_channel_t *> &)> sent)
    {
        pause();
        frame_sent = std::move(sent);
        resume();
    }

    // The live view's message of the frame last sent, between two renders.
    std::vector<uint8_t> live_frame()
    {
        pause();
        auto message = web::live_message(std::vector<const ws2811_channel_t *>(channels_.begin(), channels_.end()));
        resume();
        return message;
    }

    // Brightness and gamma: taken by the running driver between frames.
    void retune(const config &c)
    {
        pause();
        for (size_t i = 0; i < outputs_; i++) {
            ws2811_channel_t &ch = *channels_[i];
            own_brightness_[i] = c.outputs[i].brightness;
            ch.brightness = static_cast<uint8_t>(own_brightness_[i] * dimming_[i] / 255);
            // The order of the colour bytes; their number is fixed at start.
            const auto type = static_cast<uint32_t>(c.outputs[i].strip_type);
            ch.strip_type = c.outputs[i].strip_type;
            ch.wshift = static_cast<uint8_t>(type >> 24);
            ch.rshift = static_cast<uint8_t>(type >> 16);
            ch.gshift = static_cast<uint8_t>(type >> 8);
            ch.bshift = static_cast<uint8_t>(type);
            if (ch.gamma) // the driver's own table, identity when none was given
                fill_gamma(ch.gamma, c.outputs[i].gamma);
        }
        set_power(c);
        resume();
    }

    // What the LEDs draw, by the estimate of the frames sent since start.
    struct power_figures {
        std::vector<double> current_ma, peak_ma; // per output: the last frame's, the highest
        uint64_t frames = 0, limited = 0;        // frames estimated, and dimmed by a budget
    };
    power_figures power() const
    {
        std::lock_guard held(power_lock_);
        return power_;
    }

    // Before the driver makes way for one of `next`: the LEDs that `next`
    // no longer drives (a chain cut short, a pin left, an output gone)
    // go dark, the rest keep their colours.
    void blank_undriven(const config &current, const config &next)
    {
        pause();
        if (!up_)
            return;
        send_dark([&](size_t o) {
            for (const auto &n : next.outputs)
                if (n.gpio == current.outputs[o].gpio)
                    return n.layout.count;
            return 0;
        });
        resume();
    }

    // How long the current render call has taken, if one is under way.
    clock::duration busy_for(clock::time_point now) const
    {
        const auto since = busy_since_.load();
        return since ? now - clock::time_point(clock::duration(since)) : clock::duration::zero();
    }

private:
    // The render thread is stopped: the driver is the caller's.
    void pause()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard held(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        stopping_ = false;
    }

    void resume()
    {
        if (up_ && !thread_.joinable())
            thread_ = std::thread(&led_chains::run, this);
    }

    // One frame, dark from LED kept(o) on in each output (all when no
    // `kept`), the rest as last sent; waits until it has left.
    template <class Kept> void send_dark(Kept kept)
    {
        for (size_t o = 0; o < outputs_; o++) {
            ws2811_channel_t &ch = *channels_[o];
            int from = 0;
            if constexpr (!std::is_same_v<Kept, std::nullptr_t>)
                from = std::min(kept(o), ch.count);
            std::fill(ch.leds + from, ch.leds + ch.count, 0);
        }
        render();
        if (serial_)
            ws2811_wait(&driver_);
        if (parallel_)
            ws2811_parallel_wait(&bus_);
    }

    void run()
    {
        for (;;) {
            {
                std::unique_lock held(lock_);
                wake_.wait(held, [this] { return frame_waiting_ || stopping_; });
                if (stopping_)
                    return;
                std::swap(waiting_, sending_);
                frame_waiting_ = false;
                for (size_t o = 0; o < outputs_; o++)
                    channels_[o]->brightness = static_cast<uint8_t>(own_brightness_[o] * dimming_[o] / 255);
            }
            for (size_t o = 0; o < outputs_; o++) {
                ws2811_channel_t &ch = *channels_[o];
                const size_t n = std::min(sending_[o].size(), static_cast<size_t>(ch.count));
                std::copy(sending_[o].begin(), sending_[o].begin() + static_cast<long>(n), ch.leds);
            }
            limit_power();
            render();
        }
    }

    // The model and budgets of `c`, and the gamma tables the budgets scale
    // from. The render thread is stopped.
    void set_power(const config &c)
    {
        model_ = {c.power.ma_per_colour, c.power.idle_ma, c.power.supply_ma};
        base_gamma_.resize(outputs_);
        budgets_.resize(outputs_);
        for (size_t o = 0; o < outputs_; o++) {
            fill_gamma(base_gamma_[o].data(), c.outputs[o].gamma);
            budgets_[o] = {channels_[o], base_gamma_[o].data(), c.outputs[o].max_current_ma, 0, 0, 0};
        }
        std::lock_guard held(power_lock_);
        power_.current_ma.assign(outputs_, 0);
        power_.peak_ma.assign(outputs_, 0);
    }

    // The frame's estimate, dimmed to fit the budgets where it is over one.
    void limit_power()
    {
        const int limited = ws2811_power_limit(budgets_.data(), static_cast<int>(budgets_.size()), &model_);
        std::lock_guard held(power_lock_);
        power_.frames++;
        power_.limited += limited > 0;
        for (size_t o = 0; o < outputs_; o++) {
            power_.current_ma[o] = budgets_[o].current_ma;
            power_.peak_ma[o] = std::max(power_.peak_ma[o], budgets_[o].current_ma);
        }
    }

    void render()
    {
        busy_since_ = clock::now().time_since_epoch().count();
        ws2811_return_t r = serial_ ? ws2811_render(&driver_) : WS2811_SUCCESS;
        if (parallel_) {
            const ws2811_return_t lanes = ws2811_parallel_render(&bus_);
            if (r == WS2811_SUCCESS)
                r = lanes;
        }
        busy_since_ = 0;
        // A failure is said once, not once per frame.
        if (r != WS2811_SUCCESS && r != last_result_)
            say(std::string("ws2811_render failed: ") + ws2811_get_return_t_str(r));
        last_result_ = r;
        if (frame_sent)
            frame_sent(channels_);
    }

    ws2811_t driver_{};           // the PWM, PCM or SPI outputs
    ws2811_parallel_t bus_{};     // the parallel ones
    std::vector<ws2811_channel_t *> channels_;  // each output's channel in one of them
    bool serial_ = false, parallel_ = false;    // which of them run
    bool up_ = false;
    size_t outputs_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::vector<uint32_t>> waiting_, sending_;
    bool frame_waiting_ = false;
    bool stopping_ = false;
    bool testing_ = false; // the loop's own: a test pattern is shown
    std::vector<int> own_brightness_; // each output's, from the configuration
    std::vector<int> dimming_;        // the light's factor on it
    const effects_engine *effects_ = nullptr;
    unsigned effect_outputs_ = 0;
    std::function<void(const std::vector<ws2811_channel_t *> &)> frame_sent;
    ws2811_return_t last_result_ = WS2811_SUCCESS;
    std::atomic<clock::rep> busy_since_{0};
    ws2811_power_t model_{};
    std::vector<std::array<uint8_t, 256>> base_gamma_;
    std::vector<ws2811_power_channel_t> budgets_;
    mutable std::mutex power_lock_;
    power_figures power_;
};

// The network side: the sockets, the protocol node, and when a frame goes
// to the LEDs.
class daemon_node {
public:
    explicit daemon_node(const config &c)
        : config_(c), node_(config_.node_settings()), settle_(std::chrono::milliseconds(config_.settle_ms))
    {
    }
    ~daemon_node() { close_sockets(); }

    // Opens the sockets and joins the groups; what refused, or nothing.
    std::optional<web::refusal> start();
    void receive_all(int fd, protocol p, clock::time_point now);
    void tick(clock::time_point now, led_chains &leds);
    clock::time_point next_event() const;
    void log_counters();
    std::vector<pollfd> poll_fds() const;
    protocol protocol_of(int fd) const;
    // Starts from the colours another node shows, output by output where
    // the pins agree.
    void take_pixels(daemon_node &from);
    const pixel_map &pixels() { return node_.map(); }
    const node &protocol_node() const { return node_; }
    node &protocol_node() { return node_; }
    // Frames shown per output.
    uint64_t output_frames(size_t o) const { return o < output_frames_.size() ? output_frames_[o] : 0; }
    // A bit per output that network data drives against the node's own
    // effect: data not lost yet, from a sender above `priority` (DDP
    // carries no priority, and wins).
    unsigned driven_outputs(int priority) const;

    // A multicast group not joined for want of a route or an interface,
    // tried again each time the interfaces are read.
    struct waiting_group {
        uint16_t universe;
        bool sync;
        std::string error;
    };
    const std::vector<waiting_group> &groups_not_joined() const { return not_joined_; }

private:
    void answer_artpoll(int fd, const sockaddr_in &poller);
    void close_sockets();
    // Joins the group of a universe. A failure that a network coming up
    // may mend is said once and the group tried again later; any other is
    // returned.
    std::optional<web::refusal> join_group(uint16_t universe, bool sync);
    void retry_groups();

    config config_;
    node node_;
    ws2811d::multicast_sockets e131_;
    int fds_[protocol_count] = {-1, -1, -1}; // Art-Net and DDP; E1.31 in e131_
    unsigned interface_index_ = 0;
    unsigned due_ = 0;  // outputs whose frame is due, waiting for the others
    unsigned live_ = 0; // outputs that get data
    clock::time_point due_since_{};
    clock::time_point next_interfaces_{};
    clock::duration settle_;
    std::vector<uint64_t> output_frames_;
    std::vector<waiting_group> not_joined_;
};

std::optional<web::refusal> daemon_node::start()
{
    if (!config_.interface.empty()) {
        interface_index_ = if_nametoindex(config_.interface.c_str());
        if (interface_index_ == 0)
            return web::refusal{400, "node.interface: " + config_.interface + ": " + std::strerror(errno),
                                "node.interface"};
    }
    const uint16_t ports[protocol_count] = {e131_port, artnet_port, ddp_port};
    for (int p = 0; p < protocol_count; p++) {
        if (!config_.enabled[p])
            continue;
        const bool opened = p == 0 ? e131_.open(ports[p], interface_index_)
                                   : (fds_[p] = ws2811d::udp_socket(ports[p])) >= 0;
        if (!opened) {
            const std::string name = protocol_name(static_cast<protocol>(p));
            return web::refusal{409, name + ": UDP port " + std::to_string(ports[p]) + ": " + std::strerror(errno),
                                name + ".enabled"};
        }
    }
    if (config_.enabled[0])
        for (uint16_t u : node_.universes())
            if (auto refused = join_group(u, false))
                return refused;
    node_.set_local_networks(ws2811d::local_networks());
    node_.log = say;
    return std::nullopt;
}

std::string group_text(uint16_t universe, bool sync)
{
    return ws2811d::dotted(ws2811d::universe_group(universe)) + ", the group of " + (sync ? "sync " : "") +
           "universe " + std::to_string(universe);
}

std::optional<web::refusal> daemon_node::join_group(uint16_t universe, bool sync)
{
    std::string error;
    if (e131_.join(ws2811d::universe_group(universe), error))
        return std::nullopt;
    if (!ws2811d::join_wants_network(errno))
        return web::refusal{409, "e131: cannot join " + group_text(universe, sync) + ": " + error, "output"};
    say("e131: cannot join " + group_text(universe, sync) + " yet: " + error +
        "; unicast is served, and the join is tried again as the interfaces change");
    not_joined_.push_back({universe, sync, error});
    return std::nullopt;
}

void daemon_node::retry_groups()
{
    std::erase_if(not_joined_, [this](waiting_group &g) {
        if (!e131_.join(ws2811d::universe_group(g.universe), g.error))
            return false;
        say("e131: joined " + group_text(g.universe, g.sync));
        return true;
    });
}

void daemon_node::close_sockets()
{
    e131_.close_all();
    for (int &fd : fds_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

std::vector<pollfd> daemon_node::poll_fds() const
{
    std::vector<pollfd> list;
    for (int fd : e131_.fds())
        list.push_back({fd, POLLIN, 0});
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

void daemon_node::take_pixels(daemon_node &from)
{
    for (size_t o = 0; o < config_.outputs.size(); o++)
        for (size_t f = 0; f < from.config_.outputs.size(); f++)
            if (from.config_.outputs[f].gpio == config_.outputs[o].gpio)
                node_.map().set_pixels(o, from.node_.map().pixels(f));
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

void daemon_node::tick(clock::time_point now, led_chains &leds)
{
    const unsigned lost = node_.take_lost(now);
    live_ &= ~lost;
    for (size_t o = 0; o < config_.outputs.size(); o++) {
        if (!(lost & 1u << o))
            continue;
        say("output " + std::to_string(o) + ": data lost, " + (config_.blank_on_data_loss ? "blanking" : "holding"));
        if (config_.blank_on_data_loss) {
            node_.map().blank(o);
            if (!due_)
                due_since_ = now;
            due_ |= 1u << o;
        }
    }
    // A frame goes out on every output at once: one output's frame waits
    // for the frames of the others that get data or have some on its way,
    // up to the settle time (a sender that stopped feeding one of them only
    // delays the rest until its data counts as lost). Before any output
    // gets data, each may be about to.
    const unsigned all = (1u << config_.outputs.size()) - 1;
    const unsigned expected = (live_ ? live_ : all) | node_.pending();
    if (const unsigned due = node_.take_due(now)) {
        if (!due_)
            due_since_ = now;
        due_ |= due;
        live_ |= due;
    }
    if (due_ && (!(expected & ~due_) || now - due_since_ >= settle_)) {
        if (leds.show(node_.map())) {
            node_.count_frame(due_);
            output_frames_.resize(config_.outputs.size());
            for (size_t o = 0; o < output_frames_.size(); o++)
                output_frames_[o] += due_ >> o & 1u;
        }
        due_ = 0;
    }
    for (uint16_t a : node_.take_new_sync_addresses())
        if (e131_.fds().size())
            if (const auto refused = join_group(a, true))
                say(refused->message);
    for (uint16_t a : node_.take_gone_sync_addresses()) {
        e131_.leave(ws2811d::universe_group(a));
        std::erase_if(not_joined_, [a](const waiting_group &g) { return g.sync && g.universe == a; });
    }
    if (now >= next_interfaces_) {
        node_.set_local_networks(ws2811d::local_networks()); // interfaces come and go
        retry_groups();
        next_interfaces_ = now + std::chrono::seconds(5);
    }
}

unsigned daemon_node::driven_outputs(int priority) const
{
    if (!live_)
        return 0;
    const auto sources = node_.sources();
    unsigned driven = 0;
    for (size_t o = 0; o < config_.outputs.size(); o++) {
        if (!(live_ >> o & 1u))
            continue;
        const auto &layout = config_.outputs[o].layout;
        const int first = layout.universe, last = layout.universe + layout.universes() - 1;
        bool merged = false, above = false;
        for (const auto &src : sources)
            for (uint16_t u : src.universes)
                if (u >= first && u <= last) {
                    merged = true;
                    above = above || src.priority > priority;
                }
        if (!merged || above)
            driven |= 1u << o;
    }
    return driven;
}

clock::time_point daemon_node::next_event() const
{
    auto next = node_.next_event();
    if (due_)
        next = std::min(next, due_since_ + settle_);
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

// The account the daemon runs as once started.
struct account {
    std::string name;
    uid_t uid;
    gid_t gid;
};

// The configuration's account, none when it names none; the error said
// when the system has no such user or group.
std::optional<account> find_account(const config &c, bool &ok)
{
    ok = true;
    if (c.user.empty())
        return std::nullopt;
    const passwd *pw = getpwnam(c.user.c_str());
    if (!pw) {
        say("node.user: no user \"" + c.user + "\" on this system");
        ok = false;
        return std::nullopt;
    }
    account a{c.user, pw->pw_uid, pw->pw_gid};
    if (!c.group.empty()) {
        const group *gr = getgrnam(c.group.c_str());
        if (!gr) {
            say("node.group: no group \"" + c.group + "\" on this system");
            ok = false;
            return std::nullopt;
        }
        a.gid = gr->gr_gid;
    }
    return a;
}

// Becomes the account for good: no supplementary groups, and a user other
// than root keeps no capability. The driver's mappings and descriptors
// stay open; nothing that needs root is opened again.
bool drop_privileges(const account &a)
{
    if (setgroups(0, nullptr) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0) {
        say("cannot run as " + a.name + ": " + std::strerror(errno));
        return false;
    }
    // Had anything kept the saved user id, root could come back.
    if (a.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        say("cannot run as " + a.name + ": root could be taken back");
        return false;
    }
    say("running as user " + a.name + " (uid " + std::to_string(a.uid) + ", gid " + std::to_string(a.gid) + ")");
    return true;
}

struct options {
    std::string config_file;
    bool check = false;
    bool hash_password = false;
    std::optional<web::test_pattern> test; // shown instead of the network's data
    std::string play;                      // a sequence file to play, then exit
    std::optional<uint32_t> board;
};

[[noreturn]] void usage_error(const std::string &line, const char *program)
{
    say(line);
    std::fprintf(stderr, usage_text, program);
    std::exit(exit_usage);
}

options parse_options(int argc, char **argv)
{
    static const option longopts[] = {
        {"config", required_argument, nullptr, 'c'},
        {"check", no_argument, nullptr, 'k'},
        {"board", required_argument, nullptr, 'b'},
        {"hash-password", no_argument, nullptr, 'p'},
        {"test", required_argument, nullptr, 't'},
        {"play", required_argument, nullptr, 'P'},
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
        case 't': {
            const std::string name = optarg;
            for (auto p : {web::test_pattern::red, web::test_pattern::green, web::test_pattern::blue,
                           web::test_pattern::white, web::test_pattern::chase})
                if (name == web::test_pattern_name(p))
                    o.test = p;
            if (!o.test)
                usage_error("--test wants red, green, blue, white or chase, not '" + name + "'", argv[0]);
            break;
        }
        case 'p':
            o.hash_password = true;
            break;
        case 'P':
            o.play = optarg;
            break;
        case 'b': {
            const std::string code = optarg;
            if (code.empty() || code.size() > 8 || code.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                usage_error("--board wants a revision code in hex such as a02082, not '" + code + "'", argv[0]);
            o.board = static_cast<uint32_t>(std::stoul(code, nullptr, 16));
            break;
        }
        case 'h':
            std::printf(usage_text, argv[0]);
            std::exit(exit_ok);
        case 'v':
            std::printf("ws2811d %s\n", WS2811_VERSION);
            std::exit(exit_ok);
        default:
            usage_error(std::string("bad option ") + argv[optind - 1], argv[0]);
        }
    }
    if (optind < argc)
        usage_error(std::string("unexpected argument ") + argv[optind], argv[0]);
    if (o.board && !o.check)
        usage_error("--board goes with --check", argv[0]);
    if (!o.play.empty() && (o.check || o.test))
        usage_error("--play goes with neither --check nor --test", argv[0]);
    return o;
}

// Every check of start-up that can be made without starting: the outputs
// through the driver's own judgement (for this board, or the one given),
// and on this machine the account, the interface, the ports and the
// groups, opened as start-up opens them and closed again.
int check_only(const config &c, const options &o)
{
    const std::string name = o.config_file.empty() ? std::string("built-in configuration") : o.config_file;
    const ws2811_return_t r = check_outputs(c, o.board.value_or(0));
    if (r != WS2811_SUCCESS) {
        say(name + ": the outputs cannot start: " + ws2811_get_return_t_str(r));
        return exit_config;
    }
    if (o.board) {
        char code[16];
        std::snprintf(code, sizeof code, "%x", *o.board);
        say(name + ": valid for board " + code + " (the interface and the user are checked on the node itself)");
        return exit_ok;
    }
    bool ok = false;
    find_account(c, ok);
    if (!ok)
        return exit_config;
    if (const auto refused = daemon_node(c).start()) {
        say(name + ": " + refused->message);
        return exit_config;
    }
    if (const auto problem = ws2811d::check_player(c.player)) {
        say(name + ": " + *problem);
        return exit_config;
    }
    say(name + ": valid");
    return exit_ok;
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

// How long to wait for the next event: to the nanosecond, so that a
// sequence's frames start on their time, at most a second.
timespec poll_timeout(clock::time_point now, clock::time_point next)
{
    // `next` may be time_point::min() (due now), whose distance overflows.
    if (next <= now)
        return {0, 0};
    const auto wait = std::min<clock::duration>(next - now, std::chrono::seconds(1));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The running node: its configuration, its LEDs and its sockets.
class pixel_node {
public:
    explicit pixel_node(const std::string &file) : file_(file) {}

    // `started` runs once the driver and the sockets are up, before
    // privileges drop (the web page binds its port there).
    bool start(config c, const std::function<void()> &started);
    // Rereads the file; false when the node cannot go on.
    bool reload();

    // A configuration that passed every check of start-up, its sockets
    // open beside the running ones, ready to be taken.
    struct prepared {
        config fresh;
        std::unique_ptr<daemon_node> network;
        std::optional<account> user; // the account to run as
        std::vector<std::string> changes; // what needs the driver started again
    };
    // Checks `fresh` before anything changes: the account, a change that
    // needs the driver started again once privileges dropped, the
    // interface, ports and groups, and new outputs by the driver's own
    // judgement (the running outputs' channel and pins left out).
    std::variant<prepared, web::refusal> prepare(config fresh) const;
    struct change_result {
        bool alive = true;                  // false: the node cannot go on
        std::optional<std::string> failure; // why the old configuration still runs
    };
    // Takes a prepared configuration, as a reload does; should the new
    // outputs fail to start, the old ones start again. `why` starts its
    // log lines.
    change_result change(prepared next, const std::string &why);
    void stop();
    daemon_node &network() { return *network_; }
    led_chains &leds() { return leds_; }
    const config &settings() const { return config_; }
    // The counters of the protocols and the LEDs' current.
    void log_counters();

    // A test pattern until "off" or new data from the network.
    void show_test_pattern(web::test_pattern p, clock::time_point now);
    web::test_pattern test_pattern() const { return leds_.testing() ? test_ : web::test_pattern::off; }
    // Frames shown on output `o`: the network's and the node's own.
    uint64_t output_frames(size_t o) const
    {
        return network_->output_frames(o) + (o < own_frames_.size() ? own_frames_[o] : 0);
    }
    void tick(clock::time_point now);
    clock::time_point next_event() const;
    // The sequence player's frame due now, fed to the network's merge.
    void play(clock::time_point now);
    ws2811d::show_player &player() { return player_; }
    ws2811d::multisync_link &multisync() { return multisync_; }

    // The light of the home-automation API: its effect shows where no
    // sender drives an output, its switch and brightness dim every output.
    const light_state &light() const { return light_; }
    void set_light(const light_state &light);
    // Counts the configurations taken since start, by reload or the page.
    unsigned configurations() const { return configurations_; }

private:
    bool become_account(const std::optional<account> &a);
    void draw_test_pattern();
    // A frame the node drew itself on the outputs whose bit is set.
    void count_own_frame(unsigned outputs);
    // The effect of the configuration's [effects] table, and the engine
    // for its outputs.
    void start_effects(const config &c);
    void show_effect(clock::time_point now);

    std::string file_;
    config config_;
    led_chains leds_;
    std::unique_ptr<daemon_node> network_;
    std::optional<account> account_; // the one run as, once dropped to
    web::test_pattern test_ = web::test_pattern::off;
    unsigned chase_step_ = 0;
    std::vector<uint64_t> own_frames_; // per output: test patterns' and effects' frames
    clock::time_point next_chase_ = clock::time_point::max();
    ws2811d::show_player player_{{}, say};
    ws2811d::multisync_link multisync_{say};
    light_state light_;
    std::unique_ptr<effects_engine> effects_;
    unsigned effect_outputs_ = 0; // where the effect shows now
    clock::duration effect_interval_{};
    clock::time_point next_effect_ = clock::time_point::max();
    unsigned configurations_ = 0;
};

// Effects draw at the outputs' own frame rate, 40 a second at most.
constexpr auto shortest_effect_interval = std::chrono::milliseconds(25);

void pixel_node::start_effects(const config &c)
{
    const bool same_outputs = effects_ && effects_->outputs() == c.outputs.size() && config_.effects == c.effects;
    std::vector<output_layout> layouts;
    clock::duration interval = shortest_effect_interval;
    for (const auto &o : c.outputs) {
        layouts.push_back(o.layout);
        // 8 bits a colour, and the reset gap.
        const double wire_s = o.layout.count * o.layout.colours * 8.0 / c.freq + 300e-6;
        interval = std::max(interval, std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(wire_s)));
    }
    leds_.show_effect(nullptr, 0);
    effect_outputs_ = 0;
    effects_ = std::make_unique<effects_engine>(layouts);
    effect_interval_ = interval;
    // A reload that keeps the outputs and the [effects] table keeps the
    // light as the clients left it.
    if (!same_outputs) {
        segment_state s;
        s.fx = c.effects.fx;
        s.colours[0] = c.effects.colour;
        s.speed = c.effects.speed;
        s.intensity = c.effects.intensity;
        light_.segments.assign(c.outputs.size(), s);
        light_.effect_shown = c.effects.on;
    }
    set_light(light_);
}

void pixel_node::set_light(const light_state &light)
{
    light_ = light;
    std::vector<int> factors;
    for (size_t o = 0; o < light_.segments.size(); o++)
        factors.push_back(light_.dimming(o));
    leds_.dim(std::move(factors));
    next_effect_ = clock::time_point::min(); // drawn anew at the next tick
}

void pixel_node::show_effect(clock::time_point now)
{
    if (!effects_ || leds_.testing())
        return;
    const unsigned all = (1u << effects_->outputs()) - 1;
    const unsigned outputs =
        light_.effect_shown && light_.on ? all & ~network_->driven_outputs(config_.effects.priority) : 0;
    if (outputs == effect_outputs_ && (outputs == 0 || now < next_effect_))
        return;
    if (outputs)
        effects_->draw(light_, now, outputs);
    effect_outputs_ = outputs;
    next_effect_ = now + effect_interval_;
    leds_.show_effect(effects_.get(), outputs);
    leds_.show(network_->pixels());
    count_own_frame(outputs);
}

constexpr auto chase_interval = std::chrono::milliseconds(100);

void pixel_node::show_test_pattern(web::test_pattern p, clock::time_point now)
{
    test_ = p;
    chase_step_ = 0;
    next_chase_ = p == web::test_pattern::chase ? now + chase_interval : clock::time_point::max();
    if (p == web::test_pattern::off)
        leds_.show(network_->pixels()); // what the network sent last
    else
        draw_test_pattern();
}

void pixel_node::draw_test_pattern()
{
    using web::test_pattern;
    std::vector<std::vector<uint32_t>> frame;
    // Drawn in each output's data pixels and placed on its chain as data
    // from the network would be, so that the pattern shows the wiring.
    for (const auto &o : config_.outputs) {
        const bool four = o.layout.colours == 4;
        std::vector<uint32_t> leds(static_cast<size_t>(o.layout.data_pixels()));
        for (size_t i = 0; i < leds.size(); i++) {
            switch (test_) {
            case test_pattern::red: leds[i] = 0xFF0000; break;
            case test_pattern::green: leds[i] = 0x00FF00; break;
            case test_pattern::blue: leds[i] = 0x0000FF; break;
            case test_pattern::white: leds[i] = four ? 0xFF000000 : 0xFFFFFF; break;
            // Every eighth LED lit, red, green and blue in turn, moving on
            // one LED a step.
            case test_pattern::chase:
                if ((i + 8 - chase_step_ % 8) % 8 == 0)
                    leds[i] = 0xFF0000u >> (8 * ((i / 8) % 3));
                break;
            case test_pattern::off: break;
            }
        }
        std::vector<uint32_t> chain(static_cast<size_t>(o.layout.count));
        place_on_chain(o.layout, leds.data(), chain.data());
        frame.push_back(std::move(chain));
    }
    leds_.show_test(frame);
    count_own_frame((1u << frame.size()) - 1);
}

void pixel_node::count_own_frame(unsigned outputs)
{
    own_frames_.resize(config_.outputs.size());
    for (size_t o = 0; o < own_frames_.size(); o++)
        own_frames_[o] += outputs >> o & 1u;
}

void pixel_node::tick(clock::time_point now)
{
    show_effect(now);
    if (!leds_.testing())
        next_chase_ = clock::time_point::max(); // network data ended the pattern
    if (now < next_chase_)
        return;
    chase_step_++;
    next_chase_ = now + chase_interval;
    draw_test_pattern();
}

clock::time_point pixel_node::next_event() const
{
    const auto effect = effect_outputs_ ? next_effect_ : clock::time_point::max();
    return std::min({network_->next_event(), leds_.testing() ? next_chase_ : clock::time_point::max(),
                     player_.next_event(), effect});
}

void pixel_node::play(clock::time_point now)
{
    const std::time_t wall = std::time(nullptr);
    std::tm local{};
    localtime_r(&wall, &local);
    player_.tick(now, local, network_->protocol_node());
}

bool pixel_node::start(config c, const std::function<void()> &started)
{
    bool ok = false;
    const auto a = find_account(c, ok);
    if (!ok)
        return false;
    if (const auto failed = leds_.start(c)) {
        say(*failed);
        return false;
    }
    network_ = std::make_unique<daemon_node>(c);
    if (const auto refused = network_->start()) {
        say(refused->message);
        return false;
    }
    player_.set_config(c.player);
    if (!multisync_.start(c.player, c.interface, player_))
        return false;
    start_effects(c);
    config_ = std::move(c);
    started();
    return become_account(a);
}

bool pixel_node::become_account(const std::optional<account> &a)
{
    if (!a || account_)
        return true;
    if (!drop_privileges(*a))
        return false;
    account_ = a;
    return true;
}

bool pixel_node::reload()
{
    say("SIGHUP: rereading " + (file_.empty() ? std::string("the built-in configuration") : file_));
    auto fresh = read_config(file_);
    if (!fresh) {
        say("configuration unchanged");
        return true;
    }
    auto next = prepare(std::move(*fresh));
    if (const auto *refused = std::get_if<web::refusal>(&next)) {
        say("SIGHUP: " + refused->message + "; the old configuration keeps running");
        say("configuration unchanged");
        return true;
    }
    return change(std::get<prepared>(std::move(next)), "SIGHUP").alive;
}

std::variant<pixel_node::prepared, web::refusal> pixel_node::prepare(config fresh) const
{
    bool ok = false;
    const auto a = find_account(fresh, ok);
    if (!ok)
        return web::refusal{409, "node.user or node.group: no such account", "node.user"};
    std::vector<std::string> changes = hardware_changes(config_, fresh);
    const bool other_account = account_ && (!a || a->uid != account_->uid || a->gid != account_->gid);
    if (account_ && (!changes.empty() || other_account))
        return web::refusal{409,
                            (changes.empty() ? std::string("node.user or node.group") : joined(changes)) +
                                " changed, which needs a restart: running as " + account_->name +
                                ", the node cannot restart the driver",
                            ""};
    // The new sockets open beside the old ones, so that a configuration
    // whose interface, ports or groups fail leaves the running one as it was.
    auto network = std::make_unique<daemon_node>(fresh);
    if (auto refused = network->start())
        return *refused;
    // Outputs the driver refuses are refused before anything stops.
    if (!changes.empty())
        if (const ws2811_return_t r = leds_.check_restart(fresh); r != WS2811_SUCCESS)
            return web::refusal{400,
                                "output: the driver refuses the new outputs (" + joined(changes) + "): " +
                                    ws2811_get_return_t_str(r),
                                "output"};
    return prepared{std::move(fresh), std::move(network), a, std::move(changes)};
}

pixel_node::change_result pixel_node::change(prepared next, const std::string &why)
{
    sd_notify(0, "RELOADING=1");
    next.network->take_pixels(*network_);
    if (next.changes.empty()) {
        leds_.retune(next.fresh);
    } else {
        say(why + ": restarting the driver: " + joined(next.changes));
        leds_.blank_undriven(config_, next.fresh);
        leds_.stop(false);
        if (const auto failed = leds_.start(next.fresh)) {
            say(*failed);
            say("the new configuration cannot start: starting the old one again");
            if (const auto again = leds_.start(config_)) {
                say(*again);
                say("the old configuration cannot start either: stopping");
                return {false, failed};
            }
            leds_.show(network_->pixels());
            say("running the old configuration again");
            say("configuration unchanged");
            sd_notify(0, "READY=1");
            return {true, failed};
        }
    }
    network_ = std::move(next.network);
    player_.set_config(next.fresh.player);
    if (!multisync_.start(next.fresh.player, next.fresh.interface, player_))
        say(why + ": MultiSync is off until the next change");
    start_effects(next.fresh);
    config_ = std::move(next.fresh);
    configurations_++;
    leds_.show(network_->pixels());
    if (!become_account(next.user))
        return {false, "cannot run as " + next.user->name};
    say("ready");
    sd_notify(0, "READY=1");
    return {};
}

void pixel_node::log_counters()
{
    network_->log_counters();
    if (config_.player.multisync != ws2811d::multisync_mode::off)
        say(multisync_.counters());
    const led_chains::power_figures p = leds_.power();
    std::string line = "power:";
    char figure[96];
    for (size_t o = 0; o < p.current_ma.size(); o++) {
        std::snprintf(figure, sizeof figure, "%s output %zu %.0f mA (peak %.0f mA)", o ? "," : "", o, p.current_ma[o],
                      p.peak_ma[o]);
        line += figure;
    }
    say(line + ", " + std::to_string(p.limited) + " of " + std::to_string(p.frames) + " frames limited");
}

void pixel_node::stop()
{
    log_counters();
    network_.reset();
    leds_.stop(config_.blank_on_exit);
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

// The web page's view of the running node, on the daemon's loop.
class web_view : public web::web_node {
public:
    explicit web_view(pixel_node &running) : running_(running) {}

    web::node_status status() override;
    const config &running() const override { return running_.settings(); }
    // A configuration that passes is kept ready for apply(), which the
    // same task calls once the file is saved.
    std::optional<web::refusal> refuse(const config &fresh) override
    {
        ready_.reset(); // the sockets of one never applied close
        auto next = running_.prepare(fresh);
        if (auto *refused = std::get_if<web::refusal>(&next))
            return std::move(*refused);
        ready_ = std::get<pixel_node::prepared>(std::move(next));
        return std::nullopt;
    }
    std::optional<std::string> apply(const config &fresh) override
    {
        if (!ready_)
            if (const auto refused = refuse(fresh))
                return refused->message;
        const auto result = running_.change(std::move(*std::exchange(ready_, std::nullopt)), "web page");
        if (!result.alive)
            std::exit(exit_runtime); // as a failed reload ends the daemon
        return result.failure;
    }
    void show_test_pattern(web::test_pattern p) override { running_.show_test_pattern(p, clock::now()); }
    web::player_view player() override;
    std::optional<web::refusal> command_player(const web::player_command &c) override;
    std::vector<uint8_t> live_frame() override { return running_.leds().live_frame(); }
    light_state light() override { return running_.light(); }
    void set_light(const light_state &light) override { running_.set_light(light); }
    ws2811d::wled::device_info device(const std::string &peer) override;

private:
    pixel_node &running_;
    std::optional<pixel_node::prepared> ready_;
    clock::time_point started_ = clock::now();
    clock::time_point fps_since_ = clock::now();
    std::vector<uint64_t> fps_frames_;
    std::vector<double> fps_;
};

web::player_view web_view::player()
{
    const auto p = running_.player().state();
    web::player_view v;
    v.sequence = p.sequence;
    v.frame = p.frame;
    v.frames = p.frames;
    v.step_ms = p.step_ms;
    v.playlist = p.playlist;
    v.next_start_minutes = p.next_start_minutes;
    v.multisync = ws2811d::multisync_name(running_.settings().player.multisync);
    v.peers = running_.multisync().peers(clock::now());
    v.frames_shown = p.frames_shown;
    v.frames_skipped = p.frames_skipped;
    return v;
}

std::optional<web::refusal> web_view::command_player(const web::player_command &c)
{
    auto &player = running_.player();
    const auto now = clock::now();
    std::optional<std::string> why;
    switch (c.kind) {
    case web::player_command::play: why = player.play(c.name, now); break;
    case web::player_command::playlist: why = player.play_playlist(c.name, now); break;
    case web::player_command::stop: player.stop(); break;
    }
    if (why)
        return web::refusal{c.kind == web::player_command::playlist ? 404 : 422, *why, ""};
    return std::nullopt;
}

web::node_status web_view::status()
{
    const auto now = clock::now();
    const config &c = running_.settings();
    const daemon_node &d = running_.network();
    web::node_status s;
    s.name = c.short_name;
    s.long_name = c.long_name;
    s.version = WS2811_VERSION;
    s.uptime_seconds = std::chrono::duration<double>(now - started_).count();
    if (running_.test_pattern() != web::test_pattern::off)
        s.test_pattern = web::test_pattern_name(running_.test_pattern());
    // Frames a second over the time since the last look, at least 1 s.
    const double since = std::chrono::duration<double>(now - fps_since_).count();
    fps_frames_.resize(c.outputs.size());
    fps_.resize(c.outputs.size());
    const auto power = running_.leds().power();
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
        out.parallel = o.parallel;
        out.frames = running_.output_frames(i);
        if (since >= 1.0)
            fps_[i] = out.frames >= fps_frames_[i] ? static_cast<double>(out.frames - fps_frames_[i]) / since : 0;
        out.fps = fps_[i];
        out.current_ma = i < power.current_ma.size() ? power.current_ma[i] : 0;
        out.null_pixels = o.layout.null_pixels;
        out.zigzag = o.layout.zigzag;
        s.outputs.push_back(out);
    }
    if (since >= 1.0) {
        for (size_t i = 0; i < fps_frames_.size(); i++)
            fps_frames_[i] = running_.output_frames(i);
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
        out.name = src.name;
        out.priority = src.priority;
        out.universes.assign(src.universes.begin(), src.universes.end());
        out.seen_seconds_ago = std::chrono::duration<double>(now - src.last_seen).count();
        s.sources.push_back(out);
    }
    for (const auto &g : d.groups_not_joined())
        s.groups_not_joined.push_back(
            {ws2811d::dotted(ws2811d::universe_group(g.universe)), g.universe, g.sync, g.error});
    return s;
}

// The machine and the interface's hardware address, as the clients of the
// JSON API want them.
ws2811d::wled::device_info web_view::device(const std::string &peer)
{
    const web::node_status s = status();
    const config &c = running_.settings();
    ws2811d::wled::device_info d;
    d.name = s.name;
    d.product = s.long_name;
    d.version = s.version;
    d.uptime_seconds = s.uptime_seconds;
    double fps = 0;
    for (size_t i = 0; i < s.outputs.size(); i++) {
        d.counts.push_back(s.outputs[i].count);
        d.colours.push_back(c.outputs[i].layout.colours);
        d.current_ma += s.outputs[i].current_ma;
        fps += s.outputs[i].fps;
    }
    d.fps = s.outputs.empty() ? 0 : fps / static_cast<double>(s.outputs.size());
    d.supply_ma = c.power.supply_ma;
    for (const auto &src : s.sources)
        d.live_source = src.protocol;
    utsname machine{};
    if (uname(&machine) == 0) {
        d.arch = machine.machine;
        d.core = machine.release;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, peer.c_str(), &to.sin_addr) == 1) {
        to.sin_port = htons(80);
        if (const auto own = ws2811d::local_address(c.interface, to)) {
            char text[INET_ADDRSTRLEN] = "";
            d.ip = inet_ntop(AF_INET, &*own, text, sizeof text);
        }
    }
    d.mac = ws2811d::hardware_address(c.interface);
    return d;
}

// What the node announces of itself: the page, and the JSON API when on.
ws2811d::announcement announcement_of(const config &c)
{
    return {c.short_name, ws2811d::listen_port(c.http.listen), c.http.listen.front() == '[', c.interface,
            ws2811d::hardware_address(c.interface), c.wled.enabled};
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
    if (opts.check)
        return check_only(*cfg, opts);
    if (!opts.play.empty())
        cfg->player.schedules.clear(); // the one file plays, not what the schedule says

    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&signals, s);
    // Blocked before any thread starts, so that every thread keeps them
    // blocked and they reach the signalfd only.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) {
        say(std::string("signalfd: ") + std::strerror(errno));
        return exit_runtime;
    }

    // The page goes last: the node, its render thread with it, is gone
    // before the server stops, and requests still waiting are refused.
    // Its announcements end first.
    std::unique_ptr<web::web_server> page;
    pixel_node running(opts.config_file);
    web_view view(running);
    std::unique_ptr<ws2811d::announcer> announce;
    const auto start_page = [&] {
        const ws2811d::http_config &http = running.settings().http;
        if (http.enabled)
            page = web::web_server::start({http, opts.config_file, WS2811_VERSION, running.settings().wled}, view, say);
        if (page) {
            running.leds().on_frame_sent(
                [server = page.get()](const std::vector<ws2811_channel_t *> &outputs) { server->publish_frame(outputs); });
            announce = ws2811d::announcer::start(announcement_of(running.settings()), say);
        }
    };
    if (!running.start(std::move(*cfg), start_page))
        return exit_runtime;

    uint64_t watchdog_usec = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdog_usec) > 0 && watchdog_usec > 0;
    const auto watchdog_interval = std::chrono::microseconds(watchdog_usec / 2);
    say("ready");
    sd_notify(0, "READY=1");

    auto now = clock::now();
    if (opts.test) {
        say(std::string("showing the test pattern ") + web::test_pattern_name(*opts.test) + " until stopped");
        running.show_test_pattern(*opts.test, now);
    }
    if (!opts.play.empty()) {
        if (running.player().play_path(opts.play, now)) {
            running.stop();
            return exit_config;
        }
        say("playing " + opts.play);
    }
    auto next_counters = now + counters_interval;
    unsigned configurations_seen = running.configurations();
    auto next_watchdog = now + watchdog_interval;
    for (;;) {
        // A configuration taken by a reload or through the page: the API of
        // home-automation clients and the announcements follow it.
        if (running.configurations() != configurations_seen) {
            configurations_seen = running.configurations();
            if (page)
                page->set_wled(running.settings().wled);
            if (announce)
                announce->update(announcement_of(running.settings()));
        }
        std::vector<pollfd> fds = running.network().poll_fds();
        const size_t network_fds = fds.size();
        for (int fd : running.multisync().fds())
            fds.push_back({fd, POLLIN, 0});
        if (page)
            fds.push_back({page->event_fd(), POLLIN, 0});
        fds.push_back({signal_fd, POLLIN, 0});
        auto next = std::min(running.next_event(), next_counters);
        if (watchdog)
            next = std::min(next, next_watchdog);
        const timespec timeout = poll_timeout(now, next);
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) {
            say(std::string("poll: ") + std::strerror(errno));
            return exit_runtime;
        }
        now = clock::now();
        const size_t sockets = fds.size() - (page ? 2 : 1);
        for (size_t i = 0; i < sockets; i++) {
            if (!(fds[i].revents & POLLIN))
                continue;
            if (i < network_fds)
                running.network().receive_all(fds[i].fd, running.network().protocol_of(fds[i].fd), now);
            else
                running.multisync().receive(fds[i].fd, now, running.player());
        }
        if (!opts.test) {
            running.play(now);
            running.network().tick(now, running.leds());
            running.player().read_ahead();
        }
        if (!opts.play.empty() && running.player().idle()) {
            say(opts.play + ": played to its end");
            running.stop();
            return exit_ok;
        }
        if (page && (fds[sockets].revents & POLLIN))
            page->run_tasks();
        running.tick(now);
        if (now >= next_counters) {
            running.log_counters();
            next_counters = now + counters_interval;
        }
        // A driver stuck in a render is no live node: the watchdog is then
        // left to restart it.
        if (watchdog && now >= next_watchdog) {
            if (running.leds().busy_for(now) < watchdog_interval)
                sd_notify(0, "WATCHDOG=1");
            next_watchdog = now + watchdog_interval;
        }
        if (!(fds.back().revents & POLLIN))
            continue;
        signalfd_siginfo info;
        while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            switch (info.ssi_signo) {
            case SIGUSR1:
                running.log_counters();
                break;
            case SIGHUP:
                if (!running.reload())
                    return exit_runtime;
                if (page)
                    page->set_password(running.settings().http.password_hash);
                break;
            default:
                say(std::string(strsignal(static_cast<int>(info.ssi_signo))) + ": shutting down");
                sd_notify(0, "STOPPING=1");
                running.stop();
                return exit_ok;
            }
        }
    }
}
