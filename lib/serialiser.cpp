// Programming the PWM and PCM serialisers, their clocks and the DMA
// control blocks that every frame reuses.
#include "serialiser.h"

#include "clk.h"
#include "device.h"
#include "dma.h"
#include "encode.h"
#include "pcm.h"
#include "pwm.h"

#include <algorithm>
#include <cstdio>

namespace {

const char *clock_name(const ws2811_t *ws2811) { return ws2811->device->driver_mode == PWM ? "PWM" : "PCM"; }

// Runs the serialiser's clock from the oscillator at three output bits
// per LED data bit.
bool start_clock(ws2811_t *ws2811)
{
    return cm_clk_start(ws2811->device->cm_clk, CM_CLK_CTL_SRC_OSC,
                        static_cast<uint32_t>(serialiser_clock_divisor(ws2811->freq)), clock_name(ws2811));
}

void stop_clock(ws2811_t *ws2811) { cm_clk_stop(ws2811->device->cm_clk, clock_name(ws2811)); }

// Blocks moving the whole raw bit buffer into the serialiser's FIFO,
// paced by its request line and chained back to back where one block
// cannot carry it all; each frame's start cuts the chain to the frame.
// The channel itself is left idle.
void prepare_transfer(ws2811_t *ws2811, uint32_t dreq, uint32_t fifo_bus_addr, uint32_t byte_count)
{
    ws2811_device_t *device = ws2811->device;
    volatile dma_t *dma = device->dma;
    const uint32_t block_bytes = dma_max_block_bytes(ws2811->dmanum);
    uint32_t source = addr_to_bus(device, device->pxl_raw);
    for (uint32_t i = 0; i < device->dma_cb_count; i++) {
        volatile dma_cb_t *dma_cb = &device->dma_cb[i];
        const uint32_t length = std::min(block_bytes, byte_count);
        const bool last = i + 1 == device->dma_cb_count;
        dma_cb->ti = DMA_TI_NO_WIDE_BURSTS | DMA_TI_PERMAP(dreq) | DMA_TI_SRC_INC | DMA_TI_DEST_DREQ |
                     DMA_TI_WAIT_RESP;
        dma_cb->source_ad = source;
        dma_cb->dest_ad = fifo_bus_addr;
        dma_cb->txfr_len = length;
        dma_cb->stride = 0;
        dma_cb->nextconbk = last ? 0 : addr_to_bus(device, &device->dma_cb[i + 1]);
        source += length;
        byte_count -= length;
    }
    dma->cs = 0;
}

} // namespace

uint64_t serialiser_clock_divisor(uint32_t freq)
{
    return freq ? OSC_FREQ / (3 * static_cast<uint64_t>(freq)) : 0;
}

bool serialiser_clock_divisor_fits(uint64_t divisor) { return divisor >= 1 && divisor <= CM_CLK_DIVI_MAX; }

void stop_pwm(ws2811_t *ws2811)
{
    ws2811->device->pwm->ctl = 0;
    pause_10us();
    stop_clock(ws2811);
}

void stop_pcm(ws2811_t *ws2811)
{
    ws2811->device->pcm->cs = 0;
    pause_10us();
    stop_clock(ws2811);
}

ws2811_return_t setup_pwm(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    volatile pwm_t *pwm = device->pwm;

    stop_pwm(ws2811);
    if (!start_clock(ws2811))
        return WS2811_ERROR_PWM_SETUP;

    // Both channels take their words from the one FIFO in turn: both shift
    // 32 bits a word, whatever range an earlier program left.
    pwm->rng1 = 32;
    pause_10us();
    pwm->rng2 = 32;
    pause_10us();
    pwm->ctl = PWM_CTL_CLRF1;
    pause_10us();
    pwm->dmac = PWM_DMAC_ENAB | PWM_DMAC_PANIC(7) | PWM_DMAC_DREQ(3);
    pause_10us();
    pwm->ctl = PWM_CTL_USEF2 | PWM_CTL_MODE2 | PWM_CTL_USEF1 | PWM_CTL_MODE1;
    if (ws2811->channel[0].invert)
        pwm->ctl = pwm->ctl | PWM_CTL_POLA1;
    if (ws2811->channel[1].invert)
        pwm->ctl = pwm->ctl | PWM_CTL_POLA2;
    pause_10us();
    pwm->ctl = pwm->ctl | PWM_CTL_PWEN1 | PWM_CTL_PWEN2;

    prepare_transfer(ws2811, DMA_DREQ_PWM, PWM_PERIPH_PHYS + offsetof(pwm_t, fif1),
                     pwm_byte_count(ws2811->freq, device->max_count));
    return WS2811_SUCCESS;
}

ws2811_return_t setup_pcm(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    volatile pcm_t *pcm = device->pcm;

    stop_pcm(ws2811);
    if (!start_clock(ws2811))
        return WS2811_ERROR_PCM_SETUP;

    pcm->cs = PCM_CS_EN;
    // Frames of 32 bit clocks with a one-clock sync; channel 1 fills all
    // 32 clocks, so the FIFO words leave back to back.
    pcm->mode = PCM_MODE_FLEN(31) | PCM_MODE_FSLEN(1);
    pcm->txc = PCM_TXC_CH1WEX | PCM_TXC_CH1EN | PCM_TXC_CH1POS(0) | PCM_TXC_CH1WID(8);
    pcm->cs = pcm->cs | PCM_CS_TXCLR;
    pause_10us();
    pcm->cs = pcm->cs | PCM_CS_DMAEN;
    pcm->dreq = PCM_DREQ_TX(0x3F) | PCM_DREQ_TX_PANIC(0x10);

    prepare_transfer(ws2811, DMA_DREQ_PCM_TX, PCM_PERIPH_PHYS + offsetof(pcm_t, fifo),
                     pcm_byte_count(ws2811->freq, device->max_count));
    return WS2811_SUCCESS;
}
