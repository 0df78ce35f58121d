// The plain Linux platform, the one a Pi runs, on this host: each service
// on what any Linux answers (files, a pipe, a FIFO, the clocks), so that
// an argument passed on wrongly shows here and not first on a board.
#include "platform.h"
#include "temp_file.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

sys::platform &os() { return sys::linux_platform(); }

TEST(linux_platform, is_the_current_one_when_none_is_installed)
{
    EXPECT_EQ(&sys::current(), &sys::linux_platform());
}

TEST(linux_platform, fopen_reads_a_text_file_and_names_a_missing_one)
{
    temp_file file("platform-cpuinfo", ".txt");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before fopen reads it.
    std::ofstream(file.path()) << "Revision\t: a02082\n";
    FILE *stream = os().fopen(file.path().c_str(), "r");
    ASSERT_NE(stream, nullptr) << std::strerror(errno);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "Revision\t: a02082\n");
    std::fclose(stream);

    // Cleared so that the ENOENT below can come only from this call.
    errno = 0;
    EXPECT_EQ(os().fopen((file.path() + ".missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(linux_platform, ioctl_passes_descriptor_request_and_argument)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "12345", 5), 5);
    // FIONREAD stores the number of bytes waiting in the pipe. Starting from -1 shows that the 5
    // came through the passed pointer.
    int queued = -1;
    EXPECT_EQ(os().ioctl(ends[0], FIONREAD, &queued), 0) << std::strerror(errno);
    EXPECT_EQ(queued, 5);
    EXPECT_EQ(os().close(ends[0]), 0);
    EXPECT_EQ(os().close(ends[1]), 0);

    errno = 0;
    // The number in ends[0] is stale by now, so EBADF confirms both that close worked and that
    // ioctl hands on the descriptor it was given.
    EXPECT_EQ(os().ioctl(ends[0], FIONREAD, &queued), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(linux_platform, open_and_mmap_show_a_files_page)
{
    temp_file file("platform-page", ".bin");
    const int page = os().getpagesize();
    EXPECT_EQ(page, sysconf(_SC_PAGESIZE));
    std::string bytes(static_cast<size_t>(2 * page), '\0');
    // Only the first byte of the second page is set. An offset lost on the way to mmap would map
    // the first page and show a zero byte instead.
    bytes[static_cast<size_t>(page)] = 'P';
    std::ofstream(file.path(), std::ios::binary) << bytes;

    const int fd = os().open(file.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    void *second = os().mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, page);
    ASSERT_NE(second, MAP_FAILED) << std::strerror(errno);
    EXPECT_EQ(*static_cast<const char *>(second), 'P');
    EXPECT_EQ(os().munmap(second, static_cast<size_t>(page)), 0);
    EXPECT_EQ(os().close(fd), 0);

    errno = 0;
    EXPECT_EQ(os().open((file.path() + ".missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(linux_platform, mknod_makes_the_node_asked_for_and_unlink_removes_it)
{
    const std::string path = testing::TempDir() + "/platform-fifo-" + std::to_string(getpid());
    // A FIFO needs no special right, unlike a device node, so this runs as any user.
    ASSERT_EQ(os().mknod(path.c_str(), S_IFIFO | 0600, 0), 0) << std::strerror(errno);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(os().unlink(path.c_str()), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(linux_platform, the_clock_runs_through_a_sleep_and_the_pid_is_this_process)
{
    EXPECT_EQ(os().getpid(), getpid());
    timespec before{}, after{};
    ASSERT_EQ(os().clock_gettime(CLOCK_MONOTONIC, &before), 0);
    EXPECT_EQ(os().usleep(2000), 0);
    ASSERT_EQ(os().clock_gettime(CLOCK_MONOTONIC, &after), 0);
    // The nanosecond part may be negative and the seconds make up for it: from 1.999 s to 2.002 s
    // is 1000000000 - 997000000 = 3000000.
    const long long slept_ns =
        (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
    // 2000 microseconds are the least the sleep may take. There is no upper limit, since a busy
    // machine can wake the process late.
    EXPECT_GE(slept_ns, 2000000);
}

} // namespace
