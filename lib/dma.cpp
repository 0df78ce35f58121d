// Where each DMA channel's registers lie, how much one of its control
// blocks moves, a frame's start and the wait for its end.
#include "dma.h"

#include "backend.h"
#include "device.h"

#include <cstdio>
#include <iterator>

namespace {

// Offsets from the peripheral base, by channel number. Channel 15 sits
// apart from the others; no channel lies at 0.
constexpr uint32_t dma_offset[16] = {
    0x00007000, 0x00007100, 0x00007200, 0x00007300,
    0x00007400, 0x00007500, 0x00007600, 0x00007700,
    0x00007800, 0x00007900, 0x00007a00, 0x00007b00,
    0x00007c00, 0x00007d00, 0x00007e00, 0x00e05000,
};

// How long a transfer may outlast its frame's data time (bus contention,
// a slow start) before the wait for it gives up.
constexpr uint64_t DMA_WAIT_MARGIN_US = 100000;

} // namespace

uint32_t dmanum_to_offset(int dmanum)
{
    if (dmanum < 0 || dmanum >= static_cast<int>(std::size(dma_offset)))
        return 0;
    return dma_offset[dmanum];
}

uint32_t dma_max_block_bytes(int dmanum) { return dmanum >= 7 ? 0xFFFC : 0x3FFFFFFC; }

void dma_take_over(volatile dma_t *dma)
{
    dma->cs = DMA_CS_ABORT;
    pause_10us();
    dma->cs = DMA_CS_RESET;
    pause_10us();
}

void dma_start(volatile dma_t *dma, uint32_t cb_addr)
{
    dma->cs = DMA_CS_RESET;
    pause_10us();
    dma->cs = DMA_CS_INT | DMA_CS_END;
    pause_10us();
    dma->conblk_ad = cb_addr;
    dma->debug = DMA_DEBUG_READ_ERROR | DMA_DEBUG_FIFO_ERROR | DMA_DEBUG_READ_LAST_NOT_SET_ERROR;
    dma->cs = DMA_CS_WAIT_OUTSTANDING_WRITES | DMA_CS_PANIC_PRIORITY(15) | DMA_CS_PRIORITY(15) | DMA_CS_ACTIVE;
}

// The DMA engine signals its end only in its registers: the wait sleeps
// until the transfer should be over, then reads the channel every 10 us.
ws2811_return_t dma_wait_idle(volatile dma_t *dma, const frame_pace &pace)
{
    const uint64_t elapsed = get_microsecond_timestamp() - pace.started_us;
    if (elapsed < pace.transfer_us)
        sys::current().usleep(static_cast<useconds_t>(pace.transfer_us - elapsed));

    const uint64_t max_us = 2 * uint64_t{pace.frame_time_us} + DMA_WAIT_MARGIN_US;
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
