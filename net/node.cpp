#include "node.h"

#include "artnet.h"
#include "e131.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

namespace ws2811net {
namespace {

constexpr size_t max_sync_addresses = 8;
constexpr uint8_t artnet_priority = 100; // Art-Net carries none

template <class... F> struct overloaded : F... {
    using F::operator()...;
};
template <class... F> overloaded(F...) -> overloaded<F...>;

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string dotted(uint32_t a)
{
    char b[16];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
    return b;
}

std::vector<int> universes_per_output(const std::vector<output_layout> &outputs)
{
    std::vector<int> n;
    for (const auto &o : outputs)
        n.push_back(o.universes());
    return n;
}

} // namespace

const char *protocol_name(protocol p)
{
    switch (p) {
    case protocol::e131: return "e131";
    case protocol::artnet: return "artnet";
    case protocol::ddp: return "ddp";
    }
    return "unknown";
}

node::node(node_settings settings)
    : settings_(std::move(settings)), map_(settings_.outputs),
      scheduler_(universes_per_output(settings_.outputs), settings_.timing), universe_index_(65536, -1),
      fed_by_(settings_.outputs.size(), protocol::e131)
{
    std::set<uint16_t> used;
    for (const auto &o : settings_.outputs)
        for (int k = 0; k < o.universes(); k++)
            used.insert(static_cast<uint16_t>(o.universe + k));
    for (uint16_t u : used) {
        universe_index_[u] = static_cast<int32_t>(universes_.size());
        universes_.push_back({u, universe_merge(settings_.max_sources, settings_.source_timeout)});
    }
}

std::vector<uint16_t> node::universes() const
{
    std::vector<uint16_t> list;
    for (const auto &u : universes_)
        list.push_back(u.number);
    return list;
}

bool node::allowed(uint32_t sender) const
{
    if (settings_.allowed_sources.empty())
        return true;
    return std::any_of(settings_.allowed_sources.begin(), settings_.allowed_sources.end(),
                       [&](const ipv4_network &n) { return (sender & n.mask) == n.address; });
}

void node::drop(protocol p, const char *reason)
{
    counters_[static_cast<int>(p)].drops[reason]++;
}

node_answer node::receive(protocol p, bytes packet, uint32_t sender, clock::time_point now)
{
    counters_[static_cast<int>(p)].packets++;
    if (!settings_.enabled[static_cast<int>(p)]) {
        drop(p, "disabled");
        return {};
    }
    if (!allowed(sender)) {
        drop(p, "not_allowed");
        return {};
    }
    switch (p) {
    case protocol::e131:
        receive_e131(packet, now);
        return {};
    case protocol::artnet:
        return receive_artnet(packet, sender, now);
    case protocol::ddp:
        return receive_ddp(packet, now);
    }
    return {};
}

void node::show_universe(universe_state &u, protocol p, uint32_t sync, bool force_sync, clock::time_point now)
{
    universe_hit hits[2];
    const int n = map_.hits(u.number, hits);
    for (int i = 0; i < n; i++) {
        map_.write_universe(hits[i], u.merge.output());
        fed_by_[static_cast<size_t>(hits[i].output)] = p;
        scheduler_.universe_arrived(hits[i].output, hits[i].index, sync, force_sync, now);
    }
}

void node::take_universe(protocol p, universe_state &u, const universe_input &in, uint32_t sync, bool force_sync,
                         clock::time_point now, const std::function<std::string()> &who)
{
    const size_t before = u.merge.source_count();
    const merge_outcome outcome = u.merge.accept(in, now);
    const size_t after = u.merge.source_count();
    if (after > before && log)
        log(std::string(protocol_name(p)) + ": new source " + who() + " on universe " + std::to_string(u.number));
    switch (outcome) {
    case merge_outcome::shown:
        show_universe(u, p, sync, force_sync, now);
        next_expiry_ = std::min(next_expiry_, now + settings_.source_timeout);
        return;
    case merge_outcome::held:
        next_expiry_ = std::min(next_expiry_, now + settings_.source_timeout);
        return;
    case merge_outcome::out_of_sequence:
        drop(p, "out_of_sequence");
        return;
    case merge_outcome::sources_full:
        drop(p, "sources_full");
        return;
    case merge_outcome::terminated:
        if (after < before) {
            if (log)
                log(std::string(protocol_name(p)) + ": source " + who() + " terminated universe " +
                    std::to_string(u.number));
            if (after == 0) {
                universe_hit hits[2];
                const int n = map_.hits(u.number, hits);
                for (int i = 0; i < n; i++)
                    scheduler_.universe_lost(hits[i].output);
            } else {
                show_universe(u, p, 0, false, now);
            }
        }
        return;
    }
}

void node::receive_e131(bytes packet, clock::time_point now)
{
    constexpr protocol p = protocol::e131;
    std::visit(overloaded{
                   [&](e131_refusal r) { drop(p, refusal_name(r)); },
                   [&](const e131_discovery &) { drop(p, "discovery"); },
                   [&](const e131_sync &s) { scheduler_.sync_arrived(s.sync_address, now); },
                   [&](const e131_data &d) {
                       if (d.preview)
                           return drop(p, "preview");
                       if (d.start_code != 0 && !d.terminated)
                           return drop(p, "start_code");
                       const int32_t index = universe_index_[d.universe];
                       if (index < 0)
                           return drop(p, "other_universe");
                       if (d.sync_address != 0 &&
                           std::find(sync_addresses_.begin(), sync_addresses_.end(), d.sync_address) ==
                               sync_addresses_.end() &&
                           sync_addresses_.size() < max_sync_addresses) {
                           sync_addresses_.push_back(d.sync_address);
                           new_sync_addresses_.push_back(d.sync_address);
                       }
                       universe_input in{};
                       std::copy(d.cid.begin(), d.cid.end(), in.source.begin());
                       in.source[16] = static_cast<uint8_t>(p);
                       in.priority = d.priority;
                       in.sequence = d.sequence;
                       in.sequenced = true;
                       in.terminated = d.terminated;
                       in.slots = d.slots;
                       in.name = d.source_name;
                       take_universe(p, universes_[static_cast<size_t>(index)], in, d.sync_address, d.force_sync,
                                     now, [&] {
                                         return "\"" + std::string(d.source_name) + "\" (" +
                                                hex(d.cid.data(), d.cid.size()) + ")";
                                     });
                   },
               },
               parse_e131(packet));
}

node_answer node::receive_artnet(bytes packet, uint32_t sender, clock::time_point now)
{
    constexpr protocol p = protocol::artnet;
    node_answer answer;
    std::visit(overloaded{
                   [&](artnet_refusal r) { drop(p, refusal_name(r)); },
                   [&](const artnet_other &) { drop(p, "other_opcode"); },
                   [&](const artnet_poll &) { answer.kind = node_answer::artpoll_reply; },
                   [&](const artnet_sync &) { scheduler_.sync_arrived(artsync_key, now); },
                   [&](const artnet_dmx &d) {
                       const int32_t index = universe_index_[d.port_address];
                       if (index < 0)
                           return drop(p, "other_universe");
                       universe_input in{};
                       for (int i = 0; i < 4; i++)
                           in.source[static_cast<size_t>(i)] = static_cast<uint8_t>(sender >> (24 - 8 * i));
                       in.source[16] = static_cast<uint8_t>(p);
                       in.priority = artnet_priority;
                       in.sequence = d.sequence;
                       in.sequenced = d.sequence != 0;
                       in.terminated = false;
                       in.slots = d.data;
                       const uint32_t sync = scheduler_.sync_active(artsync_key, now) ? artsync_key : 0;
                       take_universe(p, universes_[static_cast<size_t>(index)], in, sync, false, now,
                                     [&] { return dotted(sender); });
                   },
               },
               parse_artnet(packet));
    return answer;
}

node_answer node::receive_ddp(bytes packet, clock::time_point now)
{
    constexpr protocol p = protocol::ddp;
    node_answer answer;
    std::visit(overloaded{
                   [&](ddp_refusal r) { drop(p, refusal_name(r)); },
                   [&](const ddp_other &) { drop(p, "not_data"); },
                   [&](const ddp_query &q) {
                       answer.kind = node_answer::ddp_status;
                       answer.query = q;
                   },
                   [&](const ddp_data &d) {
                       const unsigned touched = map_.write_ddp(d.offset, d.data, d.pixel_bytes);
                       if (touched == 0 && !d.push)
                           return drop(p, "outside_outputs");
                       for (size_t o = 0; o < fed_by_.size(); o++)
                           if (touched & 1u << o)
                               fed_by_[o] = p;
                       // A sender that pushes has its packets held for the
                       // push; one that never pushes has each shown.
                       if (d.push) {
                           scheduler_.data_arrived(touched, ddp_push_key, now);
                           scheduler_.sync_arrived(ddp_push_key, now);
                       } else {
                           const bool pushing = scheduler_.sync_active(ddp_push_key, now);
                           scheduler_.data_arrived(touched, pushing ? ddp_push_key : 0, now);
                       }
                   },
               },
               parse_ddp(packet));
    return answer;
}

unsigned node::take_due(clock::time_point now)
{
    if (now >= next_expiry_) {
        next_expiry_ = clock::time_point::max();
        for (auto &u : universes_) {
            const size_t before = u.merge.source_count();
            if (u.merge.expire(now)) {
                if (log)
                    log("source lost on universe " + std::to_string(u.number) + " (" +
                        std::to_string(before - u.merge.source_count()) + " gone silent)");
                if (u.merge.source_count() == 0) {
                    universe_hit hits[2];
                    const int n = map_.hits(u.number, hits);
                    for (int i = 0; i < n; i++)
                        scheduler_.universe_lost(hits[i].output);
                } else {
                    show_universe(u, static_cast<protocol>(u.merge.sources().front()[16]), 0, false, now);
                }
            }
            next_expiry_ = std::min(next_expiry_, u.merge.next_expiry());
        }
    }
    return scheduler_.take_due(now);
}

unsigned node::take_lost(clock::time_point now)
{
    return scheduler_.take_lost(now);
}

clock::time_point node::next_event() const
{
    return std::min(next_expiry_, scheduler_.next_event());
}

void node::count_frame(unsigned outputs)
{
    bool counted[protocol_count] = {};
    for (size_t o = 0; o < fed_by_.size(); o++)
        if (outputs & 1u << o)
            counted[static_cast<int>(fed_by_[o])] = true;
    for (int p = 0; p < protocol_count; p++)
        if (counted[p])
            counters_[p].frames++;
}

size_t node::source_count(protocol p) const
{
    std::set<source_id> distinct;
    for (const auto &u : universes_)
        for (const auto &id : u.merge.sources())
            if (id[16] == static_cast<uint8_t>(p))
                distinct.insert(id);
    return distinct.size();
}

std::vector<node::source_info> node::sources() const
{
    std::map<source_id, source_info> by_id;
    for (const auto &u : universes_)
        for (const auto &v : u.merge.source_views()) {
            auto &info = by_id[v.id];
            info.from = static_cast<protocol>(v.id[16]);
            info.id = v.id;
            info.priority = std::max<int>(info.priority, v.priority);
            info.universes.push_back(u.number);
            info.last_seen = std::max(info.last_seen, v.last_seen);
            info.name = v.name;
        }
    std::vector<source_info> list;
    for (auto &[id, info] : by_id)
        list.push_back(std::move(info));
    return list;
}

std::vector<uint16_t> node::take_new_sync_addresses()
{
    return std::exchange(new_sync_addresses_, {});
}

} // namespace ws2811net
