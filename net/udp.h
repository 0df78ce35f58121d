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
// Joins 239.255.hi.lo of `universe` on the interface (0: the routing
// table's choice); false and errno on failure.
bool join_universe_group(int fd, uint16_t universe, unsigned interface_index);
// Leaves the group that join_universe_group joined.
bool leave_universe_group(int fd, uint16_t universe, unsigned interface_index);
// The IPv4 networks of the interfaces that are up, in host byte order.
std::vector<ws2811net::ipv4_network> local_networks();
// The IPv4 address of the interface named, or the one the routing table
// would send from towards `peer` when no name is given.
std::optional<in_addr> local_address(const std::string &interface, const sockaddr_in &peer);

} // namespace ws2811d
