// The node's Ethernet address, as home-automation clients and the
// DNS-SD announcement name the device by it.
#pragma once

#include <string>

namespace ws2811d {

// 12 lower-case hex digits of the named interface's hardware address, or
// with no name of the first interface (by name) that is up, not loopback
// and has one; "" when there is none.
std::string hardware_address(const std::string &interface);

} // namespace ws2811d
