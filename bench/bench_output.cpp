// What the node does to each frame of 16 outputs of 1000 LEDs before the
// render: the power limit when a budget bites, and the string mapping by
// each setting, against a memcpy of the same LED words.
#include "pixel_map.h"
#include "ws2811.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int outputs = 16;
constexpr int count = 1000;

std::vector<ws2811_led_t> random_leds(uint32_t seed)
{
    // The seed alone decides the colours, so repeated runs are timed on the same data; the mask
    // below leaves the top byte of each LED word at zero.
    std::mt19937 random(seed);
    std::vector<ws2811_led_t> leds(count);
    for (auto &led : leds)
        led = random() & 0xFFFFFF;
    return leds;
}

void led_memcpy(benchmark::State &state)
{
    const std::vector<ws2811_led_t> from = random_leds(1);
    std::vector<ws2811_led_t> to(count);
    for (auto _ : state)
        for (int o = 0; o < outputs; o++) {
            // Lets the buffer's address escape, so that the clobber after the copy counts as a
            // reader of it; without the pair the compiler could drop a memcpy whose result is not
            // used.
            benchmark::DoNotOptimize(to.data());
            std::memcpy(to.data(), from.data(), count * sizeof(ws2811_led_t));
            benchmark::ClobberMemory();
        }
}

// Each chain over its own budget, and all of them over the supply.
void power_limit(benchmark::State &state)
{
    std::vector<std::vector<ws2811_led_t>> leds;
    std::vector<std::vector<uint8_t>> tables(outputs, std::vector<uint8_t>(256)), bases(outputs);
    std::vector<ws2811_channel_t> channels(outputs);
    std::vector<ws2811_power_channel_t> parts(outputs);
    for (int o = 0; o < outputs; o++) {
        leds.push_back(random_leds(static_cast<uint32_t>(o)));
        // A square curve: 128 becomes 128 * 128 / 255 = 64, while 0 and 255 stay as they are.
        for (int v = 0; v < 256; v++)
            tables[o][v] = static_cast<uint8_t>(v * v / 255);
        bases[o] = tables[o];
        channels[o].count = count;
        // Still valid after later push_backs: a growing outer vector moves the inner ones, and a
        // moved vector keeps its heap buffer.
        channels[o].leds = leds[o].data();
        channels[o].strip_type = 0x00081000;
        channels[o].brightness = 255;
        channels[o].gamma = tables[o].data();
        parts[o] = {&channels[o], bases[o].data(), 10000, 0, 0, 0};
    }
    // 16 * 8000 = 128000 is less than the 16 * 10000 = 160000 the chains' own budgets add up to,
    // so holding each chain to its budget is not enough for the supply.
    const ws2811_power_t power{20, 1, outputs * 8000.0};
    for (auto _ : state) {
        const int limited = ws2811_power_limit(parts.data(), outputs, &power);
        if (limited != 1)
            state.SkipWithError("no budget bit");
        benchmark::ClobberMemory();
    }
}

void string_mapping(benchmark::State &state, int group, bool reverse, int zigzag)
{
    ws2811net::output_layout layout;
    layout.count = count;
    layout.group = group;
    layout.reverse = reverse;
    layout.zigzag = zigzag;
    std::vector<ws2811net::output_layout> layouts(outputs, layout);
    ws2811net::pixel_map map(layouts);
    for (int o = 0; o < outputs; o++) {
        std::vector<uint32_t> colours = random_leds(static_cast<uint32_t>(o));
        // Set once, outside the timed loop, which leaves only the placing on the chain to be
        // measured.
        map.set_pixels(static_cast<size_t>(o), colours);
    }
    std::vector<uint32_t> chain(count);
    for (auto _ : state)
        for (int o = 0; o < outputs; o++) {
            map.place_on_chain(static_cast<size_t>(o), chain.data());
            benchmark::ClobberMemory();
        }
}

} // namespace

BENCHMARK(led_memcpy)->Name("output/memcpy/16/1000");
BENCHMARK(power_limit)->Name("output/limit/16/1000");
BENCHMARK_CAPTURE(string_mapping, straight, 1, false, 0)->Name("output/map/straight/16/1000");
BENCHMARK_CAPTURE(string_mapping, reverse, 1, true, 0)->Name("output/map/reverse/16/1000");
// 1000 is 62 * 16 + 8, so the chain does not divide evenly by the zigzag setting.
BENCHMARK_CAPTURE(string_mapping, zigzag_reverse, 1, true, 16)->Name("output/map/zigzag16_reverse/16/1000");
BENCHMARK_CAPTURE(string_mapping, group, 3, false, 0)->Name("output/map/group3/16/1000");

BENCHMARK_MAIN();
