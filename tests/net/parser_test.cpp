// The three parsers against packets built from the protocols' layouts: a
// good packet gives its fields; each broken field gives its refusal.
#include "artnet.h"
#include "ddp.h"
#include "e131.h"
#include "net_packets.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ws2811net;
using namespace net_packets;

namespace {

// Steps of 7 modulo 256 give 1, 8, 15 and so on. As 7 and 256 share no factor, no value comes back
// within 256 bytes, so data shifted by one byte or cut at the wrong end compares unequal.
std::vector<uint8_t> ramp(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

TEST(E131Parser, data_packet_gives_its_fields)
{
    e131_fields f;
    // The two bytes differ, so a universe read in the wrong byte order would come out as 0x3412
    // and fail the comparison.
    f.universe = 0x1234;
    f.slots = ramp(512);
    f.priority = 150;
    f.sync_address = 7;
    f.sequence = 200;
    // 0x20 is the force-sync bit alone, so the preview and terminated flags have to come out false
    // below.
    f.options = 0x20;
    const packet p = make_e131(f);
    // The first slot is at byte 126, right after the start code at 125, so 512 slots make 126 +
    // 512 = 638 bytes.
    ASSERT_EQ(p.size(), 638u);
    const auto parsed = parse_e131(p);
    // The parser returns a variant that holds either the fields of one kind of packet or a
    // refusal. get_if gives null when another alternative is held, so the assertion has to come
    // before the first use of d. d points into parsed, which must outlive it.
    const auto *d = std::get_if<e131_data>(&parsed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->universe, 0x1234);
    EXPECT_EQ(d->priority, 150);
    EXPECT_EQ(d->sync_address, 7);
    EXPECT_EQ(d->sequence, 200);
    EXPECT_TRUE(d->force_sync);
    EXPECT_FALSE(d->preview);
    EXPECT_FALSE(d->terminated);
    // The test sets no name, CID or start code, so these three values come from the defaults of
    // the packet helpers. Changing those defaults means changing the expectations here.
    EXPECT_EQ(d->source_name, "sender");
    EXPECT_EQ(d->cid[0], 0xC1);
    EXPECT_EQ(d->start_code, 0);
    EXPECT_EQ(std::vector<uint8_t>(d->slots.begin(), d->slots.end()), f.slots);
}

TEST(E131Parser, fewer_slots_and_the_option_bits)
{
    // Slot counts at the low end and one below the full 512, each with other option bits: 0x80 is
    // preview, 0x40 is terminated and 0xC0 is both. A packet with 0 slots is still a data packet,
    // with an empty slot range and not a refusal.
    const struct {
        size_t slots;
        uint8_t options;
        bool preview, terminated;
    } rows[] = {{0, 0x00, false, false}, {1, 0x80, true, false}, {3, 0x40, false, true}, {511, 0xC0, true, true}};
    for (const auto &row : rows) {
        e131_fields f;
        f.slots = ramp(row.slots);
        f.options = row.options;
        const packet p = make_e131(f);
        const auto parsed = parse_e131(p);
        const auto *d = std::get_if<e131_data>(&parsed);
        ASSERT_NE(d, nullptr) << row.slots;
        EXPECT_EQ(d->slots.size(), row.slots);
        EXPECT_EQ(d->preview, row.preview);
        EXPECT_EQ(d->terminated, row.terminated);
    }
}

TEST(E131Parser, a_name_without_its_nul_stops_at_64_bytes)
{
    e131_fields f;
    // The name field starts at byte 44, after the framing vector at 40 to 43, and ends at 107.
    // With 64 characters it has no room for a nul, so a parser that looked for one without a bound
    // would run on into the priority at 108.
    f.name = std::string(64, 'n');
    const packet p = make_e131(f);
    const auto parsed = parse_e131(p);
    ASSERT_TRUE(std::holds_alternative<e131_data>(parsed));
    EXPECT_EQ(std::get<e131_data>(parsed).source_name.size(), 64u);
}

TEST(E131Parser, each_broken_field_is_refused)
{
    // A refusal here also fixes the order of the checks. An appended byte makes the root length
    // wrong as well, yet the answer must be too_long; a cut to 37 bytes must answer too_short for
    // the same reason. One byte cut off stays within the size limits, so there the root length is
    // what refuses it.
    const struct {
        const char *what;
        // Spoils one thing in an otherwise valid packet. Lengths are written as 0x7000 | length:
        // the top four bits are flags, the lower twelve the length. The root length counts from
        // byte 16, so size - 17 is one too few.
        std::function<void(packet &)> change;
        e131_refusal reason;
    } rows[] = {
        {"preamble size", [](packet &p) { p[1] = 0x11; }, e131_refusal::bad_preamble},
        {"postamble size", [](packet &p) { p[3] = 1; }, e131_refusal::bad_preamble},
        {"identifier", [](packet &p) { p[4] = 'B'; }, e131_refusal::bad_identifier},
        {"identifier padding", [](packet &p) { p[15] = 1; }, e131_refusal::bad_identifier},
        {"root length", [](packet &p) { put16(p, 16, 0x7000 | (p.size() - 17)); }, e131_refusal::bad_root_length},
        {"root flags", [](packet &p) { p[16] &= 0x0F; }, e131_refusal::bad_root_length},
        {"root vector", [](packet &p) { put32(p, 18, 3); }, e131_refusal::bad_root_vector},
        {"framing length", [](packet &p) { put16(p, 38, 0x7000 | 10); }, e131_refusal::bad_framing_length},
        {"framing vector", [](packet &p) { put32(p, 40, 1); }, e131_refusal::bad_framing_vector},
        {"priority 201", [](packet &p) { p[108] = 201; }, e131_refusal::bad_priority},
        {"universe 0", [](packet &p) { put16(p, 113, 0); }, e131_refusal::bad_universe},
        {"universe 64000", [](packet &p) { put16(p, 113, 64000); }, e131_refusal::bad_universe},
        {"sync address 64000", [](packet &p) { put16(p, 109, 64000); }, e131_refusal::bad_universe},
        {"DMP length", [](packet &p) { put16(p, 115, 0x7000 | 5); }, e131_refusal::bad_dmp_length},
        {"DMP vector", [](packet &p) { p[117] = 0x01; }, e131_refusal::bad_dmp_layout},
        {"address and data type", [](packet &p) { p[118] = 0xA0; }, e131_refusal::bad_dmp_layout},
        {"first address", [](packet &p) { put16(p, 119, 1); }, e131_refusal::bad_dmp_layout},
        {"increment", [](packet &p) { put16(p, 121, 2); }, e131_refusal::bad_dmp_layout},
        {"value count", [](packet &p) { put16(p, 123, 512); }, e131_refusal::bad_value_count},
        {"one byte cut", [](packet &p) { p.pop_back(); }, e131_refusal::bad_root_length},
        {"one byte more", [](packet &p) { p.push_back(0); }, e131_refusal::too_long},
        {"cut inside the framing layer", [](packet &p) { p.resize(37); }, e131_refusal::too_short},
    };
    for (const auto &row : rows) {
        // Built anew for each row, so that one row's damage does not reach the next.
        packet p = make_e131({});
        row.change(p);
        const auto parsed = parse_e131(p);
        // This has to be an assertion: std::get throws when the variant holds another alternative.
        // It also ends the whole test, so the rows after a packet that was wrongly accepted are
        // not run.
        ASSERT_TRUE(std::holds_alternative<e131_refusal>(parsed)) << row.what;
        EXPECT_EQ(std::get<e131_refusal>(parsed), row.reason) << row.what << ": " << refusal_name(row.reason);
    }
}

TEST(E131Parser, a_short_packet_with_consistent_lengths_is_still_too_short)
{
    // Lengths that agree with a size that ends inside the DMP header.
    packet p = make_e131({});
    // The DMP layer starts at 115 and its value count is at 123, so a cut at 120 leaves the layer
    // without its last fields.
    p.resize(120);
    // The root length becomes 104 and the framing length 82, both true for 120 bytes. Without this
    // rewrite the root length would disagree with the size, and the case would not show that the
    // DMP header is checked for room by itself.
    put16(p, 16, 0x7000 | (120 - 16));
    put16(p, 38, 0x7000 | (120 - 38));
    const auto parsed = parse_e131(p);
    ASSERT_TRUE(std::holds_alternative<e131_refusal>(parsed));
    EXPECT_EQ(std::get<e131_refusal>(parsed), e131_refusal::too_short);
}

TEST(E131Parser, sync_and_discovery_packets)
{
    // The arguments are the sync address and then the sequence number, as the two expectations
    // below show.
    const auto sync = parse_e131(make_e131_sync(7, 42));
    ASSERT_TRUE(std::holds_alternative<e131_sync>(sync));
    EXPECT_EQ(std::get<e131_sync>(sync).sync_address, 7);
    EXPECT_EQ(std::get<e131_sync>(sync).sequence, 42);

    packet zero = make_e131_sync(0);
    // std::get without a check before it: if the packet were accepted, it would throw and
    // GoogleTest would report the exception as the failure.
    EXPECT_EQ(std::get<e131_refusal>(parse_e131(zero)), e131_refusal::bad_universe);
    packet longer = make_e131_sync(7);
    longer.push_back(0);
    // Both lengths are brought up to the new size, which leaves the extra byte itself as the one
    // thing to refuse.
    put16(longer, 16, 0x7000 | (longer.size() - 16));
    put16(longer, 38, 0x7000 | (longer.size() - 38));
    EXPECT_EQ(std::get<e131_refusal>(parse_e131(longer)), e131_refusal::too_long);

    // Discovery: extended root vector, framing vector 2, universe list.
    packet discovery(120, 0);
    // The preamble size is 0x0010. The postamble size after it has to be 0, which the zero-filled
    // packet already gives.
    put16(discovery, 0, 0x0010);
    // Nine characters and three nuls fill the 12-byte identifier, bytes 4 to 15. The padding
    // counts: a data packet with a 1 at byte 15 is refused.
    std::memcpy(&discovery[4], "ASC-E1.17\0\0\0", 12);
    put16(discovery, 16, 0x7000 | (120 - 16));
    put32(discovery, 18, 0x00000008);
    put16(discovery, 38, 0x7000 | (120 - 38));
    put32(discovery, 40, 0x00000002);
    // The source name and the universe list are still zero. The test asks for the kind of the
    // packet and nothing from its content.
    EXPECT_TRUE(std::holds_alternative<e131_discovery>(parse_e131(discovery)));
}

TEST(ArtnetParser, artdmx_gives_port_address_sequence_and_data)
{
    // 510 bytes, so the data length is neither the maximum of 512 nor a value whose low byte is
    // zero.
    const std::vector<uint8_t> data = ramp(510);
    // Net 0x12, sub-net 3, universe 4.
    const packet p = make_artdmx(0x1234, data, 9);
    const auto parsed = parse_artnet(p);
    const auto *d = std::get_if<artnet_dmx>(&parsed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->port_address, 0x1234);
    EXPECT_EQ(d->sequence, 9);
    EXPECT_EQ(std::vector<uint8_t>(d->data.begin(), d->data.end()), data);
}

TEST(ArtnetParser, other_packets_and_refusals)
{
    EXPECT_TRUE(std::holds_alternative<artnet_poll>(parse_artnet(make_artpoll())));
    EXPECT_TRUE(std::holds_alternative<artnet_sync>(parse_artnet(make_artsync())));
    // 0x2100 is the opcode of a poll reply, which other nodes send on the same network. It and the
    // unknown 0x9900 are classed as other packets, not refused as broken ones.
    EXPECT_TRUE(std::holds_alternative<artnet_other>(parse_artnet(make_artnet_header(0x2100, 239))));
    EXPECT_TRUE(std::holds_alternative<artnet_other>(parse_artnet(make_artnet_header(0x9900, 14))));

    const struct {
        const char *what;
        // Makes the whole packet when the row is run. The length field is at 16 and 17 and the
        // data starts at 18, so a cut to 17 bytes splits the length field. A length of 4 over 2
        // data bytes is too_short, while 0 and 514 are bad_length whatever follows. 513 data bytes
        // are refused for the packet's size, as too_long.
        std::function<packet()> make;
        artnet_refusal reason;
    } rows[] = {
        {"identifier", [] { packet p = make_artdmx(1, ramp(2)); p[7] = 'x'; return p; }, artnet_refusal::bad_identifier},
        {"version 13", [] { packet p = make_artdmx(1, ramp(2)); put16(p, 10, 13); return p; }, artnet_refusal::bad_version},
        {"length 0", [] { packet p = make_artdmx(1, ramp(2)); put16(p, 16, 0); return p; }, artnet_refusal::bad_length},
        {"length 514", [] { packet p = make_artdmx(1, ramp(2)); put16(p, 16, 514); return p; }, artnet_refusal::bad_length},
        {"length past the end", [] { packet p = make_artdmx(1, ramp(2)); put16(p, 16, 4); return p; },
         artnet_refusal::too_short},
        {"header cut", [] { packet p = make_artdmx(1, ramp(2)); p.resize(17); return p; }, artnet_refusal::too_short},
        {"oversized", [] { return make_artdmx(1, ramp(513)); }, artnet_refusal::too_long},
        {"short poll", [] { packet p = make_artpoll(); p.pop_back(); return p; }, artnet_refusal::too_short},
        {"eleven bytes", [] { packet p = make_artpoll(); p.resize(11); return p; }, artnet_refusal::too_short},
    };
    for (const auto &row : rows) {
        const auto parsed = parse_artnet(row.make());
        ASSERT_TRUE(std::holds_alternative<artnet_refusal>(parsed)) << row.what;
        EXPECT_EQ(std::get<artnet_refusal>(parsed), row.reason) << row.what;
    }
}

TEST(ArtnetParser, artdmx_lengths_up_to_512_are_taken)
{
    // Both ends of the accepted range, and odd lengths as well as even ones: 1 and 511 are taken
    // like 2 and 512.
    for (size_t length : {1u, 2u, 511u, 512u}) {
        // The packet is a temporary that ends with this statement. What the loop reads afterwards
        // is the length of the data, not its bytes.
        const auto parsed = parse_artnet(make_artdmx(1, ramp(length)));
        const auto *d = std::get_if<artnet_dmx>(&parsed);
        ASSERT_NE(d, nullptr) << length << " slots";
        EXPECT_EQ(d->data.size(), length);
    }
}

TEST(ArtnetParser, artpollreply_layout)
{
    // 0x1234 is split over three fields of the reply: 0x12 into NetSwitch, 3 into SubSwitch and 4
    // into SwOut.
    const uint16_t one[] = {0x1234};
    const auto r = artpollreply({{10, 1, 2, 3}, one, 2, "short", std::string(80, 'L'), "#0001 [0000] ok", 0x0101});
    // Eight bytes are compared, so the nul that ends the identifier is checked too.
    EXPECT_EQ(std::memcmp(r.data(), "Art-Net\0", 8), 0);
    EXPECT_EQ(r[8], 0x00);
    EXPECT_EQ(r[9], 0x21); // OpCode 0x2100, little-endian
    EXPECT_EQ(r[10], 10);
    EXPECT_EQ(r[13], 3);
    EXPECT_EQ(r[14], 0x36); // port 6454 little-endian
    EXPECT_EQ(r[15], 0x19);
    EXPECT_EQ(r[18], 0x12); // NetSwitch
    EXPECT_EQ(r[19], 0x03); // SubSwitch
    // Reading the field as a C string relies on a nul inside it; without one the string would run
    // on into the long name at 44.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[26])), "short");
    // 80 characters go in and 63 come out, which leaves the last byte of the 64-byte field for the
    // nul.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[44])), std::string(63, 'L'));
    EXPECT_EQ(r[173], 1);    // NumPorts
    EXPECT_EQ(r[174], 0x80); // output port, DMX512
    EXPECT_EQ(r[175], 0x00); // no second port
    EXPECT_EQ(r[190], 0x04); // SwOut
    EXPECT_EQ(r[211], 2);    // BindIndex

    // Four ports that share net 2 and sub-net 3, since a reply has one NetSwitch and one SubSwitch
    // for its ports. The low digits 1, 2, 3 and 15 are what differs, and they go to SwOut.
    const uint16_t four[] = {0x0231, 0x0232, 0x0233, 0x023F};
    const auto q = artpollreply({{10, 1, 2, 3}, four, 1, "s", "l", "r", 1});
    EXPECT_EQ(q[18], 0x02);
    EXPECT_EQ(q[19], 0x03);
    EXPECT_EQ(q[173], 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(q[174 + i], 0x80) << i;
        EXPECT_EQ(q[182 + i], 0x80) << i;
    }
    EXPECT_EQ((std::vector<uint8_t>{q[190], q[191], q[192], q[193]}), (std::vector<uint8_t>{1, 2, 3, 15}));
}

TEST(ArtnetParser, poll_replies_carry_four_ports_of_one_subnet_each)
{
    // Consecutive universes from first on: range(1, 4) is 1, 2, 3, 4. The largest one used,
    // range(1, 63999), ends at 63999 and so still fits 16 bits.
    auto range = [](uint16_t first, size_t n) {
        std::vector<uint16_t> u(n);
        for (size_t i = 0; i < n; i++)
            u[i] = static_cast<uint16_t>(first + i);
        return u;
    };
    const struct {
        const char *what;
        std::vector<uint16_t> universes;
        // A new reply starts after four ports, or when the net or sub-net changes: 15 is 0x0F and
        // 16 is 0x10, so 14 to 17 need two replies although they are four ports. Universes above
        // 0x7FFF are left out, and if none remains there is no reply.
        std::vector<std::vector<uint16_t>> replies; // the ports of each
    } rows[] = {
        {"one", {7}, {{7}}},
        {"four", range(1, 4), {{1, 2, 3, 4}}},
        {"five", range(1, 5), {{1, 2, 3, 4}, {5}}},
        {"across a sub-net", {14, 15, 16, 17}, {{14, 15}, {16, 17}}},
        {"across a net", {0x00FF, 0x0100}, {{0x00FF}, {0x0100}}},
        {"beyond Art-Net's 15 bits", {0x7FFF, 0x8000, 63999}, {{0x7FFF}}},
        {"none reachable", {40000}, {}},
    };
    for (const auto &row : rows) {
        // The ports and the BindIndex go in as empty and 0. They are filled in per reply, the
        // BindIndex counting from 1.
        const auto replies = artpoll_replies({{10, 0, 0, 1}, {}, 0, "s", "l", "r", 1}, row.universes);
        ASSERT_EQ(replies.size(), row.replies.size()) << row.what;
        for (size_t i = 0; i < replies.size(); i++) {
            const auto &r = replies[i];
            EXPECT_EQ(r[211], i + 1) << row.what << ": BindIndex";
            std::vector<uint16_t> ports;
            // Puts the port addresses together again from the reply's own bytes, as a controller
            // would. For universe 16 that is 0 << 8 | 1 << 4 | 0. Just the first NumPorts entries
            // of SwOut are read.
            for (int k = 0; k < r[173]; k++)
                ports.push_back(static_cast<uint16_t>(r[18] << 8 | r[19] << 4 | r[190 + k]));
            EXPECT_EQ(ports, row.replies[i]) << row.what << ": reply " << i;
        }
    }
    // 63999 one-pixel universes: a bounded answer, not 16000 replies.
    const auto many = artpoll_replies({{10, 0, 0, 1}, {}, 0, "s", "l", "r", 1}, range(1, 63999));
    EXPECT_EQ(many.size(), artpoll_max_replies);
    // The BindIndex of the last reply equals the number of replies, so the limit has to stay
    // within what one byte holds.
    EXPECT_EQ(many.back()[211], artpoll_max_replies);
    EXPECT_LE(many.size() * artpollreply_size, 8000u);
}

TEST(DdpParser, data_packets)
{
    const std::vector<uint8_t> data = ramp(1440);
    // The offset has four different bytes, so a swapped or dropped one is noticed. Data type 0x1B
    // has to give 4 bytes per pixel, and 1440 bytes is the most one packet may carry: 1441 are
    // refused further down.
    const packet p = make_ddp(0x01020304, data, true, 0x1B, 255);
    const auto parsed = parse_ddp(p);
    const auto *d = std::get_if<ddp_data>(&parsed);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->push);
    EXPECT_EQ(d->offset, 0x01020304u);
    EXPECT_EQ(d->pixel_bytes, 4);
    EXPECT_EQ(d->data.size(), 1440u);

    // A timecode moves the data 4 bytes on.
    packet timed = make_ddp(0, {}, false, 0x00, 1, 0x10);
    // Goes in right after the 10-byte header, so the data begins at byte 14. The flag 0x10 passed
    // above announces it.
    timed.insert(timed.begin() + 10, {0, 0, 0, 0});
    timed.insert(timed.end(), {9, 8, 7});
    // The helper was given no data, so the length is set here. It counts the 3 data bytes and not
    // the timecode.
    put16(timed, 8, 3);
    const auto t = parse_ddp(timed);
    ASSERT_TRUE(std::holds_alternative<ddp_data>(t));
    EXPECT_EQ(std::get<ddp_data>(t).pixel_bytes, 3);
    // A parser that ignored the timecode flag would find a 0 from the timecode here instead of the
    // 9.
    EXPECT_EQ(std::get<ddp_data>(t).data[0], 9);
}

TEST(DdpParser, queries_other_packets_and_refusals)
{
    // Flag 0x02 makes it a query; its destination is kept because the reply has to carry it.
    // Below, flag 0x04 marks a reply, which is not taken as pixel data even though it carries
    // three bytes of a valid type.
    const auto q = parse_ddp(make_ddp(0, {}, false, 0, 251, 0x02));
    ASSERT_TRUE(std::holds_alternative<ddp_query>(q));
    EXPECT_EQ(std::get<ddp_query>(q).destination, 251);
    EXPECT_TRUE(std::holds_alternative<ddp_other>(parse_ddp(make_ddp(0, {1, 2, 3}, false, 0x0B, 1, 0x04))));

    const struct {
        const char *what;
        // Built together with the table, which is why the lambdas are called on the spot. The
        // length has to match the data exactly: for 3 bytes both 4 and 2 are refused. In the last
        // row 0x50 is version 1 with the timecode flag, so the header needs 14 bytes and 12 are
        // too few.
        packet p;
        ddp_refusal reason;
    } rows[] = {
        {"nine bytes", packet(9, 0x41), ddp_refusal::too_short},
        {"version 2", [] { packet p = make_ddp(0, ramp(3), true); p[0] = 0x81; return p; }(), ddp_refusal::bad_version},
        {"length past the end", [] { packet p = make_ddp(0, ramp(3), true); put16(p, 8, 4); return p; }(),
         ddp_refusal::bad_length},
        {"length short of the end", [] { packet p = make_ddp(0, ramp(3), true); put16(p, 8, 2); return p; }(),
         ddp_refusal::bad_length},
        {"1441 bytes", make_ddp(0, ramp(1441), true), ddp_refusal::too_long},
        {"data type 16-bit RGB", make_ddp(0, ramp(6), true, 0x0D), ddp_refusal::bad_data_type},
        {"config destination", make_ddp(0, ramp(3), true, 0x0B, 250), ddp_refusal::bad_destination},
        {"timecode flag, header cut", [] { packet p(12, 0); p[0] = 0x50; return p; }(), ddp_refusal::too_short},
    };
    for (const auto &row : rows) {
        const auto parsed = parse_ddp(row.p);
        ASSERT_TRUE(std::holds_alternative<ddp_refusal>(parsed)) << row.what;
        EXPECT_EQ(std::get<ddp_refusal>(parsed), row.reason) << row.what;
    }
}

TEST(DdpParser, status_reply_is_a_reply_with_json)
{
    // The query's destination 251 and sequence 5 come back in bytes 3 and 1. The quote in the name
    // is dropped, giving node1, as it would otherwise end the JSON string early.
    const auto r = ddp_status_reply({251, 5}, "node\"1", "1.1");
    ASSERT_GE(r.size(), 10u);
    EXPECT_EQ(r[0] & 0xC4, 0x44); // version 1, reply
    EXPECT_EQ(r[1], 5);
    EXPECT_EQ(r[3], 251);
    const std::string json(r.begin() + 10, r.end());
    // The length field covers what follows the 10-byte header, which is the JSON text without a
    // closing nul.
    EXPECT_EQ((r[8] << 8 | r[9]), static_cast<int>(json.size()));
    EXPECT_EQ(json, "{\"status\":{\"man\":\"ws2811\",\"mod\":\"node1\",\"ver\":\"1.1\"}}");
}

} // namespace
