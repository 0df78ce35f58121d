// The outputs running in this process and what each holds.
#include "holds.h"

#include <bit>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// Guards `holds`. take_hold judges and adds under one acquisition, so two threads cannot both find
// a pin free and both take it.
std::mutex holds_lock;
std::vector<output_hold> holds;

const char *unit_name(output_unit unit)
{
    switch (unit) {
    case output_unit::pwm: return "PWM";
    case output_unit::pcm: return "PCM";
    case output_unit::spi: return "SPI";
    default: return "SMI";
    }
}

ws2811_return_t unit_taken_result(output_unit unit)
{
    switch (unit) {
    case output_unit::pwm: return WS2811_ERROR_PWM_SETUP;
    case output_unit::pcm: return WS2811_ERROR_PCM_SETUP;
    case output_unit::spi: return WS2811_ERROR_SPI_SETUP;
    default: return WS2811_ERROR_DMA;
    }
}

ws2811_return_t refuse(const char *operation, const char *what, const output_hold &holder, ws2811_return_t result)
{
    // Stays empty for a holder without a DMA channel, so the message then ends at the unit's name.
    char dma[32] = "";
    if (holder.dmanum >= 0)
        snprintf(dma, sizeof dma, ", DMA channel %d", holder.dmanum);
    fprintf(stderr, "%s: %s is taken by a running %s of this process (%s%s)\n", operation, what, holder.record,
            unit_name(holder.unit), dma);
    return result;
}

// Under holds_lock.
ws2811_return_t judge_locked(const output_hold &wanted, const void *excluded, const char *operation)
{
    char what[32];
    // Separate passes make the kind of clash decide the result, not the order of taking: a shared
    // unit in the last entry is reported before a shared pin in the first.
    for (const output_hold &h : holds)
        if (h.instance != excluded && h.unit == wanted.unit) {
            snprintf(what, sizeof what, "the %s", unit_name(h.unit));
            return refuse(operation, what, h, unit_taken_result(h.unit));
        }
    // A wanted dmanum of -1 names no channel and matches nothing here.
    for (const output_hold &h : holds)
        if (h.instance != excluded && wanted.dmanum >= 0 && h.dmanum == wanted.dmanum) {
            snprintf(what, sizeof what, "DMA channel %d", h.dmanum);
            return refuse(operation, what, h, WS2811_ERROR_DMA);
        }
    for (const output_hold &h : holds)
        if (h.instance != excluded && (h.pins & wanted.pins)) {
            // The lowest shared pin is named: wanted GPIO 10 and 18 against held 18 and 21 leaves
            // bit 18, hence "GPIO 18".
            snprintf(what, sizeof what, "GPIO %d", std::countr_zero(h.pins & wanted.pins));
            return refuse(operation, what, h, WS2811_ERROR_ILLEGAL_GPIO);
        }
    return WS2811_SUCCESS;
}

} // namespace

// The answer can be outdated once the lock is released, so take_hold judges again.
ws2811_return_t judge_hold(const output_hold &wanted, const void *excluded, const char *operation)
{
    std::lock_guard<std::mutex> hold(holds_lock);
    return judge_locked(wanted, excluded, operation);
}

ws2811_return_t take_hold(const output_hold &wanted, const char *operation)
{
    std::lock_guard<std::mutex> hold(holds_lock);
    // Null leaves out no holder, so an instance that already holds its unit is refused too.
    const ws2811_return_t result = judge_locked(wanted, nullptr, operation);
    if (result == WS2811_SUCCESS)
        holds.push_back(wanted);
    return result;
}

void release_hold(const void *instance)
{
    std::lock_guard<std::mutex> hold(holds_lock);
    // Matches by address alone, so release_parallel calls this before deleting the device; a new
    // one could reuse the address and lose its hold.
    std::erase_if(holds, [instance](const output_hold &h) { return h.instance == instance; });
}
