// The network node's packet path without sockets: parse, merge and pixel
// mapping per protocol (counter packets_per_second), and the time from
// the arrival of an output's last universe to the frame's render call.
#include "net_packets.h"
#include "node.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

using namespace ws2811net;
using namespace net_packets;

namespace {

constexpr int universes = 24;
constexpr uint32_t sender = 0x7F000001;

// Two outputs of twelve full universes each.
node_settings bench_settings()
{
    node_settings s;
    output_layout a, b;
    a.count = b.count = 12 * 170;
    b.universe = 13;
    b.ddp_offset = 12 * 510;
    s.outputs = {a, b};
    return s;
}

std::vector<uint8_t> slots(int seed, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i);
    return v;
}

// One frame's packets of a protocol, sequence numbers counting up per
// frame so that none is refused as late (255 frames go round: E1.31 counts
// 0 to 254, Art-Net 1 to 255).
std::vector<packet> frame(protocol p, int number)
{
    std::vector<packet> packets;
    for (int u = 1; u <= universes; u++) {
        switch (p) {
        case protocol::e131: {
            e131_fields f;
            f.universe = static_cast<uint16_t>(u);
            f.slots = slots(u + number, 510);
            f.sequence = static_cast<uint8_t>(number);
            packets.push_back(make_e131(f));
            break;
        }
        case protocol::artnet:
            packets.push_back(make_artdmx(static_cast<uint16_t>(u), slots(u + number, 510),
                                          static_cast<uint8_t>(number % 255 + 1)));
            break;
        case protocol::ddp:
            // 1440-byte packets cover the same pixels; the last one pushes.
            break;
        }
    }
    if (p == protocol::ddp) {
        const size_t total = universes * 510;
        for (size_t at = 0; at < total; at += ddp_max_data) {
            const size_t n = std::min(ddp_max_data, total - at);
            packets.push_back(make_ddp(static_cast<uint32_t>(at), slots(number, n), at + n == total));
        }
    }
    return packets;
}

void packets_through_the_node(benchmark::State &state, protocol p)
{
    node n(bench_settings());
    std::vector<std::vector<packet>> frames;
    for (int f = 0; f < 255; f++)
        frames.push_back(frame(p, f));
    auto now = clock::now();
    size_t f = 0, packets = 0;
    for (auto _ : state) {
        for (const packet &pk : frames[f % frames.size()]) {
            n.receive(p, pk, sender, now);
            packets++;
        }
        benchmark::DoNotOptimize(n.take_due(now));
        now += std::chrono::microseconds(22727); // 44 frames a second
        f++;
    }
    state.counters["packets_per_second"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    const auto &c = n.counters(p);
    if (!c.drops.empty())
        state.SkipWithError("packets were dropped");
}

void BM_e131(benchmark::State &state) { packets_through_the_node(state, protocol::e131); }
void BM_artnet(benchmark::State &state) { packets_through_the_node(state, protocol::artnet); }
void BM_ddp(benchmark::State &state) { packets_through_the_node(state, protocol::ddp); }

// From the last universe's packet to the scheduler saying the frame is
// due, the moment the daemon copies the pixels and calls ws2811_render.
void BM_e131_last_universe_to_render(benchmark::State &state)
{
    node n(bench_settings());
    std::vector<std::vector<packet>> frames;
    for (int f = 0; f < 255; f++)
        frames.push_back(frame(protocol::e131, f));
    auto now = clock::now();
    size_t f = 0;
    for (auto _ : state) {
        const auto &packets = frames[f % frames.size()];
        for (size_t i = 0; i + 1 < packets.size(); i++)
            n.receive(protocol::e131, packets[i], sender, now);
        n.take_due(now); // the first output's frame
        const auto start = std::chrono::steady_clock::now();
        n.receive(protocol::e131, packets.back(), sender, now);
        const unsigned due = n.take_due(now);
        const auto end = std::chrono::steady_clock::now();
        if (due != 2u)
            state.SkipWithError("the second output's frame was not due");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        now += std::chrono::microseconds(22727);
        f++;
    }
}

} // namespace

BENCHMARK(BM_e131)->Name("net/e131");
BENCHMARK(BM_artnet)->Name("net/artnet");
BENCHMARK(BM_ddp)->Name("net/ddp");
BENCHMARK(BM_e131_last_universe_to_render)->Name("net/e131_last_universe_to_render")->UseManualTime();

BENCHMARK_MAIN();
