// The sequence player's settings: [player], [[playlist]] and [[schedule]].
#pragma once

#include "node.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ws2811d {

struct playlist_item {
    std::string sequence; // a file in the folder; empty: a pause
    int repeat = 1;
    double pause_seconds = 0;
};

struct playlist {
    std::string name;
    std::vector<playlist_item> items;
    int repeat = 1; // 0: forever
};

// Days by bit, Sunday bit 0 (as struct tm's tm_wday counts them).
constexpr uint8_t every_day = 0x7F;
constexpr uint8_t weekdays = 0x3E;
constexpr uint8_t weekend_days = 0x41;

struct schedule_entry {
    std::string playlist;
    uint8_t days = every_day;
    int start_minute = 0; // of the day, local time
    int end_minute = 0;   // before the start: the window runs past midnight
};

enum class multisync_mode { off, master, remote };
const char *multisync_name(multisync_mode m);

constexpr uint16_t multisync_port = 32320;

struct player_config {
    int priority = 50;
    std::string folder = "/var/lib/ws2811d/sequences";
    int max_upload_mb = 1024;
    multisync_mode multisync = multisync_mode::off;
    std::string multisync_to = "239.70.80.80"; // an IPv4 address, multicast, broadcast or a peer
    std::vector<ws2811net::ipv4_network> masters; // beside the node's own networks
    int remote_offset_ms = 0;
    std::vector<playlist> playlists;
    std::vector<schedule_entry> schedules;
};

// Why a sequence's name is no file name of the folder, if it is not: the
// names come from the page and the configuration, so they stay inside it.
std::optional<std::string> sequence_name_problem(std::string_view name);

} // namespace ws2811d
