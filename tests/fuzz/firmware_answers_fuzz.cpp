// The firmware's answers to the driver's property messages, chosen by
// the fuzzer: passed on, never given, or given with another response
// code, tag word or value, or a failed exchange. The driver starts,
// sends a frame and stops on a board behind them; it never crashes, never
// uses an answer it should not trust for anything but a failure, and
// holds no descriptor or mapping afterwards.
#include "board.h"
#include "board_proxy.h"
#include "fuzz_input.h"
#include "ws2811.h"

#include <cerrno>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    emu::board board(0xa02082);
    board.install();
    board_proxy proxy(board);
    proxy.on_firmware([&in](uint32_t *message, bool answered) {
        const uint8_t action = in.byte();
        if (!answered)
            return action % 6 != 1;  // 1: never answered, the message untouched
        switch (action % 6) {
        case 2: message[1] = in.byte() & 1 ? 0x80000001 : in.u32(); break;
        case 3: message[4] = in.byte() & 1 ? message[4] & ~0x80000000u : in.u32(); break;
        case 4: message[5] = in.byte() & 1 ? message[5] + in.byte() : in.u32(); break;
        case 5: message[5] = 0; break;
        default: break;
        }
        return true;
    });
    proxy.install();

    static const int pins[] = {18, 21};
    ws2811_t ws{};
    ws.freq = 800000;
    ws.dmanum = 10;
    ws.channel[0].gpionum = pins[in.byte() % 2];
    ws.channel[0].count = 1 + in.byte() % 32;
    ws.channel[0].brightness = 255;
    if (ws2811_init(&ws) == WS2811_SUCCESS) {
        for (int i = 0; i < ws.channel[0].count; i++)
            ws.channel[0].leds[i] = 0x00FF8001u * static_cast<uint32_t>(i);
        ws2811_render(&ws);
        ws2811_wait(&ws);
    }
    ws2811_fini(&ws);

    const emu::held_resources held = board.held();
    if (held.descriptors != 0 || held.mappings != 0 || proxy.dead_mappings() != 0)
        abort();
    board.uninstall();
    return 0;
}
