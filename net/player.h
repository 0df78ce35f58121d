// The sequence player: one sequence file, a playlist of them, or what the
// schedule says, fed frame by frame into the node as one more source of
// its merge. Frame k of a sequence is due at its start + k x step on the
// monotonic clock; a frame whose time passed while the node was busy is
// skipped, never shown late in a row. The schedule is judged by the local
// time the caller gives, once a second, so a test drives it with a clock
// of its own and a node whose clock is set late starts the show when the
// time is right.
#pragma once

#include "node.h"
#include "player_config.h"
#include "sequence_file.h"

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ws2811d {

using ws2811net::clock;

// The schedule entry whose window holds the local time, the first listed
// when several do.
std::optional<size_t> active_schedule(const std::vector<schedule_entry> &entries, const std::tm &local);
// The next start of any window after the local time, as minutes from it.
std::optional<long> minutes_to_next_start(const std::vector<schedule_entry> &entries, const std::tm &local);

// What is wrong with the player's settings on this machine, if anything:
// the folder, when a playlist names sequences, and each sequence named.
std::optional<std::string> check_player(const player_config &settings);

class show_player {
public:
    using log_function = std::function<void(const std::string &)>;
    show_player(player_config settings, log_function log);

    // Settings of a reload; what plays goes on.
    void set_config(player_config settings) { settings_ = std::move(settings); }
    const player_config &settings() const { return settings_; }

    // A sequence of the folder by name, from `frame` on; the refusal said
    // and returned when it cannot play.
    // `say` false: the refusal is only returned (a remote asked again and again).
    std::optional<std::string> play(const std::string &name, clock::time_point now, uint32_t frame = 0,
                                    bool say = true);
    // A file by its path (the command line's), named by its path.
    std::optional<std::string> play_path(const std::string &path, clock::time_point now);
    std::optional<std::string> play_playlist(const std::string &name, clock::time_point now);
    // Ends what plays at once (the node is told at the next tick).
    void stop();

    // Feeds the frame due into the node and moves the playlist and the
    // schedule on.
    void tick(clock::time_point now, const std::tm &local, ws2811net::node &n);
    // Reads and decodes the block of the next frame: called once the frame
    // shown has gone on its way, so that the work delays no frame.
    void read_ahead();
    clock::time_point next_event() const;

    struct status {
        std::string sequence; // empty: nothing plays
        uint32_t frame = 0, frames = 0;
        uint32_t step_ms = 0;
        std::string playlist;
        std::optional<long> next_start_minutes; // from the last tick's local time
        uint64_t frames_shown = 0, frames_skipped = 0;
    };
    status state() const;
    bool playing() const { return file_ != nullptr; }
    // Nothing plays or waits in a pause, and no playlist goes on.
    bool idle() const { return !file_ && !list_; }

    // The frame due at `now` in the sequence that plays, and how far into
    // the sequence `now` is.
    uint32_t frame_at(clock::time_point now) const;
    clock::duration position(clock::time_point now) const { return now - start_; }
    // Moves the start so that `now` is `position` into the sequence (a
    // remote following its master); frames passed over are not shown.
    void align(clock::duration position, clock::time_point now);
    // Moves the start later by `delta`: a frame shown waits that much longer.
    void shift(clock::duration delta) { start_ += delta; }
    clock::duration step() const { return step_; }
    // Called with the sequence's name, the frame just shown and its time
    // into the sequence; and when a sequence starts and ends.
    std::function<void(const std::string &, uint32_t, double)> on_frame, on_start, on_end;

private:
    struct running_list {
        playlist list; // a copy: a reload may change the settings
        size_t item = 0;
        int item_round = 0; // plays of the current item done
        int round = 0;      // of the whole list
        clock::time_point pause_until{};
        bool pausing = false;
        bool played = false; // a sequence of this round opened
        std::optional<size_t> scheduled{}; // the schedule entry that started it
    };

    std::optional<std::string> open_file(const std::string &path, const std::string &name, clock::time_point start,
                                         uint32_t frame, bool say = true);
    void end_sequence(clock::time_point end);
    // Starts the list's current item at `now`; false when the list is over.
    bool start_item(clock::time_point now);
    void advance(clock::time_point now);
    // Ends what ended by now, moving the list on.
    void catch_up(clock::time_point now);
    void judge_schedule(clock::time_point now, const std::tm &local);
    void fail(const std::string &why);

    player_config settings_;
    log_function log_;
    std::unique_ptr<ws2811net::sequence_file> file_;
    std::string name_;
    clock::time_point start_{};
    clock::duration step_{};
    std::optional<uint32_t> shown_; // the frame shown last
    std::optional<running_list> list_;
    bool source_up_ = false;        // the node has the player's data
    bool finish_then_stop_ = false; // the schedule's window closed
    std::vector<uint8_t> channels_;
    uint64_t frames_shown_ = 0, frames_skipped_ = 0;
    clock::time_point next_judgement_{};
    std::optional<long> next_start_;
    // The schedule window started last: its entry and the day it began.
    std::optional<std::pair<size_t, long>> window_started_;
};

} // namespace ws2811d
