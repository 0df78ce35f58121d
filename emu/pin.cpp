#include "pin.h"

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
        edges_.push_back({t, level});
    for (auto &chain : chains_)
        chain->on_edge(t, level);
}

void pin::advance(picos now)
{
    move_to(now);
    for (auto &chain : chains_)
        chain->advance(now);
}

void pin::move_to(picos t)
{
    if (t < now_)
        throw std::invalid_argument("GPIO " + std::to_string(number_) + ": time goes back from " +
                                    std::to_string(now_) + " ps to " + std::to_string(t) + " ps");
    now_ = t;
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

led_chain &pin::attach(std::shared_ptr<led_chain> chain)
{
    if (!chain)
        throw std::invalid_argument("GPIO " + std::to_string(number_) + ": no LED chain to attach");
    chains_.push_back(std::move(chain));
    return *chains_.back();
}

} // namespace emu
