// The secondary memory interface (SMI) as a parallel output: its
// registers, the fields the driver writes, and its pins.
#pragma once

#include "reg.h"

#include <cstddef>
#include <cstdint>

struct smi_t {
    reg32 cs;   // control and status
    reg32 l;    // number of transfers
    reg32 a;    // address and device
    reg32 d;    // data FIFO
    reg32 dsr0, dsw0, dsr1, dsw1, dsr2, dsw2, dsr3, dsw3;  // read and write settings per device
    reg32 dc;   // DMA control
    reg32 dcs;  // the direct transfer: control, address, data
    reg32 da;
    reg32 dd;
    reg32 fd;   // FIFO debug
};

static_assert(offsetof(smi_t, cs) == 0x00);
static_assert(offsetof(smi_t, l) == 0x04);
static_assert(offsetof(smi_t, a) == 0x08);
static_assert(offsetof(smi_t, d) == 0x0c);
static_assert(offsetof(smi_t, dsr0) == 0x10);
static_assert(offsetof(smi_t, dsw0) == 0x14);
static_assert(offsetof(smi_t, dsw3) == 0x2c);
static_assert(offsetof(smi_t, dc) == 0x30);
static_assert(offsetof(smi_t, dcs) == 0x34);
static_assert(offsetof(smi_t, da) == 0x38);
static_assert(offsetof(smi_t, dd) == 0x3c);
static_assert(offsetof(smi_t, fd) == 0x40);
static_assert(sizeof(smi_t) == 0x44);

constexpr uint32_t SMI_OFFSET = 0x00600000;
constexpr uint32_t SMI_PERIPH_PHYS = 0x7E600000;

// cs
constexpr uint32_t SMI_CS_ENABLE = 1u << 0;
constexpr uint32_t SMI_CS_DONE = 1u << 1;    // the programmed transfers ended; write 1 to clear
constexpr uint32_t SMI_CS_ACTIVE = 1u << 2;  // transfers under way
constexpr uint32_t SMI_CS_START = 1u << 3;   // write 1: begin L transfers
constexpr uint32_t SMI_CS_CLEAR = 1u << 4;   // write 1: empty the FIFO
constexpr uint32_t SMI_CS_WRITE = 1u << 5;   // transfers go out
constexpr uint32_t SMI_CS_PXLDAT = 1u << 14; // several transfers per FIFO word, the first in the low bits

// dsw0: each setting counts SMI clock cycles
constexpr uint32_t SMI_DSW_WSTROBE(uint32_t cycles) { return cycles & 0x7F; }
constexpr uint32_t SMI_DSW_WPACE(uint32_t cycles) { return (cycles & 0x7F) << 8; }
constexpr uint32_t SMI_DSW_WHOLD(uint32_t cycles) { return (cycles & 0x3F) << 16; }
constexpr uint32_t SMI_DSW_WSETUP(uint32_t cycles) { return (cycles & 0x3F) << 24; }
constexpr uint32_t SMI_DSW_WWIDTH_8 = 0u << 30;
constexpr uint32_t SMI_DSW_WWIDTH_16 = 1u << 30;
constexpr uint32_t SMI_DSW_WSETUP_MAX = 63, SMI_DSW_WSTROBE_MAX = 127, SMI_DSW_WHOLD_MAX = 63;

// dc
constexpr uint32_t SMI_DC_REQW(uint32_t words) { return words & 0x3F; }
constexpr uint32_t SMI_DC_PANICW(uint32_t words) { return (words & 0x3F) << 12; }
constexpr uint32_t SMI_DC_DMAEN = 1u << 28;

// The DMA request line of the SMI (ti PERMAP).
constexpr uint32_t DMA_DREQ_SMI = 4;

// SD0 to SD17 are GPIO 8 to 25 in ALT1; lanes take SD0 to SD15.
constexpr int SMI_FIRST_DATA_PIN = 8;
constexpr int SMI_LANE_PINS = 16;
constexpr int SMI_ALT = 1;
