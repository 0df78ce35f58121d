// Encodes one chain a given number of times, for counting the encoding
// pass's instructions under callgrind:
//   encode_frames MODE COLOURS COUNT FRAMES   (pwm|pcm|spi, rgb|rgbw)
#include "encode_frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    const bench::named_mode *mode = nullptr;
    const bench::named_strip *strip = nullptr;
    for (const auto &m : bench::modes)
        if (argc > 1 && std::strcmp(argv[1], m.name) == 0)
            mode = &m;
    for (const auto &s : bench::strips)
        if (argc > 2 && std::strcmp(argv[2], s.name) == 0)
            strip = &s;
    const int count = argc > 3 ? std::atoi(argv[3]) : 0;
    const int frames = argc > 4 ? std::atoi(argv[4]) : 0;
    if (argc != 5 || !mode || !strip || count < 1 || frames < 1) {
        std::fprintf(stderr, "usage: %s pwm|pcm|spi rgb|rgbw LEDS FRAMES\n", argv[0]);
        return 2;
    }
    bench::frame f(mode->mode, strip->strip_type, count);
    uint32_t protocol_time = 0;
    for (int i = 0; i < frames; i++)
        protocol_time += ws2811_encode(&f.ws, mode->mode, f.raw());
    return protocol_time == 0;
}
