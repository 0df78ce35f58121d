// Emulation speed: how many seconds of the board's virtual time pass per
// second of the host's, with the driver rendering back to back on it (and
// the demo at its own pace), so the counter `emulated_per_wall` tells how
// far ahead of real time the board can run. In real time, back-to-back
// loops report how close they come to the wire's own frame rate
// (`wire_ratio`) and the CPU their thread takes (`cpu_per_wall`).
#include "board.h"
#include "matrix.h"
#include "options.h"
#include "ws2811.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t pi3 = 0xa02082;

// Runs `step` until the benchmark stops, and reports virtual over wall time.
template <typename Step>
void measure(benchmark::State &state, emu::board &board, Step step)
{
    const emu::picos virtual_start = board.now();
    const auto wall_start = std::chrono::steady_clock::now();
    for (auto _ : state)
        step();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
    const double emulated = static_cast<double>(board.now() - virtual_start) / 1e12;
    state.counters["emulated_per_wall"] = emulated / wall.count();
}

void emulate_chain(benchmark::State &state, int pin)
{
    emu::board_options options;
    options.spidev_bufsiz = 1 << 16;  // room for 1000 LEDs in one message
    emu::board board(pi3, options);
    board.set_tracing(false);
    board.attach_chain(pin, 1000);
    // Nothing here reads the waveform, and a record of every edge would
    // grow for as long as the benchmark runs.
    board.gpio_pin(pin).set_recording(false);
    board.install();
    ws2811_t ws{};
    ws.freq = 800000;
    ws.dmanum = 10;
    ws.channel[0].gpionum = pin;
    ws.channel[0].count = 1000;
    ws.channel[0].brightness = 255;
    ws.channel[0].strip_type = 0x00081000;  // GRB
    if (ws2811_init(&ws) != WS2811_SUCCESS) {
        state.SkipWithError("ws2811_init failed");
        board.uninstall();
        return;
    }
    uint32_t colour = 0;
    measure(state, board, [&] {
        for (int i = 0; i < 1000; i++)
            ws.channel[0].leds[i] = colour++;
        if (ws2811_render(&ws) != WS2811_SUCCESS || ws2811_wait(&ws) != WS2811_SUCCESS)
            state.SkipWithError("rendering failed");
    });
    ws2811_fini(&ws);
    board.uninstall();
}

// The board with `lanes` chains of `count` LEDs on the parallel output,
// GPIO 8 upwards, all sent at once; `ok` once the output started.
struct parallel_rig {
    emu::board board{pi3};
    ws2811_parallel_t bus{};
    bool ok = false;

    parallel_rig(int lanes, int count)
    {
        board.set_tracing(false);
        bus.freq = 800000;
        bus.dmanum = 10;
        for (int l = 0; l < lanes; l++) {
            board.attach_chain(8 + l, count);
            board.gpio_pin(8 + l).set_recording(false);
            bus.channel[l].gpionum = 8 + l;
            bus.channel[l].count = count;
            bus.channel[l].brightness = 255;
        }
        board.install();
        ok = ws2811_parallel_init(&bus) == WS2811_SUCCESS;
    }
    ~parallel_rig()
    {
        if (ok)
            ws2811_parallel_fini(&bus);
        board.uninstall();
    }
};

// `lanes` chains of 1000 LEDs on the parallel output, rendered back to back.
void emulate_parallel(benchmark::State &state, int lanes)
{
    constexpr int count = 1000;
    parallel_rig rig(lanes, count);
    if (!rig.ok) {
        state.SkipWithError("ws2811_parallel_init failed");
        return;
    }
    uint32_t colour = 0;
    measure(state, rig.board, [&] {
        for (int l = 0; l < lanes; l++)
            for (int i = 0; i < count; i++)
                rig.bus.channel[l].leds[i] = colour++;
        if (ws2811_parallel_render(&rig.bus) != WS2811_SUCCESS || ws2811_parallel_wait(&rig.bus) != WS2811_SUCCESS)
            state.SkipWithError("rendering failed");
    });
}

// A render loop back to back, as fast as the driver paces it: frames per
// second of virtual time, and in real time (as under the launcher) frames
// per wall second, which should match, with the CPU time the rendering
// thread took per wall second.
struct loop_figures {
    double fps;
    double cpu_per_wall;
};

double thread_cpu_seconds()
{
    timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);  // the host's, not the board's
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

loop_figures render_loop(int pin, int count, bool real_time, int frames)
{
    emu::board_options options;
    options.spidev_bufsiz = 1 << 16;  // room for 1000 LEDs in one message
    emu::board board(pi3, options);
    board.set_tracing(false);
    board.attach_chain(pin, count);
    board.gpio_pin(pin).set_recording(false);
    board.install();
    ws2811_t ws{};
    ws.freq = 800000;
    ws.dmanum = 10;
    ws.channel[0].gpionum = pin;
    ws.channel[0].count = count;
    ws.channel[0].brightness = 255;
    if (ws2811_init(&ws) != WS2811_SUCCESS) {
        board.uninstall();
        return {0, 0};
    }
    board.set_real_time(real_time);
    ws2811_render(&ws);  // the pace is set from the first frame on
    const emu::picos virtual_start = board.now();
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    for (int f = 0; f < frames; f++) {
        ws.channel[0].leds[f % count] = static_cast<uint32_t>(f);
        ws2811_render(&ws);
    }
    const double cpu = thread_cpu_seconds() - cpu_start;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
    const double elapsed = real_time ? wall.count() : static_cast<double>(board.now() - virtual_start) / 1e12;
    board.set_real_time(false);
    ws2811_fini(&ws);
    board.uninstall();
    return {frames / elapsed, cpu / wall.count()};
}

// The wire's own rate for `count` three-colour LEDs: 30 us of data an
// LED, then 300 us of low line for the latch.
double wire_fps(int count) { return 1e6 / (30.0 * count + 300.0); }

void real_time_pace(benchmark::State &state, int pin)
{
    const int count = static_cast<int>(state.range(0));
    const int frames = std::max(40, static_cast<int>(wire_fps(count)));  // a second or more
    const double on_board = render_loop(pin, count, false, frames).fps;
    loop_figures real{};
    for (auto _ : state)
        real = render_loop(pin, count, true, frames);
    state.counters["virtual_fps"] = on_board;
    state.counters["real_time_fps"] = real.fps;
    state.counters["real_to_virtual"] = real.fps / on_board;
    state.counters["wire_ratio"] = real.fps / wire_fps(count);
    state.counters["cpu_per_wall"] = real.cpu_per_wall;
}

// The same loop through the parallel output: `lanes` chains of `count`
// LEDs on GPIO 8 upwards, all sent at once, at one chain's rate.
loop_figures render_parallel_loop(int lanes, int count, bool real_time, int frames)
{
    parallel_rig rig(lanes, count);
    if (!rig.ok)
        return {0, 0};
    emu::board &board = rig.board;
    ws2811_parallel_t &bus = rig.bus;
    board.set_real_time(real_time);
    ws2811_parallel_render(&bus);  // the pace is set from the first frame on
    const emu::picos virtual_start = board.now();
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    for (int f = 0; f < frames; f++) {
        bus.channel[f % lanes].leds[f % count] = static_cast<uint32_t>(f);
        ws2811_parallel_render(&bus);
    }
    const double cpu = thread_cpu_seconds() - cpu_start;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
    const double elapsed = real_time ? wall.count() : static_cast<double>(board.now() - virtual_start) / 1e12;
    board.set_real_time(false);
    return {frames / elapsed, cpu / wall.count()};
}

void real_time_parallel_pace(benchmark::State &state, int lanes)
{
    const int count = static_cast<int>(state.range(0));
    const int frames = std::max(40, static_cast<int>(wire_fps(count)));  // a second or more
    const double on_board = render_parallel_loop(lanes, count, false, frames).fps;
    loop_figures real{};
    for (auto _ : state)
        real = render_parallel_loop(lanes, count, true, frames);
    state.counters["virtual_fps"] = on_board;
    state.counters["real_time_fps"] = real.fps;
    state.counters["real_to_virtual"] = real.fps / on_board;
    state.counters["wire_ratio"] = real.fps / wire_fps(count);
    state.counters["cpu_per_wall"] = real.cpu_per_wall;
}

// The demo's frame loop as its main runs it: an 8 by 8 matrix, a frame
// every 66.7 ms.
void emulate_demo(benchmark::State &state)
{
    emu::board board(pi3);
    board.set_tracing(false);
    board.attach_chain(18, 64);
    board.install();
    char name[] = "matrix";
    char *argv[] = {name, nullptr};
    parseargs(1, argv, &ledstring);
    std::vector<ws2811_led_t> pixels(static_cast<size_t>(width) * height);
    matrix = pixels.data();
    if (ws2811_init(&ledstring) != WS2811_SUCCESS) {
        state.SkipWithError("ws2811_init failed");
        board.uninstall();
        return;
    }
    measure(state, board, [&] {
        matrix_raise();
        matrix_bottom();
        matrix_render();
        ws2811_render(&ledstring);
        board.usleep(66666);
    });
    ws2811_fini(&ledstring);
    matrix = nullptr;
    board.uninstall();
}

} // namespace

BENCHMARK(emulate_demo)->Name("emulate/demo")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(emulate_chain, pwm, 18)->Name("emulate/pwm/1000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(emulate_chain, pcm, 21)->Name("emulate/pcm/1000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(emulate_chain, spi, 10)->Name("emulate/spi/1000")->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(emulate_parallel, 8, 8)->Name("emulate/parallel/8/1000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(emulate_parallel, 16, 16)->Name("emulate/parallel/16/1000")->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(real_time_pace, pwm, 18)
    ->Name("realtime/pwm")->Arg(64)->Arg(300)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(real_time_pace, pcm, 21)
    ->Name("realtime/pcm")->Arg(64)->Arg(300)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(real_time_pace, spi, 10)
    ->Name("realtime/spi")->Arg(64)->Arg(300)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(real_time_parallel_pace, 8, 8)
    ->Name("realtime/parallel/8")->Arg(300)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(real_time_parallel_pace, 16, 16)
    ->Name("realtime/parallel/16")->Arg(300)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
