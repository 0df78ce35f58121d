// Encoding speed: the driver's encoding pass against the plain
// bit-at-a-time rendering and against a memset of the same output bytes,
// per mode, colour count and chain length. After the table of runs comes
// one line per case with the ratios.
#include "encode_frame.h"
#include "encode_lanes.h"
#include "reference_encoder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

void count_leds(benchmark::State &state, int count)
{
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["per_led"] =
        benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void encode_fast(benchmark::State &state, int mode, uint32_t strip_type, int count, encode_path path)
{
    bench::frame f(mode, strip_type, count);
    volatile uint8_t *raw = f.raw();
    for (auto _ : state)
        benchmark::DoNotOptimize(ws2811_encode(&f.ws, mode, raw, path));
    count_leds(state, count);
}

void encode_reference(benchmark::State &state, int mode, uint32_t strip_type, int count)
{
    bench::frame f(mode, strip_type, count);
    uint8_t *raw = reinterpret_cast<uint8_t *>(f.buffer.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(reference::render(f.ws, mode, raw));
        benchmark::ClobberMemory();
    }
    count_leds(state, count);
}

// The store bandwidth the encoder is measured against: the same number
// of output bytes written in one go.
void encode_memset(benchmark::State &state, int mode, uint32_t strip_type, int count)
{
    bench::frame f(mode, strip_type, count);
    uint8_t *raw = reinterpret_cast<uint8_t *>(f.buffer.data());
    const size_t bytes = f.output_bytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(raw);
        std::memset(raw, 0x92, bytes);
        benchmark::ClobberMemory();
    }
    count_leds(state, count);
}

// `width` lanes of `count` RGB LEDs each, set up as the driver's start-up
// leaves them, with a buffer for their transfers.
struct lane_frame {
    std::vector<std::vector<ws2811_led_t>> leds;
    std::vector<uint8_t> gamma = std::vector<uint8_t>(256);
    std::vector<ws2811_channel_t> channels;
    lane_chains lanes{};
    std::vector<uint8_t> buffer;

    lane_frame(int width, int count) : leds(static_cast<size_t>(width)), channels(static_cast<size_t>(width))
    {
        std::mt19937 random(1);
        for (int v = 0; v < 256; v++)
            gamma[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
        for (int k = 0; k < width; k++) {
            leds[k].resize(static_cast<size_t>(count));
            for (auto &led : leds[k])
                led = random() & 0xFFFFFF;
            ws2811_channel_t &c = channels[k];
            c.count = count;
            c.leds = leds[k].data();
            c.strip_type = 0x00081000;
            c.gshift = 16, c.rshift = 8, c.bshift = 0;
            c.brightness = 255;
            c.gamma = gamma.data();
            lanes[k] = &c;
        }
        buffer.resize(lane_frame_transfers(lanes, width) * static_cast<size_t>(width / 8));
    }
};

// The parallel bus's encoding of a frame once its constant thirds are in
// the buffer, as from the second frame on.
void encode_parallel(benchmark::State &state, int width, int count, lane_path path)
{
    lane_frame f(width, count);
    lane_encoder encoder(width, path);
    encoder.encode(f.lanes, f.buffer.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder.encode(f.lanes, f.buffer.data()));
        benchmark::ClobberMemory();
    }
    count_leds(state, width * count);
}

// The same frame's transfers written in one go.
void encode_parallel_memset(benchmark::State &state, int width, int count)
{
    lane_frame f(width, count);
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.buffer.data());
        std::memset(f.buffer.data(), 0x92, f.buffer.size());
        benchmark::ClobberMemory();
    }
    count_leds(state, width * count);
}

// The console table, then for every case the fast pass against memset and
// the reference against the fast pass, from the medians of the
// repetitions (or the single run).
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal.
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[name] = per_led(run);
            else if (run.run_type == Run::RT_Iteration)
                singles_[name] = per_led(run);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-29s %10s %10s %10s %9s %9s\n", "ns per LED", "fast", "reference", "memset",
                    "fast/mem", "ref/fast");
        for (const char *route : {"portable", "vector"})
            for (const auto &[name, fast] : times(std::string("encode/") + route + "/")) {
                const auto ref = time_of("encode/reference/" + name), mem = time_of("encode/memset/" + name);
                std::printf("%-29s %10s %10s %10s %9s %9s\n", (route + ("/" + name)).c_str(), number(fast).c_str(),
                            number(ref).c_str(), number(mem).c_str(), ratio(fast, mem).c_str(),
                            ratio(ref, fast).c_str());
            }
        const auto lanes = times("encode/parallel/");
        if (!lanes.empty())
            std::printf("\n%-29s %10s %10s %9s\n", "ns per LED, all lanes", "parallel", "memset", "par/mem");
        for (const auto &[name, fast] : lanes) {
            if (name.rfind("memset/", 0) == 0)
                continue;
            const double mem = time_of("encode/parallel/memset/" + name.substr(name.find('/') + 1));
            std::printf("%-29s %10s %10s %9s\n", name.c_str(), number(fast).c_str(), number(mem).c_str(),
                        ratio(fast, mem).c_str());
        }
    }

private:
    // "-" for a case that did not run.
    static std::string number(double t)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", t);
        return t > 0 ? text : "-";
    }

    static std::string ratio(double a, double b)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.1fx", a / b);
        return a > 0 && b > 0 ? text : "-";
    }

    static double per_led(const Run &run)
    {
        const auto leds = run.counters.find("per_led");
        // per_led is inverted: seconds per LED.
        return leds == run.counters.end() ? 0.0 : leds->second.value * 1e9;
    }

    double time_of(const std::string &name) const
    {
        const auto median = medians_.find(name);
        if (median != medians_.end())
            return median->second;
        const auto single = singles_.find(name);
        return single != singles_.end() ? single->second : 0.0;
    }

    // The cases under `prefix`, by the name behind it.
    std::map<std::string, double> times(const std::string &prefix) const
    {
        std::map<std::string, double> out;
        for (const auto *source : {&singles_, &medians_})
            for (const auto &[name, t] : *source)
                if (name.compare(0, prefix.size(), prefix) == 0)
                    out[name.substr(prefix.size())] = time_of(name);
        return out;
    }

    std::map<std::string, double> medians_;
    std::map<std::string, double> singles_;  // the latest repetition
};

void register_benchmarks()
{
    for (const auto &m : bench::modes)
        for (const auto &s : bench::strips)
            for (int count : {8, 64, 1000, 10000}) {
                const std::string suffix = std::string("/") + m.name + "/" + s.name + "/" + std::to_string(count);
                // memset right behind the fast pass, so that the two see
                // the same machine. The portable route is the only one on
                // a processor without the vector unit.
                benchmark::RegisterBenchmark(("encode/portable" + suffix).c_str(), encode_fast, m.mode, s.strip_type,
                                             count, encode_path::portable);
                if (encode_path_available(encode_path::vector))
                    benchmark::RegisterBenchmark(("encode/vector" + suffix).c_str(), encode_fast, m.mode,
                                                 s.strip_type, count, encode_path::automatic);
                benchmark::RegisterBenchmark(("encode/memset" + suffix).c_str(), encode_memset, m.mode,
                                             s.strip_type, count);
                benchmark::RegisterBenchmark(("encode/reference" + suffix).c_str(), encode_reference, m.mode,
                                             s.strip_type, count);
            }
    for (int width : {8, 16}) {
        const std::string suffix = "/" + std::to_string(width) + "/1000";
        benchmark::RegisterBenchmark(("encode/parallel/portable" + suffix).c_str(), encode_parallel, width, 1000,
                                     lane_path::portable);
        if (lane_path_available(lane_path::vector))
            benchmark::RegisterBenchmark(("encode/parallel/vector" + suffix).c_str(), encode_parallel, width, 1000,
                                         lane_path::vector);
        benchmark::RegisterBenchmark(("encode/parallel/memset" + suffix).c_str(), encode_parallel_memset, width, 1000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
