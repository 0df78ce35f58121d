// The running configuration written back as TOML, key for key as the file
// has it: what the web API shows and what it saves.
#include "config.h"

#include <arpa/inet.h>

#include <cstdio>

namespace ws2811d {
namespace {

std::string network_text(const ws2811net::ipv4_network &n)
{
    in_addr a{htonl(n.address)};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    int bits = 0;
    // Counts the mask's leading one bits. Each shift brings in a zero at the bottom, so the loop
    // ends after 32 rounds at most; a mask of 0 gives /0.
    for (uint32_t m = n.mask; m & 0x80000000u; m <<= 1)
        bits++;
    return std::string(text) + "/" + std::to_string(bits);
}

// Builds one entry of the "output" array. Settings of the chain itself and those of its layout lie
// side by side in one flat table.
toml::table output_table(const output_config &o)
{
    toml::table t{{"gpio", o.gpio},
                  {"parallel", o.parallel},
                  {"count", o.layout.count},
                  {"strip", strip_keyword(o.strip_type)},
                  {"brightness", o.brightness},
                  {"invert", o.invert},
                  {"universe", o.layout.universe},
                  {"start_slot", o.layout.start_slot},
                  {"pixels_per_universe", o.layout.pixels_per_universe},
                  {"ddp_offset", static_cast<int64_t>(o.layout.ddp_offset)},
                  {"null_pixels", o.layout.null_pixels},
                  {"group", o.layout.group},
                  {"reverse", o.layout.reverse},
                  {"zigzag", o.layout.zigzag},
                  {"max_current_ma", o.max_current_ma}};
    // TOML has no null, so an unset gamma is left out; writing a number in its place would turn
    // linear output into a set curve.
    if (o.gamma)
        t.insert("gamma", *o.gamma);
    // A start channel of 0 counts as unset and is left out, while universe and start_slot are
    // written in either case.
    if (o.layout.start_channel)
        t.insert("start_channel", static_cast<int64_t>(o.layout.start_channel));
    return t;
}

// Minutes since midnight as HH:MM, both parts padded to two digits: 1065 gives 17:45 and 5 gives
// 00:05.
std::string time_text(int minute)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", minute / 60, minute % 60);
    return text;
}

// Adds "player", "playlist" and "schedule" to the top level of `t`, the last two as arrays beside
// the player's table, not inside it. insert() leaves a key that exists as it is, so `t` must not
// hold these yet.
void insert_player(toml::table &t, const player_config &p)
{
    toml::array masters;
    for (const auto &n : p.masters)
        masters.push_back(network_text(n));
    t.insert("player", toml::table{{"priority", p.priority},
                                   {"folder", p.folder},
                                   {"max_upload_mb", p.max_upload_mb},
                                   {"multisync", multisync_name(p.multisync)},
                                   {"multisync_to", p.multisync_to},
                                   {"masters", masters},
                                   {"remote_offset_ms", p.remote_offset_ms}});
    toml::array playlists;
    for (const auto &l : p.playlists) {
        toml::array items;
        // An empty sequence name marks an item as a pause. Each item gets just the keys of its
        // kind: a pause is written without a repeat, a sequence without pause seconds.
        for (const auto &i : l.items)
            items.push_back(i.sequence.empty() ? toml::table{{"pause", i.pause_seconds}}
                                               : toml::table{{"sequence", i.sequence}, {"repeat", i.repeat}});
        playlists.push_back(toml::table{{"name", l.name}, {"items", items}, {"repeat", l.repeat}});
    }
    if (!playlists.empty())
        t.insert("playlist", playlists);
    // The position in this list is the bit number in a schedule's `days`, so the order must not
    // change: 0x3E, bits 1 to 5, becomes mon to fri.
    static constexpr const char *day_names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    toml::array schedules;
    for (const auto &e : p.schedules) {
        toml::array days;
        for (int d = 0; d < 7; d++)
            if (e.days >> d & 1)
                days.push_back(day_names[d]);
        schedules.push_back(toml::table{
            {"playlist", e.playlist}, {"days", days}, {"start", time_text(e.start_minute)}, {"end", time_text(e.end_minute)}});
    }
    if (!schedules.empty())
        t.insert("schedule", schedules);
}

} // namespace

// Builds the inner arrays and tables first, then the whole table around them, and last adds the
// keys that are written only when set.
toml::table to_toml(const config &c, bool with_password)
{
    toml::array sources;
    for (const auto &n : c.allowed_sources)
        sources.push_back(network_text(n));
    toml::array pollers;
    for (const auto &n : c.pollers)
        pollers.push_back(network_text(n));
    // Keeps the order of the configured outputs, since an entry carries no number of its own.
    toml::array outputs;
    for (const auto &o : c.outputs)
        outputs.push_back(output_table(o));
    toml::array hosts;
    for (const auto &name : c.http.hosts)
        hosts.push_back(name);
    toml::array allow;
    // An unset list is walked as an empty one here; whether the key is written at all is decided
    // below.
    for (const auto &n : c.wled.allow.value_or(std::vector<ws2811net::ipv4_network>{}))
        allow.push_back(network_text(n));
    toml::table wled{{"enabled", c.wled.enabled}};
    // Unset and empty differ: unset stands for the networks of the node's own interfaces, so only
    // a list that was set is written, even one with no entries.
    if (c.wled.allow)
        wled.insert("allow", allow);
    toml::table http{{"enabled", c.http.enabled}, {"listen", c.http.listen}, {"hosts", hosts}};
    // The hash needs both the caller's consent and a value; without a hash the key is absent
    // rather than an empty string.
    if (with_password && !c.http.password_hash.empty())
        http.insert("password", c.http.password_hash);
    using ws2811net::protocol;
    // Settings held in another form become the file's words here: blank_on_data_loss turns into
    // "blank" or "hold", and the `enabled` array, indexed by protocol, is spread over the three
    // protocol tables.
    toml::table t{
        {"node", toml::table{{"short_name", c.short_name},
                             {"long_name", c.long_name},
                             {"interface", c.interface},
                             {"allowed_sources", sources},
                             {"settle_ms", c.settle_ms},
                             {"data_loss_ms", c.data_loss_ms},
                             {"on_data_loss", c.blank_on_data_loss ? "blank" : "hold"},
                             {"blank_on_exit", c.blank_on_exit}}},
        {"driver", toml::table{{"dma", c.dma}, {"freq", static_cast<int64_t>(c.freq)}, {"parallel_dma", c.parallel_dma}}},
        {"e131", toml::table{{"enabled", c.enabled[static_cast<int>(protocol::e131)]}, {"max_sources", c.max_sources}}},
        {"artnet", toml::table{{"enabled", c.enabled[static_cast<int>(protocol::artnet)]}, {"pollers", pollers}}},
        {"ddp", toml::table{{"enabled", c.enabled[static_cast<int>(protocol::ddp)]}}},
        {"power", toml::table{{"supply_ma", c.power.supply_ma},
                              {"ma_per_colour", c.power.ma_per_colour},
                              {"idle_ma", c.power.idle_ma}}},
        {"http", http},
        {"effects", toml::table{{"priority", c.effects.priority},
                                {"effect", ws2811net::effect_name(c.effects.fx)},
                                {"colour", colour_text(c.effects.colour)},
                                {"speed", c.effects.speed},
                                {"intensity", c.effects.intensity},
                                {"on", c.effects.on}}},
        {"wled", wled},
        {"output", outputs},
    };
    // A group goes with a user only: neither is written when unset.
    if (!c.user.empty())
        t["node"].as_table()->insert("user", c.user);
    // The initialiser above made "node" a table, so as_table() does not return null here.
    if (!c.group.empty())
        t["node"].as_table()->insert("group", c.group);
    insert_player(t, c.player);
    return t;
}

} // namespace ws2811d
