// The driver's public operations.
#include "ws2811_internal.h"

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

} // namespace

const char *ws2811_get_return_t_str(const ws2811_return_t state)
{
    if (state < WS2811_ERROR_SPI_TRANSFER || state > WS2811_SUCCESS)
        return "";
    return ret_state_str[-state];
}

// Until the hardware start-up exists no board is recognised.
ws2811_return_t ws2811_init(ws2811_t *) { return WS2811_ERROR_HW_NOT_SUPPORTED; }
ws2811_return_t ws2811_render(ws2811_t *) { return WS2811_ERROR_GENERIC; }
ws2811_return_t ws2811_wait(ws2811_t *) { return WS2811_SUCCESS; }
void ws2811_fini(ws2811_t *) {}
void ws2811_cleanup(ws2811_t *) {}
