// The board's bus and its register window, and the event loop that runs
// the models in virtual time.
#include "board.h"

#include "models/dma.h"
#include "models/gpio.h"
#include "models/pcm.h"
#include "models/pwm.h"
#include "models/smi.h"
#include "models/spi.h"
#include "models/smi_registers.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <stdexcept>

namespace emu {
namespace {

constexpr uint32_t PERIPHERAL_BUS_BASE = 0x7E000000;
constexpr uint32_t SDRAM_PHYSICAL_MASK = 0x3FFFFFFF;  // the top two bits choose the cache alias

// DMA request lines.
constexpr unsigned DREQ_ALWAYS = 0;
constexpr unsigned DREQ_PCM_TX = 2;
constexpr unsigned DREQ_SMI = smi_registers::DREQ_LINE;
constexpr unsigned DREQ_PWM = 5;

} // namespace

std::ostream &operator<<(std::ostream &out, const register_access &a)
{
    char text[128];
    std::snprintf(text, sizeof text, "%12.4f us %c %s.%s [0x%08" PRIx32 "] = 0x%08" PRIx32, a.time / 1e6,
                  a.write ? 'W' : 'R', std::string(a.block).c_str(), std::string(a.name).c_str(), a.address, a.value);
    return out << text;
}

// ---- time

void board::run_until(picos t)
{
    for (;;) {
        const size_t next = next_model();
        const picos when = next_events_[next];
        if (when == never || when > t)
            break;
        now_ = std::max(now_, when);
        timed_[next]->run_event(now_);
        touched(static_cast<int>(next));
    }
    now_ = std::max(now_, t);
    flush_outputs(now_);
    if (chains_changed_) {  // a chain may have been wired through gpio_pin()
        chained_pins_.clear();
        for (int n = 0; n < gpio::pin_count; ++n)
            if (!gpio_->at(n).chains().empty())
                chained_pins_.push_back(&gpio_->at(n));
        chains_changed_ = false;
    }
    for (pin *p : chained_pins_)
        p->advance(now_);
}

void board::at(picos when, std::function<void()> action)
{
    alarm_.when = when;
    alarm_.action = std::move(action);
    touched(alarm_slot);
}

void board::alarm::run_event(picos)
{
    when = never;
    auto act = std::move(action);
    action = nullptr;
    if (act)
        act();
}

// The model with the earliest event (the first of timed_ at equal times).
// Only the stale models are asked again.
size_t board::next_model()
{
    for (uint32_t bits = stale_; bits; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        next_events_[i] = timed_[i]->next_event();
        pending_ = next_events_[i] == never ? pending_ & ~(1u << i) : pending_ | 1u << i;
        if (i >= first_dma_slot && i < first_dma_slot + 16)
            busy_dma_ = dma_[i - first_dma_slot]->busy() ? busy_dma_ | 1u << i : busy_dma_ & ~(1u << i);
    }
    stale_ = 0;
    size_t next = 0;  // when nothing is pending, the first, which names never
    for (uint32_t bits = pending_; bits; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        if (next_events_[i] < next_events_[next])
            next = static_cast<size_t>(i);
    }
#ifndef NDEBUG
    // Whatever can move a model's next event must have made it stale: an
    // event that came sooner would be missed, one that went later would
    // run too early. (An event already due is due whenever it was asked.)
    for (size_t i = 0; i < timed_.size(); ++i) {
        const picos fresh = timed_[i]->next_event();
        if (std::max(fresh, now_) != std::max(next_events_[i], now_))
            throw std::logic_error("emulated board: a model's next event moved unseen");
    }
#endif
    return next;
}

// The serialisers and the SMI run on the clock manager's clocks, and DMA
// channels that are loading or running wait on their requests. A DMA channel
// only starts or stops by its own events and register writes, which make
// it stale, so busy_dma_ is brought up to date when it is asked again.
void board::touched(int slot)
{
    if (slot < 0)
        return;
    stale_ |= 1u << slot;
    dependants_touched(slot);
}

void board::dependants_touched(int slot)
{
    if (slot == clocks_slot)
        stale_ |= 1u << pwm_slot | 1u << pcm_slot | 1u << smi_slot;
    else if (slot == pwm_slot || slot == pcm_slot || slot == smi_slot)
        stale_ |= busy_dma_;
}

void board::write_block(const region &r, uint32_t offset, uint32_t value)
{
    if (!r.dev->write_keeps_outputs(offset))
        flush_outputs(now_);
    const bool keeps = r.dev->write_keeps_next_event(offset);
    r.dev->write(offset, value);
    if (keeps)
        dependants_touched(r.slot);
    else
        touched(r.slot);
}

int board::slot_of(const timed *model) const
{
    const auto found = std::find(timed_.begin(), timed_.end(), model);
    return found == timed_.end() ? -1 : static_cast<int>(found - timed_.begin());
}

void board::run_for(picos duration) { run_until(now_ + duration); }

void board::flush_outputs(picos t)
{
    for (timed *m : outputs_)
        m->flush(t);
}

void board::spend(picos duration)
{
    if (real_time_)
        catch_up();
    else
        run_for(duration);
}

// SPI0's MOSI through spidev, whose messages return once sent.
void board::send_spi(std::vector<uint8_t> data, const period &clock)
{
    const picos sent = spi_->send(std::move(data), now_, clock);
    touched(spi_slot);
    run_until(sent);
}

// ---- the SoC side

void board::guest_error(std::string what) { log_guest_error(std::move(what), false); }

void board::pin_routed(int number)
{
    if (pin_route_listener_)
        pin_route_listener_(number);
}

void board::set_pin_route_listener(std::function<void(int pin)> listener)
{
    pin_route_listener_ = std::move(listener);
}

void board::stall(std::string what) { log_guest_error(std::move(what), true); }

void board::log_guest_error(std::string what, bool stall)
{
    ++guest_error_count_;
    logged_error error{now_, std::move(what), stall};
    if (guest_error_listener_)
        guest_error_listener_(error);
    if (guest_errors_.size() < kept_guest_errors)
        guest_errors_.push_back(std::move(error));
}

void board::clear_guest_errors()
{
    guest_errors_.clear();
    guest_error_count_ = 0;
}

void board::set_guest_error_listener(std::function<void(const logged_error &)> listener)
{
    guest_error_listener_ = std::move(listener);
}

bool board::dreq(unsigned line) const
{
    switch (line) {
    case DREQ_ALWAYS: return true;
    case DREQ_PCM_TX: return pcm_->dreq_tx();
    case DREQ_SMI: return smi_->dreq();
    case DREQ_PWM: return pwm_->dreq();
    default: return false;  // the request lines of blocks that are not modelled
    }
}

bool board::dreq_modelled(unsigned line) const
{
    return line == DREQ_ALWAYS || line == DREQ_PCM_TX || line == DREQ_SMI || line == DREQ_PWM;
}

bool board::dreq_can_rise(unsigned line) const
{
    switch (line) {
    case DREQ_ALWAYS: return true;
    case DREQ_PCM_TX: return pcm_->dreq_tx_can_rise();
    case DREQ_SMI: return smi_->dreq_can_rise();
    case DREQ_PWM: return pwm_->dreq_can_rise();
    default: return false;
    }
}

picos board::bus_latency(unsigned line)
{
    if (options_.bus_contention <= 0)
        return 0;
    const bool panic = (line == DREQ_PCM_TX && pcm_->panic_tx()) || (line == DREQ_SMI && smi_->panic()) ||
                       (line == DREQ_PWM && pwm_->panic());
    const picos bound = panic ? options_.bus_contention / 4 : options_.bus_contention;
    return std::uniform_int_distribution<picos>(0, bound)(contention_);
}

// To a bus master the peripherals sit at 0x7E000000 on every board;
// every other address is SDRAM under one of its four aliases (the ARM's
// peripheral window at periph_base is SDRAM here too).
bool board::bus_read(uint32_t bus_address, uint32_t &value)
{
    if (bus_error_at(bus_address))
        return false;
    if ((bus_address & 0xFF000000) == PERIPHERAL_BUS_BASE) {
        const region *r = region_at(bus_address & 0x00FFFFFF);
        if (!r)
            return false;
        value = r->dev->read((bus_address & 0x00FFFFFF) - r->base);
        touched(r->read_slot);
        return true;
    }
    const uint32_t *word = sdram_word(bus_address);
    if (!word)
        return false;
    value = *word;
    return true;
}

bool board::bus_write(uint32_t bus_address, uint32_t value)
{
    if (bus_error_at(bus_address))
        return false;
    if ((bus_address & 0xFF000000) == PERIPHERAL_BUS_BASE) {
        const region *r = region_at(bus_address & 0x00FFFFFF);
        if (!r)
            return false;
        write_block(*r, (bus_address & 0x00FFFFFF) - r->base, value);
        return true;
    }
    uint32_t *word = sdram_word(bus_address);
    if (!word)
        return false;
    *word = value;
    return true;
}

// The SDRAM word at a bus address: in a locked firmware block, the
// block's; in a block that is not locked, none (the firmware may move
// it); past the board's memory, none; elsewhere memory that belongs to
// no block of the program's but to the kernel or the GPU. That answers as
// memory does, without keeping what is written (it reads as 0), and is
// flagged once a page.
uint32_t *board::sdram_word(uint32_t bus_address)
{
    if (uint32_t *word = firmware_.bus_word(bus_address))
        return word;
    const uint32_t physical = bus_address & SDRAM_PHYSICAL_MASK & ~3u;
    if (firmware_.in_block(physical) || physical >= info_.memory_bytes)
        return nullptr;
    constexpr size_t pages_remembered = 4096;
    const bool first = unowned_pages_flagged_.size() < pages_remembered
                           ? unowned_pages_flagged_.insert(physical / page_size).second
                           : !unowned_pages_flagged_.count(physical / page_size);
    if (first) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "bus access to 0x%08" PRIx32 ", SDRAM at physical 0x%08" PRIx32
                      " outside every locked firmware block: memory the program does not own",
                      bus_address, physical);
        guest_error(text);
    }
    unowned_word_ = 0;
    return &unowned_word_;
}

void board::map_device(uint32_t offset, uint32_t size, device &dev)
{
    const int slot = slot_of(&dev);
    pages_[offset / page_size].push_back({offset, size, &dev, slot, dev.reads_keep_next_event() ? -1 : slot});
}

const board::region *board::region_at(uint32_t offset) const
{
    if (offset >= window_size)
        return nullptr;
    for (const region &r : pages_[offset / page_size])
        if (offset - r.base < r.size)
            return &r;
    return nullptr;
}

// Where a host pointer lies in the peripheral window, if it does.
bool board::in_window(const volatile uint32_t *reg, uint32_t &offset) const
{
    const auto address = reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(window_);
    offset = static_cast<uint32_t>(address);
    return address < window_size;
}

void board::record(bool write, const region *r, uint32_t offset, uint32_t value)
{
    if (!r) {
        char text[96];
        std::snprintf(text, sizeof text, "%s of physical 0x%08" PRIx32 ", where no modelled block is",
                      write ? "write" : "read", periph_base_ + offset);
        guest_error(text);
    }
    if (!tracing_)
        return;
    const char *name = r ? r->dev->register_name(offset - r->base) : nullptr;
    trace_.push_back({now_, write, r ? std::string_view(r->dev->name()) : std::string_view(),
                      name ? std::string_view(name) : std::string_view(), periph_base_ + offset, value});
}

void board::before_read(const volatile uint32_t *reg)
{
    uint32_t offset;
    if (!in_window(reg, offset))
        return;  // plain memory, such as a control block in a firmware block
    catch_up();
    const region *r = region_at(offset);
    const uint32_t value = r ? r->dev->read(offset - r->base) : 0;
    if (r)
        touched(r->read_slot);
    *const_cast<volatile uint32_t *>(reg) = value;
    record(false, r, offset, value);
    spend(options_.register_read_time);
}

void board::after_write(volatile uint32_t *reg, uint32_t value)
{
    uint32_t offset;
    if (!in_window(reg, offset))
        return;
    catch_up();
    const region *r = region_at(offset);
    if (r)
        write_block(*r, offset - r->base, value);
    else
        flush_outputs(now_);
    record(true, r, offset, value);
}

} // namespace emu
