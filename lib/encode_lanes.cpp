// The encoding pass of the parallel bus.
#include "encode_lanes.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t four_colour_mask = 0xF0000000u;

uint32_t colour_bytes_of(const ws2811_channel_t &channel)
{
    const uint32_t colours = (static_cast<uint32_t>(channel.strip_type) & four_colour_mask) ? 4 : 3;
    return channel.count > 0 ? static_cast<uint32_t>(channel.count) * colours : 0;
}

// Stores the transfer of `width` bits at index `n` of the buffer.
inline void put_transfer(uint8_t *buffer, int width, uint32_t n, uint16_t lines)
{
    if (width == 8) {
        buffer[n] = static_cast<uint8_t>(lines);
    } else {
        std::memcpy(buffer + 2 * static_cast<size_t>(n), &lines, 2);
    }
}

// The eight data bits of one byte of every lane, most significant first:
// transfer s carries bit 7 - s of lane k's byte in bit k. `bytes` holds
// lane k's byte at k.
template <int width>
inline void transpose_byte_of_lanes(const uint8_t *bytes, uint16_t (&bits)[8])
{
#if defined(__SSE2__)
    __m128i v = width == 8 ? _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes))
                           : _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    for (uint16_t &b : bits) {
        b = static_cast<uint16_t>(_mm_movemask_epi8(v));
        v = _mm_add_epi8(v, v);
    }
#else
    // An 8 x 8 bit matrix per half: byte k of x is lane k's byte; after
    // the three exchanges, byte p holds bit p of every lane.
    uint64_t half[2] = {};
    std::memcpy(half, bytes, width / 8 * 8);
    for (uint64_t &x : half) {
        uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
        x ^= t ^ (t << 7);
        t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
        x ^= t ^ (t << 14);
        t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
        x ^= t ^ (t << 28);
    }
    for (int s = 0; s < 8; s++)
        bits[s] = static_cast<uint16_t>(((half[0] >> (8 * (7 - s))) & 0xFF) | ((half[1] >> (8 * (7 - s))) & 0xFF) << 8);
#endif
}

} // namespace

uint32_t lane_frame_transfers(const lane_chains &lanes, int width)
{
    uint32_t longest = 0;
    for (int k = 0; k < width && k < bus_lanes; k++)
        if (lanes[k])
            longest = std::max(longest, colour_bytes_of(*lanes[k]));
    return longest * 8 * 3;
}

lane_encoder::lane_encoder(int width) : width_(width) {}

lane_encoder::lane_layout lane_encoder::layout_of(const lane_chains &lanes) const
{
    lane_layout layout;
    for (int k = 0; k < bus_lanes; k++) {
        if (!lanes[k] || k >= width_)
            continue;
        layout.bytes[k] = colour_bytes_of(*lanes[k]);
        if (lanes[k]->invert)
            layout.inverted |= static_cast<uint16_t>(1u << k);
    }
    layout.transfers = lane_frame_transfers(lanes, width_);
    layout.written = true;
    return layout;
}

// The first third of each bit is high and the last low on every lane
// still sending (inverted lanes the other way round); a lane past its
// last bit is low throughout, the middle third included.
void lane_encoder::write_constant_thirds(const lane_layout &layout, uint8_t *buffer) const
{
    const uint32_t bits = layout.transfers / 3;
    std::array<uint32_t, bus_lanes> lane_bits{};
    for (int k = 0; k < bus_lanes; k++)
        lane_bits[k] = layout.bytes[k] * 8;
    for (uint32_t n = 0; n < bits; n++) {
        uint16_t sending = 0;
        for (int k = 0; k < bus_lanes; k++)
            if (n < lane_bits[k])
                sending |= static_cast<uint16_t>(1u << k);
        put_transfer(buffer, width_, 3 * n, sending & ~layout.inverted);
        put_transfer(buffer, width_, 3 * n + 2, sending & layout.inverted);
    }
}

// Each lane's colour bytes as they go out: in its wire order, through
// brightness and gamma, inverted for an inverted lane, and zeros past its
// end (its line stays low).
void lane_encoder::interleave(const lane_chains &lanes, const lane_layout &layout)
{
    const uint32_t bytes = layout.transfers / 24;
    interleaved_.assign(static_cast<size_t>(bytes) * static_cast<size_t>(width_), 0);
    for (int k = 0; k < bus_lanes; k++) {
        if (!layout.bytes[k])
            continue;
        const ws2811_channel_t &channel = *lanes[k];
        // Brightness, gamma and inversion in one table for the frame.
        uint8_t out_of[256];
        const uint32_t scale = channel.brightness + 1u;
        const uint8_t flip = channel.invert ? 0xFF : 0;
        for (uint32_t b = 0; b < 256; b++) {
            const uint32_t level = (b * scale) >> 8;
            out_of[b] = static_cast<uint8_t>((channel.gamma ? channel.gamma[level] : level) ^ flip);
        }
        const uint8_t shifts[4] = {channel.rshift, channel.gshift, channel.bshift, channel.wshift};
        const uint32_t colours = layout.bytes[k] / static_cast<uint32_t>(channel.count);
        uint8_t *out = interleaved_.data() + k;
        for (int i = 0; i < channel.count; i++) {
            const ws2811_led_t w = channel.leds[i];
            for (uint32_t c = 0; c < colours; c++, out += width_)
                *out = out_of[(w >> shifts[c]) & 0xFF];
        }
    }
}

template <int width>
void write_data_thirds_of(const uint8_t *from, uint32_t bytes, uint8_t *buffer)
{
    for (uint32_t j = 0; j < bytes; j++, from += width) {
        uint16_t bits[8];
        transpose_byte_of_lanes<width>(from, bits);
        for (uint32_t s = 0; s < 8; s++)
            put_transfer(buffer, width, 3 * (8 * j + s) + 1, bits[s]);
    }
}

void lane_encoder::write_data_thirds(uint32_t bytes, uint8_t *buffer) const
{
    if (width_ == 8)
        write_data_thirds_of<8>(interleaved_.data(), bytes, buffer);
    else
        write_data_thirds_of<16>(interleaved_.data(), bytes, buffer);
}

uint32_t lane_encoder::encode(const lane_chains &lanes, uint8_t *buffer)
{
    const lane_layout layout = layout_of(lanes);
    if (!(layout == layout_)) {
        write_constant_thirds(layout, buffer);
        layout_ = layout;
    }
    interleave(lanes, layout);
    write_data_thirds(layout.transfers / 24, buffer);
    return layout.transfers;
}
