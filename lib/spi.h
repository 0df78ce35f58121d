// The SPI output path: one chain on the SPI controller's data out
// (GPIO 10), each frame one blocking transfer through the kernel's spidev.
#pragma once

#include "backend.h"

#include <cstdint>

extern const backend spi_backend;

// spidev's buffer size, the most bytes one message carries, when the
// module parameter can be read.
bool spidev_bufsiz(uint32_t *bufsiz);
// Refuses a chain of `max_count` LEDs (channel 1 as it stays) whose
// message, with the colours its strip type has now, spidev's buffer
// cannot carry; `fallback_bufsiz` (0: none) stands in for a buffer size
// that cannot be read.
ws2811_return_t spi_check_size(const ws2811_t *ws2811, int max_count, uint32_t fallback_bufsiz);
// The most LEDs of `colours` colour bytes, up to `count`, whose message
// fits `bufsiz` bytes.
int spi_leds_fitting(uint32_t freq, int colours, int count, uint32_t bufsiz);
