// The board's side of the platform seam in a program: every call into
// the board under its lock.
#pragma once

#include "board.h"

namespace emu {

// What the board installs as the process's platform and register
// observer: each call holds the board's lock, so that the models running
// alongside in real time never see an access half done. The lock is
// recursive: a signal handler that calls the driver while the program is
// inside it gets in, as it would on a board without the emulation.
class board::gate final : public sys::platform, public sys::register_observer {
public:
    explicit gate(board &b) : board_(b) {}

    int open(const char *path, int flags) override { return locked(&board::open, path, flags); }
    int close(int fd) override { return locked(&board::close, fd); }
    int ioctl(int fd, unsigned long request, void *arg) override { return locked(&board::ioctl, fd, request, arg); }
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) override
    {
        return locked(&board::mmap, addr, length, prot, flags, fd, offset);
    }
    int munmap(void *addr, size_t length) override { return locked(&board::munmap, addr, length); }
    int getpagesize() override { return board_.getpagesize(); }
    int mknod(const char *path, mode_t mode, dev_t dev) override { return locked(&board::mknod, path, mode, dev); }
    int unlink(const char *path) override { return locked(&board::unlink, path); }
    pid_t getpid() override { return board_.getpid(); }
    int clock_gettime(clockid_t clock, struct timespec *ts) override
    {
        return locked(&board::clock_gettime, clock, ts);
    }
    // The sleep lets go of the lock while it sleeps.
    int usleep(useconds_t usec) override { return board_.usleep(usec); }
    FILE *fopen(const char *path, const char *mode) override { return locked(&board::fopen, path, mode); }

    void before_read(const volatile uint32_t *reg) override { locked(&board::before_read, reg); }
    void after_write(volatile uint32_t *reg, uint32_t value) override { locked(&board::after_write, reg, value); }

private:
    template <typename Result, typename... Params, typename... Args>
    Result locked(Result (board::*member)(Params...), Args... args)
    {
        std::lock_guard held(*board_.lock_);
        return (board_.*member)(args...);
    }

    board &board_;
};

} // namespace emu
