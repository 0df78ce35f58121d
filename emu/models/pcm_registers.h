// The PCM block's registers and their fields, as the model, the board and
// the tests name them (offsets within the block at 0x203000).
#pragma once

#include "register_field.h"

#include <cstddef>
#include <cstdint>

namespace emu::pcm_registers {

// Offsets within the PCM block (0x203000).
constexpr uint32_t PCM_CS_A = 0x00;
constexpr uint32_t PCM_FIFO_A = 0x04;
constexpr uint32_t PCM_MODE_A = 0x08;
constexpr uint32_t PCM_RXC_A = 0x0C;
constexpr uint32_t PCM_TXC_A = 0x10;
constexpr uint32_t PCM_DREQ_A = 0x14;
constexpr uint32_t PCM_INTEN_A = 0x18;
constexpr uint32_t PCM_INTSTC_A = 0x1C;
constexpr uint32_t PCM_GRAY = 0x20;

constexpr uint32_t CS_EN = 1u << 0;
constexpr uint32_t CS_RXON = 1u << 1;
constexpr uint32_t CS_TXON = 1u << 2;
constexpr uint32_t CS_TXCLR = 1u << 3;   // clear the TX FIFO, two PCM clocks later
constexpr uint32_t CS_RXCLR = 1u << 4;
constexpr field CS_TXTHR{5, 2};
constexpr field CS_RXTHR{7, 2};
constexpr uint32_t CS_DMAEN = 1u << 9;
constexpr uint32_t CS_TXSYNC = 1u << 13;  // the next word goes to channel 1
constexpr uint32_t CS_TXERR = 1u << 15;   // the TX FIFO ran empty in a slot, or a word was lost; write 1 to clear
constexpr uint32_t CS_RXERR = 1u << 16;
constexpr uint32_t CS_TXW = 1u << 17;     // the TX FIFO is below its threshold
constexpr uint32_t CS_TXD = 1u << 19;     // the TX FIFO can take a word
constexpr uint32_t CS_TXE = 1u << 21;     // the TX FIFO is empty
constexpr uint32_t CS_RXSEX = 1u << 23;
constexpr uint32_t CS_SYNC = 1u << 24;
constexpr uint32_t CS_STBY = 1u << 25;

constexpr field MODE_FLEN{10, 10};        // frame length in bit clocks, minus one
constexpr uint32_t MODE_FSM = 1u << 21;   // frame sync is an input
constexpr uint32_t MODE_CLKM = 1u << 23;  // bit clock is an input
constexpr uint32_t MODE_FTXP = 1u << 24;  // two channels packed in one word
constexpr uint32_t MODE_PDME = 1u << 26;
constexpr uint32_t MODE_CLK_DIS = 1u << 28;

// TXC: channel 1 in the upper half, channel 2 in the lower.
constexpr uint32_t TXC_CH1WEX = 1u << 31;
constexpr uint32_t TXC_CH1EN = 1u << 30;
constexpr field TXC_CH1POS{20, 10};
constexpr field TXC_CH1WID{16, 4};
constexpr uint32_t TXC_CH2WEX = 1u << 15;
constexpr uint32_t TXC_CH2EN = 1u << 14;
constexpr field TXC_CH2POS{4, 10};
constexpr field TXC_CH2WID{0, 4};

constexpr field DREQ_TX{8, 7};  // request while the TX FIFO holds fewer words
constexpr field DREQ_TX_PANIC{24, 7};

constexpr size_t FIFO_WORDS = 64;

} // namespace emu::pcm_registers
