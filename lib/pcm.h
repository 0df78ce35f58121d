// PCM (audio serial) block and the pins of its four signals.
#pragma once

#include "reg.h"

#include <cstddef>
#include <cstdint>

struct pcm_t {
    reg32 cs;
    reg32 fifo;
    reg32 mode;
    reg32 rxc;
    reg32 txc;
    reg32 dreq;
    reg32 inten;
    reg32 intstc;
    reg32 gray;
};

static_assert(offsetof(pcm_t, cs) == 0x00);
static_assert(offsetof(pcm_t, fifo) == 0x04);
static_assert(offsetof(pcm_t, mode) == 0x08);
static_assert(offsetof(pcm_t, rxc) == 0x0c);
static_assert(offsetof(pcm_t, txc) == 0x10);
static_assert(offsetof(pcm_t, dreq) == 0x14);
static_assert(offsetof(pcm_t, inten) == 0x18);
static_assert(offsetof(pcm_t, intstc) == 0x1c);
static_assert(offsetof(pcm_t, gray) == 0x20);
static_assert(sizeof(pcm_t) == 36);

constexpr uint32_t PCM_OFFSET = 0x00203000;
constexpr uint32_t PCM_PERIPH_PHYS = 0x7E203000;

// cs
constexpr uint32_t PCM_CS_EN = 1u << 0;
constexpr uint32_t PCM_CS_TXON = 1u << 2;
constexpr uint32_t PCM_CS_TXCLR = 1u << 3;
constexpr uint32_t PCM_CS_DMAEN = 1u << 9;
constexpr uint32_t PCM_CS_TXE = 1u << 21;  // transmit FIFO empty

// mode
constexpr uint32_t PCM_MODE_FSLEN(uint32_t n) { return n & 0x3FF; }
constexpr uint32_t PCM_MODE_FLEN(uint32_t n) { return (n & 0x3FF) << 10; }

// txc
constexpr uint32_t PCM_TXC_CH1WEX = 1u << 31;
constexpr uint32_t PCM_TXC_CH1EN = 1u << 30;
constexpr uint32_t PCM_TXC_CH1POS(uint32_t n) { return (n & 0x3FF) << 20; }
constexpr uint32_t PCM_TXC_CH1WID(uint32_t n) { return (n & 0xF) << 16; }

// dreq
constexpr uint32_t PCM_DREQ_TX(uint32_t n) { return (n & 0x7F) << 8; }
constexpr uint32_t PCM_DREQ_TX_PANIC(uint32_t n) { return (n & 0x7F) << 24; }

// PCM signals, the index of pcm_pin_alt
enum pcm_function : int { PCM_CLK = 0, PCM_FS = 1, PCM_DIN = 2, PCM_DOUT = 3 };

// The alternate function that puts PCM signal `pcmfunc` on `pinnum`; -1: none.
int pcm_pin_alt(int pcmfunc, int pinnum);
