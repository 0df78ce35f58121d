// A packet fuzz target: the parser on its own, then the packet through a
// node of two outputs (merge, map, scheduler), twice, a second apart.
#pragma once

#include "node.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Reads every byte a record points at: under the sanitizers, any outside
// the packet is caught.
inline void read_every_byte(std::span<const uint8_t> view)
{
    volatile unsigned sum = 0;
    for (uint8_t b : view)
        sum = sum + b;
}

inline void fuzz_packet(ws2811net::protocol p, const uint8_t *data, size_t size)
{
    using namespace ws2811net;
    static node n([] {
        node_settings s;
        output_layout a, b;
        a.count = 300;
        b.count = 50;
        b.colours = 4;
        b.universe = 3;
        b.pixels_per_universe = 20;
        b.ddp_offset = 900;
        s.outputs = {a, b};
        s.max_sources = 2;
        s.local_networks = {{0x7F000000, 0xFF000000}}; // the sender's: answers are made
        return s;
    }());
    static auto now = clock::time_point{} + std::chrono::hours(1);
    now += std::chrono::seconds(1);
    n.receive(p, bytes(data, size), 0x7F000001, now);
    n.take_due(now);
    n.take_lost(now);
    n.take_new_sync_addresses();
    n.take_gone_sync_addresses();
}
