// The node's effects at their heaviest: 16 outputs of 1000 LEDs, each
// frame drawn in data pixels and placed on the chains by a zigzag string,
// as the daemon does 40 times a second at most. The counter
// cpu_s_per_s_at_40fps is the CPU time a second of them takes (the
// target: 0.02 s).
#include "effects.h"
#include "pixel_map.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace ws2811net;

namespace {

constexpr int outputs = 16;
constexpr int leds = 1000;
constexpr double frames_per_second = 40;

void effect_frames(benchmark::State &state)
{
    const auto fx = static_cast<effect>(state.range(0));
    output_layout layout;
    layout.count = leds;
    layout.zigzag = 25;
    const std::vector<output_layout> layouts(outputs, layout);
    effects_engine engine(layouts);
    light_state light;
    light.segments.assign(outputs, segment_state{});
    for (auto &s : light.segments)
        s.fx = fx;
    std::vector<std::vector<uint32_t>> chains(outputs, std::vector<uint32_t>(leds));
    auto now = clock::now();
    for (auto _ : state) {
        now += std::chrono::milliseconds(25);
        engine.draw(light, now, (1u << outputs) - 1);
        for (int o = 0; o < outputs; o++)
            place_on_chain(layouts[o], engine.pixels(o).data(), chains[o].data());
        benchmark::DoNotOptimize(chains.back().data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(effect_name(fx));
    state.counters["cpu_s_per_s_at_40fps"] =
        benchmark::Counter(1 / frames_per_second, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(effect_frames)->DenseRange(0, effect_count - 1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
