#include "scheduler.h"

#include <algorithm>

namespace ws2811net {
namespace {

constexpr size_t max_seen_syncs = 8;

} // namespace

frame_scheduler::frame_scheduler(const std::vector<int> &universes_per_output, scheduler_timing timing)
    : timing_(timing)
{
    for (int n : universes_per_output) {
        output_state o;
        o.arrived.assign(static_cast<size_t>(n), false);
        outputs_.push_back(std::move(o));
    }
}

bool frame_scheduler::sync_active(uint32_t sync, clock::time_point now) const
{
    for (const auto &s : seen_)
        if (s.key == sync)
            return now - s.at < timing_.sync_fallback;
    return false;
}

void frame_scheduler::mark_seen(uint32_t sync, clock::time_point now)
{
    for (auto &s : seen_) {
        if (s.key == sync) {
            s.at = now;
            return;
        }
    }
    if (seen_.size() == max_seen_syncs)
        seen_.erase(std::min_element(seen_.begin(), seen_.end(),
                                     [](const seen_sync &a, const seen_sync &b) { return a.at < b.at; }));
    seen_.push_back({sync, now});
}

void frame_scheduler::note_data(output_state &o, uint32_t sync, bool force_sync, clock::time_point now)
{
    o.pending = true;
    o.newest = now;
    o.last_data = now;
    o.has_data = true;
    o.lost = false;
    o.gone = false;
    // Held for a sync that is live, or that the sender insists on.
    if (sync != 0 && (force_sync || sync_active(sync, now))) {
        if (o.waiting_sync != sync)
            o.held_since = now;
        o.waiting_sync = sync;
        o.forced = force_sync;
    } else {
        o.waiting_sync = 0;
    }
}

void frame_scheduler::universe_arrived(int output, int index, uint32_t sync, bool force_sync, clock::time_point now)
{
    output_state &o = outputs_[static_cast<size_t>(output)];
    note_data(o, sync, force_sync, now);
    if (o.waiting_sync != 0)
        return;
    if (!o.arrived[static_cast<size_t>(index)]) {
        o.arrived[static_cast<size_t>(index)] = true;
        o.arrived_count++;
    }
    if (o.arrived_count == static_cast<int>(o.arrived.size()))
        o.ready = true;
}

void frame_scheduler::data_arrived(unsigned mask, uint32_t sync, clock::time_point now)
{
    for (size_t i = 0; i < outputs_.size(); i++) {
        if (!(mask & 1u << i))
            continue;
        note_data(outputs_[i], sync, false, now);
        if (outputs_[i].waiting_sync == 0)
            outputs_[i].ready = true;
    }
}

void frame_scheduler::sync_arrived(uint32_t sync, clock::time_point now)
{
    mark_seen(sync, now);
    for (auto &o : outputs_)
        if (o.pending && o.waiting_sync == sync)
            o.ready = true;
}

void frame_scheduler::universe_lost(int output)
{
    outputs_[static_cast<size_t>(output)].gone = true;
}

unsigned frame_scheduler::take_due(clock::time_point now)
{
    unsigned due = 0;
    for (size_t i = 0; i < outputs_.size(); i++) {
        output_state &o = outputs_[i];
        if (!o.pending)
            continue;
        const bool settled = o.waiting_sync == 0 && now - o.newest >= timing_.settle;
        const bool sync_gone = o.waiting_sync != 0 && !o.forced && now - o.held_since >= timing_.sync_fallback &&
                               !sync_active(o.waiting_sync, now);
        if (!(o.ready || settled || sync_gone))
            continue;
        due |= 1u << i;
        o.pending = o.ready = false;
        o.waiting_sync = 0;
        std::fill(o.arrived.begin(), o.arrived.end(), false);
        o.arrived_count = 0;
    }
    return due;
}

unsigned frame_scheduler::take_lost(clock::time_point now)
{
    unsigned lost = 0;
    for (size_t i = 0; i < outputs_.size(); i++) {
        output_state &o = outputs_[i];
        if (o.has_data && !o.lost && (o.gone || now - o.last_data >= timing_.data_loss)) {
            o.lost = true;
            lost |= 1u << i;
        }
    }
    return lost;
}

unsigned frame_scheduler::pending() const
{
    unsigned mask = 0;
    for (size_t i = 0; i < outputs_.size(); i++)
        if (outputs_[i].pending)
            mask |= 1u << i;
    return mask;
}

clock::time_point frame_scheduler::next_event() const
{
    auto next = clock::time_point::max();
    for (const auto &o : outputs_) {
        if (o.pending) {
            if (o.ready)
                return clock::time_point::min();
            if (o.waiting_sync == 0)
                next = std::min(next, o.newest + timing_.settle);
            else if (!o.forced)
                next = std::min(next, o.held_since + timing_.sync_fallback);
        }
        if (o.has_data && !o.lost && o.gone)
            return clock::time_point::min();
        if (o.has_data && !o.lost)
            next = std::min(next, o.last_data + timing_.data_loss);
    }
    return next;
}

} // namespace ws2811net
