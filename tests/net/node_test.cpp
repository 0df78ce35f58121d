// The node as the daemon drives it: packets of each protocol in, LED
// colours and due frames out, and the counters.
#include "net_packets.h"
#include "node.h"

#include <gtest/gtest.h>

using namespace ws2811net;
using namespace net_packets;
using namespace std::chrono_literals;

namespace {

const clock::time_point t0 = clock::time_point{} + 1h;
constexpr uint32_t localhost = 0x7F000001;

std::vector<uint8_t> rgb_slots(size_t pixels, uint8_t r, uint8_t g, uint8_t b)
{
    std::vector<uint8_t> s;
    for (size_t i = 0; i < pixels; i++)
        s.insert(s.end(), {r, g, b});
    return s;
}

node_settings two_outputs()
{
    node_settings s;
    output_layout a, b;
    a.count = 200; // universes 1 and 2
    b.count = 10;
    b.universe = 3;
    b.ddp_offset = 600;
    s.outputs = {a, b};
    return s;
}

uint64_t drops(const node &n, protocol p, const std::string &reason)
{
    const auto &d = n.counters(p).drops;
    const auto it = d.find(reason);
    return it == d.end() ? 0 : it->second;
}

TEST(Node, e131_universes_fill_the_output_and_the_frame_is_due_after_the_last)
{
    node n(two_outputs());
    e131_fields f;
    f.slots = rgb_slots(170, 1, 2, 3);
    n.receive(protocol::e131, make_e131(f), localhost, t0);
    EXPECT_EQ(n.take_due(t0), 0u);
    f.universe = 2;
    f.slots = rgb_slots(30, 4, 5, 6);
    n.receive(protocol::e131, make_e131(f), localhost, t0);
    EXPECT_EQ(n.take_due(t0), 1u);
    EXPECT_EQ(n.map().pixels(0)[169], 0x010203u);
    EXPECT_EQ(n.map().pixels(0)[170], 0x040506u);
    EXPECT_EQ(n.map().pixels(0)[199], 0x040506u);
    n.count_frame(1);
    EXPECT_EQ(n.counters(protocol::e131).packets, 2u);
    EXPECT_EQ(n.counters(protocol::e131).frames, 1u);
    EXPECT_EQ(n.source_count(protocol::e131), 1u);
}

TEST(Node, ignored_e131_packets_are_counted_by_reason)
{
    node n(two_outputs());
    e131_fields preview;
    preview.options = 0x80;
    preview.slots = rgb_slots(1, 9, 9, 9);
    e131_fields priority_data;
    priority_data.start_code = 0xDD;
    e131_fields elsewhere;
    elsewhere.universe = 99;
    packet broken = make_e131({});
    broken[117] = 0;
    for (const auto &p : {make_e131(preview), make_e131(priority_data), make_e131(elsewhere), broken})
        n.receive(protocol::e131, p, localhost, t0);
    EXPECT_EQ(drops(n, protocol::e131, "preview"), 1u);
    EXPECT_EQ(drops(n, protocol::e131, "start_code"), 1u);
    EXPECT_EQ(drops(n, protocol::e131, "other_universe"), 1u);
    EXPECT_EQ(drops(n, protocol::e131, "bad_dmp_layout"), 1u);
    EXPECT_EQ(n.map().pixels(0)[0], 0u);
    EXPECT_EQ(n.take_due(t0 + 1s), 0u);
}

TEST(Node, the_lower_priority_takes_over_2_5_s_after_the_higher_stops)
{
    node_settings settings;
    settings.outputs[0].count = 1;
    node n(settings);
    e131_fields high, low;
    high.priority = 150;
    high.cid_byte = 0xAA;
    high.slots = rgb_slots(1, 200, 0, 0);
    low.priority = 100;
    low.cid_byte = 0xBB;
    low.slots = rgb_slots(1, 0, 0, 50);
    n.receive(protocol::e131, make_e131(high), localhost, t0);
    n.receive(protocol::e131, make_e131(low), localhost, t0 + 5ms);
    EXPECT_EQ(n.take_due(t0 + 5ms), 1u);
    EXPECT_EQ(n.map().pixels(0)[0], 0xC80000u);
    // The low source goes on; the high one falls silent after t0.
    for (int i = 1; i <= 30; i++) {
        low.sequence = static_cast<uint8_t>(i);
        n.receive(protocol::e131, make_e131(low), localhost, t0 + i * 100ms);
        n.take_due(t0 + i * 100ms);
        if (i * 100 < 2500) {
            EXPECT_EQ(n.map().pixels(0)[0], 0xC80000u) << i * 100 << " ms";
        }
    }
    EXPECT_EQ(n.map().pixels(0)[0], 0x000032u);
}

TEST(Node, e131_sync_holds_the_frame_until_the_sync_packet)
{
    node n(two_outputs());
    n.receive(protocol::e131, make_e131_sync(9), localhost, t0);
    e131_fields f;
    f.sync_address = 9;
    for (uint16_t u : {1, 2}) {
        f.universe = u;
        n.receive(protocol::e131, make_e131(f), localhost, t0 + 1ms);
    }
    EXPECT_EQ(n.take_due(t0 + 100ms), 0u);
    n.receive(protocol::e131, make_e131_sync(9), localhost, t0 + 100ms);
    EXPECT_EQ(n.take_due(t0 + 100ms), 1u);
    EXPECT_EQ(n.take_new_sync_addresses(), std::vector<uint16_t>{9});
    EXPECT_TRUE(n.take_new_sync_addresses().empty());
}

TEST(Node, artnet_by_port_address_with_artsync)
{
    node n(two_outputs());
    n.receive(protocol::artnet, make_artdmx(3, rgb_slots(10, 7, 8, 9), 1), localhost, t0);
    EXPECT_EQ(n.take_due(t0), 2u) << "output 1 has one universe: complete";
    EXPECT_EQ(n.map().pixels(1)[9], 0x070809u);
    n.receive(protocol::artnet, make_artsync(), localhost, t0 + 1ms);
    n.receive(protocol::artnet, make_artdmx(3, rgb_slots(10, 1, 1, 1), 2), localhost, t0 + 2ms);
    EXPECT_EQ(n.take_due(t0 + 1s), 0u) << "held for the next ArtSync";
    n.receive(protocol::artnet, make_artsync(), localhost, t0 + 1s);
    EXPECT_EQ(n.take_due(t0 + 1s), 2u);
    EXPECT_EQ(n.receive(protocol::artnet, make_artpoll(), localhost, t0).kind, node_answer::artpoll_reply);
    EXPECT_EQ(n.source_count(protocol::artnet), 1u);
}

TEST(Node, ddp_shows_on_push_or_at_once_for_a_sender_that_never_pushes)
{
    node n(two_outputs());
    n.receive(protocol::ddp, make_ddp(0, rgb_slots(10, 5, 5, 5), false), localhost, t0);
    EXPECT_EQ(n.take_due(t0), 1u);
    n.receive(protocol::ddp, make_ddp(600, rgb_slots(10, 6, 6, 6), true), localhost, t0 + 1ms);
    EXPECT_EQ(n.take_due(t0 + 1ms), 2u);
    EXPECT_EQ(n.map().pixels(1)[0], 0x060606u);
    // Now a pushing sender: data waits for the push.
    n.receive(protocol::ddp, make_ddp(0, rgb_slots(200, 1, 2, 3), false), localhost, t0 + 2ms);
    EXPECT_EQ(n.take_due(t0 + 1s), 0u);
    n.receive(protocol::ddp, make_ddp(600, rgb_slots(10, 4, 4, 4), true), localhost, t0 + 1s);
    EXPECT_EQ(n.take_due(t0 + 1s), 3u);
    const node_answer q = n.receive(protocol::ddp, make_ddp(0, {}, false, 0, 251, 0x02), localhost, t0);
    EXPECT_EQ(q.kind, node_answer::ddp_status);
}

TEST(Node, allowed_networks_and_disabled_protocols)
{
    node_settings settings = two_outputs();
    settings.allowed_sources = {{0x0A010000, 0xFFFF0000}}; // 10.1.0.0/16
    settings.enabled[static_cast<int>(protocol::ddp)] = false;
    node n(settings);
    e131_fields f;
    f.universe = 3;
    f.slots = rgb_slots(10, 9, 9, 9);
    n.receive(protocol::e131, make_e131(f), 0x0A020001, t0);
    EXPECT_EQ(drops(n, protocol::e131, "not_allowed"), 1u);
    EXPECT_EQ(n.map().pixels(1)[0], 0u);
    n.receive(protocol::e131, make_e131(f), 0x0A01FFFE, t0);
    EXPECT_EQ(n.map().pixels(1)[0], 0x090909u);
    n.receive(protocol::ddp, make_ddp(600, rgb_slots(1, 1, 1, 1), true), 0x0A010001, t0);
    EXPECT_EQ(drops(n, protocol::ddp, "disabled"), 1u);
    EXPECT_EQ(n.map().pixels(1)[0], 0x090909u);
}

TEST(Node, memory_stays_bounded_whatever_the_senders_do)
{
    node_settings settings;
    settings.max_sources = 3;
    node n(settings);
    e131_fields f;
    for (int i = 0; i < 250; i++) { // distinct CIDs
        f.cid_byte = static_cast<uint8_t>(i);
        f.sync_address = static_cast<uint16_t>(1 + i);
        n.receive(protocol::e131, make_e131(f), localhost, t0);
    }
    EXPECT_EQ(n.source_count(protocol::e131), 3u);
    EXPECT_EQ(drops(n, protocol::e131, "sources_full"), 247u);
    EXPECT_LE(n.take_new_sync_addresses().size(), 8u);
}

} // namespace
