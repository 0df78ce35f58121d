// The daemon's UDP sockets: bound receivers, multicast groups, replies.
#pragma once

#include "node.h"

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ws2811d {

// A non-blocking UDP socket bound to `port` on every address; -1 and
// errno on failure.
int udp_socket(uint16_t port);
// The E1.31 multicast group of a universe, 239.255.hi.lo, in host order.
uint32_t universe_group(uint16_t universe);
std::string dotted(uint32_t address);

// Receivers on one port that join any number of multicast groups. The
// kernel lets one socket join only so many (net.ipv4.igmp_max_memberships,
// 20 by default), so a group that does not fit opens another socket on the
// same port. Each socket gets only the groups it joined itself, so no
// datagram arrives twice; unicast reaches one of them.
class multicast_sockets {
public:
    multicast_sockets() = default;
    multicast_sockets(const multicast_sockets &) = delete;
    multicast_sockets &operator=(const multicast_sockets &) = delete;
    ~multicast_sockets();

    // Opens the first socket; false and errno on failure.
    bool open(uint16_t port, unsigned interface_index);
    // Joins the group on the interface (0: the routing table's choice);
    // joining one already joined succeeds. False on failure, with errno
    // set and the cause in `error`.
    bool join(uint32_t group, std::string &error);
    void leave(uint32_t group);
    bool joined(uint32_t group) const;
    const std::vector<int> &fds() const { return fds_; }
    void close_all();

private:
    struct membership {
        uint32_t group;
        size_t socket;
    };
    bool add_socket();

    uint16_t port_ = 0;
    unsigned interface_index_ = 0;
    std::vector<int> fds_;
    std::vector<membership> memberships_;
};

// Whether a join failed for want of a route or an interface (ENODEV,
// EADDRNOTAVAIL, ENETUNREACH), which a network that comes up later gives.
bool join_wants_network(int error);

// The IPv4 networks of the interfaces that are up, in host byte order.
std::vector<ws2811net::ipv4_network> local_networks();

// The IPv4 address of the interface named, or the one the routing table
// would send from towards `peer` when no name is given.
std::optional<in_addr> local_address(const std::string &interface, const sockaddr_in &peer);

} // namespace ws2811d
