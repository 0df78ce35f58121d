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
#include <optional>
#include <string>
#include <string_view>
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
    // Who gets answers to ArtPoll: pollers on these networks and on the
    // local ones (set_local_networks).
    std::vector<ipv4_network> pollers;
    std::vector<ipv4_network> local_networks;
};

// At most one round of answers a second per asker. The table of askers is
// bounded: while it is full of askers answered within the second, a new
// one is refused, so forged addresses cannot make answers without bound.
class answer_limiter {
public:
    static constexpr size_t max_askers = 16;
    static constexpr clock::duration interval = std::chrono::seconds(1);

    bool allow(uint32_t asker, clock::time_point now);

private:
    struct asker {
        uint32_t address;
        clock::time_point answered;
    };
    std::vector<asker> askers_;
};

// Source names are the senders' bytes: shown with control characters, C1
// controls, line and direction marks and invalid UTF-8 as \xNN (and \ and "
// escaped), so that a name can neither forge a log line nor steer a
// terminal.
std::string printable(std::string_view text);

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
    // The networks of the interfaces the node listens on, as they are now.
    void set_local_networks(std::vector<ipv4_network> networks) { settings_.local_networks = std::move(networks); }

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
    // E1.31 synchronisation addresses that accepted data named, new since
    // the last call (the daemon joins their groups), and those whose last
    // source is gone (it leaves them); at most max_sync_addresses at a time.
    // Addresses that are universes of the outputs are not listed: their
    // groups are joined for the data.
    static constexpr size_t max_sync_addresses = 8;
    std::vector<uint16_t> take_new_sync_addresses();
    std::vector<uint16_t> take_gone_sync_addresses();
    // The synchronisation addresses in use, in the order they came.
    std::vector<uint16_t> sync_addresses() const;

    // A frame of the sequence player, a source of every output's universes
    // at `priority`: channels[0] is channel 1, each output's data pixels
    // taken from its start channel (channels past the end are 0).
    void show_sequence(bytes channels, uint8_t priority, clock::time_point now);
    // The player's source leaves, as a sender that terminates.
    void end_sequence(clock::time_point now);
    // Each output's first channel in a sequence frame, 0-based, and the
    // channels the outputs reach.
    std::vector<uint32_t> sequence_starts() const;
    uint32_t sequence_channels() const;

    std::function<void(const std::string &)> log;

private:
    struct universe_state {
        uint16_t number;
        universe_merge merge;
    };

    struct sync_entry {
        uint16_t address;
        int users; // sources, per universe, whose latest data names it
    };

    bool allowed(uint32_t sender) const;
    bool nearby_poller(uint32_t sender) const;
    void drop(protocol p, const char *reason);
    // Lines about sources, at most a few a second; the rest are counted and
    // said in one line when the second is over.
    bool source_line_allowed(clock::time_point now);
    void say_left_out(clock::time_point now);
    void tally_sync_users(const universe_merge &m, int delta);
    void forget_unused_sync_addresses(clock::time_point now);
    void recount_sync_users(clock::time_point now);
    void take_universe(protocol p, universe_state &u, const universe_input &in, uint32_t sync, bool force_sync,
                       clock::time_point now, const std::function<std::string()> &who);
    void show_universe(universe_state &u, std::optional<protocol> p, uint32_t sync, bool force_sync,
                       clock::time_point now);
    // After a source left: the outputs lost when none is left, else
    // the rest's data shown.
    void source_left(universe_state &u, clock::time_point now);
    void receive_e131(bytes packet, clock::time_point now);
    node_answer receive_artnet(bytes packet, uint32_t sender, clock::time_point now);
    node_answer receive_ddp(bytes packet, uint32_t sender, clock::time_point now);

    node_settings settings_;
    pixel_map map_;
    frame_scheduler scheduler_;
    std::vector<universe_state> universes_;
    std::vector<int32_t> universe_index_; // by universe number; -1: not ours
    std::vector<std::optional<protocol>> fed_by_; // per output, the latest data's protocol; none: the player
    std::vector<std::array<uint8_t, 512>> sequence_slots_; // per universe, the player's latest
    std::vector<size_t> sequence_lengths_;
    protocol_counters counters_[protocol_count];
    std::vector<sync_entry> sync_table_;
    std::vector<uint16_t> new_sync_addresses_, gone_sync_addresses_;
    clock::time_point next_expiry_ = clock::time_point::max();
    answer_limiter poll_limiter_, query_limiter_;
    clock::time_point log_window_{};
    int log_lines_in_window_ = 0;
    uint64_t log_left_out_ = 0;
};

} // namespace ws2811net
