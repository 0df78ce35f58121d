#include "board.h"

#include "clock.h"
#include "dma.h"
#include "gpio.h"
#include "pcm.h"
#include "pwm.h"
#include "spi.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace emu {
namespace {

// Offsets of the modelled blocks from the peripheral base.
constexpr uint32_t CM_BLOCK = 0x101000;
constexpr uint32_t GPIO_BLOCK = 0x200000;
constexpr uint32_t PCM_BLOCK = 0x203000;
constexpr uint32_t PWM_BLOCK = 0x20C000;
constexpr uint32_t DMA_BLOCK = 0x7000;     // channel n at + 0x100 n, n 0 to 14
constexpr uint32_t DMA15_BLOCK = 0xE05000;
constexpr uint32_t DMA_CHANNEL_SPAN = 0x100;
constexpr uint32_t BLOCK_SPAN = 0x1000;

constexpr uint32_t PERIPHERAL_BUS_BASE = 0x7E000000;
constexpr uint32_t SDRAM_ADDRESS_MASK = 0x3FFFFFFF;  // bus address to physical

// DMA request lines.
constexpr unsigned DREQ_ALWAYS = 0;
constexpr unsigned DREQ_PCM_TX = 2;
constexpr unsigned DREQ_PWM = 5;

// The mailbox's one request, _IOWR(100, 0, char *): its size field is a
// pointer's, so a 64-bit process sends 0xC0086400 and a 32-bit one
// 0xC0046400. The kernel answers only the number of the caller's width.
constexpr unsigned long IOCTL_MBOX_PROPERTY = _IOWR(100, 0, char *);
constexpr uint32_t MAX_PROPERTY_BYTES = 16384;

constexpr unsigned MAILBOX_MAJOR = 100;
constexpr unsigned MEM_MAJOR = 1, MEM_MINOR = 1;

constexpr uint8_t SPI_MODES_SUPPORTED = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_NO_CS;

// Where the clocks stand when virtual time is 0.
constexpr int64_t UPTIME_AT_START_S = 10;
constexpr int64_t REALTIME_AT_START_S = 1'700'000'000;

struct text_stream {
    std::shared_ptr<const std::string> text;
    size_t position = 0;
    std::shared_ptr<int> open_streams;
};

ssize_t read_text(void *cookie, char *buffer, size_t size)
{
    auto *s = static_cast<text_stream *>(cookie);
    const size_t n = std::min(size, s->text->size() - s->position);
    std::memcpy(buffer, s->text->data() + s->position, n);
    s->position += n;
    return static_cast<ssize_t>(n);
}

int close_text(void *cookie)
{
    auto *s = static_cast<text_stream *>(cookie);
    --*s->open_streams;
    delete s;
    return 0;
}

picos timespec_picos(int64_t seconds) { return seconds * 1'000'000'000'000; }

} // namespace

std::ostream &operator<<(std::ostream &out, const register_access &a)
{
    char text[128];
    std::snprintf(text, sizeof text, "%12.4f us %c %s.%s [0x%08" PRIx32 "] = 0x%08" PRIx32, a.time / 1e6,
                  a.write ? 'W' : 'R', std::string(a.block).c_str(), std::string(a.name).c_str(), a.address, a.value);
    return out << text;
}

std::ostream &operator<<(std::ostream &out, const held_resources &h)
{
    return out << "{descriptors " << h.descriptors << ", blocks " << h.blocks << ", locked " << h.locked
               << ", mappings " << h.mappings << "}";
}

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
      firmware_(std::min(info_.memory_bytes, periph_base_) - options.gpu_memory_bytes, options.gpu_memory_bytes),
      cpuinfo_(std::make_shared<const std::string>(cpuinfo_text(info_))), open_streams_(std::make_shared<int>(0))
{
    void *window = ::mmap(nullptr, window_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
    if (window == MAP_FAILED)
        throw std::runtime_error("no host memory for the peripheral window");
    window_ = static_cast<uint8_t *>(window);

    soc &self = *this;
    gpio_ = std::make_unique<gpio>(self);
    clocks_ = std::make_unique<clock_manager>(self);
    pwm_ = std::make_unique<pwm>(self, clocks_->pwm(), gpio_->output(peripheral_signal::pwm0),
                                 gpio_->output(peripheral_signal::pwm1), options_.pwm_fifo_words,
                                 options_.pwm_idle_level);
    pcm_ = std::make_unique<pcm>(self, clocks_->pcm(), gpio_->output(peripheral_signal::pcm_dout));
    spi_ = std::make_unique<spi0_output>(gpio_->output(peripheral_signal::spi0_mosi));
    clocks_->pwm().set_consumer(pwm_.get());
    clocks_->pcm().set_consumer(pcm_.get());

    map_device(CM_BLOCK, BLOCK_SPAN, *clocks_);
    map_device(GPIO_BLOCK, BLOCK_SPAN, *gpio_);
    map_device(PCM_BLOCK, BLOCK_SPAN, *pcm_);
    map_device(PWM_BLOCK, BLOCK_SPAN, *pwm_);
    timed_.push_back(clocks_.get());
    for (int n = 0; n < 16; ++n) {
        dma_.push_back(std::make_unique<dma_channel>(self, n, options_.dma_transfer_time));
        map_device(n < 15 ? DMA_BLOCK + DMA_CHANNEL_SPAN * n : DMA15_BLOCK, DMA_CHANNEL_SPAN, *dma_.back());
        timed_.push_back(dma_.back().get());
    }
    outputs_ = {pwm_.get(), pcm_.get(), spi_.get()};
    timed_.insert(timed_.end(), outputs_.begin(), outputs_.end());

    firmware_.set_refusal([this](uint32_t tag) { return failing(call::firmware, "", tag); });
}

board::~board()
{
    uninstall();
    ::munmap(window_, window_size);
}

void board::install()
{
    if (installed_)
        return;
    previous_platform_ = sys::install(this);
    previous_observer_ = sys::reg_observer;
    sys::reg_observer = this;
    installed_ = true;
}

void board::uninstall()
{
    if (!installed_)
        return;
    sys::install(previous_platform_);
    sys::reg_observer = previous_observer_;
    installed_ = false;
}

pin &board::gpio_pin(int number)
{
    if (number < 0 || number >= gpio::pin_count)
        throw std::out_of_range("no such GPIO");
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

// ---- time

void board::run_until(picos t)
{
    for (;;) {
        timed *next = nullptr;
        picos when = never;
        for (timed *m : timed_) {
            const picos e = m->next_event();
            if (e < when) {
                when = e;
                next = m;
            }
        }
        if (!next || when > t)
            break;
        now_ = std::max(now_, when);
        next->run_event(now_);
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

void board::run_for(picos duration) { run_until(now_ + duration); }

void board::flush_outputs(picos t)
{
    for (timed *m : outputs_)
        m->flush(t);
}

void board::set_real_time(bool on)
{
    real_time_ = on;
    wall_origin_ = std::chrono::steady_clock::now();
    virtual_origin_ = now_;
}

void board::catch_up()
{
    if (!real_time_)
        return;
    const auto wall = std::chrono::steady_clock::now() - wall_origin_;
    picos target = virtual_origin_ + std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() * 1000;
    // A host too slow to emulate in real time would fall further behind at
    // every call, each catching up more than the last: time slips instead,
    // so that no call runs more than a bounded stretch of virtual time.
    if (target - now_ > max_catch_up) {
        virtual_origin_ -= target - now_ - max_catch_up;
        target = now_ + max_catch_up;
    }
    run_until(target);
}

void board::spend(picos duration)
{
    if (real_time_)
        catch_up();
    else
        run_for(duration);
}

// ---- the SoC side

void board::guest_error(std::string what) { guest_errors_.push_back({now_, std::move(what)}); }

bool board::dreq(unsigned line) const
{
    switch (line) {
    case DREQ_ALWAYS: return true;
    case DREQ_PCM_TX: return pcm_->dreq_tx();
    case DREQ_PWM: return pwm_->dreq();
    default: return false;  // the request lines of blocks that are not modelled
    }
}

bool board::bus_error_at(uint32_t bus_address) const
{
    for (const auto &[start, size] : bus_errors_)
        if (bus_address - start < size)
            return true;
    return false;
}

bool board::bus_read(uint32_t bus_address, uint32_t &value)
{
    if (bus_error_at(bus_address))
        return false;
    if ((bus_address & 0xFF000000) == PERIPHERAL_BUS_BASE) {
        const region *r = region_at(bus_address & 0x00FFFFFF);
        if (!r)
            return false;
        value = r->dev->read((bus_address & 0x00FFFFFF) - r->base);
        return true;
    }
    const uint32_t *word = firmware_.bus_word(bus_address);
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
        flush_outputs(now_);
        r->dev->write((bus_address & 0x00FFFFFF) - r->base, value);
        return true;
    }
    uint32_t *word = firmware_.bus_word(bus_address);
    if (!word)
        return false;
    *word = value;
    return true;
}

void board::map_device(uint32_t offset, uint32_t size, device &dev)
{
    pages_[offset / page_size].push_back({offset, size, &dev});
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
    flush_outputs(now_);
    if (r)
        r->dev->write(offset - r->base, value);
    record(true, r, offset, value);
    if (real_time_)
        run_ahead_while_transferring();
}

// In real time a frame's transfer runs at once, ahead of the wall clock:
// the DMA engine reads the raw bit buffer while it still holds the frame
// it was started for, as on the board, and not only at the program's next
// call, when it may hold the next frame already. The serialiser's FIFO
// then drains and the LEDs latch, also before the program goes on.
void board::run_ahead_while_transferring()
{
    auto transferring = [this] {
        return std::any_of(dma_.begin(), dma_.end(), [](const auto &channel) { return channel->busy(); });
    };
    if (!transferring())
        return;
    const picos limit = now_ + us(1000000);
    while (now_ < limit && transferring()) {
        picos when = never;
        for (const timed *m : timed_)
            when = std::min(when, m->next_event());
        if (when == never)
            break;
        run_until(std::min(std::max(when, now_), limit));
    }
    run_for(drain_and_latch_time);
}

uint32_t board::peek(uint32_t physical_address)
{
    if (physical_address - periph_base_ < window_size) {
        if (const region *r = region_at(physical_address - periph_base_))
            return r->dev->read(physical_address - periph_base_ - r->base);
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

// ---- faults and accounting

void board::withhold(const std::string &path) { withheld_.insert(path); }

void board::inject(fault f) { faults_.push_back({std::move(f)}); }

void board::clear_faults()
{
    faults_.clear();
    withheld_.clear();
    bus_errors_.clear();
}

void board::make_bus_error(uint32_t bus_address, uint32_t size) { bus_errors_.emplace_back(bus_address, size); }

void board::set_cpuinfo(std::string text) { cpuinfo_ = std::make_shared<const std::string>(std::move(text)); }

bool board::failing(call c, const std::string &path, std::optional<unsigned long> request)
{
    for (armed_fault &f : faults_) {
        if (f.spec.call != c || (!f.spec.path.empty() && f.spec.path != path))
            continue;
        if (f.spec.request && f.spec.request != request)
            continue;
        if (f.seen++ < f.spec.after || (f.spec.times >= 0 && f.failed >= f.spec.times))
            continue;
        ++f.failed;
        errno = f.spec.error;
        return true;
    }
    return false;
}

int board::fail_with(int error)
{
    errno = error;
    return -1;
}

held_resources board::held() const
{
    held_resources h;
    h.descriptors = static_cast<int>(files_.size()) + *open_streams_;
    for (const firmware_block &b : firmware_.blocks()) {
        ++h.blocks;
        h.locked += b.locks > 0;
    }
    h.mappings = static_cast<int>(mappings_.size());
    return h;
}

// ---- kernel devices

board::node board::resolve(const std::string &path, int &error) const
{
    error = ENOENT;
    if (withheld_.count(path))
        return node::nothing;
    if (path == "/dev/mem")
        return node::mem;
    if (path == "/dev/gpiomem")
        return node::gpiomem;
    if (path == "/dev/vcio")
        return node::vcio;
    if (path == "/dev/spidev0.0")
        return node::spidev;
    if (path == "/proc/cpuinfo")
        return node::cpuinfo;
    if (path == "/sys/module/spidev/parameters/bufsiz")
        return node::spidev_bufsiz;
    const auto made = nodes_.find(path);
    if (made == nodes_.end())
        return node::nothing;
    const dev_t dev = made->second;
    if (major(dev) == MAILBOX_MAJOR && minor(dev) == 0)
        return node::vcio;
    if (major(dev) == MEM_MAJOR && minor(dev) == MEM_MINOR)
        return node::mem;
    error = ENXIO;  // a node of a device this board does not have
    return node::nothing;
}

int board::open(const char *path, int flags)
{
    spend(options_.call_time);
    if (!path)
        return fail_with(EFAULT);
    if (failing(call::open, path))
        return -1;
    int error;
    const node kind = resolve(path, error);
    if (kind == node::nothing)
        return fail_with(error);
    if ((kind == node::cpuinfo || kind == node::spidev_bufsiz) && (flags & O_ACCMODE) != O_RDONLY)
        return fail_with(EACCES);
    int fd = 3;
    while (files_.count(fd))
        ++fd;
    files_[fd] = {path, kind, flags};
    return fd;
}

int board::close(int fd)
{
    spend(options_.call_time);
    return files_.erase(fd) ? 0 : fail_with(EBADF);
}

int board::ioctl(int fd, unsigned long request, void *arg)
{
    spend(options_.call_time);
    const auto file = files_.find(fd);
    if (file == files_.end())
        return fail_with(EBADF);
    if (failing(call::ioctl, file->second.path, request))
        return -1;
    switch (file->second.kind) {
    case node::vcio: return vcio_ioctl(request, arg);
    case node::spidev: return spidev_ioctl(request, arg);
    default: return fail_with(ENOTTY);
    }
}

int board::vcio_ioctl(unsigned long request, void *arg)
{
    if (request != IOCTL_MBOX_PROPERTY)
        return fail_with(ENOTTY);
    if (!arg)
        return fail_with(EFAULT);
    auto *message = static_cast<uint32_t *>(arg);
    const uint32_t bytes = message[0];
    if (bytes < 12 || bytes % 4 || bytes > MAX_PROPERTY_BYTES)
        return fail_with(EINVAL);
    firmware_.answer(message, bytes / 4);
    return 0;
}

int board::spidev_ioctl(unsigned long request, void *arg)
{
    if (!arg)
        return fail_with(EFAULT);
    switch (request) {
    case SPI_IOC_WR_MODE: {
        const uint8_t mode = *static_cast<const uint8_t *>(arg);
        if (mode & ~SPI_MODES_SUPPORTED)
            return fail_with(EINVAL);
        spi_mode_ = mode;
        return 0;
    }
    case SPI_IOC_RD_MODE: *static_cast<uint8_t *>(arg) = spi_mode_; return 0;
    case SPI_IOC_WR_BITS_PER_WORD: {
        const uint8_t bits = *static_cast<const uint8_t *>(arg);
        if (bits != 0 && bits != 8)  // the controller moves bytes only
            return fail_with(EINVAL);
        spi_bits_ = 8;
        return 0;
    }
    case SPI_IOC_RD_BITS_PER_WORD: *static_cast<uint8_t *>(arg) = spi_bits_; return 0;
    case SPI_IOC_WR_MAX_SPEED_HZ: {
        uint32_t speed;
        std::memcpy(&speed, arg, sizeof speed);
        if (speed == 0)
            return fail_with(EINVAL);
        spi_speed_ = speed;
        return 0;
    }
    case SPI_IOC_RD_MAX_SPEED_HZ: std::memcpy(arg, &spi_speed_, sizeof spi_speed_); return 0;
    default: break;
    }
    if (_IOC_TYPE(request) != SPI_IOC_MAGIC || _IOC_NR(request) != 0 || _IOC_DIR(request) != _IOC_WRITE)
        return fail_with(ENOTTY);
    const size_t size = _IOC_SIZE(request);
    if (size % sizeof(spi_ioc_transfer))
        return fail_with(EINVAL);
    return spi_message(arg, size / sizeof(spi_ioc_transfer));
}

// SPI_IOC_MESSAGE(n): the transfers one after the other, each at the
// clock the controller makes of its speed, the call returning when the
// last bit has left.
int board::spi_message(const void *arg, size_t count)
{
    std::vector<spi_ioc_transfer> transfers(count);
    std::memcpy(transfers.data(), arg, count * sizeof(spi_ioc_transfer));
    uint64_t total = 0;
    for (const spi_ioc_transfer &t : transfers) {
        if ((t.bits_per_word != 0 && t.bits_per_word != 8) || t.tx_nbits > 1 || t.rx_nbits > 1)
            return fail_with(EINVAL);
        total += t.len;
    }
    if (total > options_.spidev_bufsiz)
        return fail_with(EMSGSIZE);
    spi_transfers_.push_back(static_cast<uint32_t>(total));
    for (const spi_ioc_transfer &t : transfers) {
        std::vector<uint8_t> data(t.len);
        if (t.tx_buf)
            std::memcpy(data.data(), reinterpret_cast<const void *>(static_cast<uintptr_t>(t.tx_buf)), t.len);
        // The controller divides the core clock by an even number: the
        // quotient rounded up, then up to even; 65536 at the slowest.
        const uint64_t core = options_.spi_core_clock_hz;
        const uint64_t hz = t.speed_hz ? t.speed_hz : spi_speed_;
        uint64_t divisor = 2;
        if (hz < core / 2) {
            divisor = (core + hz - 1) / hz;
            divisor = std::min<uint64_t>(divisor + (divisor & 1), 65536);
        }
        run_until(spi_->send(std::move(data), now_, period::of(core, divisor)));
        if (t.rx_buf)
            std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(t.rx_buf)), 0, t.len);  // MISO unconnected
        if (t.delay_usecs)
            run_for(us(t.delay_usecs));
    }
    return static_cast<int>(total);
}

void *board::mmap(void *, size_t length, int prot, int flags, int fd, off_t offset)
{
    spend(options_.call_time);
    const auto file = files_.find(fd);
    if (file == files_.end())
        return errno = EBADF, MAP_FAILED;
    if (failing(call::mmap, file->second.path))
        return MAP_FAILED;
    const node kind = file->second.kind;
    if (kind != node::mem && kind != node::gpiomem)
        return errno = ENODEV, MAP_FAILED;
    if (length == 0 || offset < 0 || offset % page_size || !(flags & MAP_SHARED) || (flags & MAP_FIXED))
        return errno = EINVAL, MAP_FAILED;
    if ((prot & PROT_WRITE) && (file->second.flags & O_ACCMODE) != O_RDWR)
        return errno = EACCES, MAP_FAILED;
    const size_t pages = (length + page_size - 1) / page_size;
    const uint64_t bytes = uint64_t(pages) * page_size;
    mapping m{nullptr, pages, nullptr};
    if (kind == node::gpiomem) {
        // The GPIO page whatever the offset, as the kernel's gpiomem does.
        if (pages > 1)
            return errno = EINVAL, MAP_FAILED;
        m.addr = window_ + GPIO_BLOCK;
    } else if (uint64_t(offset) >= periph_base_ && uint64_t(offset) + bytes <= uint64_t(periph_base_) + window_size) {
        m.addr = window_ + (offset - periph_base_);
    } else if (bytes <= UINT32_MAX && uint64_t(offset) + bytes <= UINT32_MAX) {
        m.addr = firmware_.memory(static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes), m.keep);
    }
    if (!m.addr)  // RAM of the kernel's own, or nothing at all
        return errno = EPERM, MAP_FAILED;
    mappings_.push_back(std::move(m));
    return mappings_.back().addr;
}

int board::munmap(void *addr, size_t length)
{
    spend(options_.call_time);
    if (failing(call::munmap, ""))
        return -1;
    const size_t pages = (length + page_size - 1) / page_size;
    const auto m = std::find_if(mappings_.begin(), mappings_.end(),
                                [&](const mapping &m) { return m.addr == addr && m.pages == pages; });
    if (length == 0 || m == mappings_.end())  // stricter than Linux: only whole live mappings
        return fail_with(EINVAL);
    mappings_.erase(m);
    return 0;
}

int board::mknod(const char *path, mode_t mode, dev_t dev)
{
    spend(options_.call_time);
    if (!path)
        return fail_with(EFAULT);
    if (failing(call::mknod, path))
        return -1;
    if (!S_ISCHR(mode))
        return fail_with(EPERM);
    int error;
    if (resolve(path, error) != node::nothing || nodes_.count(path))
        return fail_with(EEXIST);
    const std::string p = path;
    if (p.rfind("/tmp/", 0) != 0 && p.rfind("/dev/", 0) != 0)
        return fail_with(ENOENT);
    nodes_[p] = dev;
    return 0;
}

int board::unlink(const char *path)
{
    spend(options_.call_time);
    if (!path)
        return fail_with(EFAULT);
    if (failing(call::unlink, path))
        return -1;
    if (nodes_.erase(path))
        return 0;
    int error;
    return fail_with(resolve(path, error) != node::nothing ? EPERM : ENOENT);
}

int board::clock_gettime(clockid_t clock, struct timespec *ts)
{
    spend(options_.call_time);
    if (failing(call::clock_gettime, ""))
        return -1;
    if (!ts)
        return fail_with(EFAULT);
    picos t;
    switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE: t = timespec_picos(REALTIME_AT_START_S) + now_; break;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME: t = timespec_picos(UPTIME_AT_START_S) + now_; break;
    case CLOCK_PROCESS_CPUTIME_ID:
    case CLOCK_THREAD_CPUTIME_ID: t = now_; break;
    default: return fail_with(EINVAL);
    }
    ts->tv_sec = t / timespec_picos(1);
    ts->tv_nsec = (t % timespec_picos(1)) / 1000;
    return 0;
}

int board::usleep(useconds_t usec)
{
    if (failing(call::usleep, ""))
        return -1;
    if (real_time_) {
        // Virtual time may be ahead of the wall clock after a transfer ran
        // ahead: the sleep ends when the wall clock reaches its end.
        const picos end = now_ + us(usec) - virtual_origin_;
        std::this_thread::sleep_until(wall_origin_ + std::chrono::nanoseconds(end / 1000));
        catch_up();
    } else {
        run_for(options_.call_time + us(usec));
    }
    return 0;
}

FILE *board::fopen(const char *path, const char *mode)
{
    spend(options_.call_time);
    if (!path || !mode)
        return errno = EFAULT, nullptr;
    if (failing(call::fopen, path))
        return nullptr;
    int error;
    const node kind = resolve(path, error);
    if (kind != node::cpuinfo && kind != node::spidev_bufsiz)
        return errno = ENOENT, nullptr;
    if (mode[0] != 'r' || std::strchr(mode, '+'))
        return errno = EACCES, nullptr;
    auto text = kind == node::cpuinfo ? cpuinfo_
                                      : std::make_shared<const std::string>(std::to_string(options_.spidev_bufsiz) + "\n");
    auto *stream = new text_stream{std::move(text), 0, open_streams_};
    FILE *f = fopencookie(stream, "r", {read_text, nullptr, nullptr, close_text});
    if (!f) {
        delete stream;
        return nullptr;
    }
    ++*open_streams_;
    return f;
}

} // namespace emu
