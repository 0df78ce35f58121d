// Programming the PWM and PCM serialisers, their clocks and the DMA
// control blocks that every frame reuses.
#pragma once

#include "ws2811.h"

#include <cstdint>

// The set-ups return WS2811_ERROR_PWM_SETUP or WS2811_ERROR_PCM_SETUP
// when the clock does not start; the stops report a clock that does not
// stop.
ws2811_return_t setup_pwm(ws2811_t *ws2811);
ws2811_return_t setup_pcm(ws2811_t *ws2811);
void stop_pwm(ws2811_t *ws2811);
void stop_pcm(ws2811_t *ws2811);

// The clock divisor that runs the serialiser at three bits per data bit
// of `freq`, and whether the clock manager can make it.
uint64_t serialiser_clock_divisor(uint32_t freq);
bool serialiser_clock_divisor_fits(uint64_t divisor);
