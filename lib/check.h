// Judging a configuration before anything is acquired: every refusal
// ws2811_init makes of the record's fields, with its result and line,
// and what the driver then sets up. ws2811_check runs the same
// judgement without touching the hardware.
#pragma once

#include "holds.h"
#include "pincheck.h"
#include "ws2811.h"

#include <cstdint>

// The firmware block: the chained control blocks first, then the raw bit
// buffer, in whole aligned pages.
constexpr uint32_t FIRMWARE_BLOCK_ALIGN = 4096;
constexpr uint32_t DMA_CB_BYTES = 32;

// What a configuration sets up on the board it was judged for.
struct driver_plan {
    pin_choice pins;
    int max_count;          // the larger count, channel 1 as it stays
    uint32_t dma_cb_count;  // PWM and PCM: chained control blocks
    uint32_t mbox_size;     // PWM and PCM: bytes of the firmware block
};

// A record whose driver is running is refused a second start-up.
ws2811_return_t judge_not_running(const ws2811_t *ws2811);
// Refusals of the record's own fields, before the board is known.
ws2811_return_t judge_fields(const ws2811_t *ws2811);

// Refusals on `board`, in ws2811_init's order; `plan` on success. A
// foreign board (not the one running) takes spidev's default buffer
// where this machine has no spidev to ask.
ws2811_return_t judge_on_board(const ws2811_t *ws2811, const rpi_hw_t *board, bool foreign_board, driver_plan *plan);
// What the output `plan` sets up holds while it runs: its serialiser,
// its DMA channel (none for SPI) and the pins it switches.
output_hold serial_hold(const ws2811_t *ws2811, const driver_plan &plan, const void *instance);
