/*
 * Translates between what the web page sends or shows and the daemon's own types: settings,
 * status, test patterns, the live view and the request headers that carry a password or a host. It
 * keeps no state between calls. Settings pass through TOML both ways: they go out as to_toml and
 * json_of, and come in through toml_of, the checks on file-only keys and parse_config. Input that
 * fails comes back as a refusal with a status, a message and the key at fault, or as an empty
 * optional or false from the header helpers.
 */
#include "web_api.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace ws2811d::web {
namespace {

using nlohmann::json;

// The [node] keys that only the file may change: whom the daemon runs as.
constexpr const char *locked_node_keys[] = {"user", "group"};

// Walks tables and arrays by calling itself and turns each leaf into the JSON type of the same
// kind.
json json_of(const toml::node &n)
{
    if (const auto *t = n.as_table()) {
        json o = json::object();
        for (const auto &[key, value] : *t)
            o[std::string(key.str())] = json_of(value);
        return o;
    }
    if (const auto *a = n.as_array()) {
        json list = json::array();
        for (const auto &value : *a)
            list.push_back(json_of(value));
        return list;
    }
    // value_exact converts nothing, so an integer 1 is not taken for true and 2.0 stays a
    // floating-point number.
    if (const auto v = n.value_exact<bool>())
        return *v;
    if (const auto v = n.value_exact<int64_t>())
        return *v;
    if (const auto v = n.value_exact<double>())
        return *v;
    if (const auto v = n.value_exact<std::string>())
        return *v;
    // Dates and times match none of the kinds above and come out as null.
    return nullptr;
}

// Thrown from any depth of toml_of and caught in config_from_json, so the full path of the key
// reaches the answer without each level passing it on.
struct bad_value {
    std::string key;
    std::string message;
};

// A JSON value as TOML; `key` names it in an error.
std::unique_ptr<toml::node> toml_of(const json &j, const std::string &key, int depth)
{
    // The body itself is depth 0, so values may sit up to four levels below it. The limit also
    // bounds the recursion on input that a client chooses.
    if (depth > 4)
        throw bad_value{key, "nested too deeply"};
    switch (j.type()) {
    case json::value_t::object: {
        auto t = std::make_unique<toml::table>();
        // The path grows on the way down: "output", then "output[1]" from the array branch, then
        // "output[1].gpio". The top level has an empty key, so no dot is put in front.
        for (const auto &[k, v] : j.items())
            t->insert(k, std::move(*toml_of(v, key.empty() ? k : key + "." + k, depth + 1)));
        return t;
    }
    case json::value_t::array: {
        auto a = std::make_unique<toml::array>();
        for (size_t i = 0; i < j.size(); i++)
            a->push_back(std::move(*toml_of(j[i], key + "[" + std::to_string(i) + "]", depth + 1)));
        return a;
    }
    case json::value_t::boolean:
        return std::make_unique<toml::value<bool>>(j.get<bool>());
    case json::value_t::number_integer:
        return std::make_unique<toml::value<int64_t>>(j.get<int64_t>());
    case json::value_t::number_unsigned:
        // TOML integers are signed 64-bit, while the JSON library stores non-negative numbers as
        // unsigned. Without this test 9223372036854775808 would turn negative in the cast.
        if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            throw bad_value{key, "too large"};
        return std::make_unique<toml::value<int64_t>>(static_cast<int64_t>(j.get<uint64_t>()));
    case json::value_t::number_float:
        if (!std::isfinite(j.get<double>()))
            throw bad_value{key, "not a number"};
        return std::make_unique<toml::value<double>>(j.get<double>());
    case json::value_t::string:
        return std::make_unique<toml::value<std::string>>(j.get<std::string>());
    default:
        throw bad_value{key, "null is no value"};
    }
}

// Whether `key` of `table` in the body differs from the running one.
bool changes(const toml::table &body, const toml::table &running, const char *table, const std::string &key)
{
    // at_path gives an empty view when the table is missing, and as_table on that gives null, so a
    // missing table reads like a missing key.
    const toml::node *b = body.at_path(table).as_table() ? body.at_path(table).as_table()->get(key) : nullptr;
    if (!b)
        return false; // left out: kept
    const toml::table *r = running.at_path(table).as_table();
    const toml::node *now = r ? r->get(key) : nullptr;
    // A key that the running settings lack counts as changed. Comparing as JSON goes by value, so
    // 1 and 1.0 are equal.
    return !now || json_of(*b) != json_of(*now);
}

// Replaces `key` of `table` in `body` by the running value, or removes it.
void keep(toml::table &body, const toml::table &running, const char *table, const std::string &key)
{
    toml::table *b = body[table].as_table();
    const toml::table *r = running.at_path(table).as_table();
    const toml::node *now = r ? r->get(key) : nullptr;
    // A body without the table gets one only when there is a running value to put in it.
    if (!b && now)
        b = body.insert_or_assign(table, toml::table{}).first->second.as_table();
    if (!b)
        return;
    // insert leaves an existing key as it is, so the old value must be erased first.
    b->erase(key);
    if (now)
        b->insert(key, *now);
}

std::string toml_text(const toml::table &t)
{
    std::ostringstream out;
    out << toml::toml_formatter(t, toml::format_flags::none);
    return out.str();
}

uint8_t scaled(const ws2811_channel_t &ch, uint32_t word, int shift)
{
    const uint32_t byte = (word >> shift) & 0xFF;
    // Brightness 255 leaves the byte as it is, since it multiplies by 256 and divides by 256. At
    // 128 a byte of 200 becomes 200 * 129 / 256 = 100, which then selects the gamma entry if there
    // is a table.
    const uint32_t index = (byte * (ch.brightness + 1u)) >> 8;
    return ch.gamma ? ch.gamma[index] : static_cast<uint8_t>(index);
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // Whatever is outside the alphabet, spaces and line breaks included, makes base64_decode
    // refuse the whole text.
    return -1;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    // Padding is dropped and not counted, so text without it decodes as well.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        const int v = base64_value(c);
        if (v < 0)
            return std::nullopt;
        bits = bits << 6 | static_cast<uint32_t>(v);
        held += 6;
        // Each character adds 6 bits, and a byte is taken whenever 8 are held. "YWI=" loses its
        // padding, gives 18 bits and so the two bytes "ab"; the 2 bits left over are dropped.
        // Older bits may run off the top of the word, as at most 12 are in use.
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    return out;
}

bool iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 127 can be,
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

json state_json(const node_status &s)
{
    json outputs = json::array();
    for (const auto &o : s.outputs) {
        // Rates are rounded to one decimal and the current to whole units, so 24.46 frames per
        // second is sent as 24.5.
        json j = {{"gpio", o.gpio},
                  {"parallel", o.parallel},
                  {"count", o.count},
                  {"strip", o.strip},
                  {"brightness", o.brightness},
                  {"universe", o.universe},
                  {"universes", o.universes},
                  {"frames", o.frames},
                  {"fps", std::round(o.fps * 10) / 10},
                  {"current_ma", std::round(o.current_ma)},
                  {"null_pixels", o.null_pixels},
                  {"zigzag", o.zigzag}};
        // No gamma value is sent as null, so the key is there either way.
        j["gamma"] = o.gamma ? json(*o.gamma) : json(nullptr);
        outputs.push_back(j);
    }
    json counters = json::object();
    for (const auto &c : s.counters)
        counters[c.protocol] = {{"enabled", c.enabled}, {"packets", c.packets}, {"frames", c.frames},
                                {"sources", c.sources}, {"dropped", c.drops}};
    json sources = json::array();
    for (const auto &src : s.sources)
        sources.push_back({{"protocol", src.protocol},
                           {"id", src.id},
                           {"name", src.name},
                           {"priority", src.priority},
                           {"universes", src.universes},
                           {"last_seen_s", std::round(src.seen_seconds_ago * 10) / 10}});
    json not_joined = json::array();
    for (const auto &g : s.groups_not_joined)
        not_joined.push_back({{"group", g.group}, {"universe", g.universe}, {"sync", g.sync}, {"error", g.error}});
    return {{"name", s.name},
            {"long_name", s.long_name},
            {"version", s.version},
            {"uptime_s", std::floor(s.uptime_seconds)},
            {"test_pattern", s.test_pattern.empty() ? json(nullptr) : json(s.test_pattern)},
            {"outputs", outputs},
            {"counters", counters},
            {"sources", sources},
            {"groups_not_joined", not_joined},
            {"http",
             {{"password_set", s.http.password_set},
              {"requests", s.http.requests},
              {"refused", s.http.refused},
              {"wrong_password", s.http.wrong_password},
              {"live_views", s.http.live_views}}}};
}

json config_json(const config &c)
{
    return json_of(to_toml(c, false));
}

std::variant<config, refusal> config_from_json(std::string_view body, const config &running)
{
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // next line refuses.
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return refusal{400, "the body must be a JSON object with the configuration file's tables", ""};
    toml::table table;
    try {
        auto node = toml_of(j, "", 0);
        // The body was checked to be an object, so the top node is a table and as_table is not
        // null.
        table = std::move(*node->as_table());
    } catch (const bad_value &e) {
        return refusal{400, e.key + ": " + e.message, e.key};
    }
    const toml::table now = to_toml(running, true);
    if (const toml::node *h = table.get("http")) {
        if (!h->is_table())
            return refusal{400, "http: must be a table", "http"};
        for (const auto &[key, value] : *h->as_table()) {
            const std::string k(key.str());
            // The password is refused by its mere presence, even if it equals the running one. The
            // other keys are refused only when they differ, so a page may send the table back as
            // it got it.
            if (k == "password" || changes(table, now, "http", k))
                return refusal{403, "http." + k + ": the [http] table is changed in the configuration file only",
                               "http." + k};
        }
    }
    // A node that is no table is passed over here and left for parse_config to judge.
    if (const toml::node *n = table.get("node"); n && n->is_table())
        for (const char *k : locked_node_keys)
            if (changes(table, now, "node", k))
                return refusal{403, std::string("node.") + k + ": changed in the configuration file only",
                               std::string("node.") + k};
    // The running table replaces the body's as a whole, so keys that the body left out keep their
    // running values. The erase is needed because insert does not overwrite, and the dereference
    // needs to_toml to have written an http table.
    table.erase("http");
    table.insert("http", *now.get("http"));
    if (table.get("node") && table.get("node")->is_table())
        for (const char *k : locked_node_keys)
            keep(table, now, "node", k);
    // Going through text puts a request before the same parser as a configuration file, so the
    // limits on values need no second copy here.
    auto result = parse_config(toml_text(table), "request");
    if (auto *e = std::get_if<config_error>(&result))
        return refusal{400, (e->key.empty() ? "" : e->key + ": ") + e->message, e->key};
    return std::get<config>(std::move(result));
}

std::string config_file_text(const config &c)
{
    return "# ws2811d configuration, saved from its web page.\n\n" + toml_text(to_toml(c, true)) + "\n";
}

const char *test_pattern_name(test_pattern p)
{
    // Indexed by the enum's value, so the names must stand in the order of the enumerators. A new
    // pattern needs its name here, and the loop in test_pattern_from_json must still end at the
    // last one.
    static const char *const names[] = {"off", "red", "green", "blue", "white", "chase"};
    return names[static_cast<int>(p)];
}

std::variant<test_pattern, refusal> test_pattern_from_json(std::string_view body)
{
    const json j = json::parse(body, nullptr, false);
    const auto p = j.is_object() ? j.find("pattern") : j.end();
    // The size test refuses an object with members beside "pattern". The type is tested first,
    // because the iterator means something only for an object.
    if (j.is_object() && p != j.end() && p->is_string() && j.size() == 1)
        for (int i = 0; i <= static_cast<int>(test_pattern::chase); i++)
            if (*p == test_pattern_name(static_cast<test_pattern>(i)))
                return static_cast<test_pattern>(i);
    return refusal{400, "pattern: must be {\"pattern\": \"red\", \"green\", \"blue\", \"white\", \"chase\" or \"off\"}",
                   "pattern"};
}

int live_view_step(int total_leds)
{
    // Divides rounding up, so that no more than live_view_leds LEDs are sampled. If that limit
    // were 1000, 2500 LEDs would give 3499 / 1000 = 3 and 834 samples; no LEDs at all still give
    // 1, which keeps the modulo in live_message valid.
    return std::max(1, (total_leds + live_view_leds - 1) / live_view_leds);
}

std::vector<uint8_t> live_message(const std::vector<const ws2811_channel_t *> &outputs)
{
    int total = 0;
    // An output without an LED buffer is left out of the total here and of the message below; the
    // two must agree for the step to fit.
    for (const ws2811_channel_t *ch : outputs)
        if (ch->leds)
            total += ch->count;
    const int step = live_view_step(total);
    // Two leading bytes, then red, green and blue for each sampled LED.
    std::vector<uint8_t> message{'L', 1};
    message.reserve(2 + 3 * static_cast<size_t>(std::min(total, live_view_leds)));
    int index = 0;
    for (const ws2811_channel_t *output : outputs) {
        const ws2811_channel_t &ch = *output;
        if (!ch.leds)
            continue;
        // Any of the top four bits in the strip type marks a strip with a white channel, held in
        // the top byte of each LED word.
        const bool four = (static_cast<uint32_t>(ch.strip_type) & 0xF0000000u) != 0;
        // index runs on across outputs, so the sampling does not restart with each one. With a
        // step of 3 and 10 LEDs on the first output, that output gives LEDs 0, 3, 6 and 9 and the
        // next one starts at its LED 2, which is 12 overall.
        for (int i = 0; i < ch.count; i++, index++) {
            if (index % step)
                continue;
            const uint32_t w = ch.leds[i];
            const unsigned white = four ? scaled(ch, w, 24) : 0;
            // White is added to each colour after scaling, as the message has three bytes per LED.
            // The sum is capped: red 200 with white 100 gives 255, where the cast alone would wrap
            // to 44.
            for (int shift : {16, 8, 0})
                message.push_back(static_cast<uint8_t>(std::min(255u, scaled(ch, w, shift) + white)));
        }
    }
    return message;
}

// An empty optional means that no usable credentials were sent, while "admin:" alone gives an
// empty password, so callers can tell the two apart.
std::optional<std::string> basic_password(std::string_view header)
{
    constexpr std::string_view scheme = "Basic ";
    if (header.size() < scheme.size() || !iequal(header.substr(0, scheme.size()), scheme))
        return std::nullopt;
    header.remove_prefix(scheme.size());
    while (!header.empty() && header.front() == ' ')
        header.remove_prefix(1);
    const auto decoded = base64_decode(header);
    constexpr std::string_view user = "admin:";
    // The user name must match exactly, letter case included. Only this prefix is cut off, so a
    // password may contain colons itself.
    if (!decoded || decoded->compare(0, user.size(), user) != 0)
        return std::nullopt;
    return decoded->substr(user.size());
}

// Compares the host and port of an Origin header with the Host header, ignoring letter case. An
// origin of "null" has no "://" and so matches nothing.
bool same_origin(std::string_view origin, std::string_view host)
{
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos || host.empty())
        return false;
    const std::string_view scheme = origin.substr(0, scheme_end);
    if (!iequal(scheme, "http") && !iequal(scheme, "https"))
        return false;
    std::string_view origin_host = origin.substr(scheme_end + 3);
    if (!origin_host.empty() && origin_host.back() == '/')
        origin_host.remove_suffix(1);
    // The default port may be written out in one and left out in the other.
    auto without_default_port = [&](std::string_view h) {
        // The Host header carries no scheme, so the origin's scheme decides the default port for
        // both sides. Under https "node:443" equals "node", while "node:80" keeps its port and
        // does not.
        const std::string_view port = iequal(scheme, "https") ? ":443" : ":80";
        if (h.size() > port.size() && h.substr(h.size() - port.size()) == port)
            h.remove_suffix(port.size());
        return h;
    };
    return iequal(without_default_port(origin_host), without_default_port(host));
}

// Gives the bare host of a Host header in lower case, without port or brackets, and nothing if it
// is malformed. "Node.Local.:8080" splits at the colon, loses its final dot and becomes
// "node.local".
std::optional<std::string> host_of(std::string_view header)
{
    std::string_view name = header;
    std::string_view port;
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // An IPv6 address has colons of its own, so the bracket and not the first colon ends it.
        // The port must be taken before name is cut down, as close counts from the opening
        // bracket.
        port = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (name.empty() || name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return std::nullopt;
    } else {
        const auto colon = name.find(':');
        if (colon != std::string_view::npos) {
            port = name.substr(colon);
            name = name.substr(0, colon);
        }
        // A final dot only marks a full domain name, so both spellings give the same host. One dot
        // is removed, and a name of just a dot ends up empty and is refused.
        if (!name.empty() && name.back() == '.')
            name.remove_suffix(1);
        // 253 characters is the longest a DNS name can be in text form.
        if (name.empty() || name.size() > 253 ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
                std::string_view::npos)
            return std::nullopt;
    }
    // What follows the host must be a colon and one to five digits. Only this form is checked,
    // since the number itself is dropped.
    if (!port.empty() && (port.front() != ':' || port.size() < 2 || port.size() > 6 ||
                          port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return std::nullopt;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

} // namespace ws2811d::web
