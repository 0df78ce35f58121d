// Encoding speed: the driver's encoding pass against the plain
// bit-at-a-time rendering, per mode, colour count and chain length.
#include "reference_encoder.h"
#include "ws2811_internal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

// Channel 0 with `count` random colours, a random gamma table and a
// brightness that scales; the buffer sized as ws2811_init sizes it.
struct frame {
    ws2811_t ws{};
    std::vector<ws2811_led_t> leds;
    std::array<uint8_t, 256> gamma{};
    std::vector<uint32_t> buffer;

    frame(int mode, uint32_t strip_type, int count) : leds(count)
    {
        std::mt19937 rng(static_cast<uint32_t>(count));
        std::generate(leds.begin(), leds.end(), rng);
        for (uint8_t &g : gamma)
            g = static_cast<uint8_t>(rng());
        ws.freq = 800000;
        ws2811_channel_t &ch = ws.channel[0];
        ch.count = count;
        ch.leds = leds.data();
        ch.gamma = gamma.data();
        ch.brightness = 200;
        ch.strip_type = static_cast<int>(strip_type);
        ch.wshift = static_cast<uint8_t>(strip_type >> 24);
        ch.rshift = static_cast<uint8_t>(strip_type >> 16);
        ch.gshift = static_cast<uint8_t>(strip_type >> 8);
        ch.bshift = static_cast<uint8_t>(strip_type);
        const uint32_t bytes = mode == PWM ? pwm_byte_count(ws.freq, count) : pcm_byte_count(ws.freq, count);
        buffer.assign(bytes / 4, 0);
    }
};

void encode_fast(benchmark::State &state, int mode, uint32_t strip_type, int count)
{
    frame f(mode, strip_type, count);
    volatile uint8_t *raw = reinterpret_cast<volatile uint8_t *>(f.buffer.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(ws2811_encode(&f.ws, mode, raw));
    state.SetItemsProcessed(state.iterations() * count);
}

void encode_reference(benchmark::State &state, int mode, uint32_t strip_type, int count)
{
    frame f(mode, strip_type, count);
    uint8_t *raw = reinterpret_cast<uint8_t *>(f.buffer.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(reference::render(f.ws, mode, raw));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void register_benchmarks()
{
    const struct {
        const char *name;
        int mode;
    } modes[] = {{"pwm", PWM}, {"pcm", PCM}, {"spi", SPI}};
    const struct {
        const char *name;
        uint32_t strip_type;
    } colours[] = {{"rgb", 0x00100800}, {"rgbw", 0x18100800}};
    for (const auto &m : modes)
        for (const auto &c : colours)
            for (int count : {64, 1000, 10000}) {
                const std::string suffix =
                    std::string("/") + m.name + "/" + c.name + "/" + std::to_string(count);
                benchmark::RegisterBenchmark(("encode/fast" + suffix).c_str(), encode_fast, m.mode,
                                             c.strip_type, count);
                benchmark::RegisterBenchmark(("encode/reference" + suffix).c_str(), encode_reference,
                                             m.mode, c.strip_type, count);
            }
}

} // namespace

int main(int argc, char **argv)
{
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
