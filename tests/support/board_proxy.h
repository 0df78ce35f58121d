// A platform in front of the emulated board for faults the board itself
// does not make: firmware answers changed or never given, and register
// blocks whose peripheral is dead (plain memory where no register
// answers). Everything else goes to the board unchanged.
#pragma once

#include "board.h"
#include "platform.h"

#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

class board_proxy final : public sys::platform {
public:
    // Returns whether the board is to answer the message at all; may change
    // the message before (`answered` false) and after (true) the board's answer.
    using firmware_hook = std::function<bool(uint32_t *message, bool answered)>;

    explicit board_proxy(emu::board &board) : board_(board) {}
    ~board_proxy() override
    {
        for (const auto &[addr, length] : dead_)
            ::munmap(addr, length);
    }

    // Becomes the platform, in front of the installed board.
    void install() { sys::install(this); }

    void on_firmware(firmware_hook hook) { firmware_ = std::move(hook); }
    // /dev/mem mappings at this physical page offset get plain memory.
    void kill_page(off_t page) { dead_pages_.insert(page); }
    int dead_mappings() const { return static_cast<int>(dead_.size()); }

    int open(const char *path, int flags) override
    {
        const int fd = board_.open(path, flags);
        if (fd >= 0)
            paths_[fd] = path;
        return fd;
    }
    int close(int fd) override
    {
        paths_.erase(fd);
        return board_.close(fd);
    }
    int ioctl(int fd, unsigned long request, void *arg) override
    {
        if (request != mailbox_request || !firmware_)
            return board_.ioctl(fd, request, arg);
        auto *message = static_cast<uint32_t *>(arg);
        if (!firmware_(message, false))
            return 0;
        const int result = board_.ioctl(fd, request, arg);
        if (result >= 0)
            firmware_(message, true);
        return result;
    }
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) override
    {
        const auto path = paths_.find(fd);
        if (path == paths_.end() || path->second != "/dev/mem" || !dead_pages_.count(offset))
            return board_.mmap(addr, length, prot, flags, fd, offset);
        void *mem = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem != MAP_FAILED)
            dead_[mem] = length;
        return mem;
    }
    int munmap(void *addr, size_t length) override
    {
        const auto dead = dead_.find(addr);
        if (dead == dead_.end())
            return board_.munmap(addr, length);
        dead_.erase(dead);
        return ::munmap(addr, length);
    }
    int getpagesize() override { return board_.getpagesize(); }
    int mknod(const char *path, mode_t mode, dev_t dev) override { return board_.mknod(path, mode, dev); }
    int unlink(const char *path) override { return board_.unlink(path); }
    pid_t getpid() override { return board_.getpid(); }
    int clock_gettime(clockid_t clock, struct timespec *ts) override { return board_.clock_gettime(clock, ts); }
    int usleep(useconds_t usec) override { return board_.usleep(usec); }
    FILE *fopen(const char *path, const char *mode) override { return board_.fopen(path, mode); }

    static constexpr unsigned long mailbox_request = _IOWR(100, 0, char *);

private:
    emu::board &board_;
    firmware_hook firmware_;
    std::map<int, std::string> paths_;
    std::set<off_t> dead_pages_;
    std::map<void *, size_t> dead_;
};
