// The encoding pass: colour words to the three-bit symbols of the raw
// bit buffer, and the buffer's sizes.
#include "ws2811_internal.h"

namespace {

constexpr uint32_t four_colour_mask = 0xF0000000u;

// Output bits that fill the 55 us reset interval, as 32-bit arithmetic
// gives them.
uint32_t reset_bits(uint32_t freq) { return (freq * 165u) / 1000000u; }

int colours_of(const ws2811_channel_t &channel)
{
    return (static_cast<uint32_t>(channel.strip_type) & four_colour_mask) ? 4 : 3;
}

// Writes one channel's stream, one output bit at a time. Each bit of a
// word is computed into the whole word first and stored with one write,
// so a DMA read never sees a bit cleared on its way to 1.
void encode_channel(const ws2811_channel_t &channel, int c, int mode, volatile uint8_t *pxl_raw)
{
    const uint32_t scale = channel.brightness + 1u;
    const int colours = colours_of(channel);
    const bool inverted = channel.invert && mode != PWM;
    const uint8_t symbols[2] = {
        static_cast<uint8_t>(inverted ? 0b011 : 0b100),  // data bit 0
        static_cast<uint8_t>(inverted ? 0b001 : 0b110),  // data bit 1
    };
    volatile uint32_t *words = reinterpret_cast<volatile uint32_t *>(pxl_raw);
    const int step = mode == PWM ? 2 : 1;
    uint32_t index = mode == SPI ? 0 : static_cast<uint32_t>(c);
    int bitpos = mode == SPI ? 7 : 31;

    for (int i = 0; i < channel.count; i++) {
        const uint32_t w = channel.leds[i];
        const uint8_t shifts[4] = {channel.rshift, channel.gshift, channel.bshift, channel.wshift};
        uint8_t bytes[4];
        for (int j = 0; j < colours; j++)
            bytes[j] = channel.gamma[(((w >> shifts[j]) & 0xFF) * scale) >> 8];

        for (int j = 0; j < colours; j++) {
            for (int k = 7; k >= 0; k--) {
                const uint8_t symbol = symbols[(bytes[j] >> k) & 1];
                for (int b = 2; b >= 0; b--) {
                    const uint32_t bit = (symbol >> b) & 1u;
                    if (mode == SPI) {
                        uint8_t v = pxl_raw[index];
                        v = static_cast<uint8_t>((v & ~(1u << bitpos)) | (bit << bitpos));
                        pxl_raw[index] = v;
                    } else {
                        uint32_t v = words[index];
                        v = (v & ~(1u << bitpos)) | (bit << bitpos);
                        words[index] = v;
                    }
                    if (--bitpos < 0) {
                        index += mode == SPI ? 1 : step;
                        bitpos = mode == SPI ? 7 : 31;
                    }
                }
            }
        }
    }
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

uint32_t channel_protocol_time(const ws2811_channel_t *channel)
{
    if (channel->count <= 0)
        return 0;
    // count x colours x 8 bits x 1.25 us, exact in integers.
    return static_cast<uint32_t>(static_cast<uint64_t>(channel->count) * colours_of(*channel) * 10u);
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
        encode_channel(channel, c, mode, pxl_raw);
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
