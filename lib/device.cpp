// What the start-up and teardown paths of every driver mode share: the
// channels' arrays and tables, the mapped register blocks, the release
// of the driver state, and the bounded waits on the hardware. Nothing
// here calls the driver's public operations or its mode units.
#include "device.h"

#include "clk.h"
#include "dma.h"
#include "gpio.h"
#include "mailbox.h"
#include "pcm.h"
#include "platform.h"
#include "pwm.h"

#include <cstdlib>
#include <ctime>

namespace {

constexpr uint32_t DEFAULT_STRIP_TYPE = 0x00100800;  // red, green, blue

// The two channels may share one gamma table: it is freed once.
void free_channel_tables(ws2811_t *ws2811)
{
    ws2811_channel_t *channel = ws2811->channel;
    if (channel[1].gamma != channel[0].gamma)
        free(channel[1].gamma);
    free(channel[0].gamma);
    for (int c = 0; c < 2; c++) {
        free(channel[c].leds);
        channel[c].leds = nullptr;
        channel[c].gamma = nullptr;
    }
}

} // namespace

uint64_t get_microsecond_timestamp()
{
    constexpr clockid_t CLOCK_MONOTONIC_RAW_ID = 4;
    struct timespec t;
    if (sys::current().clock_gettime(CLOCK_MONOTONIC_RAW_ID, &t) != 0)
        return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

uint32_t addr_to_bus(const ws2811_device_t *device, const volatile void *virt)
{
    const uintptr_t offset = reinterpret_cast<uintptr_t>(virt) - reinterpret_cast<uintptr_t>(device->mbox.virt_addr);
    return device->mbox.bus_addr + static_cast<uint32_t>(offset);
}

ws2811_return_t prepare_channel(ws2811_channel_t *channel)
{
    // An empty chain still gets its own (one-word) heap block.
    const size_t words = channel->count > 0 ? static_cast<size_t>(channel->count) : 1;
    channel->leds = static_cast<ws2811_led_t *>(calloc(words, sizeof(ws2811_led_t)));
    if (!channel->leds)
        return WS2811_ERROR_OUT_OF_MEMORY;

    if (!channel->strip_type)
        channel->strip_type = DEFAULT_STRIP_TYPE;

    if (!channel->gamma) {
        channel->gamma = static_cast<uint8_t *>(malloc(256));
        if (!channel->gamma)
            return WS2811_ERROR_OUT_OF_MEMORY;
        for (int x = 0; x < 256; x++)
            channel->gamma[x] = static_cast<uint8_t>(x);
    }

    const uint32_t type = static_cast<uint32_t>(channel->strip_type);
    channel->wshift = static_cast<uint8_t>(type >> 24);
    channel->rshift = static_cast<uint8_t>(type >> 16);
    channel->gshift = static_cast<uint8_t>(type >> 8);
    channel->bshift = static_cast<uint8_t>(type);
    return WS2811_SUCCESS;
}

void unmap_registers(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    const struct {
        volatile void *block;
        uint32_t bytes;
    } blocks[] = {
        {device->dma, sizeof(dma_t)},      {device->pwm, sizeof(pwm_t)},
        {device->pcm, sizeof(pcm_t)},      {device->cm_clk, sizeof(cm_clk_t)},
        {device->gpio, sizeof(gpio_t)},
    };
    for (const auto &b : blocks)
        if (b.block)
            unmapmem(const_cast<void *>(b.block), b.bytes);
}

void release_device(ws2811_t *ws2811)
{
    free_channel_tables(ws2811);
    ws2811_device_t *device = ws2811->device;
    if (!device)
        return;

    if (device->mbox.handle != -1) {
        if (device->mbox.virt_addr)
            unmapmem(device->mbox.virt_addr, device->mbox.size);
        if (device->mbox.mem_ref) {
            mem_unlock(device->mbox.handle, device->mbox.mem_ref);
            mem_free(device->mbox.handle, device->mbox.mem_ref);
        }
        mbox_close(device->mbox.handle);
        device->mbox.handle = -1;
    }

    if (device->spi_fd > 0)
        sys::current().close(device->spi_fd);
    // In SPI mode the raw bit buffer is a heap block of its own.
    if (device->driver_mode == SPI)
        free(const_cast<uint8_t *>(device->pxl_raw));

    free(device);
    ws2811->device = nullptr;
}

ws2811_return_t fail(ws2811_t *ws2811, ws2811_return_t result)
{
    if (ws2811->device)
        unmap_registers(ws2811);
    release_device(ws2811);
    return result;
}
