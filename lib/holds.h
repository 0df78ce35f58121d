// What the outputs running in this process hold of the SoC: each pin,
// each DMA channel and each serialiser (PWM, PCM, SPI, SMI) belongs to
// one output at a time.
#pragma once

#include "ws2811.h"

#include <cstdint>

enum class output_unit { pwm, pcm, spi, smi };

struct output_hold {
    const void *instance;  // the driver state of the running record
    const char *record;    // "ws2811_t" or "ws2811_parallel_t"
    output_unit unit;
    int dmanum;            // -1: none (SPI)
    uint64_t pins;         // bit n: GPIO n
};

// Whether `wanted` shares nothing with the outputs running in this
// process, leaving out `excluded`'s (a running record judged for its own
// restart; null: none). Refused with a line on standard error for what
// it would share first: the serialiser (WS2811_ERROR_PWM_SETUP,
// WS2811_ERROR_PCM_SETUP, WS2811_ERROR_SPI_SETUP; WS2811_ERROR_DMA for the
// SMI), the DMA channel (WS2811_ERROR_DMA), a pin (WS2811_ERROR_ILLEGAL_GPIO).
ws2811_return_t judge_hold(const output_hold &wanted, const void *excluded, const char *operation);
// The same judgement; on success `wanted` is held until release_hold of
// its instance.
ws2811_return_t take_hold(const output_hold &wanted, const char *operation);
// What `instance` holds goes back; nothing when it holds nothing.
void release_hold(const void *instance);
