// A Pi 3 installed as the process's platform, and the few steps a test
// takes to program it as a driver would: registers mapped through
// /dev/mem, SDRAM from the firmware, clocks and pin functions.
#pragma once

#include "board.h"
#include "platform.h"
#include "reg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <utility>
#include <vector>

namespace emu_test {

// Block offsets from the peripheral base, and register word indexes, as
// the SoC's manual gives them.
constexpr uint32_t CM = 0x101000, GPIO = 0x200000, PCM = 0x203000, PWM = 0x20C000;
constexpr uint32_t dma_channel(int n) { return n < 15 ? 0x7000 + 0x100 * n : 0xE05000; }
constexpr uint32_t PWM_FIF1_BUS = 0x7E20C018, PCM_FIFO_BUS = 0x7E203004;

constexpr uint32_t CM_PCMCTL = 0x98 / 4, CM_PCMDIV = 0x9C / 4, CM_PWMCTL = 0xA0 / 4, CM_PWMDIV = 0xA4 / 4,
                   CM_SMICTL = 0xB0 / 4, CM_SMIDIV = 0xB4 / 4;
constexpr uint32_t DMA_CS = 0, DMA_CONBLK_AD = 1, DMA_TI = 2, DMA_SOURCE_AD = 3, DMA_DEST_AD = 4, DMA_TXFR_LEN = 5,
                   DMA_NEXTCONBK = 7, DMA_DEBUG = 8;
constexpr uint32_t PWM_CTL = 0, PWM_STA = 1, PWM_DMAC = 2, PWM_RNG1 = 4, PWM_DAT1 = 5, PWM_FIF1 = 6, PWM_RNG2 = 8,
                   PWM_DAT2 = 9;
// The mailbox request of this process's width: MBOX_PROPERTY for 32-bit
// programs, 0xC0086400 for 64-bit ones.
constexpr unsigned long MBOX_PROPERTY = _IOWR(100, 0, char *);
constexpr uint32_t PCM_CS = 0, PCM_FIFO = 1, PCM_MODE = 2, PCM_TXC = 4, PCM_DREQ = 5;
constexpr uint32_t GPFSEL0 = 0, GPSET0 = 7, GPCLR0 = 10, GPLEV0 = 13;

// Function select codes.
constexpr uint32_t INPUT = 0, OUTPUT = 1, ALT0 = 4, ALT1 = 5, ALT2 = 6, ALT5 = 2;

constexpr uint32_t PASSWORD = 0x5A000000;

// Bit times of a clock: `divisor` cycles of a `source_hz` source, in picoseconds.
constexpr double bit_time(double source_hz, double divisor) { return divisor / source_hz * 1e12; }

// The pin's levels from `start` on, one character per bit time, sampled
// in the middle of each bit.
inline std::string levels(const emu::pin &p, emu::picos start, double bit, int count)
{
    const auto &edges = p.edges();
    std::string text;
    for (int i = 0; i < count; ++i) {
        const auto t = start + emu::picos((i + 0.5) * bit);
        auto after = std::upper_bound(edges.begin(), edges.end(), t,
                                      [](emu::picos t, const emu::edge &e) { return t < e.time; });
        const bool level = after != edges.begin() ? std::prev(after)->level
                           : edges.empty()        ? p.level()
                                                  : !edges.front().level;
        text += level ? '1' : '0';
    }
    return text;
}

// Every edge from `start` on falls on a bit boundary (to the picosecond).
inline void expect_on_bit_boundaries(const emu::pin &p, emu::picos start, double bit)
{
    for (const emu::edge &e : p.edges()) {
        if (e.time < start)
            continue;
        const double bits = double(e.time - start) / bit;
        EXPECT_NEAR(bits * bit, std::round(bits) * bit, 2.0) << "edge at " << e.time;
    }
}

// Time of the first edge at or after `from`.
inline emu::picos first_edge(const emu::pin &p, emu::picos from = 0)
{
    for (const emu::edge &e : p.edges())
        if (e.time >= from)
            return e.time;
    return -1;
}

class board_test : public ::testing::Test {
protected:
    explicit board_test(uint32_t revision = 0x00a02082, emu::board_options options = {}) : board(revision, options)
    {
        board.install();
    }
    ~board_test() override
    {
        for (auto [addr, length] : mapped_)
            sys::current().munmap(addr, length);
    }

    // The registers of the block at `offset` from the peripheral base.
    volatile reg32 *registers(uint32_t offset)
    {
        auto *page = static_cast<uint8_t *>(map(board.periph_base() + (offset & ~0xFFFu), 4096));
        return reinterpret_cast<volatile reg32 *>(page + (offset & 0xFFF));
    }

    void *map(uint32_t physical, size_t length)
    {
        const int fd = sys::current().open("/dev/mem", O_RDWR | O_SYNC);
        EXPECT_GE(fd, 0);
        void *p = sys::current().mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, physical);
        sys::current().close(fd);
        EXPECT_NE(p, MAP_FAILED);
        mapped_.emplace_back(p, length);
        return p;
    }

    // One memory tag through /dev/vcio: the first word of the answer.
    uint32_t property(uint32_t tag, std::vector<uint32_t> values)
    {
        std::vector<uint32_t> message{0, 0, tag, uint32_t(4 * values.size()), uint32_t(4 * values.size())};
        message.insert(message.end(), values.begin(), values.end());
        message.push_back(0);
        message[0] = uint32_t(4 * message.size());
        const int fd = sys::current().open("/dev/vcio", O_RDONLY);
        EXPECT_EQ(sys::current().ioctl(fd, MBOX_PROPERTY, message.data()), 0);
        sys::current().close(fd);
        return message[5];
    }

    // Locked, mapped SDRAM from the firmware, uncached alias.
    struct memory {
        uint32_t bus;
        uint32_t *words;
    };
    memory dma_memory(uint32_t bytes)
    {
        const uint32_t handle = property(0x3000C, {bytes, 4096, 4});
        const uint32_t bus = property(0x3000D, {handle});
        return {bus, static_cast<uint32_t *>(map(bus & 0x3FFFFFFF, bytes))};
    }

    void select(int pin, uint32_t code)
    {
        volatile reg32 *gpio = registers(GPIO);
        const int shift = 3 * (pin % 10);
        gpio[GPFSEL0 + pin / 10] = (gpio[GPFSEL0 + pin / 10] & ~(7u << shift)) | (code << shift);
    }

    // Runs the clock generator at CTL word `ctl` from the oscillator / divi.
    void start_clock(uint32_t ctl, uint32_t divi)
    {
        volatile reg32 *cm = registers(CM);
        cm[ctl + 1] = PASSWORD | (divi << 12);
        cm[ctl] = PASSWORD | 0x11;  // oscillator, enabled
        while (!(cm[ctl] & 0x80)) {
        }
    }

    // A control block at `words` (32-byte aligned).
    static void control_block(uint32_t *words, uint32_t ti, uint32_t source, uint32_t dest, uint32_t length,
                              uint32_t next = 0)
    {
        const uint32_t block[8] = {ti, source, dest, length, 0, next, 0, 0};
        std::copy(block, block + 8, words);
    }

    emu::board board;

private:
    std::vector<std::pair<void *, size_t>> mapped_;
};

// DMA transfer information bits.
constexpr uint32_t TI_INTEN = 1u << 0, TI_WAIT_RESP = 1u << 3, TI_DEST_INC = 1u << 4, TI_DEST_DREQ = 1u << 6,
                   TI_SRC_INC = 1u << 8;
constexpr uint32_t ti_permap(uint32_t line) { return line << 16; }
constexpr uint32_t DMA_ACTIVE = 1u << 0, DMA_END = 1u << 1, DMA_INT = 1u << 2, DMA_ERROR = 1u << 8,
                   DMA_RESET = 1u << 31;

} // namespace emu_test
