// MultiSync packets built and parsed from the protocol's layout, when a
// master sends a sync, and what a remote does about the master's position.
#include "multisync.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ws2811d;
using std::chrono::milliseconds;

namespace {

// The frame number 0x01020304 has four different bytes, so a wrong byte order cannot pass
// unnoticed. The bytes are checked by hand first and only then parsed back, because a round trip
// alone would accept a mistake made alike in building and parsing.
TEST(MultiSync, a_sync_packet_has_the_protocols_layout_and_parses_back)
{
    const auto p = multisync_sync_bytes(multisync_action::sync, 0x01020304, 1.5f, "show.fseq");
    // 7 bytes of header, then 10 of fixed fields (action 1, file type 1, frame 4, seconds 4), then
    // the 9 letters of the name and its NUL.
    ASSERT_EQ(p.size(), 7u + 10 + 10);
    EXPECT_EQ(std::memcmp(p.data(), "FPPD", 4), 0);
    EXPECT_EQ(p[4], 1);                   // sync
    // The length leaves out the 7 header bytes: 10 of fields and 10 of name make 20.
    EXPECT_EQ(p[5] | p[6] << 8, 20);      // the data's length
    EXPECT_EQ(p[7], 2);                   // action sync
    EXPECT_EQ(p[8], 0);                   // a sequence
    EXPECT_EQ(p[9], 0x04);                // frame, little-endian
    EXPECT_EQ(p[12], 0x01);
    // As an IEEE float 1.5 is 0x3FC00000, sent lowest byte first.
    const uint8_t seconds[4] = {0x00, 0x00, 0xC0, 0x3F}; // 1.5f
    EXPECT_EQ(std::memcmp(&p[13], seconds, 4), 0);
    EXPECT_EQ(p.back(), 0);
    const auto parsed = parse_multisync(p);
    const auto *s = std::get_if<multisync_sync>(&parsed);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->action, multisync_action::sync);
    EXPECT_EQ(s->frame, 0x01020304u);
    EXPECT_EQ(s->seconds, 1.5f);
    EXPECT_EQ(s->name, "show.fseq");
}

TEST(MultiSync, broken_packets_and_others_are_told_apart)
{
    const auto good = multisync_sync_bytes(multisync_action::start, 0, 0, "a");
    // Each change is made to a fresh copy of the good packet, so a row differs from it in one
    // place and its refusal can have no other cause.
    auto with = [&](auto change) {
        auto p = good;
        change(p);
        return parse_multisync(p);
    };
    using v = std::vector<uint8_t>;
    // A row without a refusal expects multisync_other: a well-formed packet that is no sequence
    // sync. The good packet carries 12 bytes of data (10 of fields, "a" and its NUL), so a length
    // of 200 runs past the end and one of 5 cannot hold the fields.
    const struct {
        const char *name;
        multisync_packet parsed;
        std::optional<multisync_refusal> refusal;
    } rows[] = {
        {"short", parse_multisync(v{'F', 'P', 'P', 'D', 1}), multisync_refusal::too_short},
        {"magic", with([](v &p) { p[0] = 'X'; }), multisync_refusal::bad_magic},
        {"length past the end", with([](v &p) { p[5] = 200; }), multisync_refusal::bad_length},
        {"no room for the fields", with([](v &p) { p[5] = 5; }), multisync_refusal::too_short},
        {"action 9", with([](v &p) { p[7] = 9; }), multisync_refusal::bad_action},
        {"name without its NUL", with([](v &p) { p.back() = 'x'; }), multisync_refusal::no_name},
        {"empty name", parse_multisync(multisync_sync_bytes(multisync_action::sync, 0, 0, "")), multisync_refusal::no_name},
        {"a media file", with([](v &p) { p[8] = 1; }), std::nullopt},
        {"a ping", with([](v &p) { p[4] = 4; }), std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.refusal) {
            ASSERT_TRUE(std::holds_alternative<multisync_refusal>(row.parsed));
            EXPECT_EQ(std::get<multisync_refusal>(row.parsed), *row.refusal);
        } else {
            EXPECT_TRUE(std::holds_alternative<multisync_other>(row.parsed));
        }
    }
}

TEST(MultiSync, a_master_syncs_every_4_frames_to_32_then_every_10)
{
    std::vector<uint32_t> due;
    // The run goes past 32 to show the change of pace: 36 divides by 4 but is not due, and 40 is
    // the next.
    for (uint32_t k = 0; k <= 70; k++)
        if (multisync_sync_due(k))
            due.push_back(k);
    EXPECT_EQ(due, (std::vector<uint32_t>{0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 50, 60, 70}));
}

TEST(MultiSync, a_remote_holds_paces_skips_and_jumps)
{
    const auto step = milliseconds(25);
    // At a 25 ms step a positive error leads to pacing or a hold, a negative one to pacing, a skip
    // or a jump. The rows sit on both sides of each limit: 50 ms is still paced and 51 held, -100
    // paced and -101 skipped, -500 skipped and -501 jumped. Pacing spreads the error over 100
    // frames with the opposite sign, so 50 ms gives -500 us a frame.
    const struct {
        std::chrono::nanoseconds error;
        int action;
        std::chrono::nanoseconds per_frame;
    } rows[] = {
        {milliseconds(0), multisync_follow::in_step, {}},
        {milliseconds(51), multisync_follow::hold, {}},
        {milliseconds(50), multisync_follow::pace, -std::chrono::microseconds(500)},
        {-milliseconds(10), multisync_follow::pace, std::chrono::microseconds(100)},
        {-milliseconds(100), multisync_follow::pace, milliseconds(1)},
        {-milliseconds(101), multisync_follow::skip, {}},
        {-milliseconds(500), multisync_follow::skip, {}},
        {-milliseconds(501), multisync_follow::jump, {}},
    };
    for (const auto &row : rows) {
        const auto f = follow_master(row.error, step);
        EXPECT_EQ(f.action, row.action) << row.error.count();
        EXPECT_EQ(f.per_frame, row.per_frame) << row.error.count();
    }
}

} // namespace
