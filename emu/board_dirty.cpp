// A board as another program left it: one that was killed mid-frame, or
// that used the blocks for something else. Its state is set up here by
// that program's own register writes, at the bus addresses a bus master
// uses, so that the models take it as they take any software's.
#include "board.h"

#include "board_layout.h"
#include "models/clock_registers.h"
#include "models/dma_registers.h"
#include "models/gpio_registers.h"
#include "models/pcm_registers.h"
#include "models/pwm_registers.h"

#include <cstring>

namespace emu {
namespace {

constexpr uint32_t bus(uint32_t offset) { return 0x7E000000 + offset; }

using namespace clock_registers;
using dma_registers::DMA_CONBLK_AD, dma_registers::DMA_CS;
using gpio_registers::GPFSEL0, gpio_registers::FSEL_ALT0, gpio_registers::FSEL_ALT4, gpio_registers::FSEL_ALT5;
using pcm_registers::PCM_CS_A, pcm_registers::PCM_FIFO_A, pcm_registers::PCM_MODE_A, pcm_registers::PCM_TXC_A;
using pwm_registers::PWM_CTL, pwm_registers::PWM_DMAC, pwm_registers::PWM_FIF1, pwm_registers::PWM_RNG1,
    pwm_registers::PWM_RNG2;

constexpr uint32_t SRC_OSCILLATOR = 1, SRC_PLLD = 6;
// A clock register's password and control bits.
constexpr uint32_t clock_control(uint32_t source) { return PASSWD.of(PASSWORD) | CTL_SRC.of(source) | CTL_ENAB.mask(); }
constexpr uint32_t clock_divisor(uint32_t divi) { return PASSWD.of(PASSWORD) | DIV_DIVI.of(divi); }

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
    write(CM_BLOCK + CM_PWMDIV, clock_divisor(4000));
    write(CM_BLOCK + CM_PWMCTL, clock_control(SRC_PLLD));
    write(CM_BLOCK + CM_PCMDIV, clock_divisor(5));  // oscillator / 5: 3.84 MHz
    write(CM_BLOCK + CM_PCMCTL, clock_control(SRC_OSCILLATOR));
    run_for(us(1));

    // The PCM enabled, its transmitter off, its FIFO full of a frame's words.
    write(PCM_BLOCK + PCM_CS_A, pcm_registers::CS_EN);
    write(PCM_BLOCK + PCM_MODE_A, pcm_registers::MODE_FLEN.of(31));
    write(PCM_BLOCK + PCM_TXC_A, pcm_registers::TXC_CH1WEX | pcm_registers::TXC_CH1EN |
                                     pcm_registers::TXC_CH1WID.of(8));  // channel 1: 32 bits from bit 0
    for (size_t i = 0; i < pcm_registers::FIFO_WORDS; ++i)
        write(PCM_BLOCK + PCM_FIFO_A, leftover_word);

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
    using namespace dma_registers;
    const uint32_t paced_by_pwm =
        TI_NO_WIDE_BURSTS | TI_PERMAP.of(5) | TI_SRC_INC | TI_DEST_DREQ | TI_WAIT_RESP;  // request line 5: the PWM
    const uint32_t blocks[16] = {paced_by_pwm, memory + 64, pwm_fifo, 4 * leftover_words / 2, 0, memory + 32, 0, 0,
                                 paced_by_pwm, memory + 64 + 2 * leftover_words, pwm_fifo, 4 * leftover_words / 2,
                                 0, memory, 0, 0};
    for (uint32_t i = 0; i < 16; ++i)
        bus_write(memory + 4 * i, blocks[i]);
    for (uint32_t i = 0; i < leftover_words; ++i)
        bus_write(memory + 64 + 4 * i, leftover_word);
    // Ranges other than the reset value's 32 bits, another program's own.
    write(PWM_BLOCK + PWM_RNG1, 24);
    write(PWM_BLOCK + PWM_RNG2, 40);
    write(PWM_BLOCK + PWM_DMAC, pwm_registers::DMAC_ENAB.mask() | pwm_registers::DMAC_PANIC.of(15) |
                                    pwm_registers::DMAC_DREQ.of(15));  // keeps 15 words queued
    const uint32_t serialise = pwm_registers::CTL_PWEN | pwm_registers::CTL_MODE | pwm_registers::CTL_USEF;
    write(PWM_BLOCK + PWM_CTL, serialise | serialise << 8);
    const int n = options_.dirty_dma_channel;
    const uint32_t channel = n < 15 ? DMA_BLOCK + DMA_CHANNEL_SPAN * n : DMA15_BLOCK;
    write(channel + DMA_CONBLK_AD, memory);
    write(channel + DMA_CS, dma_registers::CS_WAIT_FOR_OUTSTANDING_WRITES | dma_registers::CS_PANIC_PRIORITY.of(15) |
                                dma_registers::CS_PRIORITY.of(15) | dma_registers::CS_ACTIVE);

    // The pins in other functions: PCM clock and frame sync on 18 and 19,
    // and functions no model drives on the others.
    const struct {
        int pin;
        uint32_t code;
    } pins[] = {{18, FSEL_ALT0}, {19, FSEL_ALT0}, {12, FSEL_ALT4}, {13, FSEL_ALT4}, {21, FSEL_ALT5}, {31, FSEL_ALT0}};
    for (const auto &p : pins) {
        const uint32_t fsel = GPIO_BLOCK + GPFSEL0 + 4 * (p.pin / 10);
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
