// A base for stand-in platforms: every service goes to plain Linux unless
// a test overrides it. Install one for a scope with scoped_platform.
#pragma once

#include "platform.h"

class fake_platform : public sys::platform {
public:
    int open(const char *path, int flags) override { return real().open(path, flags); }
    int close(int fd) override { return real().close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override { return real().ioctl(fd, request, arg); }
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) override
    {
        return real().mmap(addr, length, prot, flags, fd, offset);
    }
    int munmap(void *addr, size_t length) override { return real().munmap(addr, length); }
    int getpagesize() override { return real().getpagesize(); }
    int mknod(const char *path, mode_t mode, dev_t dev) override { return real().mknod(path, mode, dev); }
    int unlink(const char *path) override { return real().unlink(path); }
    pid_t getpid() override { return real().getpid(); }
    int clock_gettime(clockid_t clock, struct timespec *ts) override { return real().clock_gettime(clock, ts); }
    int usleep(useconds_t usec) override { return real().usleep(usec); }
    FILE *fopen(const char *path, const char *mode) override { return real().fopen(path, mode); }

protected:
    static sys::platform &real() { return sys::linux_platform(); }
};

// Makes a platform the current one for the lifetime of the scope, then
// puts back the one it replaced.
class scoped_platform {
public:
    explicit scoped_platform(sys::platform &p) : previous_(sys::install(&p)) {}
    ~scoped_platform() { sys::install(previous_); }
    scoped_platform(const scoped_platform &) = delete;
    scoped_platform &operator=(const scoped_platform &) = delete;

private:
    sys::platform *previous_;
};
