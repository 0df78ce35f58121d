// The web API without I/O: the node's state and configuration as JSON, a
// configuration or a test pattern from a request body, the live view's
// messages, and the checks on a request's headers. The server and the
// fuzz target call these directly.
#pragma once

#include "config.h"

#include "ws2811.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ws2811d::web {

struct output_status {
    int gpio = 0;
    bool parallel = false; // a lane of the parallel output
    int count = 0;
    std::string strip;
    int brightness = 0;
    std::optional<double> gamma;
    int universe = 0;
    int universes = 0;
    uint64_t frames = 0;
    double fps = 0;
    double current_ma = 0; // the last frame's estimate
    // How the chain is wired: the first null_pixels LEDs dark, then runs
    // of zigzag LEDs (0: one run), every second one backwards: a matrix.
    int null_pixels = 0;
    int zigzag = 0;
};

struct protocol_status {
    std::string protocol;
    bool enabled = false;
    uint64_t packets = 0;
    uint64_t frames = 0;
    size_t sources = 0;
    std::map<std::string, uint64_t> drops;
};

struct source_status {
    std::string protocol;
    std::string id;   // an E1.31 CID, an Art-Net sender's address
    std::string name; // what the source calls itself, where its protocol says
    int priority = 0;
    std::vector<int> universes;
    double seen_seconds_ago = 0;
};

struct http_status {
    bool password_set = false;
    uint64_t requests = 0;
    uint64_t refused = 0;
    uint64_t wrong_password = 0;
    uint64_t live_views = 0; // WebSocket connections open now
};

// A multicast group the node waits to join (no route or interface yet).
struct group_status {
    std::string group;
    int universe = 0;
    bool sync = false;
    std::string error;
};

struct node_status {
    std::string name;
    std::string long_name;
    std::string version;
    double uptime_seconds = 0;
    std::string test_pattern; // empty: none shown
    std::vector<output_status> outputs;
    std::vector<protocol_status> counters;
    std::vector<source_status> sources;
    std::vector<group_status> groups_not_joined;
    http_status http;
};

nlohmann::json state_json(const node_status &s);
// The configuration with the file's keys, without the password.
nlohmann::json config_json(const config &c);

// Why a request is refused: the HTTP status and a message.
struct refusal {
    int status;
    std::string message;
    std::string key; // the configuration key at fault, if any
};

// The configuration a PUT body describes, checked as the file is checked.
// The [http] table and the keys `locked_node_keys` of [node] stay those of
// `running` (the password included); a body that would change them is
// refused with 403.
std::variant<config, refusal> config_from_json(std::string_view body, const config &running);
// The configuration as the file to write, password included.
std::string config_file_text(const config &c);

enum class test_pattern { off, red, green, blue, white, chase };
const char *test_pattern_name(test_pattern p);
std::variant<test_pattern, refusal> test_pattern_from_json(std::string_view body);

// The live view shows at most this many LEDs: beyond it every n-th one.
constexpr int live_view_leds = 1024;
int live_view_step(int total_leds);
// 'L', 1, then R, G, B of every `live_view_step`-th LED of the outputs'
// channels in order, as they go out: after brightness and gamma (and so
// any power budget, which scales the gamma table), a white byte added to
// each colour.
std::vector<uint8_t> live_message(const std::vector<const ws2811_channel_t *> &outputs);

// The password of an "Authorization: Basic ..." header for the user
// "admin"; nothing for any other header.
std::optional<std::string> basic_password(std::string_view header);
// Whether an Origin header names the host the request was sent to.
bool same_origin(std::string_view origin, std::string_view host);
// The name or address a Host header names, in lower case, without its port,
// an IPv6 address's brackets or a name's final dot; nothing when the
// header is no host, with or without a port.
std::optional<std::string> host_of(std::string_view header);

} // namespace ws2811d::web
