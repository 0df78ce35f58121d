// The driver's public operations: start-up, frame output and pacing,
// teardown.
#include "check.h"
#include "clk.h"
#include "dma.h"
#include "gpio.h"
#include "mailbox.h"
#include "pcm.h"
#include "platform.h"
#include "pwm.h"
#include "rpihw.h"
#include "ws2811_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const char *const ret_state_str[] = {
    "Success",
    "Generic failure",
    "Out of memory",
    "Hardware revision is not supported",
    "Memory lock failed",
    "mmap() failed",
    "Unable to map registers into userspace",
    "Unable to initialize GPIO",
    "Unable to initialize PWM",
    "Failed to create mailbox device",
    "DMA error",
    "Selected GPIO not possible",
    "Unable to initialize PCM",
    "Unable to initialize SPI",
    "SPI transfer error",
};

static_assert(sizeof(ret_state_str) / sizeof(ret_state_str[0]) == 15);

constexpr uint32_t VIDEOCORE_L2_ALIAS = 0x40000000;
constexpr uint32_t MEM_FLAG_DIRECT = 0x4;      // uncached alias
constexpr uint32_t MEM_FLAG_L1_NONALLOCATING = 0xC;
constexpr uint32_t BUS_ALIAS_MASK = 0x3FFFFFFF;  // bus address to physical
constexpr uint32_t MEM_LOCK_FAILED = 0xFFFFFFFF;
constexpr clockid_t CLOCK_MONOTONIC_RAW_ID = 4;
// How long a transfer may outlast its frame's data time (bus contention,
// a slow start) before the wait for it gives up.
constexpr uint64_t DMA_WAIT_MARGIN_US = 100000;
constexpr uint32_t PCM_FIFO_BITS = 64 * 32;

// Start of the last frame, for the whole process.
uint64_t previous_timestamp = 0;

uint64_t get_microsecond_timestamp()
{
    struct timespec t;
    if (sys::current().clock_gettime(CLOCK_MONOTONIC_RAW_ID, &t) != 0)
        return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

ws2811_return_t not_running(const char *operation)
{
    fprintf(stderr, "%s: the driver is not running\n", operation);
    return WS2811_ERROR_GENERIC;
}

int map_registers(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    const uint32_t base = ws2811->rpi_hw->periph_base;
    device->dma = static_cast<volatile dma_t *>(mapmem(base + dmanum_to_offset(ws2811->dmanum), sizeof(dma_t), "/dev/mem"));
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

// A channel left running by an earlier program (killed, or never
// stopped) goes on feeding the serialiser when it is only paused: its
// block is abandoned and the channel reset before anything is programmed.
// The serialiser set-up then clears the FIFO of what it had sent there.
void dma_take_over(ws2811_t *ws2811)
{
    volatile dma_t *dma = ws2811->device->dma;
    dma->cs = DMA_CS_ABORT;
    pause_10us();
    dma->cs = DMA_CS_RESET;
    pause_10us();
}

int gpio_init(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    for (int c = 0; c < 2; c++) {
        const int pinnum = ws2811->channel[c].gpionum;
        if (!pinnum)
            continue;
        int altnum;
        switch (device->driver_mode) {
        case PWM:
            altnum = pwm_pin_alt(c, pinnum);
            break;
        case PCM:
            altnum = pcm_pin_alt(PCM_DOUT, pinnum);
            break;
        default:
            return -1;
        }
        if (altnum < 0)
            return -1;
        gpio_function_set(device->gpio, static_cast<uint8_t>(pinnum), static_cast<uint8_t>(altnum));
    }
    return 0;
}

void dma_start(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    volatile dma_t *dma = device->dma;

    dma->cs = DMA_CS_RESET;
    pause_10us();
    dma->cs = DMA_CS_INT | DMA_CS_END;
    pause_10us();
    dma->conblk_ad = device->dma_cb_addr;
    dma->debug = DMA_DEBUG_READ_ERROR | DMA_DEBUG_FIFO_ERROR | DMA_DEBUG_READ_LAST_NOT_SET_ERROR;
    dma->cs = DMA_CS_WAIT_OUTSTANDING_WRITES | DMA_CS_PANIC_PRIORITY(15) | DMA_CS_PRIORITY(15) | DMA_CS_ACTIVE;

    if (device->driver_mode == PCM)
        device->pcm->cs = device->pcm->cs | PCM_CS_TXON;
}

} // namespace

const char *ws2811_get_return_t_str(const ws2811_return_t state)
{
    if (state < WS2811_ERROR_SPI_TRANSFER || state > WS2811_SUCCESS)
        return "";
    return ret_state_str[-state];
}

ws2811_return_t ws2811_init(ws2811_t *ws2811)
{
    const ws2811_return_t running = judge_not_running(ws2811);
    if (running != WS2811_SUCCESS)
        return running;
    // The LED arrays are the driver's: whatever pointer the caller left is dropped.
    ws2811->channel[0].leds = nullptr;
    ws2811->channel[1].leds = nullptr;

    // Everything the configuration alone decides is refused before anything is acquired.
    const ws2811_return_t fields = judge_fields(ws2811);
    if (fields != WS2811_SUCCESS)
        return fields;

    ws2811->rpi_hw = rpi_hw_detect();
    if (!ws2811->rpi_hw)
        return WS2811_ERROR_HW_NOT_SUPPORTED;

    driver_plan plan;
    const ws2811_return_t judged = judge_on_board(ws2811, ws2811->rpi_hw, false, &plan);
    if (judged != WS2811_SUCCESS)
        return fail(ws2811, judged);

    ws2811->device = static_cast<ws2811_device_t *>(calloc(1, sizeof(ws2811_device_t)));
    if (!ws2811->device)
        return fail(ws2811, WS2811_ERROR_OUT_OF_MEMORY);
    ws2811_device_t *device = ws2811->device;
    device->mbox.handle = -1;
    apply_pin_choice(ws2811, plan.pins);
    device->max_count = plan.max_count;

    if (device->driver_mode == SPI) {
        const ws2811_return_t result = spi_init(ws2811);
        return result == WS2811_SUCCESS ? result : fail(ws2811, result);
    }

    // The control blocks lead the firmware block, the raw bit buffer follows.
    device->dma_cb_count = plan.dma_cb_count;
    const uint64_t cb_bytes = uint64_t{DMA_CB_BYTES} * device->dma_cb_count;
    device->mbox.size = plan.mbox_size;

    device->mbox.handle = mbox_open();
    if (device->mbox.handle == -1)
        return fail(ws2811, WS2811_ERROR_MAILBOX_DEVICE);

    const uint32_t flags =
        ws2811->rpi_hw->videocore_base == VIDEOCORE_L2_ALIAS ? MEM_FLAG_L1_NONALLOCATING : MEM_FLAG_DIRECT;
    device->mbox.mem_ref = mem_alloc(device->mbox.handle, device->mbox.size, FIRMWARE_BLOCK_ALIGN, flags);
    if (device->mbox.mem_ref == 0)
        return fail(ws2811, WS2811_ERROR_OUT_OF_MEMORY);

    // The firmware answers a lock it refuses with 0, never a block's bus
    // address; taken for one, it would put the control block and the
    // frames at physical address 0. A block off the alignment asked for
    // would put the control block off the 32-byte grid the DMA engine
    // needs. Whatever the firmware did, the block is unlocked and released.
    device->mbox.bus_addr = mem_lock(device->mbox.handle, device->mbox.mem_ref);
    const bool locked = device->mbox.bus_addr != MEM_LOCK_FAILED && device->mbox.bus_addr != 0;
    if (!locked || device->mbox.bus_addr % FIRMWARE_BLOCK_ALIGN) {
        if (locked)
            fprintf(stderr, "ws2811_init: the firmware locked the block at bus address %08x, off the %u-byte grid\n",
                    device->mbox.bus_addr, static_cast<unsigned>(FIRMWARE_BLOCK_ALIGN));
        mem_unlock(device->mbox.handle, device->mbox.mem_ref);
        mem_free(device->mbox.handle, device->mbox.mem_ref);
        device->mbox.mem_ref = 0;
        return fail(ws2811, WS2811_ERROR_MEM_LOCK);
    }

    device->mbox.virt_addr =
        static_cast<uint8_t *>(mapmem(device->mbox.bus_addr & BUS_ALIAS_MASK, device->mbox.size, "/dev/mem"));
    if (!device->mbox.virt_addr)
        return fail(ws2811, WS2811_ERROR_MMAP);

    for (ws2811_channel_t &channel : ws2811->channel) {
        const ws2811_return_t result = prepare_channel(&channel);
        if (result != WS2811_SUCCESS)
            return fail(ws2811, result);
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
        return fail(ws2811, WS2811_ERROR_MAP_REGISTERS);
    dma_take_over(ws2811);
    if (gpio_init(ws2811) < 0)
        return fail(ws2811, WS2811_ERROR_GPIO_INIT);

    const ws2811_return_t result = device->driver_mode == PWM ? setup_pwm(ws2811) : setup_pcm(ws2811);
    return result == WS2811_SUCCESS ? result : fail(ws2811, result);
}

void ws2811_fini(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    if (!device)
        return;
    ws2811_wait(ws2811);

    switch (device->driver_mode) {
    case PWM:
        stop_pwm(ws2811);
        break;
    case PCM: {
        // Let the transmitter drain before its clock stops.
        volatile pcm_t *pcm = device->pcm;
        const uint64_t drain_us = uint64_t{PCM_FIFO_BITS} * 1000000 / (3 * uint64_t{ws2811->freq});
        if (!wait_until([pcm] { return (pcm->cs & PCM_CS_TXE) != 0; }, 2 * drain_us + 10000))
            fprintf(stderr, "ws2811_fini: the PCM FIFO does not run empty\n");
        stop_pcm(ws2811);
        break;
    }
    default:
        break;
    }

    unmap_registers(ws2811);
    release_device(ws2811);
}

void ws2811_cleanup(ws2811_t *ws2811) { release_device(ws2811); }

ws2811_return_t ws2811_wait(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    if (!device)
        return not_running("ws2811_wait");
    if (device->driver_mode == SPI)
        return WS2811_SUCCESS;

    volatile dma_t *dma = device->dma;
    const uint64_t max_us = 2 * uint64_t{device->frame_time_us} + DMA_WAIT_MARGIN_US;
    const bool ended = wait_until([dma] { return (dma->cs & (DMA_CS_ACTIVE | DMA_CS_ERROR)) != DMA_CS_ACTIVE; }, max_us);

    if (dma->cs & DMA_CS_ERROR) {
        fprintf(stderr, "DMA Error: %08x\n", static_cast<unsigned>(dma->debug));
        return WS2811_ERROR_DMA;
    }
    if (!ended) {
        fprintf(stderr, "DMA Error: the transfer still runs after %llu us\n", static_cast<unsigned long long>(max_us));
        return WS2811_ERROR_DMA;
    }
    return WS2811_SUCCESS;
}

ws2811_return_t ws2811_render(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    if (!device)
        return not_running("ws2811_render");
    const uint32_t protocol_time = ws2811_encode(ws2811, device->driver_mode, device->pxl_raw);

    ws2811_return_t result = ws2811_wait(ws2811);
    if (result != WS2811_SUCCESS)
        return result;

    if (ws2811->render_wait_time != 0) {
        const uint64_t time_diff = get_microsecond_timestamp() - previous_timestamp;
        if (ws2811->render_wait_time > time_diff)
            sys::current().usleep(static_cast<uint32_t>(ws2811->render_wait_time - time_diff));
    }

    if (device->driver_mode == SPI)
        result = spi_transfer(ws2811);
    else
        dma_start(ws2811);
    device->frame_time_us = protocol_time;

    previous_timestamp = get_microsecond_timestamp();
    ws2811->render_wait_time = static_cast<uint32_t>(protocol_time + 300);
    return result;
}
