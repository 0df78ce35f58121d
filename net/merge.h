// The sources of one universe and what the universe shows: the sources
// with the highest priority win (their slots merged highest-takes-
// precedence), lower ones wait until the higher are lost. A source is lost
// after `source_timeout` of silence or at once when it says it terminates.
#pragma once

#include "bytes.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ws2811net {

using clock = std::chrono::steady_clock;

// An E1.31 source is its CID, an Art-Net source its IPv4 address; the
// last byte tells the protocols apart.
using source_id = std::array<uint8_t, 17>;

struct universe_input {
    source_id source;
    uint8_t priority;
    uint8_t sequence;
    bool sequenced; // false: the sender does not number its packets
    bool terminated;
    bytes slots;
    uint16_t sync_address = 0; // the E1.31 synchronisation address the data names; 0: none
    std::string_view name{};   // what the source calls itself, where its protocol says
};

enum class merge_outcome {
    shown,          // the universe's output now holds the new data
    held,           // kept for when the higher sources are lost
    out_of_sequence,
    sources_full,
    terminated,     // the source is gone
};

// Whether `sequence` comes too late after `last`: within 20 behind or equal.
bool stale_sequence(uint8_t last, uint8_t sequence);

class universe_merge {
public:
    universe_merge(size_t max_sources, clock::duration source_timeout);

    merge_outcome accept(const universe_input &input, clock::time_point now);
    // Drops the sources silent for the timeout; true if any was dropped.
    bool expire(clock::time_point now);

    // The merged slots of the winning sources (kept when all are lost).
    bytes output() const { return bytes(output_.data(), output_length_); }
    size_t source_count() const { return sources_.size(); }
    std::vector<source_id> sources() const;
    struct source_view {
        source_id id;
        uint8_t priority;
        clock::time_point last_seen;
        std::string name;
    };
    std::vector<source_view> source_views() const;
    clock::time_point next_expiry() const;
    // Calls f(address) for each source whose latest accepted data named a
    // synchronisation address.
    template <class F> void for_each_sync_address(F f) const
    {
        for (const auto &s : sources_)
            if (s.sync_address != 0)
                f(s.sync_address);
    }

private:
    struct source {
        source_id id;
        uint8_t priority;
        uint8_t sequence;
        uint16_t sync_address;
        clock::time_point last_seen;
        size_t length;
        std::array<uint8_t, 512> slots;
        uint8_t name_length = 0;
        std::array<char, 64> name{};
    };

    uint8_t top_priority() const;
    void remerge();

    size_t max_sources_;
    clock::duration timeout_;
    std::vector<source> sources_;
    std::array<uint8_t, 512> output_{};
    size_t output_length_ = 0;
};

} // namespace ws2811net
