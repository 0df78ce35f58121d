// The driver state of a running ws2811_t, and what the start-up and
// teardown of every output path share: the channels' arrays and tables,
// the release of everything held, and the bounded waits on the hardware.
#pragma once

#include "backend.h"
#include "platform.h"
#include "ws2811.h"

#include <cstdint>

// Register block layouts (dma, pwm, pcm, gpio, clk units).
typedef struct dma_t dma_t;
typedef struct dma_cb_t dma_cb_t;
typedef struct pwm_t pwm_t;
typedef struct pcm_t pcm_t;
typedef struct gpio_t gpio_t;
typedef struct cm_clk_t cm_clk_t;

enum driver_mode : int {
    PWM = 1,
    PCM = 2,
    SPI = 3,
};

// The DMA-capable block the VideoCore firmware hands out.
typedef struct videocore_mbox {
    int handle;             // mailbox descriptor while a block is held; -1: none
    unsigned int mem_ref;   // the firmware's reference of the block
    unsigned int bus_addr;  // bus address once locked
    unsigned int size;      // bytes, a multiple of 4096
    uint8_t *virt_addr;     // where the block is mapped
} videocore_mbox_t;

typedef struct ws2811_device {
    int driver_mode;
    const backend *output;  // the output path of driver_mode
    volatile uint8_t *pxl_raw;
    volatile dma_t *dma;
    volatile pwm_t *pwm;
    volatile pcm_t *pcm;
    int spi_fd;
    volatile dma_cb_t *dma_cb;  // the first of dma_cb_count chained blocks
    uint32_t dma_cb_addr;
    uint32_t dma_cb_count;
    volatile gpio_t *gpio;
    volatile cm_clk_t *cm_clk;
    videocore_mbox_t mbox;
    int max_count;
    uint32_t spi_bufsiz;  // the most bytes one spidev message carries; 0: not known
    // Units of each channel's stream (words; bytes in SPI mode) that the
    // last frame filled; behind them the buffer holds zeros.
    uint32_t stream_units[2];
    int counts[2];    // each channel's count at start-up: what its LED array holds
    frame_pace pace;  // the frame last started
} ws2811_device_t;

// A public operation given no record, or a record whose driver is not
// running: refused with a line naming the operation.
ws2811_return_t no_record(const char *operation);
ws2811_return_t not_running(const char *operation);

// CLOCK_MONOTONIC_RAW in microseconds; 0 when it cannot be read.
uint64_t get_microsecond_timestamp();

// Bus address at which the DMA engine sees `virt`, an address inside
// the firmware block.
uint32_t addr_to_bus(const videocore_mbox_t &mbox, const volatile void *virt);
inline uint32_t addr_to_bus(const ws2811_device_t *device, const volatile void *virt)
{
    return addr_to_bus(device->mbox, virt);
}

// Opens the mailbox and takes a firmware block of mbox->size bytes
// (mbox->handle -1 before), locked and mapped; on failure what it still
// holds is in `mbox`, for release_firmware_block.
ws2811_return_t acquire_firmware_block(videocore_mbox_t *mbox, const rpi_hw_t *board);
// Unmaps, unlocks and frees the block and closes the mailbox, as far as
// they are held; mbox->handle is -1 afterwards.
void release_firmware_block(videocore_mbox_t *mbox);

// Allocates a channel's LED array and (when the caller gave none) its
// identity gamma table, and takes the colour shifts from its strip type.
ws2811_return_t prepare_channel(ws2811_channel_t *channel);

void unmap_registers(ws2811_t *ws2811);
// Frees the LED arrays and gamma tables (a table both channels share
// once), returns the firmware block, closes the descriptors and frees the
// driver state; `device` is null afterwards.
void release_device(ws2811_t *ws2811);
// Releases everything a failed start-up acquired and returns `result`.
ws2811_return_t fail(ws2811_t *ws2811, ws2811_return_t result);

// The 10 us pause of the register sequences and of the polling.
inline void pause_10us() { sys::current().usleep(10); }

// Polls `ready` every 10 us until it holds or about `max_us` have passed
// (counted in pauses, so a stalled clock cannot stretch it); whether it held.
template <typename Ready>
bool wait_until(Ready ready, uint64_t max_us)
{
    for (uint64_t waited = 0;; waited += 10) {
        if (ready())
            return true;
        if (waited >= max_us)
            return false;
        pause_10us();
    }
}
