/*
 * Builds the emulated board from a revision code, takes it down again, and answers questions about
 * its state without spending virtual time. The constructor reserves host memory for the peripheral
 * window, creates the kernel and the hardware models, connects clocks and pins to them, and maps
 * each register block to its model. A model's place in timed_ is its slot number, which the
 * scheduling state uses as an index and a bit position, so the order of construction matters.
 */
#include "board.h"
#include "board_gate.h"

#include "board_layout.h"
#include "models/clock.h"
#include "models/dma.h"
#include "models/gpio.h"
#include "models/pcm.h"
#include "models/pwm.h"
#include "models/smi.h"
#include "models/spi.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>

namespace emu {

std::ostream &operator<<(std::ostream &out, const held_resources &h)
{
    return out << "{descriptors " << h.descriptors << ", blocks " << h.blocks << ", locked " << h.locked
               << ", mappings " << h.mappings << "}";
}

// The members are initialised in the header's order, so info_ comes first and a bad revision
// throws before any memory is mapped. Firmware blocks come from the top of the RAM below the
// peripherals: with 1 GiB, a base of 0x3F000000 and the default 64 MiB, they start at 0x3B000000.
board::board(uint32_t revision, board_options options)
    : options_(options),
      info_([revision] {
          auto info = describe_revision(revision);
          if (!info)
              throw std::invalid_argument("not the revision code of a Pi 1 to Pi 3 board");
          return *info;
      }()),
      periph_base_(info_.chip == soc_chip::bcm2835 ? 0x20000000 : 0x3F000000),
      sdram_alias_(info_.chip == soc_chip::bcm2835 ? 0x40000000 : 0xC0000000),
      pages_(window_size / page_size),
      firmware_(std::min(info_.memory_bytes, periph_base_) - options.gpu_memory_bytes, options.gpu_memory_bytes,
                options.firmware_placement_seed),
      contention_(options.bus_contention_seed)
{
    void *window = ::mmap(nullptr, window_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
    if (window == MAP_FAILED)
        throw std::runtime_error("no host memory for the peripheral window");
    window_ = static_cast<uint8_t *>(window);
    kernel_ = std::make_unique<kernel>(static_cast<kernel::machine &>(*this), firmware_, window_, window_size,
                                       periph_base_, cpuinfo_text(info_),
                                       kernel::settings{options_.spidev_bufsiz, options_.spi_core_clock_hz});

    // soc is a private base, so the conversion has to happen here; make_unique has no access to do
    // it.
    soc &self = *this;
    gpio_ = std::make_unique<gpio>(self);
    clocks_ = std::make_unique<clock_manager>(self);
    pwm_ = std::make_unique<pwm>(self, clocks_->pwm(), gpio_->output(peripheral_signal::pwm0),
                                 gpio_->output(peripheral_signal::pwm1), options_.pwm_fifo_words,
                                 options_.pwm_idle_level);
    pcm_ = std::make_unique<pcm>(self, clocks_->pcm(), gpio_->output(peripheral_signal::pcm_dout));
    spi_ = std::make_unique<spi0_output>(gpio_->output(peripheral_signal::spi0_mosi));
    smi_ = std::make_unique<smi>(self, clocks_->smi(),
                                 std::span<signal, smi::data_lines>(&gpio_->output(smi_data_line(0)), smi::data_lines),
                                 gpio_->output(peripheral_signal::smi_swe), gpio_->output(peripheral_signal::smi_soe),
                                 options_.smi);
    // The blocks take their clocks when constructed, so the link back can only be made once both
    // exist.
    clocks_->pwm().set_consumer(pwm_.get());
    clocks_->pcm().set_consumer(pcm_.get());
    clocks_->smi().set_consumer(smi_.get());

    timed_.push_back(clocks_.get());
    for (int n = 0; n < 16; ++n) {
        dma_.push_back(std::make_unique<dma_channel>(self, n, options_.dma_transfer_time,
                                                     (options_.firmware_dma_channels >> n) & 1));
        timed_.push_back(dma_.back().get());
    }
    // This order must match the slot constants in the header: clocks 0, DMA channels 1 to 16, then
    // PWM 17, PCM 18, SPI 19, SMI 20 and the alarm 21.
    outputs_ = {pwm_.get(), pcm_.get(), spi_.get(), smi_.get()};
    timed_.insert(timed_.end(), outputs_.begin(), outputs_.end());
    timed_.push_back(&alarm_);
    next_events_.assign(timed_.size(), never);
    // (1 << 22) - 1 sets bits 0 to 21, marking each model's entry in next_events_ as out of date
    // from the start.
    stale_ = (1u << timed_.size()) - 1;  // 22 models: a bit each

    map_device(CM_BLOCK, BLOCK_SPAN, *clocks_);
    map_device(GPIO_BLOCK, BLOCK_SPAN, *gpio_);
    map_device(PCM_BLOCK, BLOCK_SPAN, *pcm_);
    map_device(PWM_BLOCK, BLOCK_SPAN, *pwm_);
    map_device(SMI_BLOCK, BLOCK_SPAN, *smi_);
    // Channels 0 to 14 lie one span apart, channel 3 at DMA_BLOCK + 3 spans; channel 15 has a
    // block of its own elsewhere.
    for (int n = 0; n < 16; ++n)
        map_device(n < 15 ? DMA_BLOCK + DMA_CHANNEL_SPAN * n : DMA15_BLOCK, DMA_CHANNEL_SPAN, *dma_[n]);

    firmware_.set_refusal([this](uint32_t tag) { return kernel_->failing(call::firmware, "", tag); });
    if (options_.dirty_boot)
        make_dirty();
}

board::~board()
{
    // The real-time thread and the installed hooks can both reach the models and the window, so
    // they go before the memory is unmapped.
    set_real_time(false);
    uninstall();
    ::munmap(window_, window_size);
}

pin &board::gpio_pin(int number)
{
    if (number < 0 || number >= gpio::pin_count)
        throw std::out_of_range("no such GPIO");
    // The caller may attach a chain through the reference, so the pins with chains are marked as
    // changed even if it only looks.
    chains_changed_ = true;
    return gpio_->at(number);
}

const char *board::pin_source(int number) const
{
    if (number < 0 || number >= gpio::pin_count)
        throw std::out_of_range("no such GPIO");
    return gpio_->source_name(number);
}

led_chain &board::attach_chain(int number, int count, chip kind, int bytes_per_led, picos reset)
{
    return gpio_pin(number).attach(std::make_shared<led_chain>(count, kind, bytes_per_led, reset));
}

uint32_t board::peek(uint32_t physical_address)
{
    // The subtraction is unsigned, so one comparison checks both ends: with a base of 0x3F000000,
    // address 0x3EFFFFFC wraps to 0xFFFFFFFC and falls outside the window.
    if (physical_address - periph_base_ < window_size) {
        if (const region *r = region_at(physical_address - periph_base_)) {
            const uint32_t value = r->dev->read(physical_address - periph_base_ - r->base);
            // A read can change the state of some models, and with it their next event; for the
            // others read_slot is -1.
            touched(r->read_slot);
            return value;
        }
    } else {
        std::shared_ptr<uint8_t> keep;
        if (uint8_t *p = firmware_.memory(physical_address, 4, keep)) {
            uint32_t value;
            std::memcpy(&value, p, 4);
            return value;
        }
    }
    throw std::out_of_range("nothing at that physical address");
}

std::vector<std::string> board::running() const
{
    std::vector<std::string> names;
    // The channel's name loses its "DMA" prefix: "DMA10" gives "DMA channel 10".
    for (const auto &channel : dma_)
        if (channel->busy())
            names.push_back("DMA channel " + channel->name().substr(3));
    if (clocks_->pwm().busy())
        names.push_back("PWM clock");
    if (clocks_->pcm().busy())
        names.push_back("PCM clock");
    if (clocks_->smi().busy())
        names.push_back("SMI clock");
    if (pwm_->enabled())
        names.push_back("PWM serialiser");
    if (pcm_->enabled())
        names.push_back("PCM block");
    if (smi_->enabled())
        names.push_back("SMI block");
    return names;
}

std::vector<firmware_block> board::firmware_blocks() const
{
    std::vector<firmware_block> blocks = firmware_.blocks();
    std::erase_if(blocks, [this](const firmware_block &b) { return b.handle == foreign_block_; });
    return blocks;
}

held_resources board::held() const
{
    held_resources h;
    h.descriptors = kernel_->descriptors();
    for (const firmware_block &b : firmware_blocks()) {
        ++h.blocks;
        // Adds one per locked block, however many locks it has.
        h.locked += b.locks > 0;
    }
    h.mappings = kernel_->mappings();
    return h;
}
} // namespace emu
