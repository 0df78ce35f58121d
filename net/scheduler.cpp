/*
 * Turns arrivals of data and syncs into bit masks of outputs to render or to report lost. The
 * arrival calls only mark state per output; take_due and take_lost turn those marks into bits and
 * update them, so the owner calls both after arrivals and again at the time next_event gives. The
 * caller passes in every time, and an output's bit is its place in the constructor's list.
 */
#include "scheduler.h"

#include <algorithm>

namespace ws2811net {

frame_scheduler::frame_scheduler(const std::vector<int> &universes_per_output, scheduler_timing timing)
    : timing_(timing), watched_{{artsync_key, clock::time_point::min()}, {ddp_push_key, clock::time_point::min()}}
{
    for (int n : universes_per_output) {
        output_state o;
        o.arrived.assign(static_cast<size_t>(n), false);
        outputs_.push_back(std::move(o));
    }
}

bool frame_scheduler::sync_active(uint32_t sync, clock::time_point now) const
{
    // The test against min() comes first because subtracting min() from a real time would overflow
    // the duration.
    for (const auto &s : watched_)
        if (s.key == sync)
            return s.seen != clock::time_point::min() && now - s.seen < timing_.sync_fallback;
    return false;
}

void frame_scheduler::watch_sync(uint32_t sync)
{
    if (std::none_of(watched_.begin(), watched_.end(), [&](const watched_sync &s) { return s.key == sync; }))
        watched_.push_back({sync, clock::time_point::min()});
}

void frame_scheduler::unwatch_sync(uint32_t sync, clock::time_point now)
{
    if (sync == artsync_key || sync == ddp_push_key)
        return;
    std::erase_if(watched_, [&](const watched_sync &s) { return s.key == sync; });
    for (auto &o : outputs_) {
        // A forced hold is released here too. The settle time counts from now: with the default 10
        // ms, data from 0 ms whose sync is dropped at 100 ms shows at 110 ms.
        if (o.pending && o.waiting_sync == sync) {
            o.waiting_sync = 0;
            o.newest = now;
        }
    }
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
        // The hold's start moves only when a hold begins or its sync changes. Restarting it with
        // each packet would let a steady stream put off the fallback forever.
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
    // Held data is not counted, since the sync and not the number of universes makes it due.
    if (o.waiting_sync != 0)
        return;
    // A universe that repeats counts once: of two universes, arrivals 0, 0, 1 give counts 1, 1, 2,
    // and only the last makes the output ready.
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
    const auto it = std::find_if(watched_.begin(), watched_.end(), [&](const watched_sync &s) { return s.key == sync; });
    if (it == watched_.end())
        return;
    // The time is kept even when no output waits, because note_data looks at it to decide whether
    // later data is held.
    it->seen = now;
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
        // No time limit ends a forced hold, so it is left out here and in next_event.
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
        // Setting lost keeps a silent output from being reported again; new data clears it in
        // note_data.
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
            // min() means that something is due already, max() that there is nothing to wait for.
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
