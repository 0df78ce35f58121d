// A plain bit-at-a-time rendering of the symbol rules, independent of the
// driver's encoder: every output bit is written in place with a
// read-modify-write of its word (or byte in SPI mode).
#pragma once

#include "ws2811.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace reference {

// Sets output bit `n` of channel `c`'s stream to `bit`; mode 1 PWM,
// 2 PCM, 3 SPI.
inline void write_bit(uint8_t *buffer, int mode, int c, size_t n, int bit)
{
    if (mode == 3) {
        uint8_t &byte = buffer[n / 8];
        const int pos = 7 - static_cast<int>(n % 8);
        byte = static_cast<uint8_t>((byte & ~(1u << pos)) | (static_cast<unsigned>(bit) << pos));
        return;
    }
    const size_t word = mode == 1 ? (n / 32) * 2 + c : n / 32;
    uint32_t w;
    std::memcpy(&w, buffer + word * 4, 4);
    const int pos = 31 - static_cast<int>(n % 32);
    w = (w & ~(1u << pos)) | (static_cast<uint32_t>(bit) << pos);
    std::memcpy(buffer + word * 4, &w, 4);
}

// Renders into `buffer` (which the caller has cleared or filled), mode 1
// PWM, 2 PCM, 3 SPI; returns the protocol time.
inline uint32_t render(const ws2811_t &ws, int mode, uint8_t *buffer)
{
    uint32_t protocol_time = 0;
    for (int c = 0; c < 2; c++) {
        const ws2811_channel_t &ch = ws.channel[c];
        const bool four = (static_cast<uint32_t>(ch.strip_type) & 0xF0000000u) != 0;
        if (ch.count > 0) {
            const uint32_t t = static_cast<uint32_t>(ch.count) * (four ? 4 : 3) * 10;
            if (t > protocol_time)
                protocol_time = t;
        }
        if (ch.count <= 0 || (mode != 1 && c == 1))
            continue;
        const bool invert_symbols = ch.invert && mode != 1;
        const int shifts[4] = {ch.rshift, ch.gshift, ch.bshift, ch.wshift};
        size_t n = 0;
        for (int i = 0; i < ch.count; i++) {
            for (int j = 0; j < (four ? 4 : 3); j++) {
                const unsigned byte = (ch.leds[i] >> shifts[j]) & 0xFF;
                const unsigned scaled = (byte * (ch.brightness + 1u)) >> 8;
                const unsigned value = ch.gamma[scaled];
                for (int k = 7; k >= 0; k--) {
                    const int one = (value >> k) & 1;
                    // 1 -> 110, 0 -> 100; inverted 1 -> 001, 0 -> 011
                    const int symbol[3] = {1, one, 0};
                    for (int b = 0; b < 3; b++)
                        write_bit(buffer, mode, c, n++, invert_symbols ? !symbol[b] : symbol[b]);
                }
            }
        }
    }
    return protocol_time;
}

} // namespace reference
