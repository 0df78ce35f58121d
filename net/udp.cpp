/*
 * Opens the UDP sockets, spreads multicast memberships over them and asks the system for its own
 * addresses. Group and network numbers are in host byte order and are converted where they meet
 * the kernel's structures. multicast_sockets notes which socket joined each group, because only
 * that socket can leave it. open must come before join, as it sets the port and interface that
 * later sockets and joins use.
 */
#include "udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ws2811d {

int udp_socket(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    // Other receivers on the host may listen to the same multicast groups.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Room for bursts of whole frames while a render waits for the wire.
    const int buffer = 1 << 20;
    // The kernel may grant less than this 1 MiB; the result is not checked, so the socket then
    // works with a smaller buffer.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // close may change errno, which the caller reads for the cause of the failed bind.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

uint32_t universe_group(uint16_t universe)
{
    // Universe 300 is 0x012C, so the group's last two bytes are 1 and 44.
    return 0xEFFF0000u | universe;
}

std::string dotted(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

multicast_sockets::~multicast_sockets()
{
    close_all();
}

void multicast_sockets::close_all()
{
    // Closing a socket makes the kernel drop its memberships, so the list needs only clearing.
    for (int fd : fds_)
        close(fd);
    fds_.clear();
    memberships_.clear();
}

bool multicast_sockets::open(uint16_t port, unsigned interface_index)
{
    port_ = port;
    interface_index_ = interface_index;
    return add_socket();
}

bool multicast_sockets::add_socket()
{
    const int fd = udp_socket(port_);
    if (fd < 0)
        return false;
    // Only the groups this socket joined, not every group any socket of
    // the host joined on the port: otherwise each datagram would arrive
    // once per socket.
    const int off = 0;
    // Unlike the options in udp_socket, this one must succeed, or the socket is given up.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    fds_.push_back(fd);
    return true;
}

bool multicast_sockets::joined(uint32_t group) const
{
    for (const auto &m : memberships_)
        if (m.group == group)
            return true;
    return false;
}

bool multicast_sockets::join(uint32_t group, std::string &error)
{
    // Joins are not counted, so one leave ends the membership however often it was joined.
    if (joined(group))
        return true;
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_ifindex = static_cast<int>(interface_index_);
    // The kernel says when a socket is full; the next one, or a new one,
    // takes the group.
    for (size_t i = 0;; i++) {
        // Past the last socket a new one is opened at index i. With two full sockets, 0 and 1
        // answer ENOBUFS and the third takes the group at index 2.
        const bool fresh = i == fds_.size();
        if (fresh && !add_socket()) {
            error = std::string("cannot open another socket: ") + std::strerror(errno);
            return false;
        }
        if (setsockopt(fds_[i], IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
            memberships_.push_back({group, i});
            return true;
        }
        // Only ENOBUFS moves on to the next socket. A new socket that is refused ends the loop,
        // which would otherwise open sockets without end.
        if (errno != ENOBUFS || fresh) {
            const int e = errno;
            error = std::strerror(e);
            if (e == ENOBUFS)
                error += " (a new socket may join no group: net.ipv4.igmp_max_memberships, net.core.optmem_max)";
            errno = e;
            return false;
        }
    }
}

void multicast_sockets::leave(uint32_t group)
{
    for (size_t k = 0; k < memberships_.size(); k++) {
        if (memberships_[k].group != group)
            continue;
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = htonl(group);
        m.imr_ifindex = static_cast<int>(interface_index_);
        // The socket stays open even without groups: the other memberships refer to sockets by
        // index, and a later join can fill the room. The membership is forgotten whether or not
        // the kernel call succeeds.
        setsockopt(fds_[memberships_[k].socket], IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
        memberships_.erase(memberships_.begin() + static_cast<long>(k));
        return;
    }
}

bool join_wants_network(int error)
{
    return error == ENODEV || error == EADDRNOTAVAIL || error == ENETUNREACH;
}

std::vector<ws2811net::ipv4_network> local_networks()
{
    std::vector<ws2811net::ipv4_network> list;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return list;
    for (ifaddrs *i = all; i; i = i->ifa_next) {
        // getifaddrs also lists interfaces without an address, whose ifa_addr is null, so the
        // pointers are tested before the family is read.
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        const uint32_t mask = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
        const uint32_t address = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        // The host part is masked off: an address ending in 20 under a 24-bit mask is listed
        // ending in 0.
        list.push_back({address & mask, mask});
    }
    freeifaddrs(all);
    return list;
}

std::optional<in_addr> local_address(const std::string &interface, const sockaddr_in &peer)
{
    if (!interface.empty()) {
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0)
            return std::nullopt;
        std::optional<in_addr> found;
        // The first IPv4 address of the interface is taken, and a name that matches none gives
        // nullopt.
        for (ifaddrs *i = list; i && !found; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && interface == i->ifa_name)
                found = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr;
        freeifaddrs(list);
        return found;
    }
    // Connecting a UDP socket only asks the routing table; nothing is sent.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<in_addr> found;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // connect makes the kernel choose a source address and getsockname reads it back; without a
    // route connect fails and nothing is returned.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
        found = local.sin_addr;
    close(fd);
    return found;
}

} // namespace ws2811d
