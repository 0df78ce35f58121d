// The encoding pass: colour words to the three-bit symbols of the raw
// bit buffer, and the buffer's sizes.
#pragma once

#include "ws2811.h"

#include <cstdint>

// One frame as it goes out: the first `bytes` of the raw bit buffer, of
// which the LEDs' data takes `data_us` on the wire.
struct frame_size {
    uint32_t bytes;
    uint32_t data_us;
};

// Colour bytes an LED of `channel` takes: 4 when its strip type names a
// fourth colour, else 3.
int colours_of(const ws2811_channel_t &channel);

// Bytes of one stream carrying `colour_bytes` colour bytes at `freq`:
// their symbols, the reset bits and the padding to whole 8-byte groups.
uint32_t stream_bytes(uint32_t freq, uint64_t colour_bytes);

// What the frame that `ws2811` holds now sends in driver mode `mode`: one
// stream as long as its longest channel's (two, interleaved, in PWM mode)
// and that channel's data time.
frame_size frame_size_of(const ws2811_t *ws2811, int mode);

// Encodes the frame into the running driver's raw bit buffer, clears
// what an earlier, longer frame left behind each stream, and returns its
// size.
frame_size encode_frame(ws2811_t *ws2811);

// Sizes of the raw bit buffer for `max_count` LEDs at `freq`: a stream for
// four-colour LEDs, whatever the strip types, since they may change
// between frames.
struct raw_buffer_size {
    uint32_t pcm_bytes;  // one stream: PCM and SPI modes
    uint32_t pwm_bytes;  // two interleaved streams: PWM mode
};

// Computes both sizes. Returns false when the buffer, together with the
// 32-byte control block and the rounding to whole 4096-byte pages of the
// firmware block, does not fit 32 bits: such a count must be refused.
bool raw_buffer_size_of(uint32_t freq, int max_count, raw_buffer_size *size);

// The sizes for counts that raw_buffer_size_of accepts.
uint32_t pcm_byte_count(uint32_t freq, int max_count);
uint32_t pwm_byte_count(uint32_t freq, int max_count);

// The ways through the encoding pass, all with the same output:
// `direct` from the channel's gamma table, `frame_table` through a table
// of every colour byte value's symbols built for the frame, `vector`
// through byte shuffles of the processor's vector unit. `automatic`
// chooses by chain length and processor; `portable` by chain length alone,
// as automatic does on a processor without the vector unit.
enum class encode_path { automatic, portable, direct, frame_table, vector };

// Whether this processor has `path`; one it lacks falls back to `direct`.
bool encode_path_available(encode_path path);

// Encodes both channels of `ws2811` into `pxl_raw` in the layout of
// `mode` and returns the frame's protocol time in microseconds. Each word
// (byte in SPI mode) of a stream is stored once, whole, and the buffer is
// never read; the last partial word is stored with zeros behind the last
// symbol, and nothing after a stream, nor the other channel's words, is
// written.
uint32_t ws2811_encode(const ws2811_t *ws2811, int mode, volatile uint8_t *pxl_raw,
                       encode_path path = encode_path::automatic);
