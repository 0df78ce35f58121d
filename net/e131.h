// E1.31 (streaming ACN) packets: a flat parser with a check per layer
// (root, framing, DMP) that returns a plain record or why it refused.
#pragma once

#include "bytes.h"

#include <array>
#include <string_view>
#include <variant>

namespace ws2811net {

constexpr uint16_t e131_port = 5568;
constexpr uint16_t e131_max_universe = 63999;
constexpr uint16_t e131_discovery_universe = 64214;
constexpr size_t e131_max_packet = 638;

using cid_t = std::array<uint8_t, 16>;

enum class e131_refusal {
    too_short,
    too_long,
    bad_preamble,
    bad_identifier,
    bad_root_length,
    bad_root_vector,
    bad_framing_length,
    bad_framing_vector,
    bad_priority,
    bad_universe,
    bad_dmp_length,
    bad_dmp_layout, // vector, address and data type, first address, increment
    bad_value_count,
};

struct e131_data {
    cid_t cid;
    std::string_view source_name; // up to its NUL, at most 64 bytes
    uint8_t priority;
    uint16_t sync_address; // 0: not synchronised
    uint8_t sequence;
    bool preview;
    bool terminated;
    bool force_sync;
    uint16_t universe;
    uint8_t start_code;
    bytes slots; // slot 1 first, 0 to 512 of them
};

struct e131_sync {
    cid_t cid;
    uint8_t sequence;
    uint16_t sync_address;
};

struct e131_discovery {};

using e131_packet = std::variant<e131_refusal, e131_data, e131_sync, e131_discovery>;

// Reads nothing outside `packet`; the record's views point into it.
e131_packet parse_e131(bytes packet);

const char *refusal_name(e131_refusal reason);

} // namespace ws2811net
