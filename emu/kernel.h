// The kernel's side of the emulated board, beside its bus and its models:
// the device nodes a program opens (/dev/mem, /dev/gpiomem, /dev/vcio and
// the firmware behind it, /dev/spidev0.0, nodes made with mknod), their
// ioctls and mappings, /proc/cpuinfo and spidev's buffer size, the
// clocks, and the platform calls made to fail.
#pragma once

#include "firmware.h"
#include "model.h"
#include "virtual_time.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace emu {

// Platform calls that can be made to fail.
enum class call { open, ioctl, mmap, munmap, mknod, unlink, fopen, clock_gettime, usleep, firmware };

// Makes matching calls fail with `error`. For call::firmware the memory
// tag `request` is answered with its failure value instead (no errno).
struct fault {
    emu::call call;
    std::string path;                      // only calls on this path; empty: any
    std::optional<unsigned long> request;  // only this ioctl request or firmware tag; none: any
    int error = EIO;
    int times = -1;  // how many matching calls fail; -1: all
    int after = 0;   // matching calls that succeed before the first failure
};

class kernel {
public:
    static constexpr int page_size = 4096;

    // What the kernel reaches of the board it runs on.
    class machine {
    public:
        virtual ~machine() = default;
        virtual picos time() const = 0;
        // What any platform call costs in virtual time, on top of what it does.
        virtual void spend_call() = 0;
        // Shifts `data` out on SPI0 from now at `clock`, and runs the board
        // until the last bit has left.
        virtual void send_spi(std::vector<uint8_t> data, const period &clock) = 0;
        virtual void pass(picos duration) = 0;
        virtual void guest_error(std::string what) = 0;
    };
    struct settings {
        uint32_t spidev_bufsiz;      // spidev's module parameter
        uint32_t spi_core_clock_hz;  // what the SPI controller divides
    };

    // `window`: host memory behind the peripheral window of `window_size`
    // bytes at `periph_base`, which /dev/mem maps.
    kernel(machine &board, firmware &memory, uint8_t *window, uint32_t window_size, uint32_t periph_base,
           std::string cpuinfo, settings s);

    int open(const char *path, int flags);
    int close(int fd);
    int ioctl(int fd, unsigned long request, void *arg);
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    int munmap(void *addr, size_t length);
    int mknod(const char *path, mode_t mode, dev_t dev);
    int unlink(const char *path);
    int clock_gettime(clockid_t clock, struct timespec *ts);
    FILE *fopen(const char *path, const char *mode);

    // The device or file at `path` is absent: open and fopen fail with ENOENT.
    void withhold(const std::string &path);
    void inject(fault f);
    void clear_faults();
    // Whether a call of kind `c` on `path` (and `request`) is made to fail;
    // sets errno when it is.
    bool failing(call c, const std::string &path, std::optional<unsigned long> request = std::nullopt);
    static int fail_with(int error);

    void set_cpuinfo(std::string text);
    const std::string &cpuinfo() const { return *cpuinfo_; }
    // spidev as the program left it: the speed set, and each message's length.
    uint32_t spidev_speed() const { return spi_speed_; }
    const std::vector<uint32_t> &spi_transfer_lengths() const { return spi_transfers_; }
    // Open descriptors and text streams, and live mappings.
    int descriptors() const { return static_cast<int>(files_.size()) + *open_streams_; }
    int mappings() const { return static_cast<int>(mappings_.size()); }

private:
    enum class node { mem, gpiomem, vcio, spidev, cpuinfo, spidev_bufsiz, nothing };
    struct open_file {
        std::string path;
        node kind;
        int flags;
    };
    struct mapping {
        void *addr;
        size_t pages;
        std::shared_ptr<uint8_t> keep;  // firmware memory stays while mapped
    };
    struct armed_fault {
        fault spec;
        int seen = 0, failed = 0;
    };

    node resolve(const std::string &path, int &error) const;
    int vcio_ioctl(unsigned long request, void *arg);
    int spidev_ioctl(unsigned long request, void *arg);
    int spi_message(const void *transfers, size_t count);

    machine &board_;
    firmware &firmware_;
    uint8_t *const window_;
    const uint32_t window_size_, periph_base_;
    const settings settings_;

    std::map<int, open_file> files_;
    std::map<std::string, dev_t> nodes_;  // made by mknod
    std::set<std::string> withheld_;
    std::vector<armed_fault> faults_;
    std::vector<mapping> mappings_;
    std::shared_ptr<const std::string> cpuinfo_;
    std::shared_ptr<int> open_streams_ = std::make_shared<int>(0);

    uint8_t spi_mode_ = 0, spi_bits_ = 8;
    uint32_t spi_speed_ = 125'000'000;
    std::vector<uint32_t> spi_transfers_;
};

} // namespace emu
