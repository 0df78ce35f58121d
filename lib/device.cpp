// What the start-up and teardown paths of every driver mode share: the
// channels' arrays and tables, the mapped register blocks, the release
// of the driver state, and the bounded waits on the hardware. Nothing
// here calls the driver's public operations or its mode units.
#include "device.h"

#include "check.h"
#include "clk.h"
#include "dma.h"
#include "gpio.h"
#include "holds.h"
#include "mailbox.h"
#include "pcm.h"
#include "platform.h"
#include "pwm.h"
#include "rpihw.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr uint32_t DEFAULT_STRIP_TYPE = 0x00100800;  // red, green, blue

constexpr uint32_t VIDEOCORE_L2_ALIAS = 0x40000000;
constexpr uint32_t MEM_FLAG_DIRECT = 0x4;  // uncached alias
constexpr uint32_t MEM_FLAG_L1_NONALLOCATING = 0xC;
constexpr uint32_t BUS_ALIAS_MASK = 0x3FFFFFFF;  // bus address to physical
constexpr uint32_t MEM_LOCK_FAILED = 0xFFFFFFFF;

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

ws2811_return_t no_record(const char *operation)
{
    fprintf(stderr, "%s: no record (NULL)\n", operation);
    return WS2811_ERROR_GENERIC;
}

ws2811_return_t not_running(const char *operation)
{
    fprintf(stderr, "%s: the driver is not running\n", operation);
    return WS2811_ERROR_GENERIC;
}

uint64_t get_microsecond_timestamp()
{
    constexpr clockid_t CLOCK_MONOTONIC_RAW_ID = 4;
    struct timespec t;
    if (sys::current().clock_gettime(CLOCK_MONOTONIC_RAW_ID, &t) != 0)
        return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

uint32_t addr_to_bus(const videocore_mbox_t &mbox, const volatile void *virt)
{
    const uintptr_t offset = reinterpret_cast<uintptr_t>(virt) - reinterpret_cast<uintptr_t>(mbox.virt_addr);
    return mbox.bus_addr + static_cast<uint32_t>(offset);
}

ws2811_return_t acquire_firmware_block(videocore_mbox_t *mbox, const rpi_hw_t *board)
{
    mbox->handle = mbox_open();
    if (mbox->handle == -1)
        return WS2811_ERROR_MAILBOX_DEVICE;

    const uint32_t flags = board->videocore_base == VIDEOCORE_L2_ALIAS ? MEM_FLAG_L1_NONALLOCATING : MEM_FLAG_DIRECT;
    mbox->mem_ref = mem_alloc(mbox->handle, mbox->size, FIRMWARE_BLOCK_ALIGN, flags);
    if (mbox->mem_ref == 0)
        return WS2811_ERROR_OUT_OF_MEMORY;

    // The firmware answers a lock it refuses with 0, never a block's bus
    // address; taken for one, it would put the control block and the
    // frames at physical address 0. A block off the alignment asked for
    // would put the control block off the 32-byte grid the DMA engine
    // needs. Whatever the firmware did, the block is unlocked and released.
    mbox->bus_addr = mem_lock(mbox->handle, mbox->mem_ref);
    const bool locked = mbox->bus_addr != MEM_LOCK_FAILED && mbox->bus_addr != 0;
    if (!locked || mbox->bus_addr % FIRMWARE_BLOCK_ALIGN) {
        if (locked)
            fprintf(stderr, "ws2811_init: the firmware locked the block at bus address %08x, off the %u-byte grid\n",
                    mbox->bus_addr, static_cast<unsigned>(FIRMWARE_BLOCK_ALIGN));
        mem_unlock(mbox->handle, mbox->mem_ref);
        mem_free(mbox->handle, mbox->mem_ref);
        mbox->mem_ref = 0;
        return WS2811_ERROR_MEM_LOCK;
    }

    mbox->virt_addr = static_cast<uint8_t *>(mapmem(mbox->bus_addr & BUS_ALIAS_MASK, mbox->size, "/dev/mem"));
    if (!mbox->virt_addr)
        return WS2811_ERROR_MMAP;
    return WS2811_SUCCESS;
}

void release_firmware_block(videocore_mbox_t *mbox)
{
    if (mbox->handle == -1)
        return;
    if (mbox->virt_addr)
        unmapmem(mbox->virt_addr, mbox->size);
    if (mbox->mem_ref) {
        mem_unlock(mbox->handle, mbox->mem_ref);
        mem_free(mbox->handle, mbox->mem_ref);
    }
    mbox_close(mbox->handle);
    mbox->handle = -1;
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

    release_firmware_block(&device->mbox);
    release_hold(device);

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
