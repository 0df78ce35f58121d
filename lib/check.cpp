// Judging a configuration before anything is acquired, for ws2811_init
// and for ws2811_check.
#include "check.h"

#include "clk.h"
#include "device.h"
#include "dma.h"
#include "encode.h"
#include "pcm.h"
#include "pwm.h"
#include "rpihw.h"
#include "serialiser.h"
#include "spi.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

// spidev's buffer when its module parameter is left as it comes.
constexpr uint32_t SPIDEV_DEFAULT_BUFSIZ = 4096;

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

// A shift of 32 or more would take a colour byte from outside the LED
// word; refused, not left to the encoder.
bool strip_type_fits(const ws2811_t *ws2811, int c)
{
    const ws2811_channel_t &channel = ws2811->channel[c];
    const uint32_t type = static_cast<uint32_t>(channel.strip_type);
    if (channel.count <= 0 || ((type | type >> 8 | type >> 16 | type >> 24) & 0xE0) == 0)
        return true;
    fprintf(stderr, "ws2811_init: strip_type 0x%08x of channel %d has a colour shift of 32 or more\n",
            static_cast<unsigned>(type), c);
    return false;
}

// Channel 1 as the driver keeps it: gone when the pin check drops it.
ws2811_channel_t kept_channel1(const ws2811_t *ws2811, const pin_choice &pins)
{
    return pins.clear_channel1 ? ws2811_channel_t{} : ws2811->channel[1];
}

// The firmware block for the mode's raw bit buffer and its control blocks.
bool lay_out_firmware_block(const ws2811_t *ws2811, driver_plan *plan)
{
    const uint32_t byte_count = plan->pins.driver_mode == PWM ? pwm_byte_count(ws2811->freq, plan->max_count)
                                                              : pcm_byte_count(ws2811->freq, plan->max_count);
    const uint32_t block_bytes = dma_max_block_bytes(ws2811->dmanum);
    plan->dma_cb_count = std::max<uint32_t>(1, byte_count / block_bytes + (byte_count % block_bytes != 0));
    const uint64_t cb_bytes = uint64_t{DMA_CB_BYTES} * plan->dma_cb_count;
    const uint64_t mbox_size = (byte_count + cb_bytes + FIRMWARE_BLOCK_ALIGN - 1) & ~uint64_t{FIRMWARE_BLOCK_ALIGN - 1};
    if (mbox_size > UINT32_MAX) {
        fprintf(stderr, "ws2811_init: %d LEDs need %u control blocks; their firmware block would pass 4 GiB\n",
                plan->max_count, static_cast<unsigned>(plan->dma_cb_count));
        return false;
    }
    plan->mbox_size = static_cast<uint32_t>(mbox_size);
    return true;
}

// Whether each channel's pin reaches the mode's serialiser.
bool pins_reach_serialiser(const ws2811_t *ws2811, const driver_plan &plan)
{
    const ws2811_channel_t channels[2] = {ws2811->channel[0], kept_channel1(ws2811, plan.pins)};
    for (int c = 0; c < 2; c++) {
        const int pinnum = channels[c].gpionum;
        if (!pinnum)
            continue;
        const int altnum = plan.pins.driver_mode == PWM ? pwm_pin_alt(c, pinnum) : pcm_pin_alt(PCM_DOUT, pinnum);
        if (altnum < 0)
            return false;
    }
    return true;
}

} // namespace

ws2811_return_t judge_not_running(const ws2811_t *ws2811)
{
    // A running driver keeps what it holds: a second start-up would leak it.
    if (!ws2811->device)
        return WS2811_SUCCESS;
    fprintf(stderr, "ws2811_init: the driver is already running; ws2811_fini first\n");
    return WS2811_ERROR_GENERIC;
}

ws2811_return_t judge_fields(const ws2811_t *ws2811)
{
    // The serialiser clock divides by the frequency, the buffer sizes are
    // 32-bit, and each colour byte is taken from the LED word by a shift
    // below 32.
    if (ws2811->freq == 0) {
        fprintf(stderr, "ws2811_init: freq must not be 0\n");
        return WS2811_ERROR_GENERIC;
    }
    if (!count_fits(ws2811, 0) || !count_fits(ws2811, 1))
        return WS2811_ERROR_OUT_OF_MEMORY;
    if (!strip_type_fits(ws2811, 0) || !strip_type_fits(ws2811, 1))
        return WS2811_ERROR_GENERIC;
    return WS2811_SUCCESS;
}

ws2811_return_t judge_on_board(const ws2811_t *ws2811, const rpi_hw_t *board, bool foreign_board, driver_plan *plan)
{
    if (choose_driver_mode(ws2811, board, &plan->pins) < 0)
        return WS2811_ERROR_ILLEGAL_GPIO;
    plan->max_count = std::max({0, ws2811->channel[0].count, kept_channel1(ws2811, plan->pins).count});
    plan->dma_cb_count = 0;
    plan->mbox_size = 0;

    if (plan->pins.driver_mode == SPI) {
        ws2811_t kept = *ws2811;
        kept.channel[1] = kept_channel1(ws2811, plan->pins);
        return spi_check_size(&kept, plan->max_count, foreign_board ? SPIDEV_DEFAULT_BUFSIZ : 0);
    }

    const uint64_t divisor = serialiser_clock_divisor(ws2811->freq);
    if (!serialiser_clock_divisor_fits(divisor)) {
        fprintf(stderr, "ws2811_init: freq %u Hz needs clock divisor %llu; the clock makes 1 to %u\n",
                static_cast<unsigned>(ws2811->freq), static_cast<unsigned long long>(divisor),
                static_cast<unsigned>(CM_CLK_DIVI_MAX));
        return WS2811_ERROR_GENERIC;
    }
    if (!lay_out_firmware_block(ws2811, plan))
        return WS2811_ERROR_OUT_OF_MEMORY;
    if (!dmanum_to_offset(ws2811->dmanum))
        return WS2811_ERROR_MAP_REGISTERS;
    if (!pins_reach_serialiser(ws2811, *plan))
        return WS2811_ERROR_GPIO_INIT;
    return WS2811_SUCCESS;
}

output_hold serial_hold(const ws2811_t *ws2811, const driver_plan &plan, const void *instance)
{
    const ws2811_channel_t channels[2] = {ws2811->channel[0], kept_channel1(ws2811, plan.pins)};
    uint64_t pins = 0;
    for (const ws2811_channel_t &channel : channels)
        if (channel.gpionum > 0 && channel.gpionum < 64)
            pins |= uint64_t{1} << channel.gpionum;
    const int mode = plan.pins.driver_mode;
    const output_unit unit = mode == PWM ? output_unit::pwm : mode == PCM ? output_unit::pcm : output_unit::spi;
    return {instance, "ws2811_t", unit, mode == SPI ? -1 : ws2811->dmanum, pins};
}

// A running record is judged as its own restart: not refused as
// running, and what it holds left out.
ws2811_return_t ws2811_check(const ws2811_t *ws2811, uint32_t revision)
{
    if (!ws2811)
        return no_record("ws2811_check");
    const ws2811_return_t result = judge_fields(ws2811);
    if (result != WS2811_SUCCESS)
        return result;

    const std::optional<rpi_hw_t> board = rpi_hw_to_judge(revision);
    if (!board)
        return WS2811_ERROR_HW_NOT_SUPPORTED;

    driver_plan plan;
    const ws2811_return_t judged = judge_on_board(ws2811, &*board, revision != 0, &plan);
    // Outputs running in this process hold parts of this board only.
    if (judged != WS2811_SUCCESS || revision != 0)
        return judged;
    return judge_hold(serial_hold(ws2811, plan, nullptr), ws2811->device, "ws2811_init");
}
