// One chain of random colours on channel 0, as the encoding benchmarks
// and the instruction count use it.
#pragma once

#include "device.h"
#include "encode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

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

    volatile uint8_t *raw() { return reinterpret_cast<volatile uint8_t *>(buffer.data()); }

    // The bytes the encoding pass writes: three per colour byte.
    size_t output_bytes() const
    {
        const int colours = (static_cast<uint32_t>(ws.channel[0].strip_type) & 0xF0000000u) ? 4 : 3;
        return leds.size() * colours * 3;
    }
};

struct named_mode {
    const char *name;
    int mode;
};
inline constexpr named_mode modes[] = {{"pwm", PWM}, {"pcm", PCM}, {"spi", SPI}};

struct named_strip {
    const char *name;
    uint32_t strip_type;
};
inline constexpr named_strip strips[] = {{"rgb", 0x00100800}, {"rgbw", 0x18100800}};

} // namespace bench
