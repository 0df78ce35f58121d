// Waits for a state a test cannot be told of (a file another process
// writes, a process's children): asks again every few milliseconds, up to
// a bound generous enough for a loaded two-core machine under qemu.
#pragma once

#include <chrono>
#include <thread>

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds bound = std::chrono::seconds(120))
{
    const auto give_up = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
