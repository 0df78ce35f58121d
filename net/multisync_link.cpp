/*
 * Connects a show player to MultiSync over UDP. As master, start() hooks the player's callbacks so
 * that its start, frames and end go out through send(). As remote, the caller passes sockets from
 * fds() to receive(), which filters senders, parses packets and hands syncs to take(); that
 * starts, stops or corrects the player. Small errors are spread out: take() leaves the correction
 * in pace_ and pace_left_, and the frame callback set by start() works it off.
 */
#include "multisync_link.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ws2811d {
namespace {

// Bounds on what senders can make the link remember: masters listed, and missing sequence names
// already logged. Then how long a silent master stays listed, and how often the local networks are
// looked up again.
constexpr size_t max_peers = 16;
constexpr size_t max_missing_said = 64;
constexpr auto peer_memory = std::chrono::hours(2);
constexpr auto networks_interval = std::chrono::seconds(5);

bool on_any(uint32_t address, const std::vector<ws2811net::ipv4_network> &networks)
{
    // Both sides must be in host byte order, and a network matches only if its address has no bits
    // outside the mask.
    return std::any_of(networks.begin(), networks.end(),
                       [&](const ws2811net::ipv4_network &n) { return (address & n.mask) == n.address; });
}

} // namespace

void multisync_link::close_all()
{
    if (send_fd_ >= 0)
        close(send_fd_);
    // Marked closed, so that a second call cannot close a descriptor number reused in the
    // meantime.
    send_fd_ = -1;
    listen_.close_all();
}

// Can be called again to change settings: sockets are closed and the player's callbacks cleared
// first, so nothing of the former mode stays active. The new callbacks capture this link, and in
// remote mode the player too, by address, so both must outlive them. With multisync neither master
// nor remote, nothing is opened and the result is true.
bool multisync_link::start(const player_config &settings, const std::string &interface, show_player &player)
{
    close_all();
    settings_ = settings;
    player.on_start = player.on_frame = player.on_end = nullptr;
    pace_left_ = {};
    in_addr to{};
    inet_pton(AF_INET, settings.multisync_to.c_str(), &to); // checked with the configuration
    if (settings.multisync == multisync_mode::master) {
        send_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Without SO_BROADCAST the system refuses to send to a broadcast address.
        if (send_fd_ < 0 || setsockopt(send_fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
            log_(std::string("multisync: cannot open a socket: ") + std::strerror(errno));
            return false;
        }
        to_ = {};
        to_.sin_family = AF_INET;
        to_.sin_port = htons(multisync_port);
        to_.sin_addr = to;
        player.on_start = [this](const std::string &name, uint32_t frame, double seconds) {
            send(multisync_action::start, frame, seconds, name);
        };
        player.on_frame = [this](const std::string &name, uint32_t frame, double seconds) {
            if (multisync_sync_due(frame))
                send(multisync_action::sync, frame, seconds, name);
        };
        player.on_end = [this](const std::string &name, uint32_t frame, double seconds) {
            send(multisync_action::stop, frame, seconds, name);
        };
        log_("multisync: master, sending to " + settings.multisync_to + " port " + std::to_string(multisync_port));
    } else if (settings.multisync == multisync_mode::remote) {
        const unsigned index = interface.empty() ? 0 : if_nametoindex(interface.c_str());
        if (!listen_.open(multisync_port, index)) {
            log_("multisync: UDP port " + std::to_string(multisync_port) + ": " + std::strerror(errno));
            return false;
        }
        // IN_MULTICAST expects host byte order. Only a multicast address needs joining.
        const uint32_t group = ntohl(to.s_addr);
        std::string error;
        if (IN_MULTICAST(group) && !listen_.join(group, error)) {
            log_("multisync: cannot join " + settings.multisync_to + ": " + error);
            return false;
        }
        // Each frame takes up a part of the error the last sync found.
        player.on_frame = [this, &player](const std::string &, uint32_t, double) {
            // pace_left_ carries the sign, positive when the remote is behind, and pace_ is the
            // largest step per frame. 30 ms behind gives a pace of 0.3 ms, so 100 frames are each
            // shifted by -0.3 ms. The last step is cut to what is left, so the correction does not
            // overshoot.
            const auto take = pace_left_ > pace_left_.zero() ? std::min(pace_, pace_left_) : std::max(-pace_, pace_left_);
            player.shift(-take);
            pace_left_ -= take;
        };
        log_("multisync: remote, listening on port " + std::to_string(multisync_port));
    }
    return true;
}

std::vector<int> multisync_link::fds() const
{
    return listen_.fds();
}

void multisync_link::send(multisync_action action, uint32_t frame, double seconds, const std::string &name)
{
    // The file's name in the remotes' folders: a path's last part.
    const std::string file = name.substr(name.rfind('/') + 1);
    const auto packet = multisync_sync_bytes(action, frame, static_cast<float>(seconds), file);
    // Only datagrams sent whole are counted; a failed send is passed over, and a later sync
    // carries the position anew.
    if (sendto(send_fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to_), sizeof to_) ==
        static_cast<ssize_t>(packet.size()))
        sent_++;
}

void multisync_link::receive(int fd, clock::time_point now, show_player &player)
{
    if (now >= next_networks_) {
        local_ = local_networks(); // interfaces come and go
        next_networks_ = now + networks_interval;
    }
    uint8_t buffer[1500];
    // At most 64 packets a call, so that a flood cannot keep the caller from its other work.
    for (int n = 0; n < 64; n++) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t size = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (size < 0)
            return;
        packets_++;
        const uint32_t sender = ntohl(from.sin_addr.s_addr);
        // Senders on a local network are accepted without being listed; others must fall within
        // the configured masters.
        if (!on_any(sender, local_) && !on_any(sender, settings_.masters)) {
            ignore("not_allowed");
            continue;
        }
        const auto parsed = parse_multisync(ws2811net::bytes(buffer, static_cast<size_t>(size)));
        if (const auto *r = std::get_if<multisync_refusal>(&parsed))
            ignore(refusal_name(*r));
        else if (std::holds_alternative<multisync_other>(parsed))
            ignore("not_sequence_sync");
        else
            take(std::get<multisync_sync>(parsed), sender, now, player);
    }
}

// Applies one sync to the player. The sender is recorded first, so a master shows up in peers()
// even if its sequence is missing or its name is refused.
void multisync_link::take(const multisync_sync &s, uint32_t sender, clock::time_point now, show_player &player)
{
    // A newcomer to a full list replaces the master heard from least recently.
    if (!peers_.count(sender) && peers_.size() >= max_peers)
        peers_.erase(std::min_element(peers_.begin(), peers_.end(),
                                      [](const auto &a, const auto &b) { return a.second < b.second; }));
    peers_[sender] = now;
    const std::string name(s.name);
    if (sequence_name_problem(name))
        return ignore("bad_name");
    const bool playing = player.state().sequence == name;
    if (s.action == multisync_action::stop) {
        // A stop for some other sequence leaves the current one running.
        if (playing)
            player.stop();
        return;
    }
    if (s.action == multisync_action::open)
        return;
    // The position comes from the packet's seconds, not its frame number. An offset of 200 ms
    // turns 12.5 s into a target of 12.3 s.
    const auto master = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s.seconds)) -
                        std::chrono::milliseconds(settings_.remote_offset_ms);
    // Start and sync are treated alike, so a remote that missed the start joins in at the next
    // sync.
    if (!playing) {
        if (auto why = player.play(name, now, 0, false)) {
            // A master repeats its syncs, so a missing sequence is logged once per name. Playing
            // it successfully clears the mark, and a later failure is logged again.
            if (missing_said_.size() < max_missing_said && missing_said_.insert(name).second)
                log_("multisync: " + *why + ": playing nothing for the master's " + name);
            return;
        }
        missing_said_.erase(name);
        player.align(master, now);
        // A correction left over from the previous sequence must not be applied to this one.
        pace_left_ = {};
        return;
    }
    // Positive when the remote is ahead of the master.
    const auto error = player.position(now) - master;
    const multisync_follow f = follow_master(error, player.step());
    switch (f.action) {
    case multisync_follow::hold: player.shift(error); break;
    case multisync_follow::skip:
    case multisync_follow::jump: player.align(master, now); break;
    case multisync_follow::pace:
        // Only the size is kept here, as the frame callback takes the direction from pace_left_.
        // Each new sync replaces what remained of the previous correction.
        pace_ = std::chrono::abs(f.per_frame);
        pace_left_ = -error;
        break;
    case multisync_follow::in_step: pace_left_ = {}; break;
    }
}

std::vector<std::string> multisync_link::peers(clock::time_point now) const
{
    std::vector<std::string> list;
    // Masters silent for two hours are left out of the list but stay in peers_ until one of them
    // is replaced.
    for (const auto &[address, seen] : peers_)
        if (now - seen < peer_memory)
            list.push_back(dotted(address));
    return list;
}

std::string multisync_link::counters() const
{
    std::string line = "multisync: packets " + std::to_string(packets_) + ", sent " + std::to_string(sent_) + ", ignored";
    if (ignored_.empty())
        line += " 0";
    for (const auto &[reason, n] : ignored_)
        line += " " + reason + " " + std::to_string(n);
    return line;
}

} // namespace ws2811d
