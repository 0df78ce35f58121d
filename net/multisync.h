// MultiSync, as show players keep their remotes in step: the packets
// (pure: bytes in, a record or why it was refused out), when a master
// sends a sync, and how a remote follows the master's position.
#pragma once

#include "bytes.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ws2811d {

enum class multisync_action : uint8_t { start = 0, stop = 1, sync = 2, open = 3 };

struct multisync_sync {
    multisync_action action;
    uint32_t frame;
    float seconds; // since the sequence's start
    std::string_view name;
};

// Packets of other types, and syncs of media files, mean nothing to a player
// of sequences: they are told apart from broken ones.
struct multisync_other {
    uint8_t type;
};

enum class multisync_refusal { too_short, bad_magic, bad_length, bad_action, no_name };
const char *refusal_name(multisync_refusal r);

using multisync_packet = std::variant<multisync_refusal, multisync_sync, multisync_other>;

// Reads nothing outside `packet`; the name points into it.
multisync_packet parse_multisync(ws2811net::bytes packet);
std::vector<uint8_t> multisync_sync_bytes(multisync_action action, uint32_t frame, float seconds,
                                          std::string_view name);

// Whether a master sends a sync at this frame: every 4 frames up to frame
// 32, then every 10.
bool multisync_sync_due(uint32_t frame);

// What a remote does about the master's position: nothing, hold its frame
// (more than 2 frames ahead), run faster by `per_frame` a frame (behind by 4
// frames or less), skip to the master's frame (more than 4 behind) or jump
// (more than half a second behind: the same for a sequence without media,
// told apart for the log).
struct multisync_follow {
    enum { in_step, hold, pace, skip, jump } action = in_step;
    std::chrono::nanoseconds per_frame{}; // each frame's delay shortened (negative: lengthened) by this
};
// `error` is how far the remote is ahead of the master (negative: behind).
multisync_follow follow_master(std::chrono::nanoseconds error, std::chrono::nanoseconds step);

} // namespace ws2811d
