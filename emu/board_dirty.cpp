// A board as another program left it: one that was killed mid-frame, or
// that used the blocks for something else. Its state is set up here by
// that program's own register writes, at the bus addresses a bus master
// uses, so that the models take it as they take any software's.
#include "board.h"

#include "board_layout.h"

#include <cstring>

namespace emu {
namespace {

constexpr uint32_t bus(uint32_t offset) { return 0x7E000000 + offset; }

constexpr uint32_t PASSWORD = 0x5A000000;
constexpr uint32_t CM_PCMCTL = 0x98, CM_PCMDIV = 0x9C, CM_PWMCTL = 0xA0, CM_PWMDIV = 0xA4;
constexpr uint32_t SRC_OSCILLATOR = 1, SRC_PLLD = 6, CTL_ENAB = 0x10;

constexpr uint32_t PWM_CTL = 0x00, PWM_DMAC = 0x08, PWM_RNG1 = 0x10, PWM_FIF1 = 0x18, PWM_RNG2 = 0x20;
constexpr uint32_t PCM_CS = 0x00, PCM_FIFO = 0x04, PCM_MODE = 0x08, PCM_TXC = 0x10;
constexpr uint32_t DMA_CS = 0x00, DMA_CONBLK_AD = 0x04;

// Words of symbols that the LEDs read as 1 bits at the driver's bit clock:
// whatever of them reaches the pin turns the LEDs white.
constexpr uint32_t leftover_word = 0xDB6DB6DB;
constexpr int leftover_words = 256;

// The mailbox's memory tags.
constexpr uint32_t TAG_ALLOCATE = 0x3000C, TAG_LOCK = 0x3000D;

} // namespace

void board::make_dirty()
{
    auto write = [this](uint32_t offset, uint32_t value) { bus_write(bus(offset), value); };

    // Clocks running from other sources at other divisors.
    // PLLD / 4000: 125 kHz, slow enough that the PWM's FIFO is still full
    // when a new program stops the serialiser.
    write(CM_BLOCK + CM_PWMDIV, PASSWORD | 4000 << 12);
    write(CM_BLOCK + CM_PWMCTL, PASSWORD | SRC_PLLD | CTL_ENAB);
    write(CM_BLOCK + CM_PCMDIV, PASSWORD | 5 << 12);  // oscillator / 5: 3.84 MHz
    write(CM_BLOCK + CM_PCMCTL, PASSWORD | SRC_OSCILLATOR | CTL_ENAB);
    run_for(us(1));

    // The PCM enabled, its transmitter off, its FIFO full of a frame's words.
    write(PCM_BLOCK + PCM_CS, 1);
    write(PCM_BLOCK + PCM_MODE, 31 << 10);
    write(PCM_BLOCK + PCM_TXC, 0xC0080000);
    for (int i = 0; i < 64; ++i)
        write(PCM_BLOCK + PCM_FIFO, leftover_word);

    // The PWM serialising both channels from its FIFO, which a looping
    // chain of two control blocks on the DMA channel keeps full.
    uint32_t message[] = {0, 0, TAG_ALLOCATE, 12, 12, 4096, 4096, 4, 0};
    message[0] = sizeof message;
    firmware_.answer(message, sizeof message / 4);
    foreign_block_ = message[5];
    uint32_t lock[7] = {7 * 4, 0, TAG_LOCK, 4, 4, foreign_block_, 0};
    firmware_.answer(lock, sizeof lock / 4);
    const uint32_t memory = lock[5];
    const uint32_t pwm_fifo = bus(PWM_BLOCK + PWM_FIF1);
    const uint32_t paced_by_pwm = 1u << 26 | 5u << 16 | 1u << 8 | 1u << 6 | 1u << 3;
    const uint32_t blocks[16] = {paced_by_pwm, memory + 64, pwm_fifo, 4 * leftover_words / 2, 0, memory + 32, 0, 0,
                                 paced_by_pwm, memory + 64 + 2 * leftover_words, pwm_fifo, 4 * leftover_words / 2,
                                 0, memory, 0, 0};
    for (uint32_t i = 0; i < 16; ++i)
        bus_write(memory + 4 * i, blocks[i]);
    for (uint32_t i = 0; i < leftover_words; ++i)
        bus_write(memory + 64 + 4 * i, leftover_word);
    write(PWM_BLOCK + PWM_RNG1, 32);
    write(PWM_BLOCK + PWM_RNG2, 32);
    write(PWM_BLOCK + PWM_DMAC, 0x80000F0F);  // keeps 15 words queued
    write(PWM_BLOCK + PWM_CTL, 0x2323);
    const int n = options_.dirty_dma_channel;
    const uint32_t channel = n < 15 ? DMA_BLOCK + DMA_CHANNEL_SPAN * n : DMA15_BLOCK;
    write(channel + DMA_CONBLK_AD, memory);
    write(channel + DMA_CS, 0x10FF0001);

    // The pins in other functions: PCM clock and frame sync on 18 and 19,
    // and functions no model drives on the others.
    const struct {
        int pin;
        uint32_t code;
    } pins[] = {{18, 4}, {19, 4}, {12, 3}, {13, 3}, {21, 2}, {31, 4}};
    for (const auto &p : pins) {
        const uint32_t fsel = GPIO_BLOCK + 4 * (p.pin / 10);
        uint32_t value = 0;
        bus_read(bus(fsel), value);
        const int shift = 3 * (p.pin % 10);
        write(fsel, (value & ~(7u << shift)) | p.code << shift);
    }

    // Mid-frame: the chain of blocks has been running a while.
    run_for(us(50));
    clear_guest_errors();  // the other program's, not this one's
    clear_trace();
}

} // namespace emu
