// The node as the daemon drives it: packets of each protocol in, LED
// colours and due frames out, and the counters.
#include "net_packets.h"
#include "node.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ws2811net;
using namespace net_packets;
using namespace std::chrono_literals;

namespace {

// An hour past the clock's epoch, so a default time point lies well before every time used here.
const clock::time_point t0 = clock::time_point{} + 1h;
// Addresses are plain integers with the first octet in the top byte: 127.0.0.1.
constexpr uint32_t localhost = 0x7F000001;

std::vector<uint8_t> rgb_slots(size_t pixels, uint8_t r, uint8_t g, uint8_t b)
{
    std::vector<uint8_t> s;
    for (size_t i = 0; i < pixels; i++)
        s.insert(s.end(), {r, g, b});
    return s;
}

// The layout most tests share. The first output's 200 RGB pixels need 170 + 30 across two
// universes and fill 600 DDP bytes, so the second output starts right behind them at byte 600. In
// the masks from take_due() and take_lost(), 1 is the first output, 2 the second and 3 both.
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

// Looks the reason up with find(), so one that was never counted reads as 0 instead of failing the
// test.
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
    // Only the first of the output's two universes has arrived. Showing now would mix new pixels
    // with old ones, so nothing is due until universe 2 completes the frame.
    EXPECT_EQ(n.take_due(t0), 0u);
    f.universe = 2;
    f.slots = rgb_slots(30, 4, 5, 6);
    n.receive(protocol::e131, make_e131(f), localhost, t0);
    EXPECT_EQ(n.take_due(t0), 1u);
    EXPECT_EQ(n.map().pixels(0)[169], 0x010203u);
    EXPECT_EQ(n.map().pixels(0)[170], 0x040506u);
    EXPECT_EQ(n.map().pixels(0)[199], 0x040506u);
    // The frame is counted after it has been taken: two packets make one frame, so the two
    // counters differ.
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
    // Byte 117 is the vector of the packet's DMP layer; with 0 there the layers before it still
    // parse, and the packet is refused for its DMP layout.
    broken[117] = 0;
    for (const auto &p : {make_e131(preview), make_e131(priority_data), make_e131(elsewhere), broken})
        n.receive(protocol::e131, p, localhost, t0);
    EXPECT_EQ(drops(n, protocol::e131, "preview"), 1u);
    EXPECT_EQ(drops(n, protocol::e131, "start_code"), 1u);
    EXPECT_EQ(drops(n, protocol::e131, "other_universe"), 1u);
    EXPECT_EQ(drops(n, protocol::e131, "bad_dmp_layout"), 1u);
    EXPECT_EQ(n.map().pixels(0)[0], 0u);
    // Even a second later nothing is due: a dropped packet must not start a frame that a later
    // timeout would release.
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
    // The frame due here is the high source's. The low source's packet is held by the merge, and
    // its blue 50 does not reach the pixels.
    EXPECT_EQ(n.take_due(t0 + 5ms), 1u);
    EXPECT_EQ(n.map().pixels(0)[0], 0xC80000u);
    // The low source goes on; the high one falls silent after t0.
    for (int i = 1; i <= 30; i++) {
        // Each packet needs a new sequence number, or the merge would drop it as a repeat and the
        // low source would fall silent as well.
        low.sequence = static_cast<uint8_t>(i);
        n.receive(protocol::e131, make_e131(low), localhost, t0 + i * 100ms);
        n.take_due(t0 + i * 100ms);
        // The high source was last heard at t0, so its red 200 (0xC8) must stay up to 2400 ms.
        // From 2500 ms on the low source's blue 50 (0x32) may show, which is checked after the
        // loop.
        if (i * 100 < 2500) {
            EXPECT_EQ(n.map().pixels(0)[0], 0xC80000u) << i * 100 << " ms";
        }
    }
    EXPECT_EQ(n.map().pixels(0)[0], 0x000032u);
}

TEST(Node, e131_sync_holds_the_frame_until_the_sync_packet)
{
    node n(two_outputs());
    e131_fields f;
    f.sync_address = 9;
    // Before its first sync, data naming one shows as it comes, and the
    // address is one to join.
    for (uint16_t u : {1, 2}) {
        f.universe = u;
        n.receive(protocol::e131, make_e131(f), localhost, t0);
    }
    // Holding data for a sync that has not been seen could leave the LEDs frozen, so the complete
    // frame is due at once.
    EXPECT_EQ(n.take_due(t0), 1u);
    EXPECT_EQ(n.take_new_sync_addresses(), std::vector<uint16_t>{9});
    // This first sync releases nothing new, but from here on data that names address 9 waits for
    // the next one.
    n.receive(protocol::e131, make_e131_sync(9), localhost, t0 + 10ms);
    f.sequence = 1;
    for (uint16_t u : {1, 2}) {
        f.universe = u;
        n.receive(protocol::e131, make_e131(f), localhost, t0 + 11ms);
    }
    // Both universes arrived at 11 ms, so the frame is complete; only the missing sync keeps it
    // back.
    EXPECT_EQ(n.take_due(t0 + 100ms), 0u);
    n.receive(protocol::e131, make_e131_sync(9), localhost, t0 + 100ms);
    EXPECT_EQ(n.take_due(t0 + 100ms), 1u);
    // Address 9 was handed out above and is still in use, so it is not reported as new a second
    // time.
    EXPECT_TRUE(n.take_new_sync_addresses().empty());
}

TEST(Node, artnet_by_port_address_with_artsync)
{
    node n(two_outputs());
    n.set_local_networks({{0x7F000000, 0xFF000000}});
    // The port address is matched against the same universe numbers as E1.31, so 3 is the second
    // output here.
    n.receive(protocol::artnet, make_artdmx(3, rgb_slots(10, 7, 8, 9), 1), localhost, t0);
    EXPECT_EQ(n.take_due(t0), 2u) << "output 1 has one universe: complete";
    EXPECT_EQ(n.map().pixels(1)[9], 0x070809u);
    // The packet before this came without any ArtSync and was shown at once. Having seen one, the
    // node holds later ArtDmx data for the next.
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
    // This sender has not pushed yet, so its data is shown as it comes, although 10 pixels cover
    // only a part of the output.
    n.receive(protocol::ddp, make_ddp(0, rgb_slots(10, 5, 5, 5), false), localhost, t0);
    EXPECT_EQ(n.take_due(t0), 1u);
    n.receive(protocol::ddp, make_ddp(600, rgb_slots(10, 6, 6, 6), true), localhost, t0 + 1ms);
    EXPECT_EQ(n.take_due(t0 + 1ms), 2u);
    EXPECT_EQ(n.map().pixels(1)[0], 0x060606u);
    // Now a pushing sender: data waits for the push.
    n.receive(protocol::ddp, make_ddp(0, rgb_slots(200, 1, 2, 3), false), localhost, t0 + 2ms);
    EXPECT_EQ(n.take_due(t0 + 1s), 0u);
    n.receive(protocol::ddp, make_ddp(600, rgb_slots(10, 4, 4, 4), true), localhost, t0 + 1s);
    // One push releases both outputs: the first one's data, held since 2 ms, and the data the push
    // itself brought for the second. That gives 1 + 2 = 3.
    EXPECT_EQ(n.take_due(t0 + 1s), 3u);
    // A push that carries no data releases what waits for it.
    n.receive(protocol::ddp, make_ddp(0, rgb_slots(200, 7, 7, 7), false), localhost, t0 + 2s);
    EXPECT_EQ(n.take_due(t0 + 2s), 0u);
    n.receive(protocol::ddp, make_ddp(0, {}, true), localhost, t0 + 2s + 1ms);
    // Only the first output had data waiting, so the empty push makes just that one due.
    EXPECT_EQ(n.take_due(t0 + 2s + 1ms), 1u);
    EXPECT_EQ(n.map().pixels(0)[0], 0x070707u);
    // Flag 0x02 marks a query, which carries no pixels and is answered with the node's status.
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
    // The same packet, sequence number included, is accepted from 10.1.255.254. The refused copy
    // must therefore not have reached the merge, or this one would be dropped as a repeat.
    n.receive(protocol::e131, make_e131(f), 0x0A01FFFE, t0);
    EXPECT_EQ(n.map().pixels(1)[0], 0x090909u);
    // The sender is on the allowed network, so the disabled protocol alone is the reason for the
    // drop.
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
    // Each packet brings a new source and a new sync address. Three sources fit the table and the
    // other 250 - 3 = 247 are refused; the list of addresses has a limit of its own, checked last.
    for (int i = 0; i < 250; i++) { // distinct CIDs
        f.cid_byte = static_cast<uint8_t>(i);
        f.sync_address = static_cast<uint16_t>(1 + i);
        n.receive(protocol::e131, make_e131(f), localhost, t0);
    }
    EXPECT_EQ(n.source_count(protocol::e131), 3u);
    EXPECT_EQ(drops(n, protocol::e131, "sources_full"), 247u);
    EXPECT_LE(n.take_new_sync_addresses().size(), 8u);
}

TEST(Node, cases_each_protocol_must_get_right)
{
    // Each row is a small story told to a fresh node of two outputs
    // (universes 1 and 2; universe 3, DDP from byte 600); it ends with what
    // output 1 shows and whether it is due or lost at the end.
    const struct {
        const char *what;
        std::function<void(node &)> story;
        uint32_t led0;
        unsigned due, lost;
    } rows[] = {
        {"an Art-Net sender without sequence numbers has each packet shown",
         [](node &n) {
             n.receive(protocol::artnet, make_artdmx(3, rgb_slots(10, 1, 1, 1), 0), localhost, t0);
             EXPECT_EQ(n.take_due(t0), 2u);
             // Sequence 0 means unsequenced in Art-Net. Treated as a number, the second 0 would be
             // a repeat of the first and dropped.
             n.receive(protocol::artnet, make_artdmx(3, rgb_slots(10, 2, 2, 2), 0), localhost, t0 + 1ms);
         },
         0x020202, 2, 0},
        {"an ArtDmx of 512 slots",
         [](node &n) { n.receive(protocol::artnet, make_artdmx(3, rgb_slots(170, 3, 4, 5)), localhost, t0); },
         0x030405, 2, 0},
        {"the last E1.31 source's stream-terminated releases the universe at once",
         [](node &n) {
             e131_fields f;
             f.universe = 3;
             f.slots = rgb_slots(10, 6, 6, 6);
             n.receive(protocol::e131, make_e131(f), localhost, t0);
             EXPECT_EQ(n.take_due(t0), 2u);
             f.options = 0x40;
             f.sequence = 1;
             f.slots = rgb_slots(10, 9, 9, 9); // ignored
             n.receive(protocol::e131, make_e131(f), localhost, t0 + 1ms);
             // With no source left the pixels keep the last good 6s. The output is reported as
             // lost, not due, which tells the caller that the data has stopped.
             EXPECT_EQ(n.source_count(protocol::e131), 0u);
         },
         0x060606, 0, 2},
        {"one of two sources terminating leaves the other's data",
         [](node &n) {
             e131_fields a, b;
             a.universe = b.universe = 3;
             a.slots = rgb_slots(10, 0x10, 0, 0);
             b.slots = rgb_slots(10, 0, 0x20, 0);
             b.cid_byte = 0xB2;
             n.receive(protocol::e131, make_e131(a), localhost, t0);
             n.receive(protocol::e131, make_e131(b), localhost, t0);
             EXPECT_EQ(n.take_due(t0), 2u);
             b.options = 0x40;
             b.sequence = 1;
             // Both sources together gave 0x102000. With b gone its green must leave the merge,
             // and since the pixels changed without new data from a, the output is due again.
             n.receive(protocol::e131, make_e131(b), localhost, t0 + 1ms);
         },
         0x100000, 2, 0},
        {"a source at priority 0 is shown",
         [](node &n) {
             e131_fields f;
             f.universe = 3;
             f.priority = 0;
             f.slots = rgb_slots(10, 7, 7, 7);
             n.receive(protocol::e131, make_e131(f), localhost, t0);
         },
         0x070707, 2, 0},
        {"a DDP packet that splits a pixel sets only the bytes it carries",
         [](node &n) {
             n.receive(protocol::ddp, make_ddp(600, std::vector<uint8_t>(30, 0xFF), false), localhost, t0);
             EXPECT_EQ(n.take_due(t0), 2u);
             // Bytes 601 and 602 are green and blue of the first LED. Red at byte 600 keeps its
             // 0xFF, hence 0xFF0000.
             n.receive(protocol::ddp, make_ddp(601, {0, 0}, false), localhost, t0 + 1ms);
         },
         0xFF0000, 2, 0},
    };
    for (const auto &row : rows) {
        // A fresh node for each row, so sequence numbers, sources and the push and sync state of
        // one story do not reach the next.
        node n(two_outputs());
        row.story(n);
        const auto end = t0 + 2ms;
        EXPECT_EQ(n.map().pixels(1)[0], row.led0) << row.what;
        EXPECT_EQ(n.take_lost(end), row.lost) << row.what;
        EXPECT_EQ(n.take_due(end), row.due) << row.what;
    }
}

// Synchronisation addresses: only from accepted data, forgotten with their
// sources, never crowded out by addresses nobody uses.
TEST(Node, sync_universe_1_is_joined)
{
    node n(two_outputs());
    e131_fields f;
    f.universe = 3;
    f.sync_address = 1;
    n.receive(protocol::e131, make_e131(f), localhost, t0);
    // The two calls differ: sync_addresses() lists what the node watches, while
    // take_new_sync_addresses() reports only what still has to be joined.
    EXPECT_EQ(n.sync_addresses(), std::vector<uint16_t>{1});
    EXPECT_TRUE(n.take_new_sync_addresses().empty()) << "universe 1 is an output's: joined for its data";
    node other(two_outputs());
    // Address 4 is beyond the outputs' universes 1 to 3, so it does need a join of its own.
    f.sync_address = 4;
    other.receive(protocol::e131, make_e131(f), localhost, t0);
    EXPECT_EQ(other.take_new_sync_addresses(), std::vector<uint16_t>{4});

    node_settings far;
    // The output now starts at universe 2, so universe 1 carries no data for it and must be joined
    // for the sync alone.
    far.outputs[0].universe = 2;
    node beyond(far);
    f.universe = 2;
    f.sync_address = 1;
    beyond.receive(protocol::e131, make_e131(f), localhost, t0);
    EXPECT_EQ(beyond.take_new_sync_addresses(), std::vector<uint16_t>{1});
}

TEST(Node, sync_addresses_come_only_from_accepted_data)
{
    node n(two_outputs());
    e131_fields f;
    f.universe = 3;
    f.sequence = 50;
    n.receive(protocol::e131, make_e131(f), localhost, t0);
    // Late packets of the same source, each naming another address.
    for (int i = 0; i < 8; i++) {
        // 40 to 47 are 10 to 3 behind the accepted 50, all within the stale range. None of their
        // addresses may be noted, or late packets could fill the address list.
        f.sequence = static_cast<uint8_t>(40 + i);
        f.sync_address = static_cast<uint16_t>(1000 + i);
        n.receive(protocol::e131, make_e131(f), localhost, t0 + 1ms);
    }
    EXPECT_EQ(drops(n, protocol::e131, "out_of_sequence"), 8u);
    EXPECT_TRUE(n.take_new_sync_addresses().empty());
    // A packet of another universe's source that the merge refuses.
    node_settings one_source = two_outputs();
    one_source.max_sources = 1;
    node m(one_source);
    // The loop left f at its last round, with address 1007. To this new node it is a first packet,
    // so it is accepted and takes the only source place.
    m.receive(protocol::e131, make_e131(f), localhost, t0);
    e131_fields g = f;
    g.cid_byte = 0x22;
    g.sync_address = 77;
    // A second CID finds the table full, so its address 77 must not appear among the new ones.
    m.receive(protocol::e131, make_e131(g), localhost, t0);
    EXPECT_EQ(drops(m, protocol::e131, "sources_full"), 1u);
    EXPECT_EQ(m.take_new_sync_addresses(), std::vector<uint16_t>{1007});
    // Then the real one.
    f.sequence = 51;
    // 51 follows the accepted 50, so this packet passes and its address counts.
    f.sync_address = 9;
    n.receive(protocol::e131, make_e131(f), localhost, t0 + 2ms);
    EXPECT_EQ(n.take_new_sync_addresses(), std::vector<uint16_t>{9});
    EXPECT_EQ(n.sync_addresses(), std::vector<uint16_t>{9});
}

TEST(Node, sync_addresses_are_forgotten_with_their_sources)
{
    node n(two_outputs());
    e131_fields a, b;
    a.universe = 3;
    a.sync_address = 9;
    b = a;
    b.cid_byte = 0xB2;
    n.receive(protocol::e131, make_e131(a), localhost, t0);
    n.receive(protocol::e131, make_e131(b), localhost, t0);
    EXPECT_EQ(n.take_new_sync_addresses(), std::vector<uint16_t>{9});
    a.options = 0x40; // a terminates: b still names 9
    // The sequence moves on with the termination, so the packet is not taken for a repeat.
    a.sequence = 1;
    n.receive(protocol::e131, make_e131(a), localhost, t0 + 1ms);
    EXPECT_TRUE(n.take_gone_sync_addresses().empty());
    // b moves to address 12: 9 has no user left.
    b.sync_address = 12;
    b.sequence = 1;
    n.receive(protocol::e131, make_e131(b), localhost, t0 + 2ms);
    // a has terminated and b has changed its mind, so 9 is reported as gone in the same step as 12
    // appears as new.
    EXPECT_EQ(n.take_gone_sync_addresses(), std::vector<uint16_t>{9});
    EXPECT_EQ(n.take_new_sync_addresses(), std::vector<uint16_t>{12});
    // b falls silent: 12 goes with it.
    n.take_due(t0 + 1s);
    EXPECT_TRUE(n.take_gone_sync_addresses().empty());
    n.take_due(t0 + 2ms + 2500ms);
    EXPECT_EQ(n.take_gone_sync_addresses(), std::vector<uint16_t>{12});
    EXPECT_TRUE(n.sync_addresses().empty());
}

TEST(Node, addresses_nobody_uses_make_room_for_real_ones)
{
    // Eight sources fill the table, each with an address of its own, then
    // fall silent; a ninth address meanwhile shows unsynchronised.
    node_settings settings = two_outputs();
    // Nine places let the eight fillers and the real source all be accepted, so only the limit on
    // addresses can refuse address 9.
    settings.max_sources = 9;
    node n(settings);
    e131_fields f;
    f.universe = 3;
    for (int i = 0; i < 8; i++) {
        f.cid_byte = static_cast<uint8_t>(i);
        f.sync_address = static_cast<uint16_t>(100 + i);
        n.receive(protocol::e131, make_e131(f), localhost, t0);
    }
    EXPECT_EQ(n.sync_addresses().size(), node::max_sync_addresses);
    // Empties the list of new addresses, so that the check at the end sees only what was added
    // after this.
    n.take_new_sync_addresses();
    e131_fields real;
    real.universe = 3;
    real.cid_byte = 0xEE;
    real.sync_address = 9;
    real.options = 0x20; // forced: it would wait for a sync nobody watches
    real.slots = rgb_slots(10, 5, 5, 5);
    n.receive(protocol::e131, make_e131(real), localhost, t0 + 1s);
    // Only the address is refused. The source's data is accepted, as the frame due next shows.
    EXPECT_EQ(drops(n, protocol::e131, "sync_addresses_full"), 1u);
    EXPECT_EQ(n.take_due(t0 + 1s), 2u) << "shown, not held for an address the node cannot watch";
    // The eight are silent for the timeout; the real one goes on.
    for (int i = 1; i <= 20; i++) {
        const auto now = t0 + 1s + i * 100ms;
        real.sequence = static_cast<uint8_t>(i);
        n.receive(protocol::e131, make_e131(real), localhost, now);
        n.take_due(now);
    }
    EXPECT_EQ(n.sync_addresses(), std::vector<uint16_t>{9});
    EXPECT_EQ(n.take_new_sync_addresses(), std::vector<uint16_t>{9});
    EXPECT_EQ(n.take_gone_sync_addresses().size(), 8u);
}

TEST(Node, syncs_for_other_addresses_do_not_release_held_frames)
{
    node n(two_outputs());
    e131_fields f;
    f.sync_address = 9;
    for (uint16_t u : {1, 2}) {
        f.universe = u;
        n.receive(protocol::e131, make_e131(f), localhost, t0);
    }
    n.take_due(t0);
    // The sync that starts the holding for address 9; without it the second frame would be shown
    // as it comes.
    n.receive(protocol::e131, make_e131_sync(9), localhost, t0 + 1ms);
    // A hundred syncs for addresses that no data names. They must neither release the frame for 9
    // nor push 9 out of what the node remembers.
    for (uint16_t a = 100; a < 200; a++)
        n.receive(protocol::e131, make_e131_sync(a), localhost, t0 + 2ms);
    f.sequence = 1;
    for (uint16_t u : {1, 2}) {
        f.universe = u;
        n.receive(protocol::e131, make_e131(f), localhost, t0 + 3ms);
    }
    EXPECT_EQ(n.take_due(t0 + 500ms), 0u) << "held for sync 9";
    n.receive(protocol::e131, make_e131_sync(9), localhost, t0 + 500ms);
    EXPECT_EQ(n.take_due(t0 + 500ms), 1u);
}

// Answers: few, to nearby askers only, at most one round a second each.
TEST(Node, artpoll_answers_only_nearby_pollers_once_a_second)
{
    node_settings settings = two_outputs();
    settings.pollers = {{0x0A020000, 0xFFFF0000}}; // 10.2.0.0/16
    node n(settings);
    n.set_local_networks({{0xC0A80100, 0xFFFFFF00}}); // 192.168.1.0/24
    // Sends one ArtPoll from an address at a given time and tells whether the node would reply.
    const auto poll = [&](uint32_t from, clock::time_point at) {
        return n.receive(protocol::artnet, make_artpoll(), from, at).kind == node_answer::artpoll_reply;
    };
    EXPECT_TRUE(poll(0xC0A80105, t0));
    EXPECT_FALSE(poll(0xC0A80105, t0 + 999ms));
    // The second is counted from the last answer and is inclusive: refused at 999 ms, answered at
    // 1000. The refused poll did not restart it.
    EXPECT_TRUE(poll(0xC0A80105, t0 + 1s));
    EXPECT_TRUE(poll(0x0A020304, t0));
    EXPECT_FALSE(poll(0x0A030304, t0)) << "not on a listed network";
    EXPECT_FALSE(poll(0xC0A80205, t0)) << "not on a local network";
    EXPECT_EQ(drops(n, protocol::artnet, "poll_rate"), 1u);
    EXPECT_EQ(drops(n, protocol::artnet, "poll_elsewhere"), 2u);

    // Forged addresses, each new: a bounded table of answered pollers.
    int answered = 0;
    for (uint32_t i = 0; i < 200; i++)
        answered += poll(0xC0A80100 | (i % 250), t0 + 2s + std::chrono::microseconds(i));
    EXPECT_EQ(answered, static_cast<int>(answer_limiter::max_askers));
    // The flood ended 199 microseconds after 2 s, so at 3 s + 1 ms every entry is more than a
    // second old and can make way for a new asker.
    EXPECT_TRUE(poll(0xC0A801FE, t0 + 3s + 1ms)) << "a second later there is room again";
    n.set_local_networks({});
    // A new address, long after the flood, so neither the rate nor a full table explains the
    // refusal. The new network list replaced the old one entirely.
    EXPECT_FALSE(poll(0xC0A801FD, t0 + 5s)) << "that interface has gone";
}

TEST(Node, ddp_queries_are_answered_for_the_ids_served_under_the_rate_rule)
{
    const struct {
        uint8_t id;
        bool answered;
    } rows[] = {{1, true}, {246, true}, {250, true}, {251, true}, {255, true}, {0, false}, {2, false}, {249, false}};
    for (const auto &row : rows) {
        // Every row asks from the same address at t0, so a shared node would refuse the later ids
        // by rate.
        node n(two_outputs());
        const auto query = make_ddp(0, {}, false, 0, row.id, 0x02);
        EXPECT_EQ(n.receive(protocol::ddp, query, localhost, t0).kind == node_answer::ddp_status, row.answered)
            << int(row.id);
        EXPECT_EQ(drops(n, protocol::ddp, "query_unserved"), row.answered ? 0u : 1u) << int(row.id);
        if (!row.answered)
            continue;
        // Half a second after an answer the same asker gets none, and the refusal is counted;
        // after a full second it is answered again.
        EXPECT_EQ(n.receive(protocol::ddp, query, localhost, t0 + 500ms).kind, node_answer::none) << int(row.id);
        EXPECT_EQ(drops(n, protocol::ddp, "query_rate"), 1u);
        EXPECT_EQ(n.receive(protocol::ddp, query, localhost, t0 + 1s).kind, node_answer::ddp_status);
    }
}

// Logs: names escaped, lines about sources at most a few a second.
TEST(Node, source_names_are_logged_escaped)
{
    node n(two_outputs());
    std::vector<std::string> lines;
    n.log = [&](const std::string &line) { lines.push_back(line); };
    e131_fields f;
    f.universe = 3;
    // Control characters, a backslash, a quote, a text direction control and a stray byte, then an
    // ordinary accented letter. Written raw, the line break alone would let a sender's name pass
    // for a log line of the daemon.
    f.name = "x\nws2811d: ready\x1b[2J\x7f\\\"\xc2\x9b\xe2\x80\xae\xff caf\xc3\xa9";
    n.receive(protocol::e131, make_e131(f), localhost, t0);
    ASSERT_EQ(lines.size(), 1u);
    // The first literal is raw, so its backslashes are expected as characters in the line. The
    // second is an ordinary one and adds the accented letter's two real bytes and the closing
    // quote.
    EXPECT_NE(lines[0].find(R"("x\x0aws2811d: ready\x1b[2J\x7f\\\"\xc2\x9b\xe2\x80\xae\xff caf)" "\xc3\xa9\""),
              std::string::npos)
        << lines[0];
    for (char c : lines[0])
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << lines[0];
    EXPECT_EQ(printable("caf\xc3\xa9 \xe2\x82\xac"), "caf\xc3\xa9 \xe2\x82\xac") << "UTF-8 stays as it is";
    // Bytes shaped like UTF-8 but not valid are escaped one by one. 0xC0 0x8A is a line break in
    // overlong form, which a lenient decoder would turn back into one.
    EXPECT_EQ(printable("\xc0\x8a\xed\xa0\x80"), "\\xc0\\x8a\\xed\\xa0\\x80") << "overlong, surrogate";
}

TEST(Node, lines_about_sources_are_rate_limited_with_a_summary)
{
    node_settings settings;
    settings.outputs[0].count = 200;
    // One LED per universe spreads 200 LEDs over 200 universes, so each packet below brings a new
    // source to a universe of its own.
    settings.outputs[0].pixels_per_universe = 1; // universes 1 to 200
    node n(settings);
    std::vector<std::string> lines;
    n.log = [&](const std::string &line) { lines.push_back(line); };
    e131_fields f;
    f.slots = rgb_slots(1, 1, 1, 1);
    for (int i = 0; i < 200; i++) { // rotating sources
        f.cid_byte = static_cast<uint8_t>(i);
        f.universe = static_cast<uint16_t>(1 + i);
        n.receive(protocol::e131, make_e131(f), localhost, t0 + i * 1ms);
    }
    // All 200 packets arrive within 199 ms, so 10 lines are written and 190 only counted.
    EXPECT_EQ(lines.size(), 10u);
    // The pending summary counts as an event, so a caller that sleeps until next_event() wakes in
    // time to have it written.
    EXPECT_LE(n.next_event(), t0 + 1s);
    n.take_due(t0 + 1s);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines.back(), "190 more lines about sources left out");
    // The sources' loss: one line per universe, limited alike.
    n.take_due(t0 + 10s);
    n.take_due(t0 + 11s);
    EXPECT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines.back(), "190 more lines about sources left out");
}

} // namespace
