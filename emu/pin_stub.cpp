// Stand-in for the pin model: records edges and passes them on.
#include "pin.h"

namespace emu {

pin::pin(int number) : number_(number) {}

void pin::drive(picos t, bool level)
{
    driven_ = true;
    if (level == level_)
        return;
    level_ = level;
    if (recording_)
        edges_.push_back({t, level});
    for (auto &c : chains_)
        c->on_edge(t, level);
}

void pin::advance(picos now)
{
    for (auto &c : chains_)
        c->advance(now);
}

led_chain &pin::attach(std::shared_ptr<led_chain> chain)
{
    chains_.push_back(std::move(chain));
    return *chains_.back();
}

} // namespace emu
