/*
 * Plays the operating system for the emulated program: paths resolve to a kind of node, open files
 * that kind under a descriptor, and ioctl and mmap choose by it between the firmware, the SPI
 * controller and the peripheral window. Each platform call first spends its virtual time, so
 * refused calls cost time too and errno is set after the board has run. Injected faults are then
 * consulted, in close excepted, before the call takes effect. Descriptors, made nodes, mappings
 * and faults are state shared by all calls.
 */
#include "kernel.h"

#include "board_layout.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace emu {
namespace {

// The mailbox's one request, _IOWR(100, 0, char *): its size field is a
// pointer's, so a 64-bit process sends 0xC0086400 and a 32-bit one
// 0xC0046400. The kernel answers only the number of the caller's width.
constexpr unsigned long IOCTL_MBOX_PROPERTY = _IOWR(100, 0, char *);
constexpr uint32_t MAX_PROPERTY_BYTES = 16384;

constexpr unsigned MAILBOX_MAJOR = 100;
constexpr unsigned MEM_MAJOR = 1, MEM_MINOR = 1;

// A mode with a bit outside this mask is refused with EINVAL, as SPI_LSB_FIRST would be.
constexpr uint8_t SPI_MODES_SUPPORTED = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_NO_CS;

// Where the clocks stand when virtual time is 0.
constexpr int64_t UPTIME_AT_START_S = 10;
constexpr int64_t REALTIME_AT_START_S = 1'700'000'000;

// The cookie behind a FILE from fopen. It shares the text, so set_cpuinfo does not disturb a
// stream already open, and it shares the counter, so closing a stream needs no kernel object.
struct text_stream {
    std::shared_ptr<const std::string> text;
    size_t position = 0;
    std::shared_ptr<int> open_streams;
};

ssize_t read_text(void *cookie, char *buffer, size_t size)
{
    auto *s = static_cast<text_stream *>(cookie);
    // `position` never passes the end, so the subtraction cannot wrap. At the end n is 0, which
    // stdio takes as end of file.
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

// The board, the firmware memory and the window are borrowed, not owned, and must outlive the
// kernel.
kernel::kernel(machine &board, firmware &memory, uint8_t *window, uint32_t window_size, uint32_t periph_base,
               std::string cpuinfo, settings s)
    : board_(board), firmware_(memory), window_(window), window_size_(window_size), periph_base_(periph_base),
      settings_(s), cpuinfo_(std::make_shared<const std::string>(std::move(cpuinfo)))
{
}

// ---- device nodes

kernel::node kernel::resolve(const std::string &path, int &error) const
{
    // Set before any lookup, so `error` holds ENOENT even when a node is found; callers read it
    // only for node::nothing. Withheld paths come first and so hide built-in and made nodes alike.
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
    // A made node is known by its device number, not its name: one in /tmp with numbers 100, 0
    // opens the mailbox just as /dev/vcio does.
    const dev_t dev = made->second;
    if (major(dev) == MAILBOX_MAJOR && minor(dev) == 0)
        return node::vcio;
    if (major(dev) == MEM_MAJOR && minor(dev) == MEM_MINOR)
        return node::mem;
    error = ENXIO;  // a node of a device this board does not have
    return node::nothing;
}

int kernel::open(const char *path, int flags)
{
    board_.spend_call();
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
    // The lowest free number is handed out, as on Linux, but from 3, since 0 to 2 are the standard
    // streams. After closing 3 while 4 is open, the next open gets 3 again.
    int fd = 3;
    while (files_.count(fd))
        ++fd;
    // The path is kept for fault matching, so a fault set on /dev/vcio does not touch a mailbox
    // opened through a made node. Withholding a path later leaves this descriptor working.
    files_[fd] = {path, kind, flags};
    return fd;
}

int kernel::close(int fd)
{
    board_.spend_call();
    // Only the descriptor goes; mappings made through it stay until munmap.
    if (files_.erase(fd))
        return 0;
    // The program's own descriptor (standard input, say), or one closed
    // already: either way not the caller's to close here.
    board_.guest_error("close(" + std::to_string(fd) + "): a descriptor the board never handed out, or closed already");
    return fail_with(EBADF);
}

int kernel::ioctl(int fd, unsigned long request, void *arg)
{
    board_.spend_call();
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

int kernel::vcio_ioctl(unsigned long request, void *arg)
{
    if (request != IOCTL_MBOX_PROPERTY)
        return fail_with(ENOTTY);
    if (!arg)
        return fail_with(EFAULT);
    auto *message = static_cast<uint32_t *>(arg);
    const uint32_t bytes = message[0];
    // The first word is the message's size in bytes. The minimum of 12 gives the firmware the
    // three words it needs for size, code and a first tag; 28 bytes are passed on as 7 words.
    if (bytes < 12 || bytes % 4 || bytes > MAX_PROPERTY_BYTES)
        return fail_with(EINVAL);
    firmware_.answer(message, bytes / 4);
    // Success here only means the message was delivered; a parse error shows in its second word.
    return 0;
}

int kernel::spidev_ioctl(unsigned long request, void *arg)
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
        // In spidev 0 stands for the default of 8 bits, so both values are stored as 8.
        if (bits != 0 && bits != 8)  // the controller moves bytes only
            return fail_with(EINVAL);
        spi_bits_ = 8;
        return 0;
    }
    case SPI_IOC_RD_BITS_PER_WORD: *static_cast<uint8_t *>(arg) = spi_bits_; return 0;
    case SPI_IOC_WR_MAX_SPEED_HZ: {
        uint32_t speed;
        std::memcpy(&speed, arg, sizeof speed);
        // Refusing 0 keeps spi_speed_ nonzero, which the division in spi_message relies on.
        if (speed == 0)
            return fail_with(EINVAL);
        spi_speed_ = speed;
        return 0;
    }
    case SPI_IOC_RD_MAX_SPEED_HZ: std::memcpy(arg, &spi_speed_, sizeof spi_speed_); return 0;
    default: break;
    }
    // What remains can only be SPI_IOC_MESSAGE(n), whose number varies with n because the size
    // field holds n transfers. Type, number and direction are therefore compared apart, and n
    // comes from the size: 64 bytes are two transfers of 32.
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
int kernel::spi_message(const void *arg, size_t count)
{
    // Works on a copy of the transfer list, and checks all of it before the first byte is sent, so
    // a refused message leaves nothing on the wire. The total is 64 bits wide, as the lengths are
    // 32 bits each and could wrap a narrower sum.
    std::vector<spi_ioc_transfer> transfers(count);
    std::memcpy(transfers.data(), arg, count * sizeof(spi_ioc_transfer));
    uint64_t total = 0;
    for (const spi_ioc_transfer &t : transfers) {
        if ((t.bits_per_word != 0 && t.bits_per_word != 8) || t.tx_nbits > 1 || t.rx_nbits > 1)
            return fail_with(EINVAL);
        total += t.len;
    }
    if (total > settings_.spidev_bufsiz)
        return fail_with(EMSGSIZE);
    spi_transfers_.push_back(static_cast<uint32_t>(total));
    for (const spi_ioc_transfer &t : transfers) {
        // Starts as zeros, which is what goes out when a transfer has no tx buffer. As the bytes
        // are copied, rx_buf may be the same memory as tx_buf.
        std::vector<uint8_t> data(t.len);
        if (t.tx_buf)
            std::memcpy(data.data(), reinterpret_cast<const void *>(static_cast<uintptr_t>(t.tx_buf)), t.len);
        // The controller divides the core clock by an even number: the
        // quotient rounded up, then up to even; 65536 at the slowest.
        const uint64_t core = settings_.spi_core_clock_hz;
        const uint64_t hz = t.speed_hz ? t.speed_hz : spi_speed_;
        uint64_t divisor = 2;
        if (hz < core / 2) {
            // Rounding up keeps the clock from exceeding the speed asked for, short of the 65536
            // limit. From a core of 250 MHz, 20 MHz gives 12.5, rounded to 13 and then 14, or
            // about 17.9 MHz.
            divisor = (core + hz - 1) / hz;
            divisor = std::min<uint64_t>(divisor + (divisor & 1), 65536);
        }
        board_.send_spi(std::move(data), period::of(core, divisor));
        if (t.rx_buf)
            std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(t.rx_buf)), 0, t.len);  // MISO unconnected
        if (t.delay_usecs)
            board_.pass(us(t.delay_usecs));
    }
    return static_cast<int>(total);
}

// The address hint is ignored. The result points straight into the window or a firmware block, so
// program and models see the same bytes, and mapping the same place twice gives the same address.
void *kernel::mmap(void *, size_t length, int prot, int flags, int fd, off_t offset)
{
    board_.spend_call();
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
    // A shared writable mapping needs a descriptor open for reading too, so O_WRONLY is refused as
    // well as O_RDONLY.
    if ((prot & PROT_WRITE) && (file->second.flags & O_ACCMODE) != O_RDWR)
        return errno = EACCES, MAP_FAILED;
    // A length of 5000 maps 2 pages, and the range checks below use all 8192 bytes.
    const size_t pages = (length + page_size - 1) / page_size;
    const uint64_t bytes = uint64_t(pages) * page_size;
    mapping m{nullptr, pages, nullptr};
    if (kind == node::gpiomem) {
        // The GPIO page whatever the offset, as the kernel's gpiomem does.
        if (pages > 1)
            return errno = EINVAL, MAP_FAILED;
        m.addr = window_ + GPIO_BLOCK;
    } else if (uint64_t(offset) >= periph_base_ && uint64_t(offset) + bytes <= uint64_t(periph_base_) + window_size_) {
        m.addr = window_ + (offset - periph_base_);
    } else if (bytes <= UINT32_MAX && uint64_t(offset) + bytes <= UINT32_MAX) {
        // The bytes must lie in one allocated block, whose pages `keep` then holds past a release.
        // The limits above make the narrowing casts lossless.
        m.addr = firmware_.memory(static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes), m.keep);
    }
    if (!m.addr)  // RAM of the kernel's own, or nothing at all
        return errno = EPERM, MAP_FAILED;
    mappings_.push_back(std::move(m));
    return mappings_.back().addr;
}

int kernel::munmap(void *addr, size_t length)
{
    board_.spend_call();
    if (failing(call::munmap, ""))
        return -1;
    const size_t pages = (length + page_size - 1) / page_size;
    // Matched by page count, so any length that rounds to the same pages will do. When one place
    // is mapped twice, each call removes one record.
    const auto m = std::find_if(mappings_.begin(), mappings_.end(),
                                [&](const mapping &m) { return m.addr == addr && m.pages == pages; });
    if (length == 0 || m == mappings_.end())  // stricter than Linux: only whole live mappings
        return fail_with(EINVAL);
    // Drops the mapping's hold on firmware memory; if the block is already released and no other
    // mapping is left, the host pages go now.
    mappings_.erase(m);
    return 0;
}

int kernel::mknod(const char *path, mode_t mode, dev_t dev)
{
    board_.spend_call();
    if (!path)
        return fail_with(EFAULT);
    if (failing(call::mknod, path))
        return -1;
    if (!S_ISCHR(mode))
        return fail_with(EPERM);
    int error;
    // The second test is needed for a node whose device the board lacks: resolve reports nothing
    // for it, yet the path is taken.
    if (resolve(path, error) != node::nothing || nodes_.count(path))
        return fail_with(EEXIST);
    const std::string p = path;
    if (p.rfind("/tmp/", 0) != 0 && p.rfind("/dev/", 0) != 0)
        return fail_with(ENOENT);
    nodes_[p] = dev;
    return 0;
}

int kernel::unlink(const char *path)
{
    board_.spend_call();
    if (!path)
        return fail_with(EFAULT);
    if (failing(call::unlink, path))
        return -1;
    // Only nodes made by mknod can be removed. Built-in ones answer EPERM, and absent or withheld
    // paths ENOENT.
    if (nodes_.erase(path))
        return 0;
    int error;
    return fail_with(resolve(path, error) != node::nothing ? EPERM : ENOENT);
}

int kernel::clock_gettime(clockid_t clock, struct timespec *ts)
{
    board_.spend_call();
    if (failing(call::clock_gettime, ""))
        return -1;
    if (!ts)
        return fail_with(EFAULT);
    picos t;
    switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE: t = timespec_picos(REALTIME_AT_START_S) + board_.time(); break;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME: t = timespec_picos(UPTIME_AT_START_S) + board_.time(); break;
    case CLOCK_PROCESS_CPUTIME_ID:
    // The CPU clocks have no starting offset: they read virtual time itself.
    case CLOCK_THREAD_CPUTIME_ID: t = board_.time(); break;
    default: return fail_with(EINVAL);
    }
    // Splits picoseconds into seconds and nanoseconds: at virtual time 1.5 s the monotonic clock
    // stands at 11.5 s, giving 11 and 500000000.
    ts->tv_sec = t / timespec_picos(1);
    ts->tv_nsec = (t % timespec_picos(1)) / 1000;
    return 0;
}

FILE *kernel::fopen(const char *path, const char *mode)
{
    board_.spend_call();
    if (!path || !mode)
        return errno = EFAULT, nullptr;
    if (failing(call::fopen, path))
        return nullptr;
    int error;
    const node kind = resolve(path, error);
    // Only the two text files can be opened as streams; a device node such as /dev/mem gives
    // ENOENT here, though open accepts it.
    if (kind != node::cpuinfo && kind != node::spidev_bufsiz)
        return errno = ENOENT, nullptr;
    if (mode[0] != 'r' || std::strchr(mode, '+'))
        return errno = EACCES, nullptr;
    auto text = kind == node::cpuinfo ? cpuinfo_
                                      : std::make_shared<const std::string>(std::to_string(settings_.spidev_bufsiz) + "\n");
    auto *stream = new text_stream{std::move(text), 0, open_streams_};
    FILE *f = fopencookie(stream, "r", {read_text, nullptr, nullptr, close_text});
    // Without a FILE close_text will never run, so the cookie is freed here. On success the stream
    // owns it, and fclose frees it and lowers the count.
    if (!f) {
        delete stream;
        return nullptr;
    }
    ++*open_streams_;
    return f;
}

// ---- faults

void kernel::withhold(const std::string &path) { withheld_.insert(path); }

void kernel::inject(fault f) { faults_.push_back({std::move(f)}); }

void kernel::clear_faults()
{
    // Withheld paths count as faults here, so they come back as well.
    faults_.clear();
    withheld_.clear();
}

void kernel::set_cpuinfo(std::string text) { cpuinfo_ = std::make_shared<const std::string>(std::move(text)); }

// Asking is not neutral: each query that matches a fault advances its count, so a call should ask
// once. The first fault that fires ends the search, and those armed after it do not see the call.
bool kernel::failing(call c, const std::string &path, std::optional<unsigned long> request)
{
    for (armed_fault &f : faults_) {
        if (f.spec.call != c || (!f.spec.path.empty() && f.spec.path != path))
            continue;
        // A fault limited to one request does not match a call that passes none.
        if (f.spec.request && f.spec.request != request)
            continue;
        // With `after` 2 and `times` 1, the first two matching calls pass, the third fails, and
        // later ones pass again. A negative `times` sets no limit.
        if (f.seen++ < f.spec.after || (f.spec.times >= 0 && f.failed >= f.spec.times))
            continue;
        ++f.failed;
        errno = f.spec.error;
        return true;
    }
    return false;
}

int kernel::fail_with(int error)
{
    errno = error;
    return -1;
}

} // namespace emu
