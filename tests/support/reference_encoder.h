// A plain bit-at-a-time rendering of the symbol rules, independent of the
// driver's encoder: each channel becomes a list of output bits, which is
// then laid into the buffer unit by unit.
#pragma once

#include "ws2811.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace reference {

inline std::vector<int> channel_bits(const ws2811_channel_t &ch, bool invert_symbols)
{
    std::vector<int> bits;
    const bool four = (static_cast<uint32_t>(ch.strip_type) & 0xF0000000u) != 0;
    const int shifts[4] = {ch.rshift, ch.gshift, ch.bshift, ch.wshift};
    for (int i = 0; i < ch.count; i++) {
        for (int j = 0; j < (four ? 4 : 3); j++) {
            const unsigned byte = (ch.leds[i] >> shifts[j]) & 0xFF;
            const unsigned scaled = (byte * (ch.brightness + 1u)) >> 8;
            const unsigned value = ch.gamma[scaled];
            for (int k = 7; k >= 0; k--) {
                const int one = (value >> k) & 1;
                // 1 -> 110, 0 -> 100; inverted 1 -> 001, 0 -> 011
                int symbol[3] = {1, one, 0};
                for (int b = 0; b < 3; b++)
                    bits.push_back(invert_symbols ? !symbol[b] : symbol[b]);
            }
        }
    }
    return bits;
}

// Renders into `buffer` (which the caller has cleared or filled), mode 1
// PWM, 2 PCM, 3 SPI; returns the protocol time.
inline uint32_t render(const ws2811_t &ws, int mode, uint8_t *buffer)
{
    uint32_t protocol_time = 0;
    for (int c = 0; c < 2; c++) {
        const ws2811_channel_t &ch = ws.channel[c];
        if (ch.count > 0) {
            const bool four = (static_cast<uint32_t>(ch.strip_type) & 0xF0000000u) != 0;
            const uint32_t t = static_cast<uint32_t>(ch.count) * (four ? 4 : 3) * 10;
            if (t > protocol_time)
                protocol_time = t;
        }
        if (ch.count <= 0 || (mode != 1 && c == 1))
            continue;
        const std::vector<int> bits = channel_bits(ch, ch.invert && mode != 1);
        for (size_t n = 0; n < bits.size(); n++) {
            if (mode == 3) {
                uint8_t &byte = buffer[n / 8];
                const int pos = 7 - static_cast<int>(n % 8);
                byte = static_cast<uint8_t>((byte & ~(1u << pos)) | (bits[n] << pos));
            } else {
                const size_t word = mode == 1 ? (n / 32) * 2 + c : n / 32;
                uint32_t w;
                std::memcpy(&w, buffer + word * 4, 4);
                const int pos = 31 - static_cast<int>(n % 32);
                w = (w & ~(1u << pos)) | (static_cast<uint32_t>(bits[n]) << pos);
                std::memcpy(buffer + word * 4, &w, 4);
            }
        }
    }
    return protocol_time;
}

} // namespace reference
