/*
 * Turns received Art-Net datagrams into typed values and builds the replies to a poll.
 * parse_artnet() checks what the packet kinds share, then dispatches on the opcode; a malformed
 * packet comes back as a refusal value and an opcode without a use as artnet_other. In the other
 * direction, artpoll_replies() splits the universes into groups and has artpollreply() lay out one
 * fixed-size packet for each.
 */
#include "artnet.h"

#include <algorithm>
#include <cstring>

namespace ws2811net {
namespace {

constexpr uint8_t identifier[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
constexpr uint16_t op_poll = 0x2000;
constexpr uint16_t op_poll_reply = 0x2100;
constexpr uint16_t op_dmx = 0x5000;
constexpr uint16_t op_sync = 0x5200;
constexpr uint16_t protocol_version = 14;
constexpr size_t dmx_header = 18;
constexpr size_t poll_size = 14; // also the least ArtSync

artnet_packet parse_dmx(bytes p)
{
    if (p.size() < dmx_header)
        return artnet_refusal::too_short;
    // Big-endian, unlike the opcode: bytes 02 00 mean 512 slots. The declared length must fit in
    // the packet; bytes beyond it are ignored.
    const uint16_t length = be16(p, 16);
    // Odd lengths are accepted: senders of a few channels send them.
    if (length == 0 || length > 512)
        return artnet_refusal::bad_length;
    if (p.size() < dmx_header + length)
        return artnet_refusal::too_short;
    // The low byte comes first and the top bit of the high one is masked off: p[14] = 0x23 and
    // p[15] = 0x81 give 0x0123.
    return artnet_dmx{p[12], p[13], static_cast<uint16_t>((p[15] & 0x7F) << 8 | p[14]),
                      p.subspan(dmx_header, length)};
}

// Needs a zeroed field of at least one byte; longer text is cut to size - 1 bytes.
void put_text(uint8_t *field, size_t size, std::string_view text)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n); // the rest stays 0: NUL-terminated
}

} // namespace

artnet_packet parse_artnet(bytes p)
{
    // Twelve bytes cover the identifier, the opcode at 8 and the version at 10, so the reads below
    // stay inside the packet.
    if (p.size() < 12)
        return artnet_refusal::too_short;
    if (p.size() > artnet_max_packet)
        return artnet_refusal::too_long;
    if (std::memcmp(p.data(), identifier, sizeof identifier) != 0)
        return artnet_refusal::bad_identifier;
    const uint16_t opcode = le16(p, 8);
    if (opcode == op_poll_reply)
        return artnet_other{opcode}; // carries no version field at 10
    // Newer protocol versions pass; only those below 14 are refused.
    if (be16(p, 10) < protocol_version)
        return artnet_refusal::bad_version;
    switch (opcode) {
    case op_dmx:
        return parse_dmx(p);
    case op_poll:
        if (p.size() < poll_size)
            return artnet_refusal::too_short;
        return artnet_poll{};
    case op_sync:
        if (p.size() < poll_size)
            return artnet_refusal::too_short;
        return artnet_sync{};
    default:
        return artnet_other{opcode};
    }
}

const char *refusal_name(artnet_refusal reason)
{
    switch (reason) {
    case artnet_refusal::too_short: return "too_short";
    case artnet_refusal::too_long: return "too_long";
    case artnet_refusal::bad_identifier: return "bad_identifier";
    case artnet_refusal::bad_version: return "bad_version";
    case artnet_refusal::bad_length: return "bad_length";
    }
    return "unknown";
}

artpollreply_packet artpollreply(const artpollreply_fields &f)
{
    // Zeroed first, so bytes not set below go out as 0 and the texts end in NUL.
    artpollreply_packet r{};
    const size_t ports = std::min(f.ports.size(), artpollreply_ports);
    // The first port supplies the upper bits for the whole reply, so the others must share them.
    // Port-Address 0x1234 becomes NetSwitch 0x12, SubSwitch 3 and SwOut 4.
    const uint16_t first = ports ? f.ports[0] : 0;
    std::memcpy(r.data(), identifier, sizeof identifier);
    r[8] = op_poll_reply & 0xFF;
    r[9] = op_poll_reply >> 8;
    std::copy(f.address.begin(), f.address.end(), r.begin() + 10);
    r[14] = artnet_port & 0xFF; // LE
    r[15] = artnet_port >> 8;
    r[16] = f.version >> 8;
    r[17] = f.version & 0xFF;
    r[18] = (first >> 8) & 0x7F; // NetSwitch
    r[19] = (first >> 4) & 0x0F; // SubSwitch
    r[23] = 0xD0;                // Status1: indicators normal, addresses set locally
    put_text(&r[26], 18, f.short_name);
    put_text(&r[44], 64, f.long_name);
    put_text(&r[108], 64, f.report);
    r[173] = static_cast<uint8_t>(ports); // NumPorts
    for (size_t i = 0; i < ports; i++) {
        r[174 + i] = 0x80;                 // PortTypes: output, DMX512
        r[182 + i] = 0x80;                 // GoodOutputA: data transmitted
        r[190 + i] = f.ports[i] & 0x0F;    // SwOut
    }
    std::copy(f.address.begin(), f.address.end(), r.begin() + 207); // BindIp
    r[211] = f.bind_index;
    r[212] = 0x08; // Status2: 15-bit Port-Address
    return r;
}

std::vector<artpollreply_packet> artpoll_replies(const artpollreply_fields &fields, std::span<const uint16_t> universes)
{
    std::vector<artpollreply_packet> replies;
    uint16_t group[artpollreply_ports];
    size_t n = 0;
    // Emits the collected group, if any, and empties it. `f.ports` points into `group`, so the
    // packet is built before the array is refilled.
    const auto flush = [&] {
        if (n == 0)
            return;
        artpollreply_fields f = fields;
        f.ports = std::span<const uint16_t>(group, n);
        f.bind_index = static_cast<uint8_t>(replies.size() + 1);
        replies.push_back(artpollreply(f));
        n = 0;
    };
    for (const uint16_t u : universes) {
        // Relies on ascending order: everything after the first unreachable universe is
        // unreachable too.
        if (u > 0x7FFF)
            break;
        // A reply closes when it is full or the upper bits change: universes 0, 1, 2, 3, 4, 16
        // give {0, 1, 2, 3}, {4} and {16}, with bind indexes 1 to 3. At the reply limit the group
        // is already empty, so the last flush adds nothing.
        if (n == artpollreply_ports || (n > 0 && (group[0] >> 4) != (u >> 4))) {
            flush();
            if (replies.size() == artpoll_max_replies)
                break;
        }
        group[n++] = u;
    }
    flush();
    return replies;
}

} // namespace ws2811net
