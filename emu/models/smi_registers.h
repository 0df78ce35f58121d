// The SMI's registers and their fields, as the model, the board and the
// tests name them (offsets within the block at 0x600000).
#pragma once

#include "register_field.h"

#include <cstdint>

namespace emu::smi_registers {

constexpr uint32_t CS = 0x00;  // control and status
constexpr uint32_t L = 0x04;   // number of transfers
constexpr uint32_t A = 0x08;   // address and device
constexpr uint32_t D = 0x0C;   // data FIFO
constexpr uint32_t DSR0 = 0x10;  // read and write settings of devices 0 to 3, R then W
constexpr uint32_t DSW0 = 0x14;
constexpr uint32_t DSW3 = 0x2C;
constexpr uint32_t DC = 0x30;   // DMA control
constexpr uint32_t DCS = 0x34;  // the direct transfer: control, address, data
constexpr uint32_t DA = 0x38;
constexpr uint32_t DD = 0x3C;
constexpr uint32_t FD = 0x40;   // FIFO debug
constexpr uint32_t dsr(unsigned device) { return DSR0 + 8 * device; }
constexpr uint32_t dsw(unsigned device) { return DSW0 + 8 * device; }

constexpr field CS_ENABLE = bit(0);
constexpr field CS_DONE = bit(1);    // the programmed transfers ended; write 1 to clear
constexpr field CS_ACTIVE = bit(2);  // read-only: transfers under way
constexpr field CS_START = bit(3);   // write 1: begin L transfers
constexpr field CS_CLEAR = bit(4);   // write 1: empty the FIFO
constexpr field CS_WRITE = bit(5);   // 1: transfers go out
constexpr field CS_PAD{6, 2};
constexpr field CS_TEEN = bit(8);
constexpr field CS_INTD = bit(9);
constexpr field CS_INTT = bit(10);
constexpr field CS_INTR = bit(11);
constexpr field CS_PVMODE = bit(12);
constexpr field CS_SETERR = bit(13);  // a settings register was written while ACTIVE; write 1 to clear
constexpr field CS_PXLDAT = bit(14);  // several transfers per FIFO word, the first in the low bits
constexpr field CS_EDREQ = bit(15);
constexpr field CS_AFERR = bit(25);
constexpr field CS_TXW = bit(26);  // FIFO below its write threshold
constexpr field CS_RXR = bit(27);
constexpr field CS_TXD = bit(28);  // FIFO can take data
constexpr field CS_RXD = bit(29);
constexpr field CS_TXE = bit(30);  // FIFO empty
constexpr field CS_RXF = bit(31);

constexpr field A_ADDRESS{0, 6};
constexpr field A_DEVICE{8, 2};

// DSWn; DSRn has the same shape. Each setting counts SMI clock cycles.
constexpr field DSW_WSTROBE{0, 7};
constexpr field DSW_WDREQ = bit(7);
constexpr field DSW_WPACE{8, 7};
constexpr field DSW_WPACEALL = bit(15);
constexpr field DSW_WHOLD{16, 6};
constexpr field DSW_WSWAP = bit(22);
constexpr field DSW_WFORMAT = bit(23);
constexpr field DSW_WSETUP{24, 6};
constexpr field DSW_WWIDTH{30, 2};
constexpr uint32_t WIDTH_8 = 0, WIDTH_16 = 1, WIDTH_18 = 2, WIDTH_9 = 3;

constexpr field DC_REQW{0, 6};  // write request while the FIFO holds fewer words
constexpr field DC_REQR{6, 6};
constexpr field DC_PANICW{12, 6};
constexpr field DC_PANICR{18, 6};
constexpr field DC_DMAP = bit(24);
constexpr field DC_DMAEN = bit(28);

constexpr field FD_COUNT{0, 6};    // words in the FIFO
constexpr field FD_HIGHEST{8, 6};  // the most it has held

// The DMA request line the SMI raises (PERMAP 4).
constexpr unsigned DREQ_LINE = 4;

} // namespace emu::smi_registers
