// A Pi 3 installed as the process's platform, and the few steps a test
// takes to program it as a driver would: registers mapped through
// /dev/mem, SDRAM from the firmware, clocks and pin functions.
#pragma once

#include "board.h"
#include "board_layout.h"
#include "models/clock_registers.h"
#include "models/dma_registers.h"
#include "models/gpio_registers.h"
#include "models/pcm_registers.h"
#include "models/pwm_registers.h"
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
// the models declare them.
constexpr uint32_t CM = emu::CM_BLOCK, GPIO = emu::GPIO_BLOCK, PCM = emu::PCM_BLOCK, PWM = emu::PWM_BLOCK;
constexpr uint32_t dma_channel(int n) { return n < 15 ? emu::DMA_BLOCK + emu::DMA_CHANNEL_SPAN * n : emu::DMA15_BLOCK; }
constexpr uint32_t bus_address(uint32_t offset) { return 0x7E000000 + offset; }
constexpr uint32_t PWM_FIF1_BUS = bus_address(PWM + emu::pwm_registers::PWM_FIF1),
                   PCM_FIFO_BUS = bus_address(PCM + emu::pcm_registers::PCM_FIFO_A);

namespace cm_reg = emu::clock_registers;
constexpr uint32_t CM_PCMCTL = cm_reg::CM_PCMCTL / 4, CM_PCMDIV = cm_reg::CM_PCMDIV / 4,
                   CM_PWMCTL = cm_reg::CM_PWMCTL / 4, CM_PWMDIV = cm_reg::CM_PWMDIV / 4,
                   CM_SMICTL = cm_reg::CM_SMICTL / 4, CM_SMIDIV = cm_reg::CM_SMIDIV / 4;
namespace dma_reg = emu::dma_registers;
constexpr uint32_t DMA_CS = dma_reg::DMA_CS / 4, DMA_CONBLK_AD = dma_reg::DMA_CONBLK_AD / 4,
                   DMA_TI = dma_reg::DMA_TI / 4, DMA_SOURCE_AD = dma_reg::DMA_SOURCE_AD / 4,
                   DMA_DEST_AD = dma_reg::DMA_DEST_AD / 4, DMA_TXFR_LEN = dma_reg::DMA_TXFR_LEN / 4,
                   DMA_NEXTCONBK = dma_reg::DMA_NEXTCONBK / 4, DMA_DEBUG = dma_reg::DMA_DEBUG / 4;
namespace pwm_reg = emu::pwm_registers;
constexpr uint32_t PWM_CTL = pwm_reg::PWM_CTL / 4, PWM_STA = pwm_reg::PWM_STA / 4, PWM_DMAC = pwm_reg::PWM_DMAC / 4,
                   PWM_RNG1 = pwm_reg::PWM_RNG1 / 4, PWM_DAT1 = pwm_reg::PWM_DAT1 / 4, PWM_FIF1 = pwm_reg::PWM_FIF1 / 4,
                   PWM_RNG2 = pwm_reg::PWM_RNG2 / 4, PWM_DAT2 = pwm_reg::PWM_DAT2 / 4;
// The mailbox request of this process's width: MBOX_PROPERTY for 32-bit
// programs, 0xC0086400 for 64-bit ones.
constexpr unsigned long MBOX_PROPERTY = _IOWR(100, 0, char *);
namespace pcm_reg = emu::pcm_registers;
constexpr uint32_t PCM_CS = pcm_reg::PCM_CS_A / 4, PCM_FIFO = pcm_reg::PCM_FIFO_A / 4,
                   PCM_MODE = pcm_reg::PCM_MODE_A / 4, PCM_TXC = pcm_reg::PCM_TXC_A / 4, PCM_DREQ = pcm_reg::PCM_DREQ_A / 4;
namespace gpio_reg = emu::gpio_registers;
constexpr uint32_t GPFSEL0 = gpio_reg::GPFSEL0 / 4, GPSET0 = gpio_reg::GPSET0 / 4, GPCLR0 = gpio_reg::GPCLR0 / 4,
                   GPLEV0 = gpio_reg::GPLEV0 / 4;

// Function select codes.
constexpr uint32_t INPUT = gpio_reg::FSEL_INPUT, OUTPUT = gpio_reg::FSEL_OUTPUT, ALT0 = gpio_reg::FSEL_ALT0,
                   ALT1 = gpio_reg::FSEL_ALT1, ALT2 = gpio_reg::FSEL_ALT2, ALT5 = gpio_reg::FSEL_ALT5;

constexpr uint32_t PASSWORD = cm_reg::PASSWD.of(cm_reg::PASSWORD);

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
using dma_reg::TI_INTEN, dma_reg::TI_WAIT_RESP, dma_reg::TI_DEST_INC, dma_reg::TI_DEST_DREQ, dma_reg::TI_SRC_INC;
constexpr uint32_t ti_permap(uint32_t line) { return dma_reg::TI_PERMAP.of(line); }
constexpr uint32_t DMA_ACTIVE = dma_reg::CS_ACTIVE, DMA_END = dma_reg::CS_END, DMA_INT = dma_reg::CS_INT,
                   DMA_ERROR = dma_reg::CS_ERROR, DMA_RESET = dma_reg::CS_RESET;

} // namespace emu_test
