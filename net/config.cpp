/*
 * Turns TOML text into a checked config, or into a single config_error that names the file, the
 * line, the key and the reason. load_config reads a regular file of bounded size and hands its
 * text to parse_config, which refuses non-ASCII bytes, parses the TOML and passes the root table
 * to read. There a table_reader per table copies values over the defaults already in config, so an
 * absent key keeps its default. The first bad value throws a config_failure, which parse_config
 * turns back into a returned error. Order matters: playlists come before the schedules that name
 * them, outputs and power before the budget check, and each reader's finish after its last read.
 */
#include "config.h"

#include "e131.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toml_parser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace ws2811d {
namespace {

constexpr int colours_three = 3, colours_four = 4;

// One shift per colour byte, in the order the strip takes them.
constexpr std::pair<std::string_view, int> strip_keywords[] = {
    {"rgb", WS2811_STRIP_RGB},   {"rbg", WS2811_STRIP_RBG},   {"grb", WS2811_STRIP_GRB},
    {"gbr", WS2811_STRIP_GBR},   {"brg", WS2811_STRIP_BRG},   {"bgr", WS2811_STRIP_BGR},
    {"rgbw", SK6812_STRIP_RGBW}, {"rbgw", SK6812_STRIP_RBGW}, {"grbw", SK6812_STRIP_GRBW},
    {"gbrw", SK6812_STRIP_GBRW}, {"brgw", SK6812_STRIP_BRGW}, {"bgrw", SK6812_STRIP_BGRW}};

// Words for load_config's refusal of anything but a regular file; a mode that none of the tests
// match gets the last answer.
const char *file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "of another kind";
}

// Carries the error out of the nested readers in one throw, so that they need no error returns.
// parse_config catches it, and callers outside see a plain config_result.
struct config_failure {
    config_error error;
};

// Reads one table's keys into the configuration, refusing keys it does not
// know and values of the wrong type or out of range.
class table_reader {
public:
    // The table and the file name are kept by reference, so both must outlive the reader; the
    // prefix is its own copy. The sections' readers point into the root table that parse_config
    // holds until read returns.
    table_reader(const toml::table &table, std::string prefix, const std::string &file)
        : table_(table), prefix_(std::move(prefix)), file_(file)
    {
    }

    // Refuses any key that none of the reads asked for.
    void finish() const
    {
        // known_ holds the keys asked for so far, so this must run after the last read. A key
        // whose read was skipped counts as unknown too: "repeat" beside "pause" in a playlist item
        // is refused this way.
        for (const auto &[key, value] : table_)
            if (!known_.count(std::string(key.str())))
                fail(value, std::string(key.str()), "unknown key");
    }

    // An absent key leaves `out` as it was, which is how defaults survive. Both bounds are allowed
    // values, and the range must fit T, as the cast at the end does not check.
    template <class T> void integer(const char *key, T &out, long long low, long long high)
    {
        const toml::node *n = find(key);
        if (!n)
            return;
        // value_exact does no conversion, so 5.0 or true is refused here instead of being turned
        // into a number.
        const auto v = n->value_exact<int64_t>();
        if (!v)
            fail(*n, key, "must be an integer");
        if (*v < low || *v > high)
            fail(*n, key, "must be " + std::to_string(low) + " to " + std::to_string(high));
        out = static_cast<T>(*v);
    }

    // A number, integer or decimal, in [low, high].
    void number(const char *key, double &out, double low, double high)
    {
        const toml::node *n = find(key);
        if (!n)
            return;
        const auto v = n->value<double>(); // an integer too
        // TOML can spell nan and inf. NaN compares false with both bounds, so it would slip
        // through the range check below if it were not stopped here.
        if (!v || !std::isfinite(*v))
            fail(*n, key, "must be a number");
        if (*v < low || *v > high)
            fail(*n, key, "must be " + decimal(low) + " to " + decimal(high));
        out = *v;
    }
    // Streams a number in its short form for messages, 0.5 as "0.5", where std::to_string would
    // give "0.500000". With the stream's six significant digits, 1e7 comes out as "1e+07".
    static std::string decimal(double value)
    {
        std::ostringstream s;
        s << value;
        return s.str();
    }
    void boolean(const char *key, bool &out)
    {
        const toml::node *n = find(key);
        if (!n)
            return;
        const auto v = n->value_exact<bool>();
        if (!v)
            fail(*n, key, "must be true or false");
        out = *v;
    }

    // A string; `max_length` 0 for no limit.
    bool string(const char *key, std::string &out, size_t max_length = 0)
    {
        // The result tells whether the key was there, so callers can run further checks on a given
        // value and leave a default alone.
        const toml::node *n = find(key);
        if (!n)
            return false;
        const auto v = n->value_exact<std::string>();
        if (!v)
            fail(*n, key, "must be a string");
        // The length is counted in bytes, and a string of exactly max_length passes.
        if (max_length && v->size() > max_length)
            fail(*n, key, "at most " + std::to_string(max_length) + " characters");
        out = *v;
        return true;
    }

    const toml::node *find(const char *key)
    {
        // The key is noted even when the table lacks it. Asking again is harmless, and callers do
        // so to get the node, and with it the line, for an error message.
        known_.insert(key);
        return table_.get(key);
    }

    // Does not return, so code after a call may rely on the condition that was checked. The line
    // comes from the node; where a key is missing, callers pass the table itself. The key gets the
    // reader's prefix, as in "output[0]." and "gpio" giving "output[0].gpio".
    [[noreturn]] void fail(const toml::node &n, const std::string &key, const std::string &message) const
    {
        throw config_failure{{file_, static_cast<long>(n.source().begin.line), prefix_ + key, message}};
    }

    const toml::table &table() const { return table_; }

private:
    const toml::table &table_;
    std::string prefix_;
    const std::string &file_;
    // Keys asked for through find, present or not; finish compares the table with this set.
    std::set<std::string> known_;
};

std::optional<ws2811net::ipv4_network> network_of(const std::string &text)
{
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    int bits = 32;
    if (slash != std::string::npos) {
        const std::string b = text.substr(slash + 1);
        // One or two digits and nothing else, so std::stoi below can neither throw nor accept a
        // sign or a space.
        if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        bits = std::stoi(b);
        if (bits > 32)
            return std::nullopt;
    }
    in_addr a;
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        return std::nullopt;
    // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart. For /24 the shift is 8
    // and the mask 0xFFFFFF00.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return ws2811net::ipv4_network{ntohl(a.s_addr) & mask, mask};
}

// A list of IPv4 networks such as "10.1.0.0/16".
void read_networks(table_reader &r, const char *key, std::vector<ws2811net::ipv4_network> &out)
{
    // Appends to `out` and does not clear it. An absent key and an empty list both add nothing, so
    // a caller that must tell them apart has to look for the key itself.
    const toml::node *n = r.find(key);
    if (!n)
        return;
    const toml::array *list = n->as_array();
    if (!list)
        r.fail(*n, key, "must be a list of networks such as \"10.1.0.0/16\"");
    for (const toml::node &entry : *list) {
        const auto text = entry.value_exact<std::string>();
        // An entry that is not a string ends up as nullopt too, so one check covers a wrong type
        // and a malformed network, and the error carries the entry's own line.
        const auto network = text ? network_of(*text) : std::nullopt;
        if (!network)
            r.fail(entry, key, "not an IPv4 network such as \"10.1.0.0/16\"");
        out.push_back(*network);
    }
}

// Leaves finish to the caller, unlike the readers for http, effects, wled, player and the
// protocols, which call it themselves.
void read_node(table_reader &r, config &c)
{
    r.string("short_name", c.short_name, 17);
    r.string("long_name", c.long_name, 63);
    r.string("interface", c.interface, 15);
    read_networks(r, "allowed_sources", c.allowed_sources);
    r.integer("settle_ms", c.settle_ms, 0, 1000);
    r.integer("data_loss_ms", c.data_loss_ms, 100, 3600000);
    // Read into a local first, so that blank_on_data_loss changes only when the key is present and
    // holds one of the two words.
    std::string loss;
    if (r.string("on_data_loss", loss)) {
        // The second find cannot give null here, as string has just returned true for the same
        // key.
        if (loss != "hold" && loss != "blank")
            r.fail(*r.find("on_data_loss"), "on_data_loss", "must be \"hold\" or \"blank\"");
        c.blank_on_data_loss = loss == "blank";
    }
    r.boolean("blank_on_exit", c.blank_on_exit);
    r.string("user", c.user, 32);
    // "" is the user's own group, so it stands beside an empty user too.
    if (r.string("group", c.group, 32) && !c.group.empty() && c.user.empty())
        r.fail(*r.find("group"), "group", "needs a user to run as");
}

// The order of reads matters: the strip type decides the number of colours, the colours and
// start_slot decide the default for pixels_per_universe, and count is needed to judge null_pixels.
// The layout as a whole is checked last; the caller then runs finish.
output_config read_output(table_reader &r)
{
    output_config o;
    r.integer("gpio", o.gpio, 1, 53);
    auto &l = o.layout;
    r.integer("count", l.count, 1, 65535);
    std::string strip = "grb";
    if (r.string("strip", strip)) {
        const auto type = strip_type_of(strip);
        if (!type)
            r.fail(*r.find("strip"), "strip", "unknown strip \"" + strip + "\"");
        o.strip_type = *type;
    }
    r.integer("brightness", o.brightness, 0, 255);
    r.boolean("invert", o.invert);
    if (const toml::node *n = r.find("gamma")) {
        const auto g = n->value<double>(); // an integer exponent too
        // Written as a negated "inside the range", so that NaN, for which both comparisons are
        // false, is refused as well.
        if (!g || !(*g >= 0.1 && *g <= 10.0))
            r.fail(*n, "gamma", "must be an exponent from 0.1 to 10");
        o.gamma = *g;
    }
    // A strip type with any of its top four bits set counts as four colours per pixel, the others
    // as three.
    l.colours = (o.strip_type & 0xF0000000) ? colours_four : colours_three;
    r.integer("universe", l.universe, 1, ws2811net::e131_max_universe);
    r.integer("start_slot", l.start_slot, 1, 512);
    // By default as many whole pixels as fit from start_slot, at most the
    // customary 170 (three colours) or 128 (four).
    const int fitting = (512 - (l.start_slot - 1)) / l.colours;
    // From slot 1 with three colours, 512 / 3 gives 170; from slot 500, 13 slots are left and 13 /
    // 3 gives 4. From slot 512 nothing whole fits, and the default is raised to 1 so that it stays
    // in the key's own range.
    l.pixels_per_universe = std::min(l.colours == colours_four ? 128 : 170, std::max(fitting, 1));
    // Comes after the default is worked out, so a value in the file replaces it. Moved above, it
    // would be overwritten.
    r.integer("pixels_per_universe", l.pixels_per_universe, 1, 512);
    r.integer("ddp_offset", l.ddp_offset, 0, 0xFFFFFFFFll);
    r.integer("null_pixels", l.null_pixels, 0, 65535);
    // Needs the final count, so it must stay below the read of "count". As many null pixels as
    // LEDs is still accepted.
    if (l.null_pixels > l.count)
        r.fail(*r.find("null_pixels"), "null_pixels", "more than the count of " + std::to_string(l.count) + " LEDs");
    r.integer("group", l.group, 1, 65535);
    r.boolean("reverse", l.reverse);
    r.integer("zigzag", l.zigzag, 0, 65535);
    r.number("max_current_ma", o.max_current_ma, 0, 1e7);
    r.boolean("parallel", o.parallel);
    r.integer("start_channel", l.start_channel, 1, 1 << 24);
    // layout_problem gives null for a layout it accepts, or else the text for the message. The key
    // may be absent because its default was used, and the error then points at the line of the
    // output's table.
    if (const char *problem = ws2811net::layout_problem(l)) {
        const toml::node *n = r.find("pixels_per_universe");
        r.fail(n ? *n : static_cast<const toml::node &>(r.table()), "pixels_per_universe", problem);
    }
    return o;
}

// "PORT" or "ADDRESS:PORT", an IPv6 address in brackets.
bool valid_listen(const std::string &listen)
{
    // The last colon is the one before the port, as an IPv6 address has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080". Without a colon the whole text is the port.
    const auto colon = listen.rfind(':');
    const std::string port = colon == std::string::npos ? listen : listen.substr(colon + 1);
    // At most five digits keep std::stoi within int, and the tests before it in this condition
    // keep it from seeing an empty or non-numeric text.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535)
        return false;
    if (colon == std::string::npos)
        return true;
    std::string address = listen.substr(0, colon);
    unsigned char buffer[16];
    // inet_pton wants the address without its brackets. The 16-byte buffer is big enough for
    // either family, and its content is not used: just the verdict counts. An IPv6 address without
    // brackets goes to the IPv4 test below and fails, as does the empty address of ":80".
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        return inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), buffer) == 1;
    return inet_pton(AF_INET, address.c_str(), buffer) == 1;
}

// A DNS name: labels of letters, digits and hyphens, a hyphen at neither
// end, 63 characters at most, 253 in all.
bool valid_host_name(const std::string &name)
{
    if (name.empty() || name.size() > 253)
        return false;
    size_t start = 0;
    for (;;) {
        // find gives npos after the last dot, and min turns that into the end of the name. For
        // "a.bc" the labels are at 0 to 1 and 2 to 4. A trailing dot leaves an empty last label,
        // which is refused.
        const size_t end = std::min(name.find('.', start), name.size());
        const std::string label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
                std::string::npos)
            return false;
        if (end == name.size())
            return true;
        start = end + 1;
    }
}

void read_hosts(table_reader &r, std::vector<std::string> &hosts)
{
    const toml::node *n = r.find("hosts");
    if (!n)
        return;
    const toml::array *list = n->as_array();
    if (!list)
        r.fail(*n, "hosts", "must be a list of host names such as [\"stage.example.org\"]");
    for (const toml::node &entry : *list) {
        const auto name = entry.value_exact<std::string>();
        if (!name || !valid_host_name(*name))
            r.fail(entry, "hosts", "not a host name such as \"stage.example.org\"");
        // DNS names ignore case, so they are stored in lower case; whatever is compared with them
        // has to be lowered too.
        std::string lower = *name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        hosts.push_back(lower);
    }
}

void read_http(table_reader &r, http_config &h)
{
    r.boolean("enabled", h.enabled);
    if (r.string("listen", h.listen, 64) && !valid_listen(h.listen))
        r.fail(*r.find("listen"), "listen", "must be \"PORT\" or \"ADDRESS:PORT\", such as \"80\" or \"127.0.0.1:8080\"");
    // An empty password is accepted. Otherwise this checks the form alone: a leading "$" and no
    // blank, tab, newline, quote or backslash. It does not tell whether the hash can be used. The
    // empty test comes first, before the first character is looked at.
    if (r.string("password", h.password_hash, 256) && !h.password_hash.empty() &&
        (h.password_hash[0] != '$' || h.password_hash.find_first_of(" \t\n\"\\") != std::string::npos))
        r.fail(*r.find("password"), "password", "must be the line that ws2811d --hash-password prints");
    read_hosts(r, h.hosts);
    r.finish();
}

void read_effects(table_reader &r, effects_config &e)
{
    r.integer("priority", e.priority, 0, 200);
    std::string name;
    // The name is looked up before anything is stored, so e.fx keeps its default when the key is
    // absent.
    if (r.string("effect", name, 32)) {
        const auto fx = ws2811net::effect_named(name);
        if (!fx)
            r.fail(*r.find("effect"), "effect",
                   "unknown effect \"" + name + "\": solid, blink, breathe, wipe, rainbow, chase, twinkle or fire");
        e.fx = *fx;
    }
    std::string colour;
    if (r.string("colour", colour, 16)) {
        const auto value = colour_of(colour);
        if (!value)
            r.fail(*r.find("colour"), "colour", "must be \"RRGGBB\" or \"RRGGBBWW\" in hex, such as \"ffa000\"");
        e.colour = *value;
    }
    r.integer("speed", e.speed, 0, 255);
    r.integer("intensity", e.intensity, 0, 255);
    r.boolean("on", e.on);
    r.finish();
}

void read_wled(table_reader &r, wled_config &w)
{
    r.boolean("enabled", w.enabled);
    // Creates the list before reading it, so that `allow = []` gives a present but empty list
    // while an absent key leaves the optional unset. read_networks alone would not keep the two
    // apart.
    if (r.find("allow")) {
        w.allow.emplace();
        read_networks(r, "allow", *w.allow);
    }
    r.finish();
}

void read_protocol(table_reader &r, config &c, ws2811net::protocol p)
{
    // The protocol's enum value is the index into `enabled`, so the array's order follows the
    // enum.
    r.boolean("enabled", c.enabled[static_cast<int>(p)]);
    // Asked for under one protocol only. In another protocol's table the key is not known and
    // finish refuses it; "pollers" below works the same way for Art-Net.
    if (p == ws2811net::protocol::e131)
        r.integer("max_sources", c.max_sources, 1, 64);
    if (p == ws2811net::protocol::artnet)
        read_networks(r, "pollers", c.pollers);
    r.finish();
}

// A sequence's name is required here, unlike most keys. With no node to point at, a missing one is
// reported at the line of its table.
void read_sequence_name(table_reader &r, const char *key, std::string &out)
{
    if (!r.string(key, out))
        r.fail(r.table(), key, "missing");
    if (const auto problem = sequence_name_problem(out))
        r.fail(*r.find(key), key, *problem);
}

void read_player(table_reader &r, player_config &p)
{
    r.integer("priority", p.priority, 0, 200);
    // An empty folder is refused as well, and is tested first, before the first character is read.
    if (r.string("folder", p.folder, 4096) && (p.folder.empty() || p.folder[0] != '/'))
        r.fail(*r.find("folder"), "folder", "must be an absolute path");
    r.integer("max_upload_mb", p.max_upload_mb, 1, 1 << 20);
    std::string mode;
    if (r.string("multisync", mode)) {
        // Compares against multisync_name, so the words accepted here and those it gives elsewhere
        // cannot drift apart. A new mode has to be added to both the array and that function.
        const multisync_mode modes[] = {multisync_mode::off, multisync_mode::master, multisync_mode::remote};
        const auto *m = std::find_if(std::begin(modes), std::end(modes),
                                     [&](multisync_mode x) { return mode == multisync_name(x); });
        if (m == std::end(modes))
            r.fail(*r.find("multisync"), "multisync", "must be \"off\", \"master\" or \"remote\"");
        p.multisync = *m;
    }
    in_addr a;
    if (r.string("multisync_to", p.multisync_to, 15) && inet_pton(AF_INET, p.multisync_to.c_str(), &a) != 1)
        r.fail(*r.find("multisync_to"), "multisync_to", "must be an IPv4 address such as \"239.70.80.80\"");
    read_networks(r, "masters", p.masters);
    r.integer("remote_offset_ms", p.remote_offset_ms, -10000, 10000);
    r.finish();
}

// "HH:MM", 00:00 to 23:59.
std::optional<int> minute_of_day(const std::string &t)
{
    if (t.size() != 5 || t[2] != ':' || t.find_first_not_of("0123456789:") != std::string::npos ||
        t.find(':', 3) != std::string::npos)
        return std::nullopt;
    const int h = std::stoi(t.substr(0, 2)), m = std::stoi(t.substr(3));
    if (h > 23 || m > 59)
        return std::nullopt;
    // Minutes since midnight: "18:30" gives 18 * 60 + 30 = 1110, and "23:59" gives 1439.
    return h * 60 + m;
}

// Returns the days as a bit mask with Sunday in bit 0. An absent key means every day.
uint8_t read_days(table_reader &r)
{
    const toml::node *n = r.find("days");
    if (!n)
        return every_day;
    const char *wrong = "must be \"daily\", \"weekdays\", \"weekends\" or a list of \"mon\" to \"sun\"";
    // A string must be one of the three words, in lower case. A single day such as "mon" has to be
    // written as a list, ["mon"].
    if (const auto word = n->value_exact<std::string>()) {
        const std::pair<std::string_view, uint8_t> words[] = {
            {"daily", every_day}, {"weekdays", weekdays}, {"weekends", weekend_days}};
        for (const auto &[name, days] : words)
            if (*word == name)
                return days;
        r.fail(*n, "days", wrong);
    }
    const toml::array *list = n->as_array();
    if (!list || list->empty())
        r.fail(*n, "days", wrong);
    // The position in this array is the day's bit, so the order must not change: it has to agree
    // with the masks every_day, weekdays and weekend_days.
    static constexpr std::string_view names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    uint8_t days = 0;
    for (const toml::node &entry : *list) {
        const auto day = entry.value_exact<std::string>();
        // A non-string entry gets the end position, the same as an unknown name, so one test
        // refuses both.
        const auto *at = day ? std::find(std::begin(names), std::end(names), *day) : std::end(names);
        if (at == std::end(names))
            r.fail(entry, "days", wrong);
        // ["mon", "wed"] gives 1 << 1 | 1 << 3, which is 10. A day named twice sets the same bit
        // again and changes nothing.
        days |= static_cast<uint8_t>(1u << (at - std::begin(names)));
    }
    return days;
}

// Gives null when the name is absent. Otherwise every element of the result is a table, which is
// what lets callers dereference as_table() without a test.
const toml::array *tables_of(table_reader &top, const char *name)
{
    const toml::node *n = top.find(name);
    if (!n)
        return nullptr;
    const toml::array *list = n->as_array();
    if (!list || !list->is_array_of_tables())
        top.fail(*n, name, "must be [[" + std::string(name) + "]] tables");
    return list;
}

// Playlists must be read before schedules, since each schedule entry is checked against the names
// collected in p.playlists. The keys in errors carry the position counted from 0, as in
// "playlist[0].items[2].sequence".
void read_shows(table_reader &top, player_config &p, const std::string &file)
{
    if (const toml::array *list = tables_of(top, "playlist")) {
        for (size_t i = 0; i < list->size(); i++) {
            const std::string prefix = "playlist[" + std::to_string(i) + "].";
            table_reader r(*(*list)[i].as_table(), prefix, file);
            playlist l;
            if (!r.string("name", l.name, 64) || l.name.empty())
                r.fail(r.table(), "name", "a playlist needs a name");
            // Schedules refer to a playlist by its name, so two of the same name would be
            // ambiguous.
            for (const auto &other : p.playlists)
                if (other.name == l.name)
                    r.fail(*r.find("name"), "name", "a second playlist \"" + l.name + "\"");
            r.integer("repeat", l.repeat, 0, 1000000);
            const toml::node *items = r.find("items");
            // Tests for null first, as the later tests use the node. The cast gives both branches
            // of the conditional a common type; a missing list is reported at the playlist's own
            // line.
            if (!items || !items->is_array_of_tables() || items->as_array()->empty())
                r.fail(items ? *items : static_cast<const toml::node &>(r.table()), "items",
                       "must be a list of tables such as { sequence = \"show.fseq\" } or { pause = 5 }");
            for (size_t k = 0; k < items->as_array()->size(); k++) {
                table_reader item(*(*items->as_array())[k].as_table(), prefix + "items[" + std::to_string(k) + "].",
                                  file);
                playlist_item it;
                // An item is either a pause or a sequence. With "pause" present, "sequence" and
                // "repeat" are not asked for, so finish refuses an item that mixes them.
                if (item.find("pause")) {
                    item.number("pause", it.pause_seconds, 0, 86400);
                } else {
                    read_sequence_name(item, "sequence", it.sequence);
                    item.integer("repeat", it.repeat, 1, 1000000);
                }
                item.finish();
                l.items.push_back(std::move(it));
            }
            r.finish();
            p.playlists.push_back(std::move(l));
        }
    }
    if (const toml::array *list = tables_of(top, "schedule")) {
        for (size_t i = 0; i < list->size(); i++) {
            table_reader r(*(*list)[i].as_table(), "schedule[" + std::to_string(i) + "].", file);
            schedule_entry e;
            if (!r.string("playlist", e.playlist))
                r.fail(r.table(), "playlist", "missing");
            if (std::none_of(p.playlists.begin(), p.playlists.end(),
                             [&](const playlist &l) { return l.name == e.playlist; }))
                r.fail(*r.find("playlist"), "playlist", "no [[playlist]] named \"" + e.playlist + "\"");
            e.days = read_days(r);
            // Start and end go through the same steps, each with a pointer to the field it fills;
            // both are required.
            for (auto [key, out] : {std::pair{"start", &e.start_minute}, std::pair{"end", &e.end_minute}}) {
                std::string t;
                if (!r.string(key, t))
                    r.fail(r.table(), key, "missing");
                const auto minute = minute_of_day(t);
                if (!minute)
                    r.fail(*r.find(key), key, "must be a time \"HH:MM\" such as \"18:30\"");
                *out = *minute;
            }
            // Just equal times are refused. A start later than the end, such as 22:00 to 02:00, is
            // accepted here.
            if (e.start_minute == e.end_minute)
                r.fail(*r.find("end"), "end", "the same as the start: an empty window");
            r.finish();
            p.schedules.push_back(std::move(e));
        }
    }
}

// A budget must at least feed the LEDs' idle draw, which no dimming
// lowers.
void refuse_budgets_below_idle(table_reader &top, const config &c)
{
    // Null when the file has no output tables. The loop below uses it just for an output with a
    // budget set, to find that key's line.
    const toml::node *list = top.table().get("output");
    double idle = 0;
    for (size_t i = 0; i < c.outputs.size(); i++) {
        const output_config &o = c.outputs[i];
        // With idle_ma at 1, an output of 300 LEDs draws 300 mA when dark, so a budget of 200 is
        // refused and one of 300 passes. A budget of 0 skips the check.
        const double own = o.layout.count * c.power.idle_ma;
        idle += own;
        if (o.max_current_ma > 0 && o.max_current_ma < own) {
            const toml::node &where = *list->as_array()->get(i)->as_table()->get("max_current_ma");
            top.fail(where, "output[" + std::to_string(i) + "].max_current_ma",
                     "below the idle draw of its " + std::to_string(o.layout.count) + " LEDs, " +
                         table_reader::decimal(own) + " mA");
        }
    }
    // The supply is held against the sum over the outputs: two outputs idling at 300 mA each need
    // at least 600, even where each one's own budget is fine.
    if (c.power.supply_ma > 0 && c.power.supply_ma < idle)
        top.fail(*top.table().get("power")->as_table()->get("supply_ma"), "power.supply_ma",
                 "below the idle draw of all outputs' LEDs, " + table_reader::decimal(idle) + " mA");
}

// Starts from config's defaults and overwrites what the file gives. `top` has an empty prefix, so
// errors raised through it for nested keys spell out the whole path themselves.
config read(const toml::table &root, const std::string &file)
{
    config c;
    table_reader top(root, "", file);
    // Looks a section up through top.find, which marks its name as known to top.finish. Gives null
    // for an absent section, whose defaults then stay.
    auto section = [&](const char *name) -> const toml::table * {
        const toml::node *n = top.find(name);
        if (n && !n->is_table())
            top.fail(*n, name, "must be a table ([" + std::string(name) + "])");
        return n ? n->as_table() : nullptr;
    };
    if (const auto *t = section("node")) {
        table_reader r(*t, "node.", file);
        read_node(r, c);
        r.finish();
    }
    if (const auto *t = section("driver")) {
        table_reader r(*t, "driver.", file);
        r.integer("dma", c.dma, 0, 14);
        r.integer("parallel_dma", c.parallel_dma, 0, 14);
        r.integer("freq", c.freq, 400000, 1200000);
        r.finish();
    }
    const std::pair<const char *, ws2811net::protocol> protocols[] = {
        {"e131", ws2811net::protocol::e131},
        {"artnet", ws2811net::protocol::artnet},
        {"ddp", ws2811net::protocol::ddp}};
    if (const auto *t = section("power")) {
        table_reader r(*t, "power.", file);
        r.number("supply_ma", c.power.supply_ma, 0, 1e7);
        r.number("ma_per_colour", c.power.ma_per_colour, 0, 1e4);
        r.number("idle_ma", c.power.idle_ma, 0, 1e4);
        r.finish();
    }
    for (const auto &[name, p] : protocols) {
        if (const auto *t = section(name)) {
            table_reader r(*t, std::string(name) + ".", file);
            read_protocol(r, c, p);
        }
    }
    if (const auto *t = section("http")) {
        table_reader r(*t, "http.", file);
        read_http(r, c.http);
    }
    if (const auto *t = section("player")) {
        table_reader r(*t, "player.", file);
        read_player(r, c.player);
    }
    read_shows(top, c.player, file);
    if (const auto *t = section("effects")) {
        table_reader r(*t, "effects.", file);
        read_effects(r, c.effects);
    }
    if (const auto *t = section("wled")) {
        table_reader r(*t, "wled.", file);
        read_wled(r, c.wled);
    }
    if (const toml::node *n = top.find("output")) {
        const toml::array *list = n->as_array();
        if (!list || !list->is_array_of_tables())
            top.fail(*n, "output", "must be [[output]] tables");
        // Bounds the total before any table is read. The count of each kind is checked again
        // below, once the parallel flags are known, as an allowed total can still hold too many of
        // one kind.
        if (list->empty() || list->size() > max_serial_outputs + max_parallel_outputs)
            top.fail(*n, "output", "one or two [[output]] tables, and up to 16 parallel ones");
        // Drops the default outputs once the file gives its own. Without [[output]] tables they
        // stay.
        c.outputs.clear();
        for (size_t i = 0; i < list->size(); i++) {
            table_reader r(*(*list)[i].as_table(), "output[" + std::to_string(i) + "].", file);
            c.outputs.push_back(read_output(r));
            r.finish();
        }
        const size_t parallel = static_cast<size_t>(
            std::count_if(c.outputs.begin(), c.outputs.end(), [](const output_config &o) { return o.parallel; }));
        if (c.outputs.size() - parallel > max_serial_outputs || parallel > max_parallel_outputs)
            top.fail(*n, "output", "one or two [[output]] tables, and up to 16 parallel ones");
        for (size_t i = 0; i < c.outputs.size(); i++) {
            const output_config &o = c.outputs[i];
            const toml::table &t = *(*list)[i].as_table();
            const std::string key = "output[" + std::to_string(i) + "].gpio";
            // Reported at the output's table and not at its gpio key, because the pin may be a
            // default with no key in the file.
            if (o.parallel && (o.gpio < 8 || o.gpio > 23))
                top.fail(t, key, "a parallel output is on GPIO 8 to 23, the parallel bus's data lines");
            // A pin carries one output, whichever kind each is.
            for (size_t j = 0; j < i; j++)
                if (c.outputs[j].gpio == o.gpio)
                    top.fail(t, key, "both outputs on one pin");
        }
        // The channels clash only when both kinds of output are in use; with one kind alone, equal
        // numbers are accepted.
        if (parallel > 0 && parallel < c.outputs.size() && c.parallel_dma == c.dma)
            top.fail(*n, "driver.parallel_dma",
                     "the parallel outputs and the others need DMA channels of their own, not both " +
                         std::to_string(c.dma));
    }
    refuse_budgets_below_idle(top, c);
    // Has to come after every section was asked for, or valid sections would be refused as
    // unknown. This is what catches a misspelt section name.
    top.finish();
    return c;
}

} // namespace

// Builds "FILE:LINE: KEY: MESSAGE" and leaves out the line when it is 0 and the key when it is
// empty, as for a file that cannot be opened: "FILE: cannot read: ...".
std::string config_error::text() const
{
    std::string s = file;
    if (line > 0)
        s += ":" + std::to_string(line);
    s += ": ";
    if (!key.empty())
        s += key + ": ";
    return s + message;
}

ws2811net::node_settings config::node_settings() const
{
    ws2811net::node_settings s;
    // node_settings may come with outputs of its own; they are cleared so that s.outputs matches
    // this configuration's outputs one for one, in the same order.
    s.outputs.clear();
    for (const auto &o : outputs)
        s.outputs.push_back(o.layout);
    std::copy(std::begin(enabled), std::end(enabled), std::begin(s.enabled));
    s.max_sources = static_cast<size_t>(max_sources);
    s.timing.settle = std::chrono::milliseconds(settle_ms);
    s.timing.data_loss = std::chrono::milliseconds(data_loss_ms);
    s.allowed_sources = allowed_sources;
    s.pollers = pollers;
    return s;
}

const char *multisync_name(multisync_mode m)
{
    switch (m) {
    case multisync_mode::off: return "off";
    case multisync_mode::master: return "master";
    case multisync_mode::remote: return "remote";
    }
    // Reached just for a value that is none of the enumerators.
    return "off";
}

// Gives the reason for a refusal, or nullopt for a name that may be used. The rules keep the name
// to a single path component: no separator, no "..", no hidden file. ".." is refused anywhere, so
// "a..b" fails too.
std::optional<std::string> sequence_name_problem(std::string_view name)
{
    if (name.empty() || name.size() > 255)
        return "a sequence's name has 1 to 255 characters";
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos || name[0] == '.')
        return "a sequence's name has no \"/\" or \"..\" and does not start with \".\"";
    // The cast matters where char is signed: a byte from 0x80 up would be negative and count as a
    // control character.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "a sequence's name has no control characters";
    return std::nullopt;
}

std::optional<uint32_t> colour_of(std::string_view hex)
{
    // Six or eight hex digits fit 32 bits, so std::stoul cannot throw and the cast loses nothing.
    // A "0x" prefix fails, as x is not a hex digit.
    if ((hex.size() != 6 && hex.size() != 8) || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return std::nullopt;
    const uint32_t v = static_cast<uint32_t>(std::stoul(std::string(hex), nullptr, 16));
    // RRGGBBWW: the white byte goes on top, as the LEDs' words have it.
    return hex.size() == 6 ? v : (v >> 8 | (v & 0xFF) << 24);
}

// The reverse of colour_of, in lower case. Without white it gives six digits, so "ffa00000" comes
// back as "ffa000", which reads as the same colour.
std::string colour_text(uint32_t colour)
{
    // Room for eight hex digits and the terminating null.
    char text[9];
    if (colour >> 24)
        std::snprintf(text, sizeof text, "%06x%02x", colour & 0xFFFFFF, colour >> 24);
    else
        std::snprintf(text, sizeof text, "%06x", colour);
    return text;
}

std::optional<int> strip_type_of(std::string_view keyword)
{
    // The match is exact, so "GRB" is not found.
    for (const auto &[name, type] : strip_keywords)
        if (name == keyword)
            return type;
    return std::nullopt;
}

const char *strip_keyword(int strip_type)
{
    for (const auto &[name, type] : strip_keywords)
        if (type == strip_type)
            return name.data();
    return "grb";
}

config_result parse_config(std::string_view text, const std::string &file)
{
    // toml++ 3.3 reaches code it marks unreachable (undefined behaviour)
    // on some characters beyond ASCII, such as U+00A1 to U+0499 where it
    // looks for whitespace: the file is refused before it gets them. The
    // node's names are ASCII on the wire anyway.
    long line = 1;
    // Runs over the whole text, comments included, so one accented letter in a comment refuses the
    // file. `line` counts the newlines passed, which gives the line of the offending byte.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return config_error{file, line, "", "only ASCII characters are taken"};
        line += c == '\n';
    }
    try {
        // `root` must live until read returns, as the readers hold references into it; the strings
        // in the resulting config are copies.
        const toml::table root = toml::parse(text, file);
        return read(root, file);
    } catch (const toml::parse_error &e) {
        return config_error{file, static_cast<long>(e.source().begin.line), "", std::string(e.description())};
    } catch (const config_failure &f) {
        return f.error;
    }
}

config_result load_config(const std::string &file)
{
    auto refused = [&](const std::string &why) { return config_error{file, 0, "", why}; };
    // Non-blocking, so that a FIFO or a device cannot hold the open.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return refused(std::string("cannot read: ") + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // Saved before close, which may change errno.
        const int e = errno;
        close(fd);
        return refused(std::string("cannot read: ") + std::strerror(e));
    }
    // Checked on the open descriptor and not on the path, so the file tested is the one that is
    // read.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return refused(std::string("not a regular file but ") + file_kind(st.st_mode));
    }
    // One byte past the limit tells a file that grew while being read.
    std::string text(max_config_size + 1, '\0');
    size_t got = 0;
    // A read may return less than asked, so pieces are gathered until the end of the file or until
    // the buffer is full; one interrupted by a signal is tried again.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            close(fd);
            return refused(std::string("cannot read: ") + std::strerror(e));
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // The buffer is one byte longer than the limit: a file of exactly max_config_size bytes
    // passes, and a longer one fills the extra byte and is refused.
    if (got > max_config_size)
        return refused("larger than " + std::to_string(max_config_size / 1024) + " KiB");
    // Cuts off the zero bytes left from the buffer's creation, which the parser would otherwise
    // see as part of the text.
    text.resize(got);
    return parse_config(text, file);
}

} // namespace ws2811d
