// Art-Net packets: ArtDmx, ArtPoll and ArtSync in, ArtPollReply out.
#pragma once

#include "bytes.h"

#include <array>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace ws2811net {

constexpr uint16_t artnet_port = 6454;
constexpr size_t artnet_max_packet = 18 + 512;
constexpr size_t artpollreply_size = 239;

enum class artnet_refusal {
    too_short,
    too_long,
    bad_identifier,
    bad_version,
    bad_length,
};

struct artnet_dmx {
    uint8_t sequence; // 0: sequencing off
    uint8_t physical;
    uint16_t port_address; // 15 bits: net, sub-net, universe
    bytes data;            // 1 to 512 slots
};

struct artnet_poll {};
struct artnet_sync {};

// An OpCode this node has no use for (ArtPollReply of other nodes and the
// like): not an error, not acted on.
struct artnet_other {
    uint16_t opcode;
};

using artnet_packet = std::variant<artnet_refusal, artnet_dmx, artnet_poll, artnet_sync, artnet_other>;

artnet_packet parse_artnet(bytes packet);

const char *refusal_name(artnet_refusal reason);

constexpr size_t artpollreply_ports = 4;
// Replies to one ArtPoll: 128 ports at most, 7.6 kB.
constexpr size_t artpoll_max_replies = 32;

struct artpollreply_fields {
    std::array<uint8_t, 4> address;  // the node's IPv4 address
    std::span<const uint16_t> ports; // 1 to 4 output Port-Addresses of one Net and Sub-Net
    uint8_t bind_index;              // 1 for the first reply, counting up
    std::string_view short_name;     // cut to 17 characters
    std::string_view long_name;      // cut to 63
    std::string_view report;         // node report, cut to 63
    uint16_t version;                // firmware version
};

using artpollreply_packet = std::array<uint8_t, artpollreply_size>;

artpollreply_packet artpollreply(const artpollreply_fields &fields);

// The replies that describe the node's universes (lowest first): those
// Art-Net reaches (Port-Addresses to 32767), up to four of one Net and
// Sub-Net to a reply, BindIndex 1, 2, ...; at most artpoll_max_replies.
// `fields` gives what every reply says; its ports and bind index are
// ignored.
std::vector<artpollreply_packet> artpoll_replies(const artpollreply_fields &fields,
                                                 std::span<const uint16_t> universes);

} // namespace ws2811net
