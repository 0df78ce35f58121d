// A pixel node without I/O: packets of the three protocols in, with their
// sender and arrival time; the outputs' pixels and when to show them out.
// The daemon adds sockets, timers, signals and the driver; the tests and
// benchmarks feed it directly.
#pragma once

#include "ddp.h"
#include "merge.h"
#include "pixel_map.h"
#include "scheduler.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ws2811net {

enum class protocol { e131, artnet, ddp };
constexpr int protocol_count = 3;
const char *protocol_name(protocol p);

// An IPv4 network in host byte order.
struct ipv4_network {
    uint32_t address;
    uint32_t mask;
};

struct node_settings {
    std::vector<output_layout> outputs{output_layout{}};
    bool enabled[protocol_count] = {true, true, true};
    size_t max_sources = 4;                     // per universe
    clock::duration source_timeout = std::chrono::milliseconds(2500);
    scheduler_timing timing;
    std::vector<ipv4_network> allowed_sources; // empty: any sender
};

struct protocol_counters {
    uint64_t packets = 0;
    uint64_t frames = 0;
    std::map<std::string, uint64_t> drops; // by reason
};

// What the daemon should send back to the packet's sender.
struct node_answer {
    enum { none, artpoll_reply, ddp_status } kind = none;
    ddp_query query{};
};

class node {
public:
    explicit node(node_settings settings);

    node_answer receive(protocol p, bytes packet, uint32_t sender, clock::time_point now);

    // Bits per output: frames due now (sources gone silent are dropped
    // first), outputs that newly lost their data.
    unsigned take_due(clock::time_point now);
    unsigned take_lost(clock::time_point now);
    clock::time_point next_event() const;
    // A bit per output with new data whose frame is not due yet.
    unsigned pending() const { return scheduler_.pending(); }
    // Counts the frame just shown for the protocols that fed its outputs.
    void count_frame(unsigned outputs);

    pixel_map &map() { return map_; }
    const protocol_counters &counters(protocol p) const { return counters_[static_cast<int>(p)]; }
    size_t source_count(protocol p) const;
    // Every source with data for the outputs: its universes, highest
    // priority and latest packet.
    struct source_info {
        protocol from;
        source_id id;
        int priority = 0;
        std::vector<uint16_t> universes;
        clock::time_point last_seen;
        std::string name;
    };
    std::vector<source_info> sources() const;
    // The universes the outputs use, lowest first.
    std::vector<uint16_t> universes() const;
    // E1.31 synchronisation addresses seen for the first time since the
    // last call (the daemon joins their groups); bounded.
    std::vector<uint16_t> take_new_sync_addresses();

    std::function<void(const std::string &)> log;

private:
    struct universe_state {
        uint16_t number;
        universe_merge merge;
    };

    bool allowed(uint32_t sender) const;
    void drop(protocol p, const char *reason);
    void take_universe(protocol p, universe_state &u, const universe_input &in, uint32_t sync, bool force_sync,
                       clock::time_point now, const std::function<std::string()> &who);
    void show_universe(universe_state &u, protocol p, uint32_t sync, bool force_sync, clock::time_point now);
    void receive_e131(bytes packet, clock::time_point now);
    node_answer receive_artnet(bytes packet, uint32_t sender, clock::time_point now);
    node_answer receive_ddp(bytes packet, clock::time_point now);

    node_settings settings_;
    pixel_map map_;
    frame_scheduler scheduler_;
    std::vector<universe_state> universes_;
    std::vector<int32_t> universe_index_; // by universe number; -1: not ours
    std::vector<protocol> fed_by_;        // per output, the latest data's protocol
    protocol_counters counters_[protocol_count];
    std::vector<uint16_t> sync_addresses_, new_sync_addresses_;
    clock::time_point next_expiry_ = clock::time_point::max();
};

} // namespace ws2811net
