/*
 * Sorts a DDP datagram into pixel data, a query, something to ignore or a refusal with its reason,
 * and builds the status reply. Parsing checks sizes before it reads the fields they cover, and the
 * pixel data it returns is a view into the caller's packet, which must outlive it. A parsed query
 * carries the sequence number that the reply sends back.
 */
#include "ddp.h"

#include <algorithm>
#include <string>

namespace ws2811net {
namespace {

constexpr uint8_t version_mask = 0xC0;
constexpr uint8_t version_1 = 0x40;
constexpr uint8_t flag_timecode = 0x10;
constexpr uint8_t flag_storage = 0x08;
constexpr uint8_t flag_reply = 0x04;
constexpr uint8_t flag_query = 0x02;
constexpr uint8_t flag_push = 0x01;
constexpr size_t header = 10;

// The data-type byte: 0 (undefined, taken as RGB), RGB or RGBW at 8 bits.
uint8_t pixel_bytes_of(uint8_t type)
{
    // 0 is no pixel size but the mark for an unsupported type, which parse_ddp() turns into a
    // refusal.
    switch (type) {
    case 0x00:
    case 0x0B:
        return 3;
    case 0x1B:
        return 4;
    default:
        return 0;
    }
}

} // namespace

ddp_packet parse_ddp(bytes p)
{
    if (p.size() < header)
        return ddp_refusal::too_short;
    const uint8_t flags = p[0];
    if ((flags & version_mask) != version_1)
        return ddp_refusal::bad_version;
    // A timecode adds four bytes, so data starts at 14 instead of 10. The size is checked again
    // for it: 12 bytes with the flag set pass the first test but not this one.
    const size_t data_at = flags & flag_timecode ? header + 4 : header;
    if (p.size() < data_at)
        return ddp_refusal::too_short;
    if (p.size() > data_at + ddp_max_data)
        return ddp_refusal::too_long;
    const uint8_t sequence = p[1] & 0x0F;
    const uint8_t destination = p[3];
    // Replies are sorted out before queries, so a packet with both flags is not taken for a
    // question to answer. These early returns also come before the length, destination and type
    // checks, which hold for pixel data only.
    if (flags & flag_reply)
        return ddp_other{};
    if (flags & flag_query)
        return ddp_query{destination, sequence};
    if (flags & flag_storage)
        return ddp_other{};
    // The length must match exactly, with neither padding nor a cut end: a 1454-byte packet with a
    // timecode must state 1440. Zero is accepted and gives empty data.
    const uint16_t length = be16(p, 8);
    if (length != p.size() - data_at)
        return ddp_refusal::bad_length;
    if (destination != ddp_destination_default && destination != ddp_destination_all)
        return ddp_refusal::bad_destination;
    const uint8_t pixel_bytes = pixel_bytes_of(p[2]);
    if (pixel_bytes == 0)
        return ddp_refusal::bad_data_type;
    return ddp_data{static_cast<bool>(flags & flag_push), sequence, pixel_bytes, be32(p, 4), p.subspan(data_at)};
}

const char *refusal_name(ddp_refusal reason)
{
    switch (reason) {
    case ddp_refusal::too_short: return "too_short";
    case ddp_refusal::too_long: return "too_long";
    case ddp_refusal::bad_version: return "bad_version";
    case ddp_refusal::bad_length: return "bad_length";
    case ddp_refusal::bad_data_type: return "bad_data_type";
    case ddp_refusal::bad_destination: return "bad_destination";
    }
    return "unknown";
}

std::vector<uint8_t> ddp_status_reply(const ddp_query &query, std::string_view name, std::string_view version)
{
    // Names come from the configuration; characters JSON would need escaped
    // are left out rather than escaped.
    std::string json = "{\"status\":{\"man\":\"ws2811\",\"mod\":\"";
    // The cast keeps bytes from 0x80 up, as in UTF-8 names; as a signed char they would be
    // negative and be dropped as control characters.
    for (char c : name)
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20)
            json += c;
    json += "\",\"ver\":\"";
    json += version;
    json += "\"}}";
    // The vector starts zeroed, so the offset in bytes 4 to 7 stays 0 without being set.
    std::vector<uint8_t> r(header + json.size());
    r[0] = version_1 | flag_reply | flag_push;
    r[1] = query.sequence;
    r[2] = 0;
    r[3] = ddp_destination_status;
    // Length in big-endian order, as parse_ddp() reads it: 300 bytes are stored as 0x01, 0x2C.
    r[8] = static_cast<uint8_t>(json.size() >> 8);
    r[9] = static_cast<uint8_t>(json.size());
    std::copy(json.begin(), json.end(), r.begin() + header);
    return r;
}

} // namespace ws2811net
