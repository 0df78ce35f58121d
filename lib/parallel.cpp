// The parallel output: the judgement of a ws2811_parallel_t, the SMI's
// start-up and teardown, and each frame's start of the DMA channel that
// feeds the SMI's FIFO and its wait for the end. The frame order is
// render.h's, as for every output.
#include "parallel.h"

#include "check.h"
#include "clk.h"
#include "device.h"
#include "dma.h"
#include "encode_lanes.h"
#include "gpio.h"
#include "holds.h"
#include "mailbox.h"
#include "pin_table.h"
#include "render.h"
#include "rpihw.h"
#include "smi.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

namespace {

constexpr int CHANNELS = WS2811_PARALLEL_CHANNELS;
constexpr uint32_t TRANSFERS_PER_BIT = 3;
constexpr uint32_t MAX_COLOURS = 4;
constexpr double RATE_TOLERANCE = 0.01;
// The FIFO is refilled while it holds fewer words than this, and the bus
// is asked for in a hurry below the panic level: 16 words are 13 us of
// a 16-bit bus, which rides out the bus's delays. A board must confirm
// that the FIFO holds at least 16 words.
constexpr uint32_t SMI_REQUEST_WORDS = 16;
constexpr uint32_t SMI_PANIC_WORDS = 24;
constexpr uint32_t SMI_CS_SEND = SMI_CS_ENABLE | SMI_CS_WRITE | SMI_CS_PXLDAT;
// What the wait allows beyond a frame's data time for the FIFO's last
// words and a slow bus.
constexpr uint64_t SMI_DRAIN_MARGIN_US = 100000;

// GPIO 8 to 23 on the 26-pin headers: only some reach the header.
constexpr uint32_t pins_of(std::initializer_list<int> pins)
{
    uint32_t mask = 0;
    for (int pin : pins)
        mask |= 1u << pin;
    return mask;
}
constexpr uint32_t HEADER_26_REV1_PINS = pins_of({8, 9, 10, 11, 14, 15, 17, 18, 21, 22, 23});
constexpr uint32_t HEADER_26_REV2_PINS = pins_of({8, 9, 10, 11, 14, 15, 17, 18, 22, 23});

// What a configuration sets up on the board it was judged for.
struct parallel_plan {
    int width;                                 // 8 or 16 data lines
    std::array<int, bus_lanes> channel_of{};   // lane k's channel; -1: none
    smi_clock_plan clock;
    uint32_t buffer_bytes;  // the longest chain's transfers with four colours, whole words
    uint32_t dma_cb_count;
    uint32_t mbox_size;
};

// The used lanes' pins, bit n for GPIO n.
uint64_t lane_pins_of(const parallel_plan &plan)
{
    uint64_t pins = 0;
    for (int lane = 0; lane < bus_lanes; lane++)
        if (plan.channel_of[lane] >= 0)
            pins |= uint64_t{1} << (SMI_FIRST_DATA_PIN + lane);
    return pins;
}

const char *operation_of(bool init) { return init ? "ws2811_parallel_init" : "ws2811_parallel_check"; }

bool used(const ws2811_channel_t &channel) { return channel.count > 0; }

// Transfers of a chain of `count` LEDs of `colours` bytes.
uint64_t chain_transfers(int count, uint32_t colours)
{
    return uint64_t{static_cast<uint32_t>(std::max(count, 0))} * colours * 8 * TRANSFERS_PER_BIT;
}

// A check takes a running record as its own restart; a start-up refuses it.
ws2811_return_t judge_parallel_fields(const ws2811_parallel_t *parallel, const char *op, bool init)
{
    if (init && parallel->device) {
        fprintf(stderr, "%s: the driver is already running; ws2811_parallel_fini first\n", op);
        return WS2811_ERROR_GENERIC;
    }
    if (parallel->freq == 0) {
        fprintf(stderr, "%s: freq must not be 0\n", op);
        return WS2811_ERROR_GENERIC;
    }
    int lanes = 0;
    for (int c = 0; c < CHANNELS; c++) {
        const ws2811_channel_t &channel = parallel->channel[c];
        // The transfers of a frame, counted by the SMI's L, and their
        // buffer fit 32-bit sizes.
        if (channel.count < 0 || chain_transfers(channel.count, MAX_COLOURS) * 2 > UINT32_MAX - (1u << 20)) {
            fprintf(stderr, "%s: %d LEDs on channel %d cannot be driven\n", op, channel.count, c);
            return WS2811_ERROR_OUT_OF_MEMORY;
        }
        const uint32_t type = static_cast<uint32_t>(channel.strip_type);
        if (used(channel) && ((type | type >> 8 | type >> 16 | type >> 24) & 0xE0)) {
            fprintf(stderr, "%s: strip_type 0x%08x of channel %d has a colour shift of 32 or more\n", op,
                    static_cast<unsigned>(type), c);
            return WS2811_ERROR_GENERIC;
        }
        lanes += used(channel);
    }
    if (lanes == 0) {
        fprintf(stderr, "%s: no channel has LEDs\n", op);
        return WS2811_ERROR_GENERIC;
    }
    return WS2811_SUCCESS;
}

// The pins: each used channel's a data line of the bus that this board's
// header brings out, none shared.
ws2811_return_t judge_parallel_pins(const ws2811_parallel_t *parallel, const rpi_hw_t &board, const char *op,
                                    parallel_plan *plan)
{
    const header_kind header = header_of(board.hwver);
    const uint32_t on_header = header == header_26_rev1   ? HEADER_26_REV1_PINS
                               : header == header_26_rev2 ? HEADER_26_REV2_PINS
                                                          : ~0u;
    plan->channel_of.fill(-1);
    plan->width = 8;
    for (int c = 0; c < CHANNELS; c++) {
        const ws2811_channel_t &channel = parallel->channel[c];
        if (!used(channel))
            continue;
        const int pin = channel.gpionum;
        const int lane = pin - SMI_FIRST_DATA_PIN;
        if (lane < 0 || lane >= SMI_LANE_PINS) {
            fprintf(stderr, "%s: channel %d is on GPIO %d; the parallel bus's data lines are GPIO 8 to 23\n", op, c,
                    pin);
            return WS2811_ERROR_ILLEGAL_GPIO;
        }
        if (!(on_header >> pin & 1)) {
            fprintf(stderr, "%s: channel %d is on GPIO %d, which this board's 26-pin header does not bring out\n", op,
                    c, pin);
            return WS2811_ERROR_ILLEGAL_GPIO;
        }
        if (plan->channel_of[lane] >= 0) {
            fprintf(stderr, "%s: channels %d and %d are both on GPIO %d\n", op, plan->channel_of[lane], c, pin);
            return WS2811_ERROR_ILLEGAL_GPIO;
        }
        plan->channel_of[lane] = c;
        if (lane >= 8)
            plan->width = 16;
    }
    return WS2811_SUCCESS;
}

// The firmware block: the chained control blocks, then the transfers of
// the longest chain with four colours, whatever the strip types, since
// they may change between frames.
bool lay_out_parallel_block(const ws2811_parallel_t *parallel, const char *op, parallel_plan *plan)
{
    int longest = 0;
    for (const ws2811_channel_t &channel : parallel->channel)
        longest = std::max(longest, channel.count);
    const uint64_t bytes = (chain_transfers(longest, MAX_COLOURS) * static_cast<uint32_t>(plan->width) / 8 + 3) & ~3ull;
    const uint32_t block_bytes = dma_max_block_bytes(parallel->dmanum);
    const uint64_t cb_count = std::max<uint64_t>(1, (bytes + block_bytes - 1) / block_bytes);
    const uint64_t size = (cb_count * DMA_CB_BYTES + bytes + FIRMWARE_BLOCK_ALIGN - 1) & ~uint64_t{FIRMWARE_BLOCK_ALIGN - 1};
    if (size > UINT32_MAX) {
        fprintf(stderr, "%s: %d LEDs a chain need a firmware block beyond 4 GiB\n", op, longest);
        return false;
    }
    plan->buffer_bytes = static_cast<uint32_t>(bytes);
    plan->dma_cb_count = static_cast<uint32_t>(cb_count);
    plan->mbox_size = static_cast<uint32_t>(size);
    return true;
}

// Every refusal of ws2811_parallel_init, in its order, on `board`. A check
// of a running record judges its own restart: what it holds counts as free.
ws2811_return_t judge_parallel(const ws2811_parallel_t *parallel, const rpi_hw_t &board, bool init,
                               parallel_plan *plan)
{
    const char *op = operation_of(init);
    const ws2811_return_t pins = judge_parallel_pins(parallel, board, op, plan);
    if (pins != WS2811_SUCCESS)
        return pins;
    if (!smi_clock_for(parallel->freq, &plan->clock)) {
        fprintf(stderr, "%s: freq %u Hz needs %u transfers a second, which the SMI clock cannot make within 1%%\n", op,
                static_cast<unsigned>(parallel->freq), static_cast<unsigned>(parallel->freq * TRANSFERS_PER_BIT));
        return WS2811_ERROR_GENERIC;
    }
    if (!lay_out_parallel_block(parallel, op, plan))
        return WS2811_ERROR_OUT_OF_MEMORY;
    if (!dmanum_to_offset(parallel->dmanum))
        return WS2811_ERROR_MAP_REGISTERS;
    return WS2811_SUCCESS;
}

// What the bus `plan` sets up holds while it runs: the SMI, its DMA
// channel and the used lanes' pins.
output_hold parallel_hold(const ws2811_parallel_t *parallel, const parallel_plan &plan, const void *instance)
{
    return {instance, "ws2811_parallel_t", output_unit::smi, parallel->dmanum, lane_pins_of(plan)};
}

} // namespace

bool smi_clock_for(uint32_t freq, smi_clock_plan *plan)
{
    const double rate = 3.0 * freq;
    const struct {
        uint32_t src;
        uint64_t hz;
    } sources[] = {{CM_CLK_CTL_SRC_OSC, OSC_FREQ}, {CM_CLK_CTL_SRC_PLLD, PLLD_FREQ}};
    const uint32_t max_cycles = SMI_DSW_WSETUP_MAX + SMI_DSW_WSTROBE_MAX + SMI_DSW_WHOLD_MAX;
    for (const auto &source : sources) {
        std::optional<smi_clock_plan> best;
        double best_error = 0;
        bool best_roomy = false;
        for (uint32_t divi = 1; divi <= CM_CLK_DIVI_MAX; divi++) {
            const double cycles_exact = static_cast<double>(source.hz) / divi / rate;
            const double rounded = std::round(cycles_exact);
            if (rounded < 1 || rounded > max_cycles)
                continue;
            const smi_clock_plan candidate{source.src, source.hz, divi, static_cast<uint32_t>(rounded)};
            const double error = std::fabs(candidate.transfer_hz() - rate) / rate;
            if (error > RATE_TOLERANCE)
                continue;
            const bool roomy = candidate.cycles >= 4;
            // Larger divisors come later: at an equal rate the later is the slower clock.
            const bool better = !best || (roomy && !best_roomy) ||
                                (roomy == best_roomy && error <= best_error + 1e-12);
            if (better) {
                best = candidate;
                best_error = error;
                best_roomy = roomy;
            }
        }
        if (best) {
            *plan = *best;
            return true;
        }
    }
    return false;
}

struct ws2811_parallel_device {
    explicit ws2811_parallel_device(int width) : encoder(width) {}

    const output_backend<ws2811_parallel_t> *output = nullptr;
    parallel_plan plan{};
    std::array<int, CHANNELS> counts{};  // each channel's count at init
    videocore_mbox_t mbox{-1, 0, 0, 0, nullptr};
    volatile dma_t *dma = nullptr;
    volatile smi_t *smi = nullptr;
    volatile gpio_t *gpio = nullptr;
    volatile cm_clk_t *cm_clk = nullptr;
    volatile dma_cb_t *dma_cb = nullptr;
    uint32_t dma_cb_addr = 0;
    uint8_t *transfers = nullptr;  // the frame's transfers, behind the control blocks
    uint32_t frame_transfers = 0;  // of the frame last encoded
    lane_encoder encoder;
    frame_pace pace{};
};

namespace {

using parallel_device = ws2811_parallel_device;

// The used channels' LED arrays and tables; a gamma table two channels
// share is freed once.
void free_lane_tables(ws2811_parallel_t *parallel)
{
    for (int c = 0; c < CHANNELS; c++) {
        ws2811_channel_t &channel = parallel->channel[c];
        free(channel.leds);
        channel.leds = nullptr;
        if (!used(channel) || !channel.gamma)
            continue;
        uint8_t *gamma = channel.gamma;
        for (int d = c; d < CHANNELS; d++)
            if (used(parallel->channel[d]) && parallel->channel[d].gamma == gamma)
                parallel->channel[d].gamma = nullptr;
        free(gamma);
    }
}

void unmap_parallel_registers(parallel_device *device)
{
    const struct {
        volatile void *block;
        uint32_t bytes;
    } blocks[] = {{device->dma, sizeof(dma_t)},
                  {device->smi, sizeof(smi_t)},
                  {device->cm_clk, sizeof(cm_clk_t)},
                  {device->gpio, sizeof(gpio_t)}};
    for (const auto &b : blocks)
        if (b.block)
            unmapmem(const_cast<void *>(b.block), b.bytes);
}

// Everything the instance holds goes back; `device` is null afterwards.
void release_parallel(ws2811_parallel_t *parallel)
{
    parallel_device *device = parallel->device;
    free_lane_tables(parallel);
    if (!device)
        return;
    unmap_parallel_registers(device);
    release_firmware_block(&device->mbox);
    release_hold(device);
    delete device;
    parallel->device = nullptr;
}

ws2811_return_t fail_parallel(ws2811_parallel_t *parallel, ws2811_return_t result)
{
    release_parallel(parallel);
    return result;
}

bool map_parallel_registers(ws2811_parallel_t *parallel)
{
    parallel_device *device = parallel->device;
    const uint32_t base = parallel->rpi_hw->periph_base;
    device->dma = static_cast<volatile dma_t *>(
        mapmem(base + dmanum_to_offset(parallel->dmanum), sizeof(dma_t), "/dev/mem"));
    if (device->dma)
        device->smi = static_cast<volatile smi_t *>(mapmem(base + SMI_OFFSET, sizeof(smi_t), "/dev/mem"));
    if (device->smi)
        device->gpio = static_cast<volatile gpio_t *>(mapmem(base + GPIO_OFFSET, sizeof(gpio_t), "/dev/mem"));
    if (device->gpio)
        device->cm_clk = static_cast<volatile cm_clk_t *>(mapmem(base + CM_SMI_OFFSET, sizeof(cm_clk_t), "/dev/mem"));
    return device->cm_clk != nullptr;
}

// The bus left by an earlier program: its burst ended (clearing ENABLE
// ends it with the lines low) and its FIFO emptied. The DMA channel is
// stopped before, so that nothing refills it.
void smi_take_over(volatile smi_t *smi)
{
    // ENABLE goes first, alone: the mode bits (WRITE, PXLDAT) must not
    // change under a burst.
    smi->cs = smi->cs & ~(SMI_CS_ENABLE | SMI_CS_START | SMI_CS_CLEAR);
    pause_10us();
    smi->cs = 0;
    smi->cs = SMI_CS_CLEAR;
}

// Write settings of device 0: the transfer's cycles as setup, strobe and
// hold (the LEDs see only the data lines), no pace between transfers.
uint32_t write_settings(const parallel_plan &plan)
{
    const uint32_t cycles = plan.clock.cycles;
    const uint32_t setup = std::min(cycles / 4, SMI_DSW_WSETUP_MAX);
    const uint32_t hold = std::min(cycles / 4, SMI_DSW_WHOLD_MAX);
    const uint32_t strobe = cycles - setup - hold;
    return (plan.width == 16 ? SMI_DSW_WWIDTH_16 : SMI_DSW_WWIDTH_8) | SMI_DSW_WSETUP(setup) |
           SMI_DSW_WSTROBE(strobe) | SMI_DSW_WHOLD(hold) | SMI_DSW_WPACE(0);
}

// Blocks moving the transfers into the SMI's FIFO, paced by its request
// line and chained where one block cannot carry them all; each frame's
// start cuts the chain to the frame.
void prepare_parallel_transfer(ws2811_parallel_t *parallel)
{
    parallel_device *device = parallel->device;
    const uint32_t block_bytes = dma_max_block_bytes(parallel->dmanum);
    uint32_t source = addr_to_bus(device->mbox, device->transfers);
    for (uint32_t i = 0; i < device->plan.dma_cb_count; i++) {
        volatile dma_cb_t *dma_cb = &device->dma_cb[i];
        dma_cb->ti = DMA_TI_NO_WIDE_BURSTS | DMA_TI_PERMAP(DMA_DREQ_SMI) | DMA_TI_SRC_INC | DMA_TI_DEST_DREQ |
                     DMA_TI_WAIT_RESP;
        dma_cb->source_ad = source;
        dma_cb->dest_ad = SMI_PERIPH_PHYS + offsetof(smi_t, d);
        dma_cb->txfr_len = block_bytes;
        dma_cb->stride = 0;
        dma_cb->nextconbk = 0;
        source += block_bytes;
    }
    device->dma->cs = 0;
}

ws2811_return_t setup_smi(ws2811_parallel_t *parallel)
{
    parallel_device *device = parallel->device;
    const parallel_plan &plan = device->plan;

    const ws2811_return_t block = acquire_firmware_block(&device->mbox, parallel->rpi_hw);
    if (block != WS2811_SUCCESS)
        return block;
    for (int c = 0; c < CHANNELS; c++) {
        if (!used(parallel->channel[c]))
            continue;
        const ws2811_return_t prepared = prepare_channel(&parallel->channel[c]);
        if (prepared != WS2811_SUCCESS)
            return prepared;
    }
    const uint32_t cb_bytes = plan.dma_cb_count * DMA_CB_BYTES;
    memset(device->mbox.virt_addr, 0, cb_bytes + plan.buffer_bytes);
    device->dma_cb = reinterpret_cast<volatile dma_cb_t *>(device->mbox.virt_addr);
    device->dma_cb_addr = addr_to_bus(device->mbox, device->dma_cb);
    device->transfers = device->mbox.virt_addr + cb_bytes;

    if (!map_parallel_registers(parallel))
        return WS2811_ERROR_MAP_REGISTERS;
    volatile smi_t *smi = device->smi;
    dma_take_over(device->dma);
    smi_take_over(smi);
    cm_clk_stop(device->cm_clk, "SMI");
    if (!cm_clk_start(device->cm_clk, plan.clock.src, plan.clock.divi, "SMI"))
        return WS2811_ERROR_GENERIC;

    smi->dsw0 = write_settings(plan);
    smi->a = 0;
    smi->dc = SMI_DC_DMAEN | SMI_DC_PANICW(SMI_PANIC_WORDS) | SMI_DC_REQW(SMI_REQUEST_WORDS);
    smi->cs = SMI_CS_SEND;
    // The idle bus drives the lines low; only the used lanes' pins take
    // them, straight from what they were (a restart finds them on the bus).
    gpio_functions_set(device->gpio, lane_pins_of(plan), SMI_ALT);

    prepare_parallel_transfer(parallel);
    return WS2811_SUCCESS;
}

ws2811_return_t start_smi(ws2811_parallel_t *parallel, const frame_size &frame)
{
    parallel_device *device = parallel->device;
    volatile smi_t *smi = device->smi;
    const uint32_t block_bytes = dma_max_block_bytes(parallel->dmanum);
    const uint32_t blocks = std::max<uint32_t>(1, (frame.bytes + block_bytes - 1) / block_bytes);
    for (uint32_t i = 0; i < blocks; i++) {
        const bool last = i + 1 == blocks;
        device->dma_cb[i].txfr_len = last ? frame.bytes - i * block_bytes : block_bytes;
        device->dma_cb[i].nextconbk = last ? 0 : addr_to_bus(device->mbox, &device->dma_cb[i + 1]);
    }
    device->pace.transfer_us = frame.data_us;

    smi->cs = SMI_CS_SEND | SMI_CS_DONE;
    smi->l = device->frame_transfers;
    dma_start(device->dma, device->dma_cb_addr);
    smi->cs = SMI_CS_SEND | SMI_CS_START;
    return WS2811_SUCCESS;
}

// Idle once the DMA channel has moved the last word and the SMI has sent
// what its FIFO held.
ws2811_return_t wait_smi(ws2811_parallel_t *parallel)
{
    parallel_device *device = parallel->device;
    const ws2811_return_t result = dma_wait_idle(device->dma, device->pace);
    if (result != WS2811_SUCCESS)
        return result;
    volatile smi_t *smi = device->smi;
    const uint64_t max_us = uint64_t{device->pace.frame_time_us} + SMI_DRAIN_MARGIN_US;
    if (!wait_until([smi] { return !(smi->cs & SMI_CS_ACTIVE); }, max_us)) {
        fprintf(stderr, "SMI Error: the transfers still run after %llu us\n", static_cast<unsigned long long>(max_us));
        return WS2811_ERROR_DMA;
    }
    return WS2811_SUCCESS;
}

// The bus disabled (its lines stay low in ALT1), its FIFO emptied, its clock stopped.
void stop_smi(ws2811_parallel_t *parallel)
{
    parallel_device *device = parallel->device;
    smi_take_over(device->smi);
    cm_clk_stop(device->cm_clk, "SMI");
}

const output_backend<ws2811_parallel_t> smi_backend = {"SMI", false, setup_smi, start_smi, wait_smi, stop_smi};

// The lanes as the encoder takes them: lane k is data line k.
lane_chains lanes_of(const ws2811_parallel_t *parallel)
{
    lane_chains lanes{};
    for (int lane = 0; lane < bus_lanes; lane++) {
        const int c = parallel->device->plan.channel_of[lane];
        lanes[lane] = c >= 0 ? &parallel->channel[c] : nullptr;
    }
    return lanes;
}

frame_size encode_lanes(ws2811_parallel_t *parallel)
{
    parallel_device *device = parallel->device;
    const uint32_t transfers = device->encoder.encode(lanes_of(parallel), device->transfers);
    device->frame_transfers = transfers;
    const double seconds = transfers / device->plan.clock.transfer_hz();
    return {transfers * static_cast<uint32_t>(device->plan.width) / 8,
            static_cast<uint32_t>(std::ceil(seconds * 1e6))};
}

} // namespace

ws2811_return_t ws2811_parallel_check(const ws2811_parallel_t *parallel, uint32_t revision)
{
    if (!parallel)
        return no_record("ws2811_parallel_check");
    const ws2811_return_t fields = judge_parallel_fields(parallel, "ws2811_parallel_check", false);
    if (fields != WS2811_SUCCESS)
        return fields;
    const std::optional<rpi_hw_t> board = rpi_hw_to_judge(revision);
    if (!board)
        return WS2811_ERROR_HW_NOT_SUPPORTED;
    parallel_plan plan;
    const ws2811_return_t judged = judge_parallel(parallel, *board, false, &plan);
    // Outputs running in this process hold parts of this board only.
    if (judged != WS2811_SUCCESS || revision != 0)
        return judged;
    return judge_hold(parallel_hold(parallel, plan, nullptr), parallel->device, "ws2811_parallel_check");
}

ws2811_return_t ws2811_parallel_init(ws2811_parallel_t *parallel)
{
    if (!parallel)
        return no_record("ws2811_parallel_init");
    const ws2811_return_t fields = judge_parallel_fields(parallel, "ws2811_parallel_init", true);
    if (fields != WS2811_SUCCESS)
        return fields;
    for (ws2811_channel_t &channel : parallel->channel)
        channel.leds = nullptr;

    parallel->rpi_hw = rpi_hw_detect();
    if (!parallel->rpi_hw)
        return WS2811_ERROR_HW_NOT_SUPPORTED;
    parallel_plan plan;
    const ws2811_return_t judged = judge_parallel(parallel, *parallel->rpi_hw, true, &plan);
    if (judged != WS2811_SUCCESS)
        return fail_parallel(parallel, judged);

    parallel->device = new (std::nothrow) parallel_device(plan.width);
    if (!parallel->device)
        return fail_parallel(parallel, WS2811_ERROR_OUT_OF_MEMORY);
    parallel_device *device = parallel->device;
    const ws2811_return_t held = take_hold(parallel_hold(parallel, plan, device), "ws2811_parallel_init");
    if (held != WS2811_SUCCESS)
        return fail_parallel(parallel, held);
    device->plan = plan;
    device->mbox.size = plan.mbox_size;
    for (int c = 0; c < CHANNELS; c++)
        device->counts[c] = parallel->channel[c].count;
    device->output = &smi_backend;
    const ws2811_return_t result = device->output->setup(parallel);
    return result == WS2811_SUCCESS ? result : fail_parallel(parallel, result);
}

ws2811_return_t ws2811_parallel_render(ws2811_parallel_t *parallel)
{
    if (!parallel)
        return no_record("ws2811_parallel_render");
    parallel_device *device = parallel->device;
    if (!device)
        return not_running("ws2811_parallel_render");
    for (int c = 0; c < CHANNELS; c++)
        if (parallel->channel[c].count != device->counts[c]) {
            fprintf(stderr, "ws2811_parallel_render: channel %d's count changed from %d to %d since init\n", c,
                    device->counts[c], parallel->channel[c].count);
            return WS2811_ERROR_GENERIC;
        }
    return render_frame(parallel, *device->output, device->pace, [parallel] { return encode_lanes(parallel); });
}

ws2811_return_t ws2811_parallel_wait(ws2811_parallel_t *parallel)
{
    if (!parallel)
        return no_record("ws2811_parallel_wait");
    parallel_device *device = parallel->device;
    if (!device)
        return not_running("ws2811_parallel_wait");
    return device->output->wait(parallel);
}

void ws2811_parallel_fini(ws2811_parallel_t *parallel)
{
    parallel_device *device = parallel ? parallel->device : nullptr;
    if (!device)
        return;
    device->output->wait(parallel);
    device->output->stop(parallel);
    release_parallel(parallel);
}
