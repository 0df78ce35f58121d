// The player feeding a node: frames at start + k x step, a live sender
// taking over and handing back, channels mapped by the outputs' start
// channels, playlists, and the schedule on a clock of the test's own.
#include "fseq_writer.h"
#include "net_packets.h"
#include "player.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

using namespace ws2811d;
using namespace ws2811net;
using std::chrono::milliseconds;

namespace {

// A directory of its own for generated sequences, deleted with its contents when the object goes.
// The player gets its path as the sequence folder.
class show_folder {
public:
    show_folder()
    {
        // mkdtemp replaces the X's in the string's own buffer, hence the non-const string.
        std::string pattern = testing::TempDir() + "/shows-XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    ~show_folder() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }
    // Returns void because ASSERT_TRUE needs to return from the function it stands in. A failed
    // save ends this helper and marks the test failed, but the test itself runs on.
    void add(const std::string &name, uint32_t channels, uint32_t frames, int step_ms = 25, int compression = 1)
    {
        fseq_writer::layout l;
        l.compression = compression;
        l.step_ms = step_ms;
        ASSERT_TRUE(fseq_writer::save(path_ + "/" + name, fseq_writer::write(l, channels, frames)));
    }

private:
    std::string path_;
};

node_settings outputs_of(std::vector<output_layout> outputs)
{
    node_settings s;
    s.outputs = std::move(outputs);
    return s;
}

output_layout leds(int count, int colours = 3, int universe = 1)
{
    output_layout l;
    l.count = count;
    l.colours = colours;
    l.universe = universe;
    return l;
}

// The colour of the data pixel whose channels start at `channel` in frame k.
uint32_t colour(uint32_t k, uint32_t channel, int colours = 3)
{
    // The first channel ends up highest. With four colours the last one is then moved to the top:
    // slots 0x11, 0x22, 0x33, 0x44 give 0x11223344 and, turned, 0x44112233.
    uint32_t c = 0;
    for (int i = 0; i < colours; i++)
        c = c << 8 | fseq_writer::value(k, channel + static_cast<uint32_t>(i));
    return colours == 4 ? (c << 24 | c >> 8) : c; // white last in the slots, highest in the word
}

const auto t0 = clock::time_point{} + std::chrono::hours(10);
// Wednesday, 30 December 2026: tm_year counts from 1900 and tm_mon from 0. Tests without a
// schedule pass it to every tick.
const std::tm noon = [] {
    std::tm t{};
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 30, t.tm_wday = 3, t.tm_hour = 12;
    return t;
}();

// Gives each test an empty folder and settings that point to it, all else at its default. The
// aliases below only give the tests separate suite names.
struct player_fixture : testing::Test {
    show_folder folder;
    player_config settings()
    {
        player_config c;
        c.folder = folder.path();
        return c;
    }
};

using PlayerTiming = player_fixture;

TEST_F(PlayerTiming, frame_k_at_start_plus_k_steps_and_the_end_after_the_last)
{
    // 100 frames of 25 ms last 2500 ms, and 30 channels fill the 10 LEDs exactly.
    folder.add("a.fseq", 30, 100);
    node n(outputs_of({leds(10)}));
    show_player p(settings(), nullptr);
    ASSERT_EQ(p.play("a.fseq", t0), std::nullopt);
    // The frame is the time since the start divided by the step, rounded down: a nanosecond before
    // 25 ms it is still 0, at 25 ms it is 1, and a nanosecond before the end it is 99.
    const struct {
        clock::duration at;
        uint32_t frame;
    } rows[] = {{{}, 0}, {milliseconds(25) - std::chrono::nanoseconds(1), 0}, {milliseconds(25), 1},
                {milliseconds(1000), 40}, {milliseconds(2500) - std::chrono::nanoseconds(1), 99}};
    for (const auto &row : rows) {
        p.tick(t0 + row.at, noon, n);
        EXPECT_EQ(p.state().frame, row.frame);
        // The last pixel, whose three channels start at 27, shows that the whole width of the
        // frame arrived.
        EXPECT_EQ(n.map().pixels(0)[9], colour(row.frame, 27));
    }
    // Only frames 0, 1, 40 and 99 were ticked. Passed over were 2 to 39 (38 frames) and 41 to 98
    // (58), 96 in all.
    EXPECT_EQ(p.state().frames_skipped, 40u - 1 - 1 + 99 - 40 - 1);
    // After the last frame the next event is the end of the file, so that frame is shown for its
    // full step.
    EXPECT_EQ(p.next_event(), t0 + milliseconds(2500));
    p.tick(t0 + milliseconds(2500), noon, n);
    EXPECT_TRUE(p.idle());
    EXPECT_EQ(n.take_lost(t0 + milliseconds(2500)), 1u); // the player's source left
}

TEST_F(PlayerTiming, an_hour_in_the_frame_is_exactly_on_time)
{
    // An hour holds 3600 / 0.025 = 144000 frames; the ten more keep the file playing at that
    // moment.
    folder.add("hour.fseq", 3, 144010, 25, 0);
    node n(outputs_of({leds(1)}));
    show_player p(settings(), nullptr);
    ASSERT_EQ(p.play("hour.fseq", t0), std::nullopt);
    p.tick(t0, noon, n);
    // One leap of an hour: the frame has to come from the start time, and an error in the step,
    // however small, would have grown 144000 times over.
    p.tick(t0 + std::chrono::hours(1), noon, n);
    EXPECT_EQ(p.state().frame, 144000u);
    EXPECT_EQ(p.next_event(), t0 + std::chrono::hours(1) + milliseconds(25));
    EXPECT_EQ(n.map().pixels(0)[0], colour(144000, 0));
}

TEST_F(PlayerTiming, refusals_name_the_file)
{
    folder.add("short.fseq", 3, 2);
    show_player p(settings(), nullptr);
    EXPECT_EQ(p.play("missing.fseq", t0), folder.path() + "/missing.fseq: No such file or directory");
    // A name that holds a slash, starts with a dot or is empty is refused, which keeps play within
    // the show folder.
    for (const char *name : {"../etc/passwd", ".hidden", "a/b", ""})
        EXPECT_TRUE(p.play(name, t0)) << name;
    EXPECT_TRUE(p.idle());
}

TEST_F(PlayerTiming, a_follower_jumps_back_and_forth_and_holds)
{
    folder.add("a.fseq", 3, 400);
    node n(outputs_of({leds(1)}));
    show_player p(settings(), nullptr);
    ASSERT_EQ(p.play("a.fseq", t0), std::nullopt);
    p.tick(t0, noon, n);
    // Frame 4 would be due here, but the player is not ticked until it has been aligned.
    const auto now = t0 + milliseconds(100);
    // Ahead to 2 s in: the frames between are passed over.
    p.align(milliseconds(2000), now);
    // The position changes at once, before any tick; the frame follows at the next one, 2000 / 25
    // = 80.
    EXPECT_EQ(p.position(now), milliseconds(2000));
    p.tick(now, noon, n);
    EXPECT_EQ(p.state().frame, 80u);
    // Back to 1 s in: frame 40 shows again.
    p.align(milliseconds(1000), now);
    p.tick(now, noon, n);
    EXPECT_EQ(p.state().frame, 40u);
    EXPECT_EQ(n.map().pixels(0)[0], colour(40, 0));
    // Held 60 ms: frame 40 stays until its successor's time, 60 ms later.
    p.shift(milliseconds(60));
    p.tick(now + milliseconds(80), noon, n);
    EXPECT_EQ(p.state().frame, 40u);
    p.tick(now + milliseconds(85), noon, n);
    EXPECT_EQ(p.state().frame, 41u);
}

using PlayerMerge = player_fixture;

TEST_F(PlayerMerge, a_higher_sender_takes_over_and_the_show_comes_back)
{
    folder.add("a.fseq", 30, 1000);
    node_settings s = outputs_of({leds(10)});
    s.source_timeout = milliseconds(2500);
    node n(s);
    show_player p(settings(), nullptr);
    ASSERT_EQ(p.play("a.fseq", t0), std::nullopt);
    p.tick(t0, noon, n);
    // Ticks come before take_due at each instant, so the node merges with the player's newest
    // frame.
    n.take_due(t0);
    EXPECT_EQ(n.map().pixels(0)[0], colour(0, 0));

    // A sender below the show's priority 50 changes nothing; one at 100 wins.
    net_packets::e131_fields low, high;
    // Both senders use the same address, so the low one gets a CID byte of its own to count as a
    // second source.
    low.priority = 30, low.cid_byte = 0x30, low.slots.assign(30, 0x22);
    high.slots.assign(30, 0x11);
    n.receive(protocol::e131, net_packets::make_e131(low), 0x0A000001, t0 + milliseconds(10));
    n.take_due(t0 + milliseconds(10));
    EXPECT_EQ(n.map().pixels(0)[0], colour(0, 0));
    n.receive(protocol::e131, net_packets::make_e131(high), 0x0A000001, t0 + milliseconds(10));
    n.take_due(t0 + milliseconds(10));
    EXPECT_EQ(n.map().pixels(0)[0], 0x111111u);
    // Stops at 2475 ms. The sender was last heard at 10 ms, so its timeout of 2500 ms has not run
    // out and its colour must still stand.
    for (int k = 1; k < 100; k++) {
        p.tick(t0 + k * milliseconds(25), noon, n);
        n.take_due(t0 + k * milliseconds(25));
    }
    EXPECT_EQ(n.map().pixels(0)[0], 0x111111u);
    // Silent for the timeout: the sender is dropped, the show goes on.
    for (int k = 100; k <= 104; k++) {
        p.tick(t0 + k * milliseconds(25), noon, n);
        n.take_due(t0 + k * milliseconds(25));
    }
    EXPECT_EQ(n.map().pixels(0)[0], colour(104, 0));
    EXPECT_TRUE(n.sources().empty()); // both senders gone; the player is no network source
}

TEST_F(PlayerMerge, outputs_take_their_channels_end_to_end_or_from_their_start_channel)
{
    folder.add("a.fseq", 200, 3);
    output_layout second = leds(3, 4, 2);
    // Start channels count from 1, so 101 is channel 100 here. An output without one follows on
    // from the output before it: after 4 LEDs of 3 colours that is channel 12, or 6 + 12 = 18 when
    // the first starts at 7. The last row puts the second output ahead of the first.
    struct {
        uint32_t first_start, second_start; // 0: default
        uint32_t first_channel, second_channel; // of pixel 0, 0-based
    } rows[] = {{0, 0, 0, 12}, {0, 101, 0, 100}, {7, 0, 6, 18}, {50, 1, 49, 0}};
    for (const auto &row : rows) {
        output_layout a = leds(4), b = second;
        a.start_channel = row.first_start;
        b.start_channel = row.second_start;
        node n(outputs_of({a, b}));
        show_player p(settings(), nullptr);
        ASSERT_EQ(p.play("a.fseq", t0), std::nullopt);
        // The first tick is already at frame 2; the two before it are never shown.
        p.tick(t0 + milliseconds(50), noon, n);
        n.take_due(t0 + milliseconds(50));
        EXPECT_EQ(n.map().pixels(0)[0], colour(2, row.first_channel));
        EXPECT_EQ(n.map().pixels(0)[3], colour(2, row.first_channel + 9));
        EXPECT_EQ(n.map().pixels(1)[0], colour(2, row.second_channel, 4));
        // A pixel of four colours takes four channels, so pixel 2 starts 8 further on.
        EXPECT_EQ(n.map().pixels(1)[2], colour(2, row.second_channel + 8, 4));
    }
}

TEST_F(PlayerMerge, channels_past_the_sequence_are_dark)
{
    // 6 channels cover two of the four LEDs. The other two must read 0, not repeat or keep
    // something.
    folder.add("small.fseq", 6, 3);
    node n(outputs_of({leds(4)}));
    show_player p(settings(), nullptr);
    ASSERT_EQ(p.play("small.fseq", t0), std::nullopt);
    p.tick(t0, noon, n);
    EXPECT_EQ(n.map().pixels(0)[1], colour(0, 3));
    EXPECT_EQ(n.map().pixels(0)[2], 0u);
    EXPECT_EQ(n.map().pixels(0)[3], 0u);
}

// What plays at each tick of a run, as "name" or "-" for nothing, when it changes.
std::vector<std::string> run(show_player &p, node &n, clock::duration length, const std::tm &local = noon)
{
    // Ticks every 5 ms, both ends included. Only changes of name are kept, so a sequence repeated
    // back to back appears once.
    std::vector<std::string> seen;
    for (auto t = t0; t <= t0 + length; t += milliseconds(5)) {
        p.tick(t, local, n);
        const std::string now = p.state().sequence.empty() ? "-" : p.state().sequence;
        if (seen.empty() || seen.back() != now)
            seen.push_back(now);
    }
    return seen;
}

using Playlist = player_fixture;

TEST_F(Playlist, items_repeat_pause_and_the_list_repeats)
{
    folder.add("a.fseq", 3, 4);     // 100 ms
    folder.add("b.fseq", 3, 2, 50); // 100 ms
    player_config c = settings();
    // An item is its sequence, repeat count and pause in seconds; the number after the items
    // repeats the whole list. One round is 2 x 100 ms, 200 ms of pause and 100 ms, so two rounds
    // end at 1000 ms, well inside the 1400 ms of the run.
    c.playlists = {{"evening", {{"a.fseq", 2, 0}, {"", 1, 0.2}, {"b.fseq", 1, 0}}, 2}};
    show_player p(c, nullptr);
    node n(outputs_of({leds(1)}));
    ASSERT_EQ(p.play_playlist("evening", t0), std::nullopt);
    EXPECT_EQ(p.state().playlist, "evening");
    const std::vector<std::string> expected = {"a.fseq", "-", "b.fseq", "a.fseq", "-", "b.fseq", "-"};
    EXPECT_EQ(run(p, n, milliseconds(1400)), expected);
    EXPECT_TRUE(p.idle());
    // Each round shows the 4 frames of a.fseq twice and the 2 of b.fseq. Ticks of 5 ms meet each
    // step of 25 or 50 ms, so no frame is skipped.
    EXPECT_EQ(p.state().frames_shown, 2u * (8 + 2));
    EXPECT_EQ(p.play_playlist("nothing", t0), "no playlist \"nothing\"");
}

TEST_F(Playlist, a_missing_item_is_passed_over_and_a_list_of_none_ends)
{
    folder.add("b.fseq", 3, 2);
    player_config c = settings();
    // The second list repeats without end (0) but has nothing to play, so it must not keep looking
    // for its file.
    c.playlists = {{"some", {{"gone.fseq", 1, 0}, {"b.fseq", 1, 0}}, 1}, {"none", {{"gone.fseq", 1, 0}}, 0}};
    std::vector<std::string> said;
    show_player p(c, [&](const std::string &line) { said.push_back(line); });
    node n(outputs_of({leds(1)}));
    ASSERT_EQ(p.play_playlist("some", t0), std::nullopt);
    // Already true before the first tick: starting the list opens items until one plays.
    EXPECT_EQ(p.state().sequence, "b.fseq");
    ASSERT_EQ(p.play_playlist("none", t0), std::nullopt);
    EXPECT_TRUE(p.idle());
    // One line for the missing file in each list.
    EXPECT_EQ(said.size(), 2u);
}

TEST_F(Playlist, a_round_that_plays_nothing_ends_the_list)
{
    player_config c = settings();
    // The pause of 0 s takes no time and the list repeats for ever, so without a rule for empty
    // rounds the player would go round it endlessly.
    c.playlists = {{"broken", {{"gone.fseq", 1, 0}, {"", 1, 0}}, 0}};
    std::vector<std::string> said;
    show_player p(c, [&](const std::string &line) { said.push_back(line); });
    node n(outputs_of({leds(1)}));
    ASSERT_EQ(p.play_playlist("broken", t0), std::nullopt);
    for (int i = 0; i < 5 && !p.idle(); i++)
        p.tick(t0 + milliseconds(i), noon, n);
    EXPECT_TRUE(p.idle());
    // With nothing planned the next event is the far end of time, so a caller that waits for it is
    // not woken.
    EXPECT_EQ(p.next_event(), clock::time_point::max());
    // The missing file is reported once, so it was not tried again round after round.
    EXPECT_EQ(said.size(), 1u);
}

// A local time in June 2026. The weekday is taken as given and not worked out from the date; tests
// that move on to another day must change both.
std::tm at(int weekday, int hour, int minute, int day = 1)
{
    std::tm t{};
    t.tm_year = 126, t.tm_mon = 5, t.tm_mday = day, t.tm_wday = weekday, t.tm_hour = hour, t.tm_min = minute;
    return t;
}

TEST(Schedule, windows_by_day_and_across_midnight)
{
    // An entry is the playlist, its days as bits, and its start and end in minutes. The second
    // runs from 23:00 on Saturday to 01:00 on Sunday.
    const std::vector<schedule_entry> entries = {
        {"weekday evenings", weekdays, 18 * 60, 22 * 60},
        {"saturday nights", 1 << 6, 23 * 60, 60},
    };
    // The start minute belongs to the window and the end minute does not. After midnight the day
    // the window began on counts: 00:59 on Sunday is still Saturday's, while 00:30 on Monday has
    // no window to belong to.
    const struct {
        std::tm local;
        std::optional<size_t> active;
    } rows[] = {
        {at(1, 17, 59), std::nullopt}, {at(1, 18, 0), 0},           {at(5, 21, 59), 0},
        {at(5, 22, 0), std::nullopt},  {at(6, 19, 0), std::nullopt}, {at(6, 23, 0), 1},
        {at(0, 0, 59), 1},             {at(0, 1, 0), std::nullopt},  {at(1, 0, 30), std::nullopt},
    };
    for (const auto &row : rows)
        EXPECT_EQ(active_schedule(entries, row.local), row.active)
            << row.local.tm_wday << " " << row.local.tm_hour << ":" << row.local.tm_min;
    EXPECT_EQ(minutes_to_next_start(entries, at(1, 17, 0)), 60);
    // At 19:00 on Friday a window is already open, and its own start is past: the answer is the
    // next one, 5 hours to midnight and 23 more.
    EXPECT_EQ(minutes_to_next_start(entries, at(5, 19, 0)), 28 * 60); // Saturday 23:00
    EXPECT_EQ(minutes_to_next_start({}, at(1, 17, 0)), std::nullopt);
}

using ScheduledShow = player_fixture;

TEST_F(ScheduledShow, starts_in_its_window_finishes_the_sequence_at_its_end_and_waits_for_the_next)
{
    folder.add("loop.fseq", 3, 400); // 10 s
    player_config c = settings();
    c.playlists = {{"show", {{"loop.fseq", 1, 0}}, 0}};
    // A window of one minute, 18:00 to 18:01, over a list that repeats without end, so only the
    // schedule can stop it.
    c.schedules = {{"show", every_day, 18 * 60, 18 * 60 + 1}};
    show_player p(c, nullptr);
    node n(outputs_of({leds(1)}));
    // The clock the test turns: local time and the monotonic one in step.
    auto tick = [&](double seconds, std::tm local) { p.tick(t0 + milliseconds(static_cast<long>(seconds * 1000)), local, n); };
    tick(0, at(1, 17, 59));
    EXPECT_TRUE(p.idle());
    EXPECT_EQ(p.state().next_start_minutes, 1);
    // The list starts at second 1, so its plays begin at 1, 11, 21, 31, 41 and 51, and the sixth
    // ends at 61.
    tick(1, at(1, 18, 0));
    EXPECT_EQ(p.state().sequence, "loop.fseq");
    EXPECT_EQ(p.state().playlist, "show");
    // The window closes 5 s into the sixth play: it plays out, then no more.
    tick(56, at(1, 18, 1));
    EXPECT_EQ(p.state().sequence, "loop.fseq");
    // Just before the sixth play ends it is still running although the window has closed; at 61 no
    // seventh follows.
    tick(60.99, at(1, 18, 1));
    EXPECT_FALSE(p.idle());
    tick(61, at(1, 18, 1));
    EXPECT_TRUE(p.idle());
    tick(200, at(1, 18, 3));
    EXPECT_TRUE(p.idle());
    // A clock set late (as at boot) inside the next day's window starts it.
    tick(300, at(2, 18, 0, 2));
    EXPECT_EQ(p.state().sequence, "loop.fseq");
}

TEST_F(ScheduledShow, a_list_that_ended_in_its_window_waits_for_the_next_window)
{
    folder.add("once.fseq", 3, 4);
    player_config c = settings();
    c.playlists = {{"once", {{"once.fseq", 1, 0}}, 1}};
    c.schedules = {{"once", every_day, 18 * 60, 20 * 60}};
    show_player p(c, nullptr);
    node n(outputs_of({leds(1)}));
    p.tick(t0, at(1, 18, 30), n);
    EXPECT_FALSE(p.idle());
    // The four frames of 25 ms are over and the list plays once, so it ends while its window stays
    // open until 20:00.
    p.tick(t0 + milliseconds(100), at(1, 18, 30), n);
    EXPECT_TRUE(p.idle());
    // Still inside the same window: an ended list must not start again, or a list played once
    // would loop all evening.
    p.tick(t0 + std::chrono::seconds(5), at(1, 18, 31), n);
    EXPECT_TRUE(p.idle());
    // The same time a day later, with no tick in between while the window was closed. The start
    // must therefore be tied to the day's window and not to having seen it close.
    p.tick(t0 + std::chrono::hours(24), at(2, 18, 30, 2), n);
    EXPECT_FALSE(p.idle());
}

} // namespace
