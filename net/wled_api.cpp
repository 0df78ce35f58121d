/*
 * Translates between the light's state and the JSON that home-automation clients exchange, without
 * touching sockets or LEDs. In one direction, plain builders turn a light_state or device_info
 * into answers. In the other, changed_state parses a body, edits a copy of the current light
 * through the read helpers, and returns either the whole new state or a refusal. The helpers
 * report a bad value by throwing bad_value, which changed_state turns into a 400. Nothing is kept
 * between calls, so the caller has to store the returned light for a change to take effect.
 */
#include "wled_api.h"

#include "config.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ws2811d::wled {
namespace {

using nlohmann::json;
using ws2811net::effect_count;
using ws2811net::light_state;
using ws2811net::segment_state;

// Sets the highest "pal" accepted and the "palcount" reported; palettes_json must list as many
// names.
constexpr int palette_count = 1;
// Bits, combined with OR: an output with both reports 3.
constexpr int capability_rgb = 1, capability_white = 2;

json colour_json(uint32_t c, bool white)
{
    // Shifts bind tighter than &, so 0xFF8000 gives [255, 128, 0]. White sits in the top byte.
    json j = {c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF};
    if (white)
        j.push_back(c >> 24);
    return j;
}

// Thrown by refuse and caught in changed_state alone. It does not derive from std::exception, so a
// reader called outside that try block would let it escape a handler for standard exceptions.
struct bad_value {
    std::string key;
    std::string message;
};

[[noreturn]] void refuse(const std::string &key, const std::string &message)
{
    throw bad_value{key, message};
}

// Fractions are refused, even 1.0, since JSON stores them as floating point. Both limits are
// inclusive.
int integer(const json &v, const std::string &key, int low, int high)
{
    if (!v.is_number_integer() && !v.is_number_unsigned())
        refuse(key, "must be an integer");
    // Compared at 64 bits before narrowing: 4294967296 is refused instead of turning into 0.
    const auto n = v.get<long long>();
    if (n < low || n > high)
        refuse(key, "must be " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(n);
}

// true, false, or "t": the other of `now`.
bool switch_value(const json &v, const std::string &key, bool now)
{
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_string() && v.get<std::string>() == "t")
        return !now;
    refuse(key, "must be true, false or \"t\"");
}

bool boolean(const json &v, const std::string &key)
{
    if (!v.is_boolean())
        refuse(key, "must be true or false");
    return v.get<bool>();
}

// [R, G, B], [R, G, B, W] or "RRGGBB" / "RRGGBBWW"; null or [] leave the
// colour as it is.
void read_colour(const json &v, const std::string &key, uint32_t &colour)
{
    if (v.is_null() || (v.is_array() && v.empty()))
        return;
    if (v.is_string()) {
        const auto c = colour_of(v.get<std::string>());
        if (!c)
            refuse(key, "must be [R, G, B], [R, G, B, W] or \"RRGGBB\"");
        colour = *c;
        return;
    }
    if (!v.is_array() || v.size() < 3 || v.size() > 4)
        refuse(key, "must be [R, G, B], [R, G, B, W] or \"RRGGBB\"");
    // Gathered apart from `colour`, which stays untouched if a component is refused. Components 0
    // to 3 shift by 16, 8, 0 and 24: [255, 128, 0, 64] becomes 0x40FF8000. A list of three sets
    // white to 0.
    uint32_t c = 0;
    for (size_t i = 0; i < v.size(); i++)
        c |= static_cast<uint32_t>(integer(v[i], key + "[" + std::to_string(i) + "]", 0, 255))
             << (i == 3 ? 24 : 16 - 8 * i);
    colour = c;
}

// One segment's part of a change; true when it changed what the effect
// draws (which then shows).
bool read_segment(const json &s, const std::string &key, segment_state &seg)
{
    // Colours, effect, speed, intensity and palette set this. Switch, brightness, selection and
    // direction do not, so changing those leaves a hidden effect hidden.
    bool drawn = false;
    // The bounds are the output's: checked, never moved.
    for (const char *bound : {"start", "stop", "len", "grp", "spc", "of"})
        if (s.contains(bound))
            integer(s[bound], key + "." + bound, -65535, 65535);
    // With several target segments, "t" flips each from its own state, not all to one value.
    if (s.contains("on"))
        seg.on = switch_value(s["on"], key + ".on", seg.on);
    if (s.contains("bri"))
        seg.brightness = integer(s["bri"], key + ".bri", 0, 255);
    if (s.contains("col")) {
        const json &col = s["col"];
        // This size check keeps the index into seg.colours in range below. A shorter list leaves
        // the remaining colours alone.
        if (!col.is_array() || col.size() > seg.colours.size())
            refuse(key + ".col", "must be a list of up to 3 colours");
        for (size_t i = 0; i < col.size(); i++)
            read_colour(col[i], key + ".col[" + std::to_string(i) + "]", seg.colours[i]);
        // Set even for an empty list or null entries, which change no colour.
        drawn = true;
    }
    if (s.contains("fx")) {
        // The range check comes before the cast, so the enum holds an index that effects_json
        // lists too.
        seg.fx = static_cast<ws2811net::effect>(integer(s["fx"], key + ".fx", 0, effect_count - 1));
        drawn = true;
    }
    if (s.contains("sx")) {
        seg.speed = integer(s["sx"], key + ".sx", 0, 255);
        drawn = true;
    }
    if (s.contains("ix")) {
        seg.intensity = integer(s["ix"], key + ".ix", 0, 255);
        drawn = true;
    }
    if (s.contains("pal")) {
        seg.palette = integer(s["pal"], key + ".pal", 0, palette_count - 1);
        drawn = true;
    }
    if (s.contains("sel"))
        seg.selected = boolean(s["sel"], key + ".sel");
    if (s.contains("rev"))
        seg.reverse = boolean(s["rev"], key + ".rev");
    return drawn;
}

void read_segments(const json &seg, light_state &light)
{
    // Is -1 when there are no segments; any "id" is then refused.
    const int last = static_cast<int>(light.segments.size()) - 1;
    // `fallback` is the segment meant when there is no "id": the item's position in a list, or -1
    // for the selected ones. A position past the last segment picks no target, so with two
    // segments a third item without an id is ignored and its values go unchecked.
    auto one = [&](const json &s, const std::string &key, int fallback) {
        if (!s.is_object())
            refuse(key, "must be an object");
        std::vector<size_t> targets;
        if (s.contains("id"))
            targets.push_back(static_cast<size_t>(integer(s["id"], key + ".id", 0, last)));
        else if (fallback >= 0 && fallback <= last)
            targets.push_back(static_cast<size_t>(fallback));
        else if (fallback < 0)
            for (size_t i = 0; i < light.segments.size(); i++)
                if (light.segments[i].selected)
                    targets.push_back(i);
        for (size_t t : targets)
            if (read_segment(s, key, light.segments[t]))
                light.effect_shown = true;
    };
    if (seg.is_object()) {
        one(seg, "seg", -1); // without an id: every selected segment
        return;
    }
    if (!seg.is_array())
        refuse("seg", "must be a segment or a list of them");
    // Items apply in order, so two with the same id both take effect and the later wins where they
    // overlap.
    for (size_t i = 0; i < seg.size(); i++)
        one(seg[i], "seg[" + std::to_string(i) + "]", static_cast<int>(i));
}

// "1.2.3" as 10203: the clients take the build as a number.
long build_id(const std::string &version)
{
    long id = 0;
    size_t at = 0;
    for (int part = 0; part < 3; part++) {
        long n = 0;
        while (at < version.size() && version[at] >= '0' && version[at] <= '9')
            n = n * 10 + (version[at++] - '0');
        // Each part gets two decimal digits; the cap at 99 keeps a large part from spilling into
        // its neighbour. "0.14.0" goes 0, 14, 1400.
        id = id * 100 + std::min(n, 99L);
        // Steps over one separator, whatever it is, and stays put at the end, so missing parts
        // count as 0: "1.2" gives 10200.
        at += at < version.size();
    }
    return id;
}

} // namespace

json state_json(const light_state &light, const std::vector<int> &counts)
{
    json segments = json::array();
    for (size_t i = 0; i < light.segments.size(); i++) {
        const segment_state &s = light.segments[i];
        // Segments beyond the known counts are reported with length 0 instead of reading past the
        // vector.
        const int count = i < counts.size() ? counts[i] : 0;
        json col = json::array();
        for (uint32_t c : s.colours)
            col.push_back(colour_json(c, false));
        // Each segment counts its LEDs from 0, so stop equals len; config_json is where outputs
        // are laid end to end.
        segments.push_back({{"id", i},
                            {"start", 0},
                            {"stop", count},
                            {"len", count},
                            {"grp", 1},
                            {"spc", 0},
                            {"of", 0},
                            {"on", s.on},
                            {"frz", false},
                            {"bri", s.brightness},
                            {"cct", 127},
                            {"col", col},
                            {"fx", static_cast<int>(s.fx)},
                            {"sx", s.speed},
                            {"ix", s.intensity},
                            {"pal", s.palette},
                            {"sel", s.selected},
                            {"rev", s.reverse},
                            {"mi", false}});
    }
    return {{"on", light.on},
            {"bri", light.brightness},
            {"transition", light.transition},
            {"ps", -1},
            {"pl", -1},
            {"nl", {{"on", false}, {"dur", 60}, {"mode", 1}, {"tbri", 0}, {"rem", -1}}},
            {"udpn", {{"send", false}, {"recv", false}}},
            {"lor", 0},
            {"mainseg", 0},
            {"seg", segments}};
}

// The overall "lc" is the OR of the per-output values: outputs of 3 and 4 colours give seglc [1,
// 3], lc 3 and rgbw true.
json info_json(const device_info &d)
{
    json seglc = json::array();
    int lc = 0;
    bool white = false;
    for (int c : d.colours) {
        const int caps = capability_rgb | (c == 4 ? capability_white : 0);
        seglc.push_back(caps);
        lc |= caps;
        white = white || c == 4;
    }
    const int total = std::accumulate(d.counts.begin(), d.counts.end(), 0);
    // "ver" is the API level followed, while "vid" and "node_version" carry the node's own
    // version. Measured figures are rounded to whole numbers.
    return {{"ver", api_version},
            {"vid", build_id(d.version)},
            {"node_version", d.version},
            {"leds",
             {{"count", total},
              {"pwr", std::lround(d.current_ma)},
              {"fps", std::lround(d.fps)},
              {"maxpwr", std::lround(d.supply_ma)},
              {"maxseg", d.counts.size()},
              {"rgbw", white},
              {"wv", white},
              {"cct", false},
              {"lc", lc},
              {"seglc", seglc}}},
            {"str", false},
            {"name", d.name},
            {"udpport", 0},
            {"live", !d.live_source.empty()},
            {"lm", d.live_source},
            {"lip", ""},
            {"ws", d.websockets},
            {"fxcount", effect_count},
            {"palcount", palette_count},
            {"wifi", {{"bssid", ""}, {"rssi", 0}, {"signal", 100}, {"channel", 0}}},
            {"fs", {{"u", 0}, {"t", 0}, {"pmt", 0}}},
            {"ndc", 0},
            {"arch", d.arch},
            {"core", d.core},
            {"freeheap", 0},
            {"uptime", std::lround(d.uptime_seconds)},
            {"opt", 0},
            {"brand", "ws2811d"},
            {"product", d.product},
            {"mac", d.mac},
            {"ip", d.ip}};
}

// A name's position in the list is the number clients send back as "fx".
json effects_json()
{
    json list = json::array();
    for (int i = 0; i < effect_count; i++)
        list.push_back(ws2811net::effect_name(static_cast<ws2811net::effect>(i)));
    return list;
}

json palettes_json()
{
    return json::array({"Default"});
}

// Outputs follow one another in a single numbering: counts of 100 and 50 start at 0 and 100, total
// 150. `colours` is read by the index of `counts`, so it must be at least as long.
json config_json(const device_info &d)
{
    json instances = json::array();
    int start = 0;
    for (size_t i = 0; i < d.counts.size(); i++) {
        instances.push_back({{"start", start}, {"len", d.counts[i]}, {"rgbw", d.colours[i] == 4}});
        start += d.counts[i];
    }
    // The inner double braces matter: {"name", d.name} alone would become a two-item array, not an
    // object.
    return {{"id", {{"name", d.name}}}, {"hw", {{"led", {{"total", start}, {"ins", instances}}}}}};
}

// A change is all or nothing: one bad value discards the edits already made to the copy, and
// `current` is never written.
std::variant<state_change, web::refusal> changed_state(std::string_view body, const light_state &current)
{
    // With exceptions off, a syntax error yields a discarded value, tested next.
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return web::refusal{400, "the body must be a JSON object with the parts of the state to change", ""};
    state_change change{current, false};
    light_state &light = change.light;
    try {
        // Each key is tested with contains first, because operator[] on a const object must not be
        // given a missing key.
        if (j.contains("on")) {
            light.on = switch_value(j["on"], "on", light.on);
            // Switched on, the light shows what it was given.
            light.effect_shown = light.effect_shown || light.on;
        }
        if (j.contains("bri"))
            light.brightness = integer(j["bri"], "bri", 0, 255);
        if (j.contains("transition"))
            light.transition = integer(j["transition"], "transition", 0, 65535);
        if (j.contains("seg"))
            read_segments(j["seg"], light);
        if (j.contains("v"))
            change.full_answer = boolean(j["v"], "v");
    } catch (const bad_value &e) {
        // The key is the full path to the value, for example "seg[1].col[0][2]: must be 0 to 255".
        return web::refusal{400, e.key + ": " + e.message, e.key};
    }
    return change;
}

} // namespace ws2811d::wled
