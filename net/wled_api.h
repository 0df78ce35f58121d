// The JSON API of home-automation clients and phone apps (the one ESP
// LED controllers answer), without I/O: the light's state and the
// device's info as they expect them, and a state change from a request
// body. Each output is one segment.
#pragma once

#include "effects.h"
#include "web_api.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ws2811d::wled {

// The API level followed, as `info.ver`.
constexpr const char *api_version = "0.14.0";

struct device_info {
    std::string name;
    std::string product;
    std::string version;   // the node's own
    std::string mac;       // 12 hex digits, "" when unknown
    std::string ip;        // the address the client reached
    std::string arch;      // the machine, as uname says
    std::string core;      // the kernel's release
    double uptime_seconds = 0;
    std::vector<int> counts;  // LEDs per output
    std::vector<int> colours; // 3 or 4 per output
    double fps = 0;           // the outputs' mean
    double current_ma = 0;    // all outputs' estimate
    double supply_ma = 0;     // the supply's budget; 0: none
    std::string live_source;  // the protocol that drives an output now; "": none
    int websockets = 0;
};

nlohmann::json state_json(const ws2811net::light_state &light, const std::vector<int> &counts);
nlohmann::json info_json(const device_info &d);
nlohmann::json effects_json();
nlohmann::json palettes_json();
// GET /json/cfg: what the clients read of the configuration, which the
// API never changes.
nlohmann::json config_json(const device_info &d);

struct state_change {
    ws2811net::light_state light;
    bool full_answer = false; // "v": true
};

// The state after the change a body describes: unknown keys ignored,
// bad values refused with 400 naming the key. Segment bounds are the
// outputs' and do not move.
std::variant<state_change, web::refusal> changed_state(std::string_view body, const ws2811net::light_state &current);

} // namespace ws2811d::wled
