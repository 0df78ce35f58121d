// A DMA channel's registers and their fields, as the model, the board and
// the tests name them (channel n at 0x7000 + 0x100 n, channel 15 at 0xE05000).
#pragma once

#include "register_field.h"

#include <cstdint>

namespace emu::dma_registers {

// Offsets within a channel's registers (channel n at 0x7000 + 0x100 n,
// channel 15 at 0xE05000).
constexpr uint32_t DMA_CS = 0x00;
constexpr uint32_t DMA_CONBLK_AD = 0x04;
constexpr uint32_t DMA_TI = 0x08;         // TI to NEXTCONBK: read-only copies of the block being run
constexpr uint32_t DMA_SOURCE_AD = 0x0C;
constexpr uint32_t DMA_DEST_AD = 0x10;
constexpr uint32_t DMA_TXFR_LEN = 0x14;
constexpr uint32_t DMA_STRIDE = 0x18;
constexpr uint32_t DMA_NEXTCONBK = 0x1C;
constexpr uint32_t DMA_DEBUG = 0x20;

constexpr uint32_t CS_ACTIVE = 1u << 0;          // set to start; clears when the last block ends
constexpr uint32_t CS_END = 1u << 1;             // a block completed; write 1 to clear
constexpr uint32_t CS_INT = 1u << 2;             // a block with INTEN completed; write 1 to clear
constexpr uint32_t CS_DREQ = 1u << 3;            // read-only: the selected request line
constexpr uint32_t CS_PAUSED = 1u << 4;
constexpr uint32_t CS_DREQ_STOPS_DMA = 1u << 5;  // waiting for the request line
constexpr uint32_t CS_ERROR = 1u << 8;           // read-only; details in DEBUG
constexpr field CS_PRIORITY{16, 4};
constexpr field CS_PANIC_PRIORITY{20, 4};
constexpr uint32_t CS_WAIT_FOR_OUTSTANDING_WRITES = 1u << 28;
constexpr uint32_t CS_DISDEBUG = 1u << 29;
constexpr uint32_t CS_ABORT = 1u << 30;          // self-clearing: abandon the block, go on with the next
constexpr uint32_t CS_RESET = 1u << 31;          // self-clearing: stop and clear the channel

constexpr uint32_t TI_INTEN = 1u << 0;
constexpr uint32_t TI_TDMODE = 1u << 1;      // 2D: TXFR_LEN = YLENGTH, XLENGTH
constexpr uint32_t TI_WAIT_RESP = 1u << 3;
constexpr uint32_t TI_DEST_INC = 1u << 4;
constexpr uint32_t TI_DEST_WIDTH = 1u << 5;  // 128-bit writes
constexpr uint32_t TI_DEST_DREQ = 1u << 6;   // writes paced by the request line
constexpr uint32_t TI_DEST_IGNORE = 1u << 7;
constexpr uint32_t TI_SRC_INC = 1u << 8;
constexpr uint32_t TI_SRC_WIDTH = 1u << 9;
constexpr uint32_t TI_SRC_DREQ = 1u << 10;   // reads paced by the request line
constexpr uint32_t TI_SRC_IGNORE = 1u << 11;
constexpr field TI_BURST_LENGTH{12, 4};
constexpr field TI_PERMAP{16, 5};            // the request line; 0: always on
constexpr field TI_WAITS{21, 5};             // added bus cycles per transfer
constexpr uint32_t TI_NO_WIDE_BURSTS = 1u << 26;

constexpr field TXFR_XLENGTH{0, 16};
constexpr field TXFR_YLENGTH{16, 14};
constexpr uint32_t TXFR_LINEAR_MASK = 0x3FFFFFFF;
constexpr uint32_t TXFR_LITE_MASK = 0xFFFF;

constexpr field STRIDE_S{0, 16};
constexpr field STRIDE_D{16, 16};

constexpr uint32_t DEBUG_READ_LAST_NOT_SET_ERROR = 1u << 0;
constexpr uint32_t DEBUG_FIFO_ERROR = 1u << 1;
constexpr uint32_t DEBUG_READ_ERROR = 1u << 2;
constexpr uint32_t DEBUG_LITE = 1u << 28;

} // namespace emu::dma_registers
