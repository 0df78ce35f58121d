// The seam between the driver and the system: every system service the
// driver uses goes through the installed platform. The default is plain
// Linux; the emulated board installs its own to stand in for a Pi.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

// Exported by the shared library, for the emulated board to install itself.
namespace sys __attribute__((visibility("default"))) {

class platform {
public:
    virtual ~platform() = default;
    virtual int open(const char *path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    virtual void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void *addr, size_t length) = 0;
    virtual int getpagesize() = 0;
    virtual int mknod(const char *path, mode_t mode, dev_t dev) = 0;
    virtual int unlink(const char *path) = 0;
    virtual pid_t getpid() = 0;
    virtual int clock_gettime(clockid_t clock, struct timespec *ts) = 0;
    virtual int usleep(useconds_t usec) = 0;
    // Opens a text file (such as /proc/cpuinfo) as a C stream.
    virtual FILE *fopen(const char *path, const char *mode) = 0;
};

// The platform every driver call uses.
platform &current();

// Makes `p` the current platform (nullptr: plain Linux again) and
// returns the one it replaces.
platform *install(platform *p);

// Plain Linux, the default.
platform &linux_platform();

} // namespace sys
