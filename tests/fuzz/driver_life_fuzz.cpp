// The driver's whole life on the emulated board, driven by the fuzzer:
// a configuration (any freq, DMA channel, pins, counts, strip types,
// gamma tables shared or not, stale LED pointers), platform faults, then
// start-ups, frames, waits and stops in any order. Whatever happens, the
// driver neither crashes (the sanitizers watch) nor hangs, once stopped it
// holds nothing of the board, and on a board without faults each start-up
// ends as ws2811_check judged it would.
#include "board.h"
#include "fuzz_input.h"
#include "ws2811.h"

#include <cstdlib>

namespace {

const uint32_t revisions[] = {0x0002, 0x000e, 0x0010, 0xa01041, 0xa02082};
const int pins[] = {0, 10, 12, 13, 18, 19, 21, 31, 4, 40, 45};
const uint32_t freqs[] = {800000, 400000, 0, 6400000, 6400001, 1563, 1562, 1, 0xFFFFFFFF};
const int strip_types[] = {0, 0x00100800, 0x00081000, 0x18100800, 0x20100800, 0x00200800, 0x10081000, -1};
const emu::call fault_calls[] = {emu::call::open,  emu::call::ioctl, emu::call::mmap,    emu::call::mknod,
                                 emu::call::fopen, emu::call::usleep, emu::call::firmware};

ws2811_led_t stale_leds[2][4];

void configure_channel(fuzz_input &in, ws2811_channel_t &channel, int c, uint8_t *&own_gamma)
{
    channel.gpionum = in.pick_or_raw(pins, false);
    channel.invert = in.byte() & 1;
    const uint8_t size = in.byte();
    // Mostly short chains; now and then one past a lite DMA block.
    channel.count = size < 0xF0 ? size % 64 : size == 0xFF ? -1 : 2700 + (size - 0xF0) * 400;
    channel.strip_type = in.pick_or_raw(strip_types, true);
    channel.brightness = in.byte();
    channel.leds = in.byte() & 1 ? stale_leds[c] : nullptr;
    switch (in.byte() % 3) {
    case 0: channel.gamma = nullptr; break;
    case 1:
        channel.gamma = static_cast<uint8_t *>(malloc(256));
        for (int x = 0; x < 256; x++)
            channel.gamma[x] = static_cast<uint8_t>(255 - x);
        own_gamma = channel.gamma;
        break;
    default: channel.gamma = own_gamma; break;  // channel 1: channel 0's table, if any
    }
}

// Only a running driver's arrays are the caller's to write.
void paint(ws2811_t &ws, uint8_t seed)
{
    if (!ws.device)
        return;
    for (ws2811_channel_t &channel : ws.channel)
        if (channel.leds && channel.count > 0)
            for (int i = 0; i < channel.count; i++)
                channel.leds[i] = (seed + static_cast<uint32_t>(i)) * 0x9E3779B1u;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    emu::board_options options;
    const uint8_t bufsiz = in.byte();
    options.spidev_bufsiz = bufsiz & 0x80 ? 4096 : 4096u << (bufsiz % 6);
    emu::board board(in.pick(revisions), options);
    board.install();

    const int faults = in.byte() % 4;
    for (int f = 0; f < faults; f++) {
        emu::fault fault{};
        fault.call = in.pick(fault_calls);
        fault.after = in.byte() % 24;
        fault.times = in.byte() & 1 ? 1 : -1;
        board.inject(fault);
    }

    ws2811_t ws{};
    ws.freq = in.pick(freqs);
    ws.dmanum = in.byte() % 18 - 1;
    uint8_t *own_gamma = nullptr;
    configure_channel(in, ws.channel[0], 0, own_gamma);
    configure_channel(in, ws.channel[1], 1, own_gamma);
    // Slow bit rates only with short chains: a frame lasts count/freq.
    if (ws.freq < 100000)
        for (ws2811_channel_t &channel : ws.channel)
            channel.count %= 4;

    for (int step = 0; step < 8 && !in.done(); step++) {
        switch (in.byte() % 5) {
        case 0: {
            // Without faults the board does all the driver asks of it: a
            // start-up ends as the judgement of its configuration said. A
            // running record is judged as its own restart, which a second
            // start-up of it is not.
            const ws2811_return_t judged = ws.device ? WS2811_ERROR_GENERIC : ws2811_check(&ws, 0);
            if (ws2811_init(&ws) != judged && faults == 0)
                abort();
            break;
        }
        case 1:
            paint(ws, in.byte());
            ws2811_render(&ws);
            break;
        case 2: ws2811_wait(&ws); break;
        case 3: ws2811_fini(&ws); break;
        default: board.run_for(emu::us(in.u16())); break;
        }
    }
    ws2811_fini(&ws);
    board.clear_faults();

    const emu::held_resources held = board.held();
    if (held.descriptors != 0 || held.mappings != 0)
        abort();
    // The driver frees the tables it took and clears the pointers: what is
    // left was refused before it took anything and is still ours.
    if (ws.channel[1].gamma != ws.channel[0].gamma)
        free(ws.channel[1].gamma);
    free(ws.channel[0].gamma);
    board.uninstall();
    return 0;
}
