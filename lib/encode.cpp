// The encoding pass: colour words to the three-bit symbols of the raw
// bit buffer, and the buffer's sizes.
#include "ws2811_internal.h"

#include <array>
#include <cstddef>

namespace {

constexpr uint32_t four_colour_mask = 0xF0000000u;

// Output bits that fill the 55 us reset interval, as 32-bit arithmetic
// gives them.
uint32_t reset_bits(uint32_t freq) { return (freq * 165u) / 1000000u; }

int colours_of(const ws2811_channel_t &channel)
{
    return (static_cast<uint32_t>(channel.strip_type) & four_colour_mask) ? 4 : 3;
}

// The symbols of a colour byte's eight data bits, bit 7's first: 24
// output bits in the low bits of the entry. Inverted symbols are the
// complement of these within the 24 bits.
constexpr std::array<uint32_t, 256> make_symbol_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; byte++)
        for (int k = 7; k >= 0; k--)
            table[byte] = table[byte] << 3 | (((byte >> k) & 1u) ? 0b110u : 0b100u);
    return table;
}

constexpr std::array<uint32_t, 256> symbol_table = make_symbol_table();
constexpr uint32_t symbol_bits = 0xFFFFFFu;

// Collects output bits in a register and stores every completed 32-bit
// word with one whole-word write, so the buffer is never read and a DMA
// read never sees a half-updated word.
struct word_writer {
    volatile uint32_t *next;
    ptrdiff_t step;      // 2 in PWM mode (the channels interleave), else 1
    uint64_t pending;    // the newest `npending` bits, oldest highest
    unsigned npending;   // below 32 between calls
};

inline void put_symbols(word_writer &out, uint32_t symbols)
{
    out.pending = out.pending << 24 | symbols;
    out.npending += 24;
    if (out.npending >= 32) {
        out.npending -= 32;
        *out.next = static_cast<uint32_t>(out.pending >> out.npending);
        out.next += out.step;
    }
}

// The stream's last, partial word: its bits behind the last symbol are
// zeros, as they are everywhere behind the stream.
inline void finish(word_writer &out)
{
    if (out.npending)
        *out.next = static_cast<uint32_t>(out.pending << (32 - out.npending));
}

// Every colour byte becomes exactly three output bytes, so an SPI stream
// has no partial byte.
struct byte_writer {
    volatile uint8_t *next;
};

inline void put_symbols(byte_writer &out, uint32_t symbols)
{
    out.next[0] = static_cast<uint8_t>(symbols >> 16);
    out.next[1] = static_cast<uint8_t>(symbols >> 8);
    out.next[2] = static_cast<uint8_t>(symbols);
    out.next += 3;
}

inline void finish(byte_writer &) {}

template <int colours, typename writer>
void encode_leds(const ws2811_channel_t &channel, uint32_t invert_mask, writer &out)
{
    const uint32_t scale = channel.brightness + 1u;
    const uint8_t shifts[4] = {channel.rshift, channel.gshift, channel.bshift, channel.wshift};
    const uint8_t *gamma = channel.gamma;
    for (int i = 0; i < channel.count; i++) {
        const uint32_t w = channel.leds[i];
        for (int j = 0; j < colours; j++) {
            const uint8_t byte = gamma[(((w >> shifts[j]) & 0xFF) * scale) >> 8];
            put_symbols(out, symbol_table[byte] ^ invert_mask);
        }
    }
    finish(out);
}

template <typename writer>
void encode_channel(const ws2811_channel_t &channel, uint32_t invert_mask, writer &out)
{
    if (colours_of(channel) == 4)
        encode_leds<4>(channel, invert_mask, out);
    else
        encode_leds<3>(channel, invert_mask, out);
}

// Data time of one channel in microseconds: 1.25 us per data bit.
uint32_t channel_protocol_time(const ws2811_channel_t *channel)
{
    if (channel->count <= 0)
        return 0;
    // count x colours x 8 bits x 1.25 us, exact in integers.
    return static_cast<uint32_t>(static_cast<uint64_t>(channel->count) * colours_of(*channel) * 10u);
}

} // namespace

bool raw_buffer_size_of(uint32_t freq, int max_count, raw_buffer_size *size)
{
    const uint64_t count = max_count > 0 ? static_cast<uint64_t>(max_count) : 0;
    const uint64_t stream_bits = count * 96u + reset_bits(freq);
    const uint64_t pcm = (stream_bits / 8u & ~uint64_t{7}) + 8u;
    const uint64_t pwm = 2u * pcm;
    // The firmware block adds 32 bytes and rounds up to 4096.
    if (pwm + 32u + 4095u > UINT32_MAX)
        return false;
    size->pcm_bytes = static_cast<uint32_t>(pcm);
    size->pwm_bytes = static_cast<uint32_t>(pwm);
    return true;
}

uint32_t pcm_byte_count(uint32_t freq, int max_count)
{
    raw_buffer_size size{};
    raw_buffer_size_of(freq, max_count, &size);
    return size.pcm_bytes;
}

uint32_t pwm_byte_count(uint32_t freq, int max_count)
{
    raw_buffer_size size{};
    raw_buffer_size_of(freq, max_count, &size);
    return size.pwm_bytes;
}

uint32_t ws2811_encode(const ws2811_t *ws2811, int mode, volatile uint8_t *pxl_raw)
{
    uint32_t protocol_time = 0;
    for (int c = 0; c < 2; c++) {
        const ws2811_channel_t &channel = ws2811->channel[c];
        const uint32_t t = channel_protocol_time(&channel);
        if (t > protocol_time)
            protocol_time = t;
        if (channel.count <= 0)
            continue;
        // PWM inverts in the serialiser; PCM and SPI send inverted symbols.
        const uint32_t invert_mask = channel.invert && mode != PWM ? symbol_bits : 0;
        if (mode == SPI) {
            byte_writer out{pxl_raw};
            encode_channel(channel, invert_mask, out);
        } else {
            word_writer out{reinterpret_cast<volatile uint32_t *>(pxl_raw) + c, mode == PWM ? 2 : 1, 0, 0};
            encode_channel(channel, invert_mask, out);
        }
    }
    return protocol_time;
}

void pwm_raw_init(ws2811_t *ws2811)
{
    volatile uint32_t *words = reinterpret_cast<volatile uint32_t *>(ws2811->device->pxl_raw);
    const uint32_t per_channel = pwm_byte_count(ws2811->freq, ws2811->device->max_count) / 8;
    for (int c = 0; c < 2; c++)
        for (uint32_t i = 0; i < per_channel; i++)
            words[i * 2 + c] = 0;
}

void pcm_raw_init(ws2811_t *ws2811)
{
    volatile uint32_t *words = reinterpret_cast<volatile uint32_t *>(ws2811->device->pxl_raw);
    const uint32_t count = pcm_byte_count(ws2811->freq, ws2811->device->max_count) / 4;
    for (uint32_t i = 0; i < count; i++)
        words[i] = 0;
}
