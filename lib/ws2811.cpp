// The driver's public operations: start-up, the frame order that every
// output path shares, teardown.
#include "backend.h"
#include "check.h"
#include "device.h"
#include "dma_output.h"
#include "encode.h"
#include "platform.h"
#include "render.h"
#include "rpihw.h"
#include "spi.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Indexed by the negated result code, so the order must follow ws2811_return_t: WS2811_ERROR_DMA
// is -10 and takes entry 10, "DMA error".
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

// Codes 0 down to -14 need 15 entries. This catches a missing or extra message, not two that are
// swapped.
static_assert(sizeof(ret_state_str) / sizeof(ret_state_str[0]) == 15);

// Any mode other than PWM and PCM gets the SPI backend, so the result is never null.
const backend *backend_of(int driver_mode)
{
    switch (driver_mode) {
    case PWM:
        return &pwm_backend;
    case PCM:
        return &pcm_backend;
    default:
        return &spi_backend;
    }
}

} // namespace

const char *ws2811_get_return_t_str(const ws2811_return_t state)
{
    // The range check comes before the negation, which would otherwise index outside the table.
    if (state < WS2811_ERROR_SPI_TRANSFER || state > WS2811_SUCCESS)
        return "";
    return ret_state_str[-state];
}

ws2811_return_t ws2811_init(ws2811_t *ws2811)
{
    if (!ws2811)
        return no_record("ws2811_init");
    // Must come before the leds pointers are cleared below: a refused second start leaves the
    // running driver's arrays reachable.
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

    // Filled by judge_on_board; its pins and sizes are copied to the record and device only once
    // the hold has succeeded.
    driver_plan plan;
    const ws2811_return_t judged = judge_on_board(ws2811, ws2811->rpi_hw, false, &plan);
    if (judged != WS2811_SUCCESS)
        return fail(ws2811, judged);

    ws2811->device = static_cast<ws2811_device_t *>(calloc(1, sizeof(ws2811_device_t)));
    if (!ws2811->device)
        return fail(ws2811, WS2811_ERROR_OUT_OF_MEMORY);
    ws2811_device_t *device = ws2811->device;
    device->mbox.handle = -1;
    const ws2811_return_t held = take_hold(serial_hold(ws2811, plan, device), "ws2811_init");
    if (held != WS2811_SUCCESS)
        return fail(ws2811, held);
    // The backend's setup reads these values, so they are stored first: spi_init, for one, sizes
    // its raw buffer from max_count.
    apply_pin_choice(ws2811, plan.pins);
    device->max_count = plan.max_count;
    device->dma_cb_count = plan.dma_cb_count;
    device->mbox.size = plan.mbox_size;
    device->output = backend_of(device->driver_mode);
    const ws2811_return_t result = device->output->setup(ws2811);
    if (result != WS2811_SUCCESS)
        return fail(ws2811, result);
    // The baseline ws2811_render checks against. With 100 LEDs here, a later count of 60 is
    // accepted and 101 is refused.
    for (int c = 0; c < 2; c++)
        device->counts[c] = ws2811->channel[c].count;
    return WS2811_SUCCESS;
}

void ws2811_fini(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811 ? ws2811->device : nullptr;
    if (!device)
        return;
    // The result is ignored, so teardown goes on after a failed wait. The registers stay mapped
    // until the output has stopped, and the device, which holds the output pointer, goes last.
    ws2811_wait(ws2811);
    device->output->stop(ws2811);
    unmap_registers(ws2811);
    release_device(ws2811);
}

// Unlike ws2811_fini, this neither waits for a frame nor stops the output.
void ws2811_cleanup(ws2811_t *ws2811)
{
    if (ws2811)
        release_device(ws2811);
}

ws2811_return_t ws2811_wait(ws2811_t *ws2811)
{
    if (!ws2811)
        return no_record("ws2811_wait");
    ws2811_device_t *device = ws2811->device;
    if (!device)
        return not_running("ws2811_wait");
    // An SPI record returns at once, since its transfer has already ended when the render call
    // returns.
    return device->output->wait(ws2811);
}

ws2811_return_t ws2811_render(ws2811_t *ws2811)
{
    if (!ws2811)
        return no_record("ws2811_render");
    ws2811_device_t *device = ws2811->device;
    if (!device)
        return not_running("ws2811_render");
    // A channel's LED array and the buffer were sized at start-up: a
    // count raised since would read and write past them.
    for (int c = 0; c < 2; c++)
        if (ws2811->channel[c].count > device->counts[c]) {
            fprintf(stderr, "ws2811_render: channel %d's count was raised from %d to %d since init\n", c,
                    device->counts[c], ws2811->channel[c].count);
            return WS2811_ERROR_GENERIC;
        }
    // render_frame calls the lambda only after the output's wait succeeds, so a failed wait leaves
    // the buffer unwritten. The pace lives in the device: on a non-blocking output, a frame with
    // 3000 us of data sets a gap of 3300 us, and a render that gets there 1000 us after the start
    // sleeps 2300 us.
    return render_frame(ws2811, *device->output, device->pace, [ws2811] { return encode_frame(ws2811); });
}
