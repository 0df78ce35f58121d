// The PWM and PCM output paths: the firmware block holding the DMA
// control blocks and the raw bit buffer, the mapped registers, the pins,
// and each frame's start of the DMA channel and wait for its end.
#include "dma_output.h"

#include "check.h"
#include "clk.h"
#include "device.h"
#include "dma.h"
#include "encode.h"
#include "gpio.h"
#include "mailbox.h"
#include "pcm.h"
#include "pwm.h"
#include "rpihw.h"
#include "serialiser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t PCM_FIFO_BITS = 64 * 32;

int map_registers(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    const uint32_t base = ws2811->rpi_hw->periph_base;
    const uint32_t dma_offset = dmanum_to_offset(ws2811->dmanum);
    if (!dma_offset)
        return -1;

    device->dma = static_cast<volatile dma_t *>(mapmem(base + dma_offset, sizeof(dma_t), "/dev/mem"));
    if (!device->dma)
        return -1;

    if (device->driver_mode == PWM) {
        device->pwm = static_cast<volatile pwm_t *>(mapmem(base + PWM_OFFSET, sizeof(pwm_t), "/dev/mem"));
        if (!device->pwm)
            return -1;
    } else {
        device->pcm = static_cast<volatile pcm_t *>(mapmem(base + PCM_OFFSET, sizeof(pcm_t), "/dev/mem"));
        if (!device->pcm)
            return -1;
    }

    device->gpio = static_cast<volatile gpio_t *>(mapmem(base + GPIO_OFFSET, sizeof(gpio_t), "/dev/mem"));
    if (!device->gpio)
        return -1;

    const uint32_t clk_offset = device->driver_mode == PWM ? CM_PWM_OFFSET : CM_PCM_OFFSET;
    device->cm_clk = static_cast<volatile cm_clk_t *>(mapmem(base + clk_offset, sizeof(cm_clk_t), "/dev/mem"));
    if (!device->cm_clk)
        return -1;

    return 0;
}

int gpio_init(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    for (int c = 0; c < 2; c++) {
        const int pinnum = ws2811->channel[c].gpionum;
        if (!pinnum)
            continue;
        const int altnum = device->driver_mode == PWM ? pwm_pin_alt(c, pinnum) : pcm_pin_alt(PCM_DOUT, pinnum);
        if (altnum < 0)
            return -1;
        gpio_function_set(device->gpio, static_cast<uint8_t>(pinnum), static_cast<uint8_t>(altnum));
    }
    return 0;
}

// The firmware block with the control blocks in front of the raw bit
// buffer, the channels' arrays, the registers and the pins; then the
// serialiser.
ws2811_return_t setup_dma_output(ws2811_t *ws2811, ws2811_return_t (*setup_serialiser)(ws2811_t *))
{
    ws2811_device_t *device = ws2811->device;
    // The configuration was judged before: the clock divisor fits, and the
    // block's size and its control blocks are laid out.
    const uint64_t cb_bytes = uint64_t{DMA_CB_BYTES} * device->dma_cb_count;

    const ws2811_return_t block = acquire_firmware_block(&device->mbox, ws2811->rpi_hw);
    if (block != WS2811_SUCCESS)
        return block;

    for (ws2811_channel_t &channel : ws2811->channel) {
        const ws2811_return_t result = prepare_channel(&channel);
        if (result != WS2811_SUCCESS)
            return result;
    }

    device->dma_cb = reinterpret_cast<volatile dma_cb_t *>(device->mbox.virt_addr);
    device->pxl_raw = device->mbox.virt_addr + cb_bytes;

    if (device->driver_mode == PWM)
        pwm_raw_init(ws2811);
    else
        pcm_raw_init(ws2811);

    memset(const_cast<dma_cb_t *>(device->dma_cb), 0, cb_bytes);
    device->dma_cb_addr = addr_to_bus(device, device->dma_cb);

    if (map_registers(ws2811) < 0)
        return WS2811_ERROR_MAP_REGISTERS;
    dma_take_over(ws2811->device->dma);
    if (gpio_init(ws2811) < 0)
        return WS2811_ERROR_GPIO_INIT;

    return setup_serialiser(ws2811);
}

ws2811_return_t setup_pwm_output(ws2811_t *ws2811) { return setup_dma_output(ws2811, setup_pwm); }
ws2811_return_t setup_pcm_output(ws2811_t *ws2811) { return setup_dma_output(ws2811, setup_pcm); }

// The chained control blocks carry the frame's bytes and end with it;
// their sources, one block's length apart, stay as set up.
void size_transfer(ws2811_t *ws2811, uint32_t bytes)
{
    ws2811_device_t *device = ws2811->device;
    const uint32_t block_bytes = dma_max_block_bytes(ws2811->dmanum);
    const uint32_t blocks = std::max<uint32_t>(1, bytes / block_bytes + (bytes % block_bytes != 0));
    for (uint32_t i = 0; i < blocks; i++) {
        volatile dma_cb_t *dma_cb = &device->dma_cb[i];
        const bool last = i + 1 == blocks;
        dma_cb->txfr_len = last ? bytes - i * block_bytes : block_bytes;
        dma_cb->nextconbk = last ? 0 : addr_to_bus(device, &device->dma_cb[i + 1]);
    }
}

// How long the serialiser takes for one stream of `stream_bytes`, less
// what its FIFO still holds once the DMA engine has written the last
// word: the PCM's request level keeps its 64 words full, the PWM's only
// a few words.
uint32_t transfer_time_us(const ws2811_t *ws2811, uint32_t stream_bytes)
{
    const uint64_t queued_bits = ws2811->device->driver_mode == PCM ? PCM_FIFO_BITS : 0;
    const uint64_t bits = uint64_t{stream_bytes} * 8;
    if (bits <= queued_bits)
        return 0;
    // One output bit per `divisor` cycles of the oscillator.
    const uint64_t cycles = (bits - queued_bits) * serialiser_clock_divisor(ws2811->freq);
    return static_cast<uint32_t>(std::min<uint64_t>(cycles * 10 / (OSC_FREQ / 100000), UINT32_MAX));
}

ws2811_return_t start_dma(ws2811_t *ws2811, const frame_size &frame)
{
    ws2811_device_t *device = ws2811->device;
    volatile dma_t *dma = device->dma;
    size_transfer(ws2811, frame.bytes);
    device->pace.transfer_us = transfer_time_us(ws2811, device->driver_mode == PWM ? frame.bytes / 2 : frame.bytes);

    dma_start(dma, device->dma_cb_addr);

    if (device->driver_mode == PCM)
        device->pcm->cs = device->pcm->cs | PCM_CS_TXON;
    return WS2811_SUCCESS;
}

ws2811_return_t wait_dma(ws2811_t *ws2811) { return dma_wait_idle(ws2811->device->dma, ws2811->device->pace); }

void stop_pwm_output(ws2811_t *ws2811) { stop_pwm(ws2811); }

// The transmitter drains its FIFO before its clock stops.
void stop_pcm_output(ws2811_t *ws2811)
{
    volatile pcm_t *pcm = ws2811->device->pcm;
    const uint64_t drain_us = uint64_t{PCM_FIFO_BITS} * 1000000 / (3 * uint64_t{ws2811->freq});
    if (!wait_until([pcm] { return (pcm->cs & PCM_CS_TXE) != 0; }, 2 * drain_us + 10000))
        fprintf(stderr, "ws2811_fini: the PCM FIFO does not run empty\n");
    stop_pcm(ws2811);
}

} // namespace

const backend pwm_backend = {"PWM", false, setup_pwm_output, start_dma, wait_dma, stop_pwm_output};
const backend pcm_backend = {"PCM", false, setup_pcm_output, start_dma, wait_dma, stop_pcm_output};
