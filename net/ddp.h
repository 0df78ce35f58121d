// DDP packets: pixel data by byte offset, and status queries.
#pragma once

#include "bytes.h"

#include <string_view>
#include <variant>
#include <vector>

namespace ws2811net {

constexpr uint16_t ddp_port = 4048;
constexpr size_t ddp_max_data = 1440;
constexpr uint8_t ddp_destination_default = 1;
constexpr uint8_t ddp_destination_control = 246;
constexpr uint8_t ddp_destination_config = 250;
constexpr uint8_t ddp_destination_status = 251;
constexpr uint8_t ddp_destination_all = 255;

enum class ddp_refusal {
    too_short,
    too_long,
    bad_version,
    bad_length,
    bad_data_type,
    bad_destination,
};

struct ddp_data {
    bool push;
    uint8_t sequence;    // 1 to 15; 0: unused
    uint8_t pixel_bytes; // 3 (RGB) or 4 (RGBW)
    uint32_t offset;     // byte offset in the stream
    bytes data;
};

struct ddp_query {
    uint8_t destination;
    uint8_t sequence;
};

// Replies of other devices, storage requests and packets for a destination
// other than the pixels: not acted on.
struct ddp_other {};

using ddp_packet = std::variant<ddp_refusal, ddp_data, ddp_query, ddp_other>;

ddp_packet parse_ddp(bytes packet);

const char *refusal_name(ddp_refusal reason);

// The answer to a status query: a reply header and a JSON status object.
std::vector<uint8_t> ddp_status_reply(const ddp_query &query, std::string_view name, std::string_view version);

} // namespace ws2811net
