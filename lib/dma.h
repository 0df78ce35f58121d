// DMA controller: one channel's registers, the control block in memory,
// and where each channel lies.
#pragma once

#include "reg.h"
#include "ws2811.h"

#include <cstddef>
#include <cstdint>

struct dma_t {
    reg32 cs;         // control and status
    reg32 conblk_ad;  // bus address of the control block to load
    reg32 ti;         // transfer information of the block being run
    reg32 source_ad;
    reg32 dest_ad;
    reg32 txfr_len;
    reg32 stride;
    reg32 nextconbk;
    reg32 debug;      // error flags
};

static_assert(offsetof(dma_t, cs) == 0x00);
static_assert(offsetof(dma_t, conblk_ad) == 0x04);
static_assert(offsetof(dma_t, ti) == 0x08);
static_assert(offsetof(dma_t, source_ad) == 0x0c);
static_assert(offsetof(dma_t, dest_ad) == 0x10);
static_assert(offsetof(dma_t, txfr_len) == 0x14);
static_assert(offsetof(dma_t, stride) == 0x18);
static_assert(offsetof(dma_t, nextconbk) == 0x1c);
static_assert(offsetof(dma_t, debug) == 0x20);
static_assert(sizeof(dma_t) == 36);

// Read by the DMA engine; must start on a 32-byte boundary.
struct dma_cb_t {
    reg32 ti;
    reg32 source_ad;
    reg32 dest_ad;
    reg32 txfr_len;
    reg32 stride;
    reg32 nextconbk;
    reg32 resvd_0x18[2];
};

static_assert(offsetof(dma_cb_t, ti) == 0x00);
static_assert(offsetof(dma_cb_t, source_ad) == 0x04);
static_assert(offsetof(dma_cb_t, dest_ad) == 0x08);
static_assert(offsetof(dma_cb_t, txfr_len) == 0x0c);
static_assert(offsetof(dma_cb_t, stride) == 0x10);
static_assert(offsetof(dma_cb_t, nextconbk) == 0x14);
static_assert(offsetof(dma_cb_t, resvd_0x18) == 0x18);
static_assert(sizeof(dma_cb_t) == 32);

// cs
constexpr uint32_t DMA_CS_ACTIVE = 1u << 0;
constexpr uint32_t DMA_CS_END = 1u << 1;     // write 1 to clear
constexpr uint32_t DMA_CS_INT = 1u << 2;     // write 1 to clear
constexpr uint32_t DMA_CS_ERROR = 1u << 8;
constexpr uint32_t DMA_CS_WAIT_OUTSTANDING_WRITES = 1u << 28;
constexpr uint32_t DMA_CS_ABORT = 1u << 30;   // abandon the block being run
constexpr uint32_t DMA_CS_RESET = 1u << 31;   // stop the channel and clear its state
constexpr uint32_t DMA_CS_PRIORITY(uint32_t p) { return (p & 0xF) << 16; }
constexpr uint32_t DMA_CS_PANIC_PRIORITY(uint32_t p) { return (p & 0xF) << 20; }

// ti
constexpr uint32_t DMA_TI_WAIT_RESP = 1u << 3;
constexpr uint32_t DMA_TI_DEST_DREQ = 1u << 6;
constexpr uint32_t DMA_TI_SRC_INC = 1u << 8;
constexpr uint32_t DMA_TI_PERMAP(uint32_t line) { return (line & 0x1F) << 16; }
constexpr uint32_t DMA_TI_NO_WIDE_BURSTS = 1u << 26;

// debug: each flag clears by writing 1
constexpr uint32_t DMA_DEBUG_READ_LAST_NOT_SET_ERROR = 1u << 0;
constexpr uint32_t DMA_DEBUG_FIFO_ERROR = 1u << 1;
constexpr uint32_t DMA_DEBUG_READ_ERROR = 1u << 2;

// Request lines (ti PERMAP)
constexpr uint32_t DMA_DREQ_PCM_TX = 2;
constexpr uint32_t DMA_DREQ_PWM = 5;

// The most bytes one control block of channel `dmanum` moves, a whole
// number of words: the lite channels (7 and up) take a 16-bit length,
// the others a 30-bit one. Longer transfers are chains of blocks.
uint32_t dma_max_block_bytes(int dmanum);

// Offset of channel `dmanum` from the peripheral base; 0 when there is
// no such channel.
uint32_t dmanum_to_offset(int dmanum);

struct frame_pace;

// A channel left running by an earlier program (killed, or never
// stopped) goes on feeding its peripheral when it is only paused: its
// block is abandoned and the channel reset before anything is programmed.
void dma_take_over(volatile dma_t *dma);

// Starts the channel, reset and its flags cleared, on the control block
// at bus address `cb_addr`.
void dma_start(volatile dma_t *dma, uint32_t cb_addr);

// Waits until the transfer `pace` describes no longer runs: asleep until
// it should be over, then reading the channel every 10 us, for at most
// twice its data time and 100 ms more. WS2811_ERROR_DMA, with a line, for
// an error or a transfer that does not end.
ws2811_return_t dma_wait_idle(volatile dma_t *dma, const frame_pace &pace);
