#include "pin.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace emu {

pin::pin(int number) : number_(number)
{
    if (number < 0)
        throw std::invalid_argument("GPIO " + std::to_string(number));
}

void pin::drive(picos t, bool level)
{
    move_to(t);
    driven_ = true;
    if (level == level_)
        return;
    level_ = level;
    ++edge_count_;
    if (recording_)
        record(t, level);
    for (size_t i = 0; i < chains_.size(); i++)
        chains_[i]->on_edge(t, level != (shifters_[i] == level_shifter::inverting));
}

// Each chain takes the whole series at once. A signal hands on changes
// only, in time order, from the level it left the pin at: the series can
// be counted and recorded as it stands.
void pin::drive(std::span<const edge> changes)
{
    if (changes.empty())
        return;
    if (changes.front().level == level_) {  // not from the signal that drives the pin
        for (const edge &e : changes)
            drive(e.time, e.level);
        return;
    }
    move_to(changes.front().time);
    move_to(changes.back().time);
    driven_ = true;
    level_ = changes.back().level;
    edge_count_ += changes.size();
    if (recording_)
        record(changes);
    for (size_t i = 0; i < chains_.size(); i++)
        chains_[i]->on_edges(changes, shifters_[i] == level_shifter::inverting);
}

void pin::record(picos t, bool level) { edges_.push_back({t, level}); }

void pin::record(std::span<const edge> changes) { edges_.insert(edges_.end(), changes.begin(), changes.end()); }

void pin::advance(picos now)
{
    move_to(now);
    for (auto &chain : chains_)
        chain->advance(now);
}

void pin::time_goes_back(picos t) const
{
    throw std::invalid_argument("GPIO " + std::to_string(number_) + ": time goes back from " + std::to_string(now_) +
                                " ps to " + std::to_string(t) + " ps");
}

void pin::set_recording(bool on)
{
    if (on == recording_)
        return;
    recording_ = on;
    if (on) {
        edges_.clear();
        start_ = {now_, level_};
    } else {
        stopped_ = now_;
    }
}

std::vector<edge> pin::take_edges_until(picos t)
{
    const auto later = std::find_if(edges_.begin(), edges_.end(), [t](const edge &e) { return e.time > t; });
    std::vector<edge> taken(edges_.begin(), later);
    edges_.erase(edges_.begin(), later);
    return taken;
}

led_chain &pin::attach(std::shared_ptr<led_chain> chain, level_shifter shifter)
{
    if (!chain)
        throw std::invalid_argument("GPIO " + std::to_string(number_) + ": no LED chain to attach");
    chains_.push_back(std::move(chain));
    shifters_.push_back(shifter);
    // A chain starts out seeing a low line.
    if (shifter == level_shifter::inverting && !level_)
        chains_.back()->on_edge(now_, true);
    return *chains_.back();
}

} // namespace emu
