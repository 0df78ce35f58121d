/*
 * Keeps the latest data of each source of a universe and derives the output from those with the
 * highest priority. accept() stores a packet and reruns remerge() when its source is among the
 * winners; expire() drops silent sources and remerges as well. Time comes in from the caller, who
 * can use next_expiry() to learn when to call expire().
 */
#include "merge.h"

#include <algorithm>

namespace ws2811net {

bool stale_sequence(uint8_t last, uint8_t sequence)
{
    // The cast to a signed byte handles wrap-around: after 250, sequence 3 is 9 ahead and passes.
    // After 100, sequence 85 is 15 behind and stale, while 80 is 20 behind and taken as a fresh
    // start.
    const int8_t ahead = static_cast<int8_t>(sequence - last);
    return ahead <= 0 && ahead > -20;
}

universe_merge::universe_merge(size_t max_sources, clock::duration source_timeout)
    : max_sources_(max_sources), timeout_(source_timeout)
{
    sources_.reserve(max_sources);
}

uint8_t universe_merge::top_priority() const
{
    uint8_t top = 0;
    for (const auto &s : sources_)
        top = std::max(top, s.priority);
    return top;
}

merge_outcome universe_merge::accept(const universe_input &in, clock::time_point now)
{
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const source &s) { return s.id == in.source; });
    if (in.terminated) {
        if (it != sources_.end()) {
            sources_.erase(it);
            remerge();
        }
        return merge_outcome::terminated;
    }
    if (it == sources_.end()) {
        // Silent sources are cleared out before a newcomer is turned away for lack of room. This
        // may move the elements, so the iterator is set anew after the push.
        expire(now);
        if (sources_.size() >= max_sources_)
            return merge_outcome::sources_full;
        sources_.push_back(source{in.source, in.priority, in.sequence, 0, now, 0, {}});
        it = sources_.end() - 1;
    } else if (in.sequenced && stale_sequence(it->sequence, in.sequence)) {
        return merge_outcome::out_of_sequence;
    }
    it->priority = in.priority;
    it->sequence = in.sequence;
    it->sync_address = in.sync_address;
    it->last_seen = now;
    it->name_length = static_cast<uint8_t>(std::min(in.name.size(), it->name.size()));
    std::copy_n(in.name.begin(), it->name_length, it->name.begin());
    // Slots beyond 512 are dropped, as are name bytes beyond 64 above.
    it->length = std::min(in.slots.size(), it->slots.size());
    std::copy_n(in.slots.begin(), it->length, it->slots.begin());
    // This source's priority is already stored, so the comparison holds only when another source
    // outranks it.
    if (in.priority < top_priority())
        return merge_outcome::held;
    remerge();
    return merge_outcome::shown;
}

// Rebuilds the output from the top-priority sources: the first is copied, the others are merged in
// slot by slot. With no sources left nothing is written, and the last output stays.
void universe_merge::remerge()
{
    const uint8_t top = top_priority();
    const source *first = nullptr;
    for (const auto &s : sources_) {
        if (s.priority != top)
            continue;
        if (!first) {
            first = &s;
            output_length_ = s.length;
            std::copy_n(s.slots.begin(), s.length, output_.begin());
            continue;
        }
        // Past output_length_ the array may hold leftovers of an earlier merge, so those slots are
        // copied, not compared. {10, 200} merged with {50, 100, 7} gives {50, 200, 7}.
        for (size_t i = 0; i < s.length; i++)
            output_[i] = i < output_length_ ? std::max(output_[i], s.slots[i]) : s.slots[i];
        output_length_ = std::max(output_length_, s.length);
    }
}

bool universe_merge::expire(clock::time_point now)
{
    const auto before = sources_.size();
    std::erase_if(sources_, [&](const source &s) { return now - s.last_seen >= timeout_; });
    if (sources_.size() == before)
        return false;
    remerge();
    return true;
}

// The earliest moment at which expire() would drop a source, or time_point::max() when there is
// none.
clock::time_point universe_merge::next_expiry() const
{
    auto next = clock::time_point::max();
    for (const auto &s : sources_)
        next = std::min(next, s.last_seen + timeout_);
    return next;
}

} // namespace ws2811net

namespace ws2811net {

std::vector<source_id> universe_merge::sources() const
{
    std::vector<source_id> ids;
    for (const auto &s : sources_)
        ids.push_back(s.id);
    return ids;
}

std::vector<universe_merge::source_view> universe_merge::source_views() const
{
    std::vector<source_view> views;
    for (const auto &s : sources_)
        views.push_back({s.id, s.priority, s.last_seen, std::string(s.name.data(), s.name_length)});
    return views;
}

} // namespace ws2811net
