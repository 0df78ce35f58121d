// A board whose SMI a test programs by hand, as any program would: the
// SMI clock, ALT1 on the data lines, the write settings of device 0, and
// a DMA channel on request line 4 feeding the FIFO.
#pragma once

#include "board_fixture.h"
#include "models/smi_registers.h"
#include "smi_lanes.h"

#include <vector>

namespace emu_test {

namespace smi_reg = emu::smi_registers;

constexpr uint32_t SMI = emu::SMI_BLOCK;
constexpr uint32_t SMI_D_BUS = bus_address(SMI + smi_reg::D);
constexpr uint32_t DREQ_SMI = smi_reg::DREQ_LINE;

// Word indexes of the SMI's registers.
constexpr uint32_t SMI_CS = smi_reg::CS / 4, SMI_L = smi_reg::L / 4, SMI_A = smi_reg::A / 4, SMI_D = smi_reg::D / 4,
                   SMI_DSW0 = smi_reg::DSW0 / 4, SMI_DC = smi_reg::DC / 4, SMI_FD = smi_reg::FD / 4;

constexpr uint32_t SMI_ENABLE = smi_reg::CS_ENABLE.mask(), SMI_DONE = smi_reg::CS_DONE.mask(),
                   SMI_ACTIVE = smi_reg::CS_ACTIVE.mask(), SMI_START = smi_reg::CS_START.mask(),
                   SMI_CLEAR = smi_reg::CS_CLEAR.mask(), SMI_WRITE = smi_reg::CS_WRITE.mask(),
                   SMI_SETERR = smi_reg::CS_SETERR.mask(), SMI_PXLDAT = smi_reg::CS_PXLDAT.mask(),
                   SMI_TXW = smi_reg::CS_TXW.mask(), SMI_TXD = smi_reg::CS_TXD.mask(), SMI_TXE = smi_reg::CS_TXE.mask();

// Write settings: each part in SMI clock cycles; width code 0 8 bits,
// 1 16, 2 18, 3 9.
constexpr uint32_t dsw(uint32_t setup, uint32_t strobe, uint32_t hold, uint32_t pace, uint32_t width = 0)
{
    return smi_reg::DSW_WSETUP.of(setup) | smi_reg::DSW_WSTROBE.of(strobe) | smi_reg::DSW_WHOLD.of(hold) |
           smi_reg::DSW_WPACE.of(pace) | smi_reg::DSW_WWIDTH.of(width);
}
constexpr uint32_t dc(uint32_t reqw, uint32_t panicw = 0)
{
    return smi_reg::DC_DMAEN.mask() | smi_reg::DC_REQW.of(reqw) | smi_reg::DC_PANICW.of(panicw);
}

// One SMI clock cycle: the oscillator (19.2 MHz) divided by 2.
constexpr double smi_cycle = bit_time(19.2e6, 2);

class smi_bus : public board_test {
protected:
    explicit smi_bus(emu::board_options options = {}) : board_test(0x00a02082, options) {}

    volatile reg32 *smi = registers(SMI);

    // The SMI clock at 9.6 MHz, and GPIO 6 to 6 + lines - 1 in ALT1: SOE,
    // SWE and the data lines from SD0 up.
    void wire(int data_lines)
    {
        start_clock(CM_SMICTL, 2);
        for (int pin = 6; pin < 8 + data_lines; ++pin)
            select(pin, ALT1);
    }

    // Waits for DONE, within `bound` of virtual time; false if it never came.
    bool wait_done(emu::picos bound = emu::us(100000))
    {
        const emu::picos until = board.now() + bound;
        while (!(smi[SMI_CS] & SMI_DONE))
            if (board.now() > until)
                return false;
        return true;
    }

    // The data lines' levels at `t`, SD0 in bit 0.
    uint32_t bus_at(emu::picos t, int lines = 18)
    {
        uint32_t value = 0;
        for (int k = 0; k < lines; ++k)
            if (level_at(board.gpio_pin(8 + k), t))
                value |= 1u << k;
        return value;
    }

    static bool level_at(const emu::pin &p, emu::picos t)
    {
        const auto &edges = p.edges();
        auto after = std::upper_bound(edges.begin(), edges.end(), t,
                                      [](emu::picos t, const emu::edge &e) { return t < e.time; });
        if (after != edges.begin())
            return std::prev(after)->level;
        return p.record_start().level;
    }
};

// LED chains on 8 or 16 SMI data lines, sent frames through a DMA channel
// on request line 4: one transfer per third of a bit at 2.4 MHz (4 cycles
// of the 9.6 MHz SMI clock), 60 us of low transfers after each frame.
class smi_lanes : public smi_bus {
protected:
    static constexpr int reset_transfers = 144;

    // Lane l gets `leds_of(l)` WS2812B LEDs on GPIO 8 + l.
    void attach(int lanes, int (*leds_of)(int lane))
    {
        lanes_ = lanes;
        wire(lanes);
        for (int l = 0; l < lanes; ++l)
            chains_.push_back(&board.attach_chain(8 + l, leds_of(l)));
        smi[SMI_DSW0] = dsw(1, 2, 1, 0, lanes == 8 ? 0 : 1);
        smi[SMI_DC] = dc(16, 8);
        mem_ = dma_memory(1 << 16);
    }

    // One frame, lane_bytes[l] for lane l, its burst started `before_start`
    // after the DMA channel; false when it did not end.
    bool send_frame(const std::vector<std::vector<uint8_t>> &lane_bytes, emu::picos before_start = 0)
    {
        uint32_t transfers = 0;
        const std::vector<uint32_t> words = lane_words(lane_bytes, lanes_, reset_transfers, transfers);
        EXPECT_LE(8 + words.size(), (1u << 16) / 4);
        std::copy(words.begin(), words.end(), mem_.words + 8);
        control_block(mem_.words, TI_DEST_DREQ | ti_permap(DREQ_SMI) | TI_SRC_INC | TI_WAIT_RESP, mem_.bus + 32,
                      SMI_D_BUS, uint32_t(4 * words.size()));
        const uint32_t cs = SMI_ENABLE | SMI_WRITE | SMI_PXLDAT;
        smi[SMI_CS] = cs | SMI_DONE;
        smi[SMI_L] = transfers;
        volatile reg32 *dma = registers(dma_channel(5));
        dma[DMA_CS] = DMA_RESET;
        dma[DMA_CONBLK_AD] = mem_.bus;
        dma[DMA_CS] = DMA_ACTIVE;
        board.run_for(before_start);
        smi[SMI_CS] = cs | SMI_START;
        return wait_done() && !(dma[DMA_CS] & DMA_ACTIVE);
    }

    int lanes_ = 0;
    std::vector<emu::led_chain *> chains_;

private:
    memory mem_{};
};

} // namespace emu_test
