// Driver internals shared by the library's units, its tests and its
// benchmarks. Not part of the public interface.
#pragma once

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
    uint32_t frame_time_us;  // data time of the frame last started
} ws2811_device_t;

// Sizes of the raw bit buffer for `max_count` LEDs at `freq`.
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
// chooses by chain length and processor.
enum class encode_path { automatic, direct, frame_table, vector };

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


// Judges channel 0's pin against the board and chooses the driver mode
// (pincheck unit): 0 with device->driver_mode set, channel 1 kept or
// cleared; -1 after the diagnostic, if any.
int check_hwver_and_gpionum(ws2811_t *ws2811);
int set_driver_mode(ws2811_t *ws2811, int gpionum);

// Device unit, below the public operations and the mode units: what
// every driver mode's start-up and teardown share.

// Bus address at which the DMA engine sees `virt`, an address inside
// the firmware block.
uint32_t addr_to_bus(const ws2811_device_t *device, const volatile void *virt);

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

// Serialiser unit: clock, serialiser and the DMA control blocks. The
// set-ups return WS2811_ERROR_PWM_SETUP or WS2811_ERROR_PCM_SETUP when
// the clock does not start; the stops report a clock that does not stop.
ws2811_return_t setup_pwm(ws2811_t *ws2811);
ws2811_return_t setup_pcm(ws2811_t *ws2811);
void stop_pwm(ws2811_t *ws2811);
void stop_pcm(ws2811_t *ws2811);
// The clock divisor that runs the serialiser at three bits per data bit
// of `freq`, and whether the clock manager can make it.
uint64_t serialiser_clock_divisor(uint32_t freq);
bool serialiser_clock_divisor_fits(uint64_t divisor);

// SPI unit: the whole start-up of SPI mode (on failure the caller
// releases what it took), and one frame's transfer.
ws2811_return_t spi_init(ws2811_t *ws2811);
ws2811_return_t spi_transfer(ws2811_t *ws2811);
// spidev's buffer size, the most bytes one message carries, when the
// module parameter can be read.
bool spidev_bufsiz(uint32_t *bufsiz);
// The most LEDs, up to `count`, whose message fits `bufsiz` bytes.
int spi_leds_fitting(uint32_t freq, int count, uint32_t bufsiz);
