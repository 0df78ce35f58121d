/*
 * Checks an E1.31 packet from the outer layer inwards and returns a record or the first reason to
 * refuse it. parse_e131() checks the size limits and the root layer, whose vector then picks the
 * parser for data or for extended packets. Those two rely on its checks and must not be called
 * without them. Slots and source name are views into the packet, so the record is valid only as
 * long as the packet's bytes are.
 */
#include "e131.h"

#include <algorithm>
#include <cstring>

namespace ws2811net {
namespace {

// These positions count from the packet's first byte, not from the start of a layer.
constexpr size_t root_at = 16;     // root layer's flags and length
constexpr size_t framing_at = 38;  // framing layer's flags and length
constexpr size_t dmp_at = 115;     // DMP layer's flags and length
constexpr size_t slots_at = 126;   // slot 1
constexpr size_t sync_packet_size = 49;
constexpr uint32_t root_vector_data = 0x00000004;
constexpr uint32_t root_vector_extended = 0x00000008;
constexpr uint32_t framing_vector_data = 0x00000002;
constexpr uint32_t framing_vector_sync = 0x00000001;
// The same number as framing_vector_data: only the root vector tells the two apart, so each parser
// compares with its own constants.
constexpr uint32_t framing_vector_discovery = 0x00000002;
constexpr uint8_t identifier[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};

// A flags-and-length word: flags 0x7 and the length of this layer to the
// packet's end.
bool layer_length_is(bytes p, size_t at, size_t length)
{
    const uint16_t word = be16(p, at);
    // The low 12 bits hold up to 4095, enough for the largest packet. At 638 bytes the root layer
    // is 622 long, so its word must be 0x726E.
    return (word >> 12) == 0x7 && (word & 0x0FFF) == length;
}

cid_t cid_of(bytes p)
{
    cid_t cid;
    // Bytes 22 to 37; the smallest size parse_e131() lets through, 38, just covers them.
    std::copy_n(p.begin() + 22, cid.size(), cid.begin());
    return cid;
}

e131_packet parse_data(bytes p)
{
    // With 126 bytes present, every fixed position read below exists, up to the start code at 125.
    if (p.size() < slots_at)
        return e131_refusal::too_short;
    if (!layer_length_is(p, framing_at, p.size() - framing_at))
        return e131_refusal::bad_framing_length;
    if (be32(p, 40) != framing_vector_data)
        return e131_refusal::bad_framing_vector;
    e131_data d;
    d.cid = cid_of(p);
    const char *name = reinterpret_cast<const char *>(p.data() + 44);
    // The name may fill all 64 bytes without a NUL, so the search is bounded by the field.
    d.source_name = std::string_view(name, strnlen(name, 64));
    d.priority = p[108];
    if (d.priority > 200)
        return e131_refusal::bad_priority;
    d.sync_address = be16(p, 109);
    d.sequence = p[111];
    d.preview = p[112] & 0x80;
    d.terminated = p[112] & 0x40;
    d.force_sync = p[112] & 0x20;
    d.universe = be16(p, 113);
    // Universe 0 is refused, but a sync address of 0 is valid and means the data is not
    // synchronised.
    if (d.universe == 0 || d.universe > e131_max_universe || d.sync_address > e131_max_universe)
        return e131_refusal::bad_universe;
    if (!layer_length_is(p, dmp_at, p.size() - dmp_at))
        return e131_refusal::bad_dmp_length;
    if (p[117] != 0x02 || p[118] != 0xA1 || be16(p, 119) != 0x0000 || be16(p, 121) != 0x0001)
        return e131_refusal::bad_dmp_layout;
    // The count includes the start code, hence the 1: 638 bytes carry 512 slots and must state
    // 513, and 126 bytes carry none and state 1.
    if (be16(p, 123) != p.size() - slots_at + 1)
        return e131_refusal::bad_value_count;
    // The start code is handed on whatever its value, so the caller has to look at it before using
    // the slots as levels.
    d.start_code = p[125];
    d.slots = p.subspan(slots_at);
    return d;
}

e131_packet parse_extended(bytes p)
{
    // Enough for the framing vector in bytes 40 to 43, which decides what else must be there.
    if (p.size() < framing_at + 6)
        return e131_refusal::too_short;
    if (!layer_length_is(p, framing_at, p.size() - framing_at))
        return e131_refusal::bad_framing_length;
    const uint32_t vector = be32(p, 40);
    // Discovery is only recognised, its content not read; it returns before the exact size test,
    // which holds for sync packets alone.
    if (vector == framing_vector_discovery)
        return e131_discovery{};
    if (vector != framing_vector_sync)
        return e131_refusal::bad_framing_vector;
    if (p.size() != sync_packet_size)
        return p.size() < sync_packet_size ? e131_refusal::too_short : e131_refusal::too_long;
    e131_sync s{cid_of(p), p[44], be16(p, 45)};
    // Unlike in a data packet, 0 is refused here: a sync packet has to name the address it
    // releases.
    if (s.sync_address == 0 || s.sync_address > e131_max_universe)
        return e131_refusal::bad_universe;
    return s;
}

} // namespace

e131_packet parse_e131(bytes p)
{
    if (p.size() < framing_at)
        return e131_refusal::too_short;
    // The limit also caps the slots at 512, as 638 less the 126 bytes before slot 1.
    if (p.size() > e131_max_packet)
        return e131_refusal::too_long;
    if (be16(p, 0) != 0x0010 || be16(p, 2) != 0x0000)
        return e131_refusal::bad_preamble;
    // memcmp() compares the three trailing NULs too, where a string comparison would stop at the
    // first.
    if (std::memcmp(p.data() + 4, identifier, sizeof identifier) != 0)
        return e131_refusal::bad_identifier;
    // The length must reach exactly to the packet's end, so trailing bytes are refused as well as
    // a cut packet.
    if (!layer_length_is(p, root_at, p.size() - root_at))
        return e131_refusal::bad_root_length;
    switch (be32(p, 18)) {
    case root_vector_data:
        return parse_data(p);
    case root_vector_extended:
        return parse_extended(p);
    default:
        return e131_refusal::bad_root_vector;
    }
}

const char *refusal_name(e131_refusal reason)
{
    // Without a default label, compilers can warn when a new reason has no name here; a value
    // outside the enum falls through to "unknown".
    switch (reason) {
    case e131_refusal::too_short: return "too_short";
    case e131_refusal::too_long: return "too_long";
    case e131_refusal::bad_preamble: return "bad_preamble";
    case e131_refusal::bad_identifier: return "bad_identifier";
    case e131_refusal::bad_root_length: return "bad_root_length";
    case e131_refusal::bad_root_vector: return "bad_root_vector";
    case e131_refusal::bad_framing_length: return "bad_framing_length";
    case e131_refusal::bad_framing_vector: return "bad_framing_vector";
    case e131_refusal::bad_priority: return "bad_priority";
    case e131_refusal::bad_universe: return "bad_universe";
    case e131_refusal::bad_dmp_length: return "bad_dmp_length";
    case e131_refusal::bad_dmp_layout: return "bad_dmp_layout";
    case e131_refusal::bad_value_count: return "bad_value_count";
    }
    return "unknown";
}

} // namespace ws2811net
