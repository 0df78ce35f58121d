// ws2811d's configuration: a TOML file, every key optional, unknown keys
// refused. Errors name the file, the line and the key.
#pragma once

#include "effects.h"
#include "node.h"
#include "player_config.h"
#include "ws2811.h"

#include "toml_parser.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ws2811d {

struct output_config {
    int gpio = 18;
    int strip_type = WS2811_STRIP_GRB;
    int brightness = 255;
    bool invert = false;
    std::optional<double> gamma; // none: linear
    ws2811net::output_layout layout; // count, colours and where the data comes from
    double max_current_ma = 0; // 0: no budget of its own
    // A lane of the parallel output (GPIO 8-23) rather than a chain of
    // the PWM, PCM or SPI output.
    bool parallel = false;
};

// The supply's budget and the model of what the LEDs draw.
struct power_config {
    double supply_ma = 0; // all outputs together; 0: no budget
    double ma_per_colour = 20;
    double idle_ma = 1; // per LED
};

struct http_config {
    bool enabled = true;
    std::string listen = "80";  // "PORT" or "ADDRESS:PORT"
    std::string password_hash;  // crypt(3) form; empty: changes from loopback only
    // Names the page answers to beside the machine's own names and
    // addresses (a name in DNS or a proxy's, say), in lower case.
    std::vector<std::string> hosts;
};

// What the node shows of its own where no sender drives an output.
struct effects_config {
    int priority = 40; // senders above it take over
    ws2811net::effect fx = ws2811net::effect::solid;
    uint32_t colour = 0xFFA000;
    int speed = 128;
    int intensity = 128;
    bool on = false; // the effect shows from the start

    bool operator==(const effects_config &) const = default;
};

// The JSON API of home-automation clients, which send no password.
struct wled_config {
    bool enabled = false;
    // Whose state changes are taken without one; none: the networks of the
    // node's own interfaces.
    std::optional<std::vector<ws2811net::ipv4_network>> allow;
};

struct config {
    std::string short_name = "ws2811d";
    std::string long_name = "ws2811d pixel node";
    std::string interface; // empty: the routing table's choice
    std::vector<ws2811net::ipv4_network> allowed_sources;
    int settle_ms = 10;
    int data_loss_ms = 2500;
    bool blank_on_data_loss = false;
    bool blank_on_exit = true;
    // Once the driver and the sockets are up, the daemon runs as this
    // account, keeping no capability; empty: it stays as it started.
    std::string user;
    std::string group; // empty: the user's own group
    int dma = 10;
    int parallel_dma = 11; // the parallel output's DMA channel
    uint32_t freq = 800000;
    bool enabled[ws2811net::protocol_count] = {true, true, true};
    int max_sources = 4;
    // Networks beside the interfaces' own whose ArtPolls are answered.
    std::vector<ws2811net::ipv4_network> pollers;
    std::vector<output_config> outputs{output_config{}};
    power_config power;
    http_config http;
    player_config player;
    effects_config effects;
    wled_config wled;

    ws2811net::node_settings node_settings() const;
};

// Outputs of each kind a configuration may have.
constexpr size_t max_serial_outputs = 2;
constexpr size_t max_parallel_outputs = WS2811_PARALLEL_CHANNELS;

struct config_error {
    std::string file;
    long line = 0; // 0: the file as a whole
    std::string key;
    std::string message;

    std::string text() const; // "FILE:LINE: KEY: MESSAGE"
};

using config_result = std::variant<config, config_error>;

// The most a configuration file may hold.
constexpr size_t max_config_size = 1 << 20;

config_result parse_config(std::string_view text, const std::string &file);
// Reads a regular file of at most max_config_size bytes; any other kind
// of file, a larger one and read errors are refused with the path.
config_result load_config(const std::string &file);

// The configuration as a TOML table with every key, the file's layout;
// the password hash only with `with_password`.
toml::table to_toml(const config &c, bool with_password);

// A colour "RRGGBB" or "RRGGBBWW" in hex as a word 0xWWRRGGBB, and back.
std::optional<uint32_t> colour_of(std::string_view hex);
std::string colour_text(uint32_t colour);

// The strip keyword's strip-type word (rgb, grb, ..., rgbw, grbw, ...).
std::optional<int> strip_type_of(std::string_view keyword);
const char *strip_keyword(int strip_type);

} // namespace ws2811d
