/*
 * Plays sequence files on a timeline fixed by start_ and step_, so that a frame's due time follows
 * from its number alone. tick() closes what has ended, judges the schedule and then sends the due
 * frame to the node. A sequence that runs out goes through end_sequence(), which moves a running
 * playlist on by advance() and start_item(). These get the planned end, not the time of the tick,
 * so lateness does not add up from item to item.
 */
#include "player.h"

#include <algorithm>

namespace ws2811d {
namespace {

constexpr auto judgement_interval = std::chrono::seconds(1);
constexpr int minutes_per_day = 24 * 60;

// Days since 1970-01-01 of the local date.
long day_number(const std::tm &t)
{
    // January and February count to the year before, which puts the leap day last. 1970-01-01
    // becomes day 306 of year 1969, and the sum below comes to 719468 - 719468 = 0.
    const long y = t.tm_year + 1900 - (t.tm_mon < 2);
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long year_of_era = y - era * 400;
    const long m = t.tm_mon + 1;
    const long day_of_year = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
    const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// Bit 0 is Sunday, as in tm_wday. The double remainder lets callers pass a neighbouring day: -1
// becomes 6 and 7 becomes 0.
bool on_day(const schedule_entry &e, int weekday)
{
    return e.days >> ((weekday % 7 + 7) % 7) & 1;
}

// The day (0: today, -1: yesterday) on which the entry's window holding
// the local time began, if one does.
std::optional<int> window_day(const schedule_entry &e, const std::tm &local)
{
    const int minute = local.tm_hour * 60 + local.tm_min;
    if (e.start_minute < e.end_minute) {
        if (on_day(e, local.tm_wday) && minute >= e.start_minute && minute < e.end_minute)
            return 0;
        return std::nullopt;
    }
    // The window crosses midnight, or lasts 24 hours when start equals end. For Friday 22:00 to
    // 02:00, Saturday 01:00 is minute 60, below 120, and Friday's bit is set, so the answer is -1.
    if (on_day(e, local.tm_wday) && minute >= e.start_minute)
        return 0;
    if (on_day(e, local.tm_wday - 1) && minute < e.end_minute)
        return -1;
    return std::nullopt;
}

} // namespace

std::optional<size_t> active_schedule(const std::vector<schedule_entry> &entries, const std::tm &local)
{
    for (size_t i = 0; i < entries.size(); i++)
        if (window_day(entries[i], local))
            return i;
    return std::nullopt;
}

std::optional<long> minutes_to_next_start(const std::vector<schedule_entry> &entries, const std::tm &local)
{
    const int minute = local.tm_hour * 60 + local.tm_min;
    std::optional<long> best;
    for (const auto &e : entries)
        for (int day = 0; day <= 7; day++) {
            // Day 7 serves an entry whose only day is today and whose start has passed: at 10:00,
            // a 09:00 start gives -60 for day 0 and 10080 - 60 = 10020 for day 7. A start in the
            // current minute does not count.
            const long in = day * minutes_per_day + e.start_minute - minute;
            if (in > 0 && on_day(e, local.tm_wday + day)) {
                best = std::min(best.value_or(in), in);
                break;
            }
        }
    return best;
}

std::optional<std::string> check_player(const player_config &settings)
{
    for (const auto &l : settings.playlists)
        for (const auto &item : l.items) {
            if (item.sequence.empty())
                continue;
            auto opened = ws2811net::sequence_file::open(settings.folder + "/" + item.sequence);
            if (auto *why = std::get_if<std::string>(&opened))
                return "playlist \"" + l.name + "\": " + *why;
            if (auto why = std::get<std::unique_ptr<ws2811net::sequence_file>>(opened)->verify())
                return "playlist \"" + l.name + "\": " + *why;
        }
    return std::nullopt;
}

show_player::show_player(player_config settings, log_function log)
    : settings_(std::move(settings)), log_(std::move(log))
{
}

void show_player::fail(const std::string &why)
{
    if (log_)
        log_(why);
}

std::optional<std::string> show_player::open_file(const std::string &path, const std::string &name,
                                                  clock::time_point start, uint32_t frame, bool say)
{
    auto opened = ws2811net::sequence_file::open(path);
    if (auto *why = std::get_if<std::string>(&opened)) {
        if (say)
            fail(*why);
        return *why;
    }
    auto file = std::get<std::unique_ptr<ws2811net::sequence_file>>(std::move(opened));
    // Refused before anything changes, so the sequence that plays goes on. This also turns away a
    // file with no frames.
    if (frame >= file->header().frames) {
        const std::string why = path + ": no frame " + std::to_string(frame) + " of " +
                                std::to_string(file->header().frames);
        if (say)
            fail(why);
        return why;
    }
    // From here the old sequence is over, even if preparing the new one fails.
    if (file_ && on_end)
        on_end(name_, shown_.value_or(0), 0);
    file_ = std::move(file);
    name_ = name;
    step_ = std::chrono::milliseconds(file_->header().step_ms);
    // Set back so that `frame` is due at `start`: frame 100 at 25 ms puts start_ 2.5 s earlier.
    start_ = start - frame * step_;
    shown_.reset();
    if (auto why = file_->prepare(frame)) {
        fail(*why);
        file_.reset();
        return why;
    }
    if (on_start)
        on_start(name_, frame, std::chrono::duration<double>(frame * step_).count());
    return std::nullopt;
}

std::optional<std::string> show_player::play(const std::string &name, clock::time_point now, uint32_t frame,
                                             bool say)
{
    if (const auto problem = sequence_name_problem(name)) {
        if (say)
            fail(name + ": " + *problem);
        return *problem;
    }
    // The list ends even if the open is refused; a sequence of it that still plays then runs out
    // and nothing follows.
    list_.reset();
    finish_then_stop_ = false;
    return open_file(settings_.folder + "/" + name, name, now, frame, say);
}

std::optional<std::string> show_player::play_path(const std::string &path, clock::time_point now)
{
    list_.reset();
    finish_then_stop_ = false;
    return open_file(path, path, now, 0);
}

std::optional<std::string> show_player::play_playlist(const std::string &name, clock::time_point now)
{
    const auto found = std::find_if(settings_.playlists.begin(), settings_.playlists.end(),
                                    [&](const playlist &l) { return l.name == name; });
    if (found == settings_.playlists.end())
        return "no playlist \"" + name + "\"";
    // An unknown name has returned by now and left the show alone. Success below does not mean
    // that something plays: the list is dropped at once if no item can start.
    stop();
    finish_then_stop_ = false;
    list_ = running_list{*found};
    if (!start_item(now))
        list_.reset();
    return std::nullopt;
}

void show_player::stop()
{
    if (file_ && on_end)
        on_end(name_, shown_.value_or(0), 0);
    file_.reset();
    list_.reset();
    finish_then_stop_ = false;
}

bool show_player::start_item(clock::time_point now)
{
    // An item that cannot play is passed over; a round that played no
    // sequence ends the list, which would otherwise go round and round.
    while (list_) {
        auto &l = *list_;
        if (l.item >= l.list.items.size()) {
            l.item = 0;
            l.round++;
            // A repeat of 0 goes on without end. An empty list also stops here, as played is still
            // false.
            if ((l.list.repeat != 0 && l.round >= l.list.repeat) || !l.played)
                return false;
            l.played = false;
        }
        const playlist_item &item = l.list.items[l.item];
        if (item.sequence.empty()) {
            l.pausing = true;
            l.pause_until = now + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(item.pause_seconds));
            return true;
        }
        l.pausing = false;
        if (!open_file(settings_.folder + "/" + item.sequence, item.sequence, now, 0)) {
            l.played = true;
            return true;
        }
        l.item++;
        l.item_round = 0;
    }
    return false;
}

// The list's next play: the same item again, or the next one.
void show_player::advance(clock::time_point now)
{
    auto &l = *list_;
    const playlist_item &item = l.list.items[l.item];
    // With repeat 3, item_round reaches 1 and 2 and the item starts again; at 3 the list moves on.
    // A repeat of 0 plays once, like 1.
    if (item.sequence.empty() || ++l.item_round >= item.repeat) {
        l.item++;
        l.item_round = 0;
    }
    if (finish_then_stop_ || !start_item(now)) {
        list_.reset();
        finish_then_stop_ = false;
    }
}

void show_player::end_sequence(clock::time_point end)
{
    if (on_end)
        on_end(name_, shown_.value_or(0), std::chrono::duration<double>(end - start_).count());
    // Cleared before the list moves on, or open_file() would report the same end a second time.
    file_.reset();
    if (list_)
        advance(end);
}

uint32_t show_player::frame_at(clock::time_point now) const
{
    if (!file_ || now < start_)
        return 0;
    return static_cast<uint32_t>((now - start_) / step_);
}

void show_player::align(clock::duration position, clock::time_point now)
{
    start_ = now - position;
    if (!file_)
        return;
    // Back in the sequence, the frames from there on show again.
    const uint32_t frame = frame_at(now);
    // tick() shows only frames above shown_: going back from frame 100 to 40 sets it to 39, so 40
    // is due again. Frame 0 has none before it, hence no value.
    if (shown_ && *shown_ >= frame)
        shown_ = frame > 0 ? std::optional<uint32_t>(frame - 1) : std::nullopt;
    file_->prepare(frame);
}

void show_player::judge_schedule(clock::time_point now, const std::tm &local)
{
    next_judgement_ = now + judgement_interval;
    next_start_ = minutes_to_next_start(settings_.schedules, local);
    const auto active = active_schedule(settings_.schedules, local);
    // Tests that an entry is set, not its number, so entry 0 counts too. A list that the schedule
    // did not start is left alone when a window closes.
    const bool scheduled_runs = list_ && list_->scheduled;
    if (!active) {
        // The window closed: the sequence that plays finishes, then no more.
        if (scheduled_runs) {
            if (list_->pausing || !file_)
                list_.reset();
            else
                finish_then_stop_ = true;
        }
        return;
    }
    const auto day = window_day(settings_.schedules[*active], local);
    // The day the window began is part of the key: after midnight day_number() is one higher and
    // *day is -1, so an overnight window keeps its pair and is not started twice.
    const std::pair<size_t, long> window{*active, day_number(local) + *day};
    if (window_started_ == window || (scheduled_runs && list_->scheduled == *active))
        return;
    // Noted before the attempt, so a playlist that is missing or cannot play is not tried again
    // every second.
    window_started_ = window;
    if (play_playlist(settings_.schedules[*active].playlist, now))
        return;
    if (list_)
        list_->scheduled = *active;
}

void show_player::catch_up(clock::time_point now)
{
    // At most a few ends in a row (a list of pauses of 0 s, sequences that
    // ended while the node was held up): the rest waits for the next tick.
    for (int round = 0; round < 8; round++) {
        if (list_ && list_->pausing && now >= list_->pause_until) {
            // The next item starts when the pause was due to end, not when this tick came.
            advance(list_->pause_until);
            continue;
        }
        if (!file_)
            break;
        const clock::time_point end = start_ + file_->header().frames * step_;
        if (now < end)
            break;
        end_sequence(end);
    }
}

void show_player::tick(clock::time_point now, const std::tm &local, ws2811net::node &n)
{
    // What ended before now ends before the schedule is judged.
    catch_up(now);
    if (!settings_.schedules.empty() && now >= next_judgement_) {
        judge_schedule(now, local);
        catch_up(now);
    }
    if (!file_) {
        // Told once, as source_up_ falls; a stop() between two ticks reaches the node here.
        if (source_up_)
            n.end_sequence(now);
        source_up_ = false;
        return;
    }
    const uint32_t due = frame_at(now);
    if (now < start_ || (shown_ && due <= *shown_))
        return;
    // After frame 10, a due frame of 13 adds 2, for 11 and 12. The first frame shown of a sequence
    // adds nothing.
    if (shown_)
        frames_skipped_ += due - *shown_ - 1;
    auto frame = file_->frame(due);
    if (auto *why = std::get_if<std::string>(&frame)) {
        fail(*why);
        stop();
        return;
    }
    channels_.resize(n.sequence_channels());
    expand_fseq_frame(file_->header(), std::get<ws2811net::bytes>(frame), channels_);
    n.show_sequence(channels_, static_cast<uint8_t>(settings_.priority), now);
    source_up_ = true;
    shown_ = due;
    frames_shown_++;
    if (on_frame)
        on_frame(name_, due, std::chrono::duration<double>(due * step_).count());
}

void show_player::read_ahead()
{
    if (!file_)
        return;
    if (auto why = file_->prepare(shown_ ? *shown_ + 1 : frame_at(start_))) {
        fail(*why);
        stop();
    }
}

clock::time_point show_player::next_event() const
{
    // Stays at max when nothing plays or pauses and there is no schedule, so a caller must be
    // ready for a time that never comes.
    clock::time_point next = clock::time_point::max();
    if (!settings_.schedules.empty())
        next = next_judgement_;
    if (list_ && list_->pausing)
        next = std::min(next, list_->pause_until);
    if (file_) {
        // Before the first frame is shown this leads to start_, which may lie in the past and so
        // asks for a tick at once.
        const uint32_t following = shown_ ? *shown_ + 1 : frame_at(start_);
        next = std::min(next, start_ + following * step_);
    }
    return next;
}

show_player::status show_player::state() const
{
    status s;
    if (file_) {
        s.sequence = name_;
        s.frame = shown_.value_or(0);
        s.frames = file_->header().frames;
        s.step_ms = file_->header().step_ms;
    }
    if (list_)
        s.playlist = list_->list.name;
    s.next_start_minutes = next_start_;
    s.frames_shown = frames_shown_;
    s.frames_skipped = frames_skipped_;
    return s;
}

} // namespace ws2811d
