// The sequence player live, as the node's loop runs it: a 16 x 1000 RGB
// sequence (48000 channels) at 40 frames a second, zstd in blocks of a
// frame, fed into a node of 16 outputs for 5 s of wall time; and a 1 GiB
// raw file (a sparse file: its frames read as zeros from the holes). The
// counters: how late each frame was handed to the node against its time
// (p50, p99; and of the loop's waking alone, the system's share), the
// player's CPU time per wall second, the resident memory.
#include "fseq_writer.h"
#include "player.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace ws2811d;
using namespace ws2811net;

namespace {

constexpr uint32_t outputs = 16, leds = 1000, channels = outputs * leds * 3;
constexpr auto run_for = std::chrono::seconds(5);

std::string folder()
{
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-shows-XXXXXX").string();
        return std::string(mkdtemp(pattern.data()));
    }();
    return path;
}

void write_zstd_show()
{
    fseq_writer::layout l;
    l.compression = 1;
    l.frames_per_block = 1; // about 64 KiB raw a block, as writers aim at
    fseq_writer::save(folder() + "/zstd.fseq", fseq_writer::write(l, channels, 400));
}

// A raw file of 1 GiB that takes no room: the header, then a hole.
void write_sparse_show()
{
    constexpr uint32_t frames = (1u << 30) / channels + 1;
    fseq_writer::layout l;
    auto head = fseq_writer::write(l, channels, 1);
    head.resize(head.size() - channels);
    fseq_writer::put32(head, 14, frames);
    const std::string path = folder() + "/sparse.fseq";
    fseq_writer::save(path, head);
    truncate(path.c_str(), static_cast<off_t>(head.size() + uint64_t{frames} * channels));
}

node_settings sixteen_outputs()
{
    node_settings s;
    s.outputs.clear();
    for (uint32_t o = 0; o < outputs; o++) {
        output_layout l;
        l.count = leds;
        l.universe = static_cast<int>(1 + o * 6);
        s.outputs.push_back(l);
    }
    return s;
}

double resident_mb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void play_live(benchmark::State &state, const char *name)
{
    player_config settings;
    settings.folder = folder();
    const std::tm noon{};
    for (auto _ : state) {
        node n(sixteen_outputs());
        show_player player(settings, nullptr);
        std::vector<double> late_us, wake_us; // the frame handed over; the loop awake
        const auto start = clock::now();
        if (player.play(name, start))
            state.SkipWithError("the sequence does not open");
        double cpu = 0;
        while (clock::now() - start < run_for) {
            const auto due = player.next_event();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
            const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
            const auto woke = clock::now();
            const double cpu_at = thread_cpu_seconds();
            player.tick(woke, noon, n);
            n.take_due(clock::now());
            late_us.push_back(std::chrono::duration<double, std::micro>(clock::now() - due).count());
            wake_us.push_back(std::chrono::duration<double, std::micro>(woke - due).count());
            player.read_ahead();
            cpu += thread_cpu_seconds() - cpu_at;
        }
        std::sort(late_us.begin(), late_us.end());
        std::sort(wake_us.begin(), wake_us.end());
        state.counters["frames"] = static_cast<double>(late_us.size());
        state.counters["late_p50_us"] = late_us[late_us.size() / 2];
        state.counters["late_p99_us"] = late_us[late_us.size() * 99 / 100];
        state.counters["wake_p99_us"] = wake_us[wake_us.size() * 99 / 100];
        state.counters["cpu_s_per_s"] = cpu / std::chrono::duration<double>(run_for).count();
        state.counters["resident_mb"] = resident_mb();
    }
}

void BM_player_zstd_48000_channels(benchmark::State &state)
{
    write_zstd_show();
    play_live(state, "zstd.fseq");
}
BENCHMARK(BM_player_zstd_48000_channels)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_player_sparse_1_gib(benchmark::State &state)
{
    write_sparse_show();
    play_live(state, "sparse.fseq");
}
BENCHMARK(BM_player_sparse_1_gib)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(folder());
}
