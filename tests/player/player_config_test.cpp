// The player's keys: [player], [[playlist]], [[schedule]] and an output's
// start_channel, read, refused with file, line and key, and written back.
#include "config.h"

#include <gtest/gtest.h>

using namespace ws2811d;

namespace {

// The scalar [player] keys differ from their defaults, so a key that was ignored shows up as a
// wrong value. The first schedule runs across midnight and lists its days; the second names them
// with one word.
const char full[] = R"([player]
priority = 70
folder = "/srv/shows"
max_upload_mb = 20
multisync = "remote"
multisync_to = "10.1.2.255"
masters = ["10.9.0.0/16"]
remote_offset_ms = -40

[[output]]
start_channel = 301

[[playlist]]
name = "evening"
repeat = 0
items = [{ sequence = "intro.fseq" }, { pause = 2.5 }, { sequence = "main show.fseq", repeat = 3 }]

[[schedule]]
playlist = "evening"
days = ["fri", "sat"]
start = "18:30"
end = "01:15"

[[schedule]]
playlist = "evening"
days = "weekdays"
start = "07:00"
end = "07:05"
)";

TEST(PlayerConfig, every_key_read_and_written_back)
{
    const auto parsed = parse_config(full, "node.toml");
    // The message after an assertion is evaluated only when it fails, so std::get for the error
    // cannot throw on a good parse.
    ASSERT_TRUE(std::holds_alternative<config>(parsed)) << std::get<config_error>(parsed).text();
    const config &c = std::get<config>(parsed);
    const player_config &p = c.player;
    EXPECT_EQ(p.priority, 70);
    EXPECT_EQ(p.folder, "/srv/shows");
    EXPECT_EQ(p.max_upload_mb, 20);
    EXPECT_EQ(p.multisync, multisync_mode::remote);
    EXPECT_EQ(p.multisync_to, "10.1.2.255");
    ASSERT_EQ(p.masters.size(), 1u);
    EXPECT_EQ(p.masters[0].address, 0x0A090000u);
    EXPECT_EQ(p.remote_offset_ms, -40);
    EXPECT_EQ(c.outputs[0].layout.start_channel, 301u);
    ASSERT_EQ(p.playlists.size(), 1u);
    const playlist &l = p.playlists[0];
    EXPECT_EQ(l.repeat, 0);
    ASSERT_EQ(l.items.size(), 3u);
    EXPECT_EQ(l.items[0].sequence, "intro.fseq");
    // A pause is an item whose sequence is empty; that is how the two kinds are told apart.
    EXPECT_EQ(l.items[1].sequence, "");
    EXPECT_EQ(l.items[1].pause_seconds, 2.5);
    EXPECT_EQ(l.items[2].repeat, 3);
    ASSERT_EQ(p.schedules.size(), 2u);
    // One bit per day, numbered like tm_wday with Sunday as 0: Friday is bit 5 and Saturday bit 6.
    EXPECT_EQ(p.schedules[0].days, 1 << 5 | 1 << 6);
    EXPECT_EQ(p.schedules[0].start_minute, 18 * 60 + 30);
    // Minutes since midnight: 01:15 is 75, less than the start's 1110. An end below the start
    // means the window closes on the following day.
    EXPECT_EQ(p.schedules[0].end_minute, 75);
    EXPECT_EQ(p.schedules[1].days, weekdays);

    // Writing, reading and writing again must give the same text. A value written in a form that
    // the parser refuses or reads differently shows up here.
    std::ostringstream written;
    written << to_toml(c, true);
    const auto again = parse_config(written.str(), "again.toml");
    ASSERT_TRUE(std::holds_alternative<config>(again)) << std::get<config_error>(again).text() << written.str();
    EXPECT_EQ(to_toml(std::get<config>(again), true), to_toml(c, true));
}

TEST(PlayerConfig, defaults)
{
    // A config made without any file already has one output, so outputs[0] exists.
    const config c;
    EXPECT_EQ(c.player.priority, 50);
    EXPECT_EQ(c.player.folder, "/var/lib/ws2811d/sequences");
    EXPECT_EQ(c.player.max_upload_mb, 1024);
    EXPECT_EQ(c.player.multisync, multisync_mode::off);
    EXPECT_EQ(c.player.multisync_to, "239.70.80.80");
    // 0 stands for a start channel that was not given. A file cannot say it outright, since the
    // key accepts 1 to 16777216.
    EXPECT_EQ(c.outputs[0].layout.start_channel, 0u);
}

TEST(PlayerConfig, errors_name_file_line_and_key)
{
    const char *list = "[[playlist]]\nname = \"a\"\nitems = [{ sequence = \"a.fseq\" }]\n";
    const struct {
        std::string text;
        const char *message;
    } rows[] = {
        {"[player]\npriority = 201\n", "node.toml:2: player.priority: must be 0 to 200"},
        {"[player]\nfolder = \"shows\"\n", "node.toml:2: player.folder: must be an absolute path"},
        {"[player]\nmultisync = \"slave\"\n", "node.toml:2: player.multisync: must be \"off\", \"master\" or \"remote\""},
        {"[player]\nmultisync_to = \"everyone\"\n", "node.toml:2: player.multisync_to: must be an IPv4 address"},
        {"[player]\nmasters = [\"10.0.0.0/40\"]\n", "node.toml:2: player.masters: not an IPv4"},
        {"[player]\nloud = true\n", "node.toml:2: player.loud: unknown key"},
        {"[[output]]\nstart_channel = 0\n", "node.toml:2: output[0].start_channel: must be 1 to 16777216"},
        {"[[playlist]]\nitems = [{ pause = 1 }]\n", "node.toml:1: playlist[0].name: a playlist needs a name"},
        {"[[playlist]]\nname = \"a\"\n", "node.toml:1: playlist[0].items: must be a list of tables"},
        {"[[playlist]]\nname = \"a\"\nitems = [{ sequence = \"../../etc/shadow\" }]\n",
         "node.toml:3: playlist[0].items[0].sequence: a sequence's name has no \"/\""},
        {"[[playlist]]\nname = \"a\"\nitems = [{ sequence = \".hidden\" }]\n", "node.toml:3: playlist[0].items[0].sequence:"},
        {"[[playlist]]\nname = \"a\"\nitems = [{ sequence = \"a\", loop = 1 }]\n",
         "node.toml:3: playlist[0].items[0].loop: unknown key"},
        {"[[playlist]]\nname = \"a\"\nitems = [{ pause = -1 }]\n", "node.toml:3: playlist[0].items[0].pause: must be 0 to"},
        {std::string(list) + list, "node.toml:5: playlist[1].name: a second playlist \"a\""},
        {std::string(list) + "[[schedule]]\nplaylist = \"b\"\nstart = \"18:00\"\nend = \"19:00\"\n",
         "node.toml:5: schedule[0].playlist: no [[playlist]] named \"b\""},
        {std::string(list) + "[[schedule]]\nplaylist = \"a\"\nstart = \"24:00\"\nend = \"19:00\"\n",
         "node.toml:6: schedule[0].start: must be a time \"HH:MM\""},
        {std::string(list) + "[[schedule]]\nplaylist = \"a\"\nstart = \"18:00\"\n", "node.toml:4: schedule[0].end: missing"},
        {std::string(list) + "[[schedule]]\nplaylist = \"a\"\nstart = \"18:00\"\nend = \"18:00\"\n",
         "node.toml:7: schedule[0].end: the same as the start"},
        {std::string(list) + "[[schedule]]\nplaylist = \"a\"\ndays = [\"monday\"]\nstart = \"18:00\"\nend = \"19:00\"\n",
         "node.toml:6: schedule[0].days: must be \"daily\""},
        {std::string(list) + "[[schedule]]\nplaylist = \"a\"\ndays = \"sometimes\"\nstart = \"18:00\"\nend = \"19:00\"\n",
         "node.toml:6: schedule[0].days: must be \"daily\""},
    };
    for (const auto &row : rows) {
        const auto r = parse_config(row.text, "node.toml");
        // Must stop the test here: std::get on the next line would throw if the text had parsed.
        ASSERT_TRUE(std::holds_alternative<config_error>(r)) << row.text;
        const std::string text = std::get<config_error>(r).text();
        // rfind from position 0 can match only at the very start, so this asks whether the text
        // begins with the message. Rows may therefore give just the first part of a long one.
        EXPECT_EQ(text.rfind(row.message, 0), 0u) << text;
    }
}

} // namespace
