// The running configuration written back as TOML, key for key as the file
// has it: what the web API shows and what it saves.
#include "config.h"

#include <arpa/inet.h>

namespace ws2811d {
namespace {

std::string network_text(const ws2811net::ipv4_network &n)
{
    in_addr a{htonl(n.address)};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    int bits = 0;
    for (uint32_t m = n.mask; m & 0x80000000u; m <<= 1)
        bits++;
    return std::string(text) + "/" + std::to_string(bits);
}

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
    if (o.gamma)
        t.insert("gamma", *o.gamma);
    return t;
}

} // namespace

toml::table to_toml(const config &c, bool with_password)
{
    toml::array sources;
    for (const auto &n : c.allowed_sources)
        sources.push_back(network_text(n));
    toml::array pollers;
    for (const auto &n : c.pollers)
        pollers.push_back(network_text(n));
    toml::array outputs;
    for (const auto &o : c.outputs)
        outputs.push_back(output_table(o));
    toml::array allow;
    for (const auto &n : c.wled.allow.value_or(std::vector<ws2811net::ipv4_network>{}))
        allow.push_back(network_text(n));
    toml::table wled{{"enabled", c.wled.enabled}};
    if (c.wled.allow)
        wled.insert("allow", allow);
    toml::table http{{"enabled", c.http.enabled}, {"listen", c.http.listen}};
    if (with_password && !c.http.password_hash.empty())
        http.insert("password", c.http.password_hash);
    using ws2811net::protocol;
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
    if (!c.group.empty())
        t["node"].as_table()->insert("group", c.group);
    return t;
}

} // namespace ws2811d
