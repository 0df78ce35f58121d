/*
 * Forwards each system call of the driver to the operating system unless another platform has been
 * installed. Callers go through current(), which reads one shared pointer on every call, so a swap
 * by install() takes effect from the next lookup.
 */
#include "platform.h"
#include "reg.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {
namespace {

class linux_services final : public platform {
public:
    // The leading :: reaches the C library; without it the name would resolve to this member.
    int open(const char *path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override { return ::ioctl(fd, request, arg); }
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) override
    {
        return ::mmap(addr, length, prot, flags, fd, offset);
    }
    int munmap(void *addr, size_t length) override { return ::munmap(addr, length); }
    int getpagesize() override { return ::getpagesize(); }
    int mknod(const char *path, mode_t mode, dev_t dev) override { return ::mknod(path, mode, dev); }
    int unlink(const char *path) override { return ::unlink(path); }
    pid_t getpid() override { return ::getpid(); }
    int clock_gettime(clockid_t clock, struct timespec *ts) override { return ::clock_gettime(clock, ts); }
    int usleep(useconds_t usec) override { return ::usleep(usec); }
    FILE *fopen(const char *path, const char *mode) override { return std::fopen(path, mode); }
};

// Not owned: nothing here deletes it, so an installed object must outlive its use.
platform *installed = nullptr;

} // namespace

platform &linux_platform()
{
    // Built on first call, so it is ready even during another unit's static initialisation.
    static linux_services services;
    return services;
}

platform &current() { return installed ? *installed : linux_platform(); }

platform *install(platform *p)
{
    // Null when plain Linux was in effect; handing that null back to install() restores it.
    platform *previous = installed;
    installed = p;
    return previous;
}

} // namespace sys

namespace sys {
register_observer *reg_observer = nullptr;
} // namespace sys
