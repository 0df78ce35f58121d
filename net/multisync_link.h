// The node's MultiSync socket: as a master it sends start, sync and stop
// for what its player plays; as a remote it listens on the port (and the
// group), takes packets from its own networks and the allowed masters
// only, and keeps its player in step with the master's.
#pragma once

#include "multisync.h"
#include "player.h"
#include "udp.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace ws2811d {

class multisync_link {
public:
    using log_function = std::function<void(const std::string &)>;
    explicit multisync_link(log_function log) : log_(std::move(log)) {}
    ~multisync_link() { close_all(); }
    multisync_link(const multisync_link &) = delete;
    multisync_link &operator=(const multisync_link &) = delete;

    // Opens what the mode needs and hooks into the player; false with the
    // error said. Again with new settings: the old socket closed first.
    bool start(const player_config &settings, const std::string &interface, show_player &player);
    std::vector<int> fds() const;
    void receive(int fd, clock::time_point now, show_player &player);

    // Masters heard within the last two hours, by address.
    std::vector<std::string> peers(clock::time_point now) const;
    std::string counters() const;

private:
    void close_all();
    void send(multisync_action action, uint32_t frame, double seconds, const std::string &name);
    void take(const multisync_sync &s, uint32_t sender, clock::time_point now, show_player &player);
    void ignore(const char *reason) { ignored_[reason]++; }

    log_function log_;
    player_config settings_;
    int send_fd_ = -1;
    sockaddr_in to_{};
    multicast_sockets listen_;
    std::vector<ws2811net::ipv4_network> local_;
    clock::time_point next_networks_{};
    // A remote's pace: the error still to take up, a frame at a time.
    clock::duration pace_{}, pace_left_{};
    std::map<uint32_t, clock::time_point> peers_; // bounded
    std::set<std::string> missing_said_;          // bounded
    uint64_t packets_ = 0, sent_ = 0;
    std::map<std::string, uint64_t> ignored_;
};

} // namespace ws2811d
