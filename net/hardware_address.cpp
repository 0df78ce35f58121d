/*
 * Walks the system's interface list, keeps each usable 6-byte link address as hex under its
 * interface name, and returns the first by name.
 */
#include "hardware_address.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <cstdio>
#include <map>

namespace ws2811d {

std::string hardware_address(const std::string &interface)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return "";
    std::map<std::string, std::string> found; // by interface name
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // ifa_addr can be null. AF_PACKET entries are the ones that carry a link-layer address.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        // A named interface may be down; only the automatic choice insists on IFF_UP.
        if (interface.empty() ? !(i->ifa_flags & IFF_UP) : interface != i->ifa_name)
            continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
        if (link->sll_halen != 6)
            continue;
        std::string hex;
        bool zero = true;
        for (int b = 0; b < 6; b++) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", link->sll_addr[b]);
            hex += digits;
            zero = zero && link->sll_addr[b] == 0;
        }
        if (!zero)
            found.emplace(i->ifa_name, hex);
    }
    freeifaddrs(list);
    // The map sorts as text, so "eth10" comes before "eth2".
    return found.empty() ? "" : found.begin()->second;
}

} // namespace ws2811d
