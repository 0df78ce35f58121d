// Programming the PWM and PCM serialisers, their clocks and the one DMA
// control block that every frame reuses.
#include "clk.h"
#include "dma.h"
#include "pcm.h"
#include "pwm.h"
#include "ws2811_internal.h"

namespace {

constexpr uint32_t CM_CLK_CTL_OSC_OFF = CM_CLK_PASSWD | CM_CLK_CTL_SRC_OSC;
constexpr uint32_t CM_CLK_CTL_OSC_ON = CM_CLK_PASSWD | CM_CLK_CTL_SRC_OSC | CM_CLK_CTL_ENAB;
constexpr uint32_t CM_CLK_CTL_STOP = CM_CLK_PASSWD | CM_CLK_CTL_KILL;

// Runs the serialiser's clock from the oscillator at three output bits
// per LED data bit, and waits until the generator runs.
void start_clock(ws2811_t *ws2811)
{
    volatile cm_clk_t *cm_clk = ws2811->device->cm_clk;
    cm_clk->div = CM_CLK_PASSWD | CM_CLK_DIV_DIVI(OSC_FREQ / (3 * ws2811->freq));
    cm_clk->ctl = CM_CLK_CTL_OSC_OFF;
    cm_clk->ctl = CM_CLK_CTL_OSC_ON;
    pause_10us();
    while (!(cm_clk->ctl & CM_CLK_CTL_BUSY)) {
    }
}

void stop_clock(ws2811_t *ws2811)
{
    volatile cm_clk_t *cm_clk = ws2811->device->cm_clk;
    cm_clk->ctl = CM_CLK_CTL_STOP;
    pause_10us();
    while (cm_clk->ctl & CM_CLK_CTL_BUSY) {
    }
}

// One block moving the whole raw bit buffer into the serialiser's FIFO,
// paced by its request line; the channel itself is left idle.
void prepare_transfer(ws2811_t *ws2811, uint32_t dreq, uint32_t fifo_bus_addr, uint32_t byte_count)
{
    ws2811_device_t *device = ws2811->device;
    volatile dma_cb_t *dma_cb = device->dma_cb;
    volatile dma_t *dma = device->dma;
    dma_cb->ti = DMA_TI_NO_WIDE_BURSTS | DMA_TI_PERMAP(dreq) | DMA_TI_SRC_INC | DMA_TI_DEST_DREQ |
                 DMA_TI_WAIT_RESP;
    dma_cb->source_ad = addr_to_bus(device, device->pxl_raw);
    dma_cb->dest_ad = fifo_bus_addr;
    dma_cb->txfr_len = byte_count;
    dma_cb->stride = 0;
    dma_cb->nextconbk = 0;
    dma->cs = 0;
    dma->txfr_len = 0;
}

} // namespace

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

int setup_pwm(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    volatile pwm_t *pwm = device->pwm;

    stop_pwm(ws2811);
    start_clock(ws2811);

    pwm->rng1 = 32;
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
    return 0;
}

int setup_pcm(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    volatile pcm_t *pcm = device->pcm;

    stop_pcm(ws2811);
    start_clock(ws2811);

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
    return 0;
}
