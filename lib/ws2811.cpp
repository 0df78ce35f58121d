// The driver's public operations: start-up, frame output and pacing,
// teardown.
#include "clk.h"
#include "dma.h"
#include "gpio.h"
#include "mailbox.h"
#include "pcm.h"
#include "platform.h"
#include "pwm.h"
#include "rpihw.h"
#include "ws2811_internal.h"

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

constexpr uint32_t DEFAULT_STRIP_TYPE = 0x00100800;  // red, green, blue
constexpr uint32_t FIRMWARE_BLOCK_ALIGN = 4096;
constexpr uint32_t DMA_CB_BYTES = 32;
constexpr uint32_t VIDEOCORE_L2_ALIAS = 0x40000000;
constexpr uint32_t MEM_FLAG_DIRECT = 0x4;      // uncached alias
constexpr uint32_t MEM_FLAG_L1_NONALLOCATING = 0xC;
constexpr uint32_t BUS_ALIAS_MASK = 0x3FFFFFFF;  // bus address to physical
constexpr uint32_t MEM_LOCK_FAILED = 0xFFFFFFFF;
constexpr clockid_t CLOCK_MONOTONIC_RAW_ID = 4;

constexpr uint32_t DMA_BLOCK_BYTES = sizeof(dma_t);
constexpr uint32_t PWM_BLOCK_BYTES = sizeof(pwm_t);
constexpr uint32_t PCM_BLOCK_BYTES = sizeof(pcm_t);
constexpr uint32_t GPIO_BLOCK_BYTES = sizeof(gpio_t);
constexpr uint32_t CM_CLK_BLOCK_BYTES = sizeof(cm_clk_t);

// Start of the last frame, for the whole process.
uint64_t previous_timestamp = 0;

uint64_t get_microsecond_timestamp()
{
    struct timespec t;
    if (sys::current().clock_gettime(CLOCK_MONOTONIC_RAW_ID, &t) != 0)
        return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

int max_channel_led_count(const ws2811_t *ws2811)
{
    int max = 0;
    for (const ws2811_channel_t &channel : ws2811->channel)
        if (channel.count > max)
            max = channel.count;
    return max;
}

// Whether a channel's count can be driven at all: the raw bit buffer for
// it must fit 32-bit sizes.
bool count_fits(const ws2811_t *ws2811, int c)
{
    const int count = ws2811->channel[c].count;
    raw_buffer_size size;
    if (count >= 0 && raw_buffer_size_of(ws2811->freq, count, &size))
        return true;
    fprintf(stderr, "ws2811_init: %d LEDs on channel %d cannot be driven\n", count, c);
    return false;
}

int map_registers(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    const uint32_t base = ws2811->rpi_hw->periph_base;
    const uint32_t dma_offset = dmanum_to_offset(ws2811->dmanum);
    if (!dma_offset)
        return -1;

    device->dma = static_cast<volatile dma_t *>(mapmem(base + dma_offset, DMA_BLOCK_BYTES, "/dev/mem"));
    if (!device->dma)
        return -1;

    if (device->driver_mode == PWM) {
        device->pwm = static_cast<volatile pwm_t *>(mapmem(base + PWM_OFFSET, PWM_BLOCK_BYTES, "/dev/mem"));
        if (!device->pwm)
            return -1;
    } else {
        device->pcm = static_cast<volatile pcm_t *>(mapmem(base + PCM_OFFSET, PCM_BLOCK_BYTES, "/dev/mem"));
        if (!device->pcm)
            return -1;
    }

    device->gpio = static_cast<volatile gpio_t *>(mapmem(base + GPIO_OFFSET, GPIO_BLOCK_BYTES, "/dev/mem"));
    if (!device->gpio)
        return -1;

    const uint32_t clk_offset = device->driver_mode == PWM ? CM_PWM_OFFSET : CM_PCM_OFFSET;
    device->cm_clk = static_cast<volatile cm_clk_t *>(mapmem(base + clk_offset, CM_CLK_BLOCK_BYTES, "/dev/mem"));
    if (!device->cm_clk)
        return -1;

    return 0;
}

}  // namespace

void unmap_registers(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    const struct {
        volatile void *block;
        uint32_t bytes;
    } blocks[] = {
        {device->dma, DMA_BLOCK_BYTES},   {device->pwm, PWM_BLOCK_BYTES},
        {device->pcm, PCM_BLOCK_BYTES},   {device->cm_clk, CM_CLK_BLOCK_BYTES},
        {device->gpio, GPIO_BLOCK_BYTES},
    };
    for (const auto &b : blocks)
        if (b.block)
            unmapmem(const_cast<void *>(b.block), b.bytes);
}

namespace {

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

ws2811_return_t fail(ws2811_t *ws2811, ws2811_return_t result)
{
    if (ws2811->device)
        unmap_registers(ws2811);
    ws2811_cleanup(ws2811);
    return result;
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

const char *ws2811_get_return_t_str(const ws2811_return_t state)
{
    if (state < WS2811_ERROR_SPI_TRANSFER || state > WS2811_SUCCESS)
        return "";
    return ret_state_str[-state];
}

ws2811_return_t ws2811_init(ws2811_t *ws2811)
{
    // Refused before anything is acquired: the serialiser clock divides
    // by the frequency, and the buffer sizes are 32-bit.
    if (ws2811->freq == 0) {
        fprintf(stderr, "ws2811_init: freq must not be 0\n");
        return WS2811_ERROR_GENERIC;
    }
    if (!count_fits(ws2811, 0) || !count_fits(ws2811, 1))
        return WS2811_ERROR_OUT_OF_MEMORY;

    ws2811->rpi_hw = rpi_hw_detect();
    if (!ws2811->rpi_hw)
        return WS2811_ERROR_HW_NOT_SUPPORTED;

    // The LED arrays are the driver's: whatever pointer the caller left is dropped.
    ws2811->channel[0].leds = nullptr;
    ws2811->channel[1].leds = nullptr;

    ws2811->device = static_cast<ws2811_device_t *>(calloc(1, sizeof(ws2811_device_t)));
    if (!ws2811->device)
        return fail(ws2811, WS2811_ERROR_OUT_OF_MEMORY);
    ws2811_device_t *device = ws2811->device;
    device->mbox.handle = -1;

    if (check_hwver_and_gpionum(ws2811) < 0)
        return fail(ws2811, WS2811_ERROR_ILLEGAL_GPIO);

    device->max_count = max_channel_led_count(ws2811);

    if (device->driver_mode == SPI)
        return spi_init(ws2811);

    const uint32_t byte_count = device->driver_mode == PWM ? pwm_byte_count(ws2811->freq, device->max_count)
                                                           : pcm_byte_count(ws2811->freq, device->max_count);
    device->mbox.size = (byte_count + DMA_CB_BYTES + FIRMWARE_BLOCK_ALIGN - 1) & ~(FIRMWARE_BLOCK_ALIGN - 1);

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
    // frames at physical address 0.
    device->mbox.bus_addr = mem_lock(device->mbox.handle, device->mbox.mem_ref);
    if (device->mbox.bus_addr == MEM_LOCK_FAILED || device->mbox.bus_addr == 0) {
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
    device->pxl_raw = device->mbox.virt_addr + DMA_CB_BYTES;

    if (device->driver_mode == PWM)
        pwm_raw_init(ws2811);
    else
        pcm_raw_init(ws2811);

    memset(const_cast<dma_cb_t *>(device->dma_cb), 0, sizeof(dma_cb_t));
    device->dma_cb_addr = addr_to_bus(device, device->dma_cb);

    if (map_registers(ws2811) < 0)
        return fail(ws2811, WS2811_ERROR_MAP_REGISTERS);
    dma_take_over(ws2811);
    if (gpio_init(ws2811) < 0)
        return fail(ws2811, WS2811_ERROR_GPIO_INIT);

    if (device->driver_mode == PWM)
        setup_pwm(ws2811);
    else
        setup_pcm(ws2811);
    return WS2811_SUCCESS;
}

void ws2811_fini(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    ws2811_wait(ws2811);

    switch (device->driver_mode) {
    case PWM:
        stop_pwm(ws2811);
        break;
    case PCM:
        // Let the transmitter drain before its clock stops.
        while (!(device->pcm->cs & PCM_CS_TXE)) {
        }
        stop_pcm(ws2811);
        break;
    default:
        break;
    }

    unmap_registers(ws2811);
    ws2811_cleanup(ws2811);
}

void ws2811_cleanup(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    for (ws2811_channel_t &channel : ws2811->channel) {
        free(channel.leds);
        channel.leds = nullptr;
        free(channel.gamma);
        channel.gamma = nullptr;
    }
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

ws2811_return_t ws2811_wait(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    if (device->driver_mode == SPI)
        return WS2811_SUCCESS;

    volatile dma_t *dma = device->dma;
    while ((dma->cs & DMA_CS_ACTIVE) && !(dma->cs & DMA_CS_ERROR))
        pause_10us();

    if (dma->cs & DMA_CS_ERROR) {
        fprintf(stderr, "DMA Error: %08x\n", static_cast<unsigned>(dma->debug));
        return WS2811_ERROR_DMA;
    }
    return WS2811_SUCCESS;
}

ws2811_return_t ws2811_render(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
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

    previous_timestamp = get_microsecond_timestamp();
    ws2811->render_wait_time = static_cast<uint32_t>(protocol_time + 300);
    return result;
}
