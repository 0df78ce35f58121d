// Memory mapping and the mailbox fallback node on the machine's own Linux.
#include "fake_platform.h"
#include "mailbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// The directory iterator holds a descriptor of its own while it walks, and that one is counted
// too. The number therefore means something only when compared with another result of this
// function.
int open_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        count++;
    return count;
}

uintptr_t page_size() { return static_cast<uintptr_t>(getpagesize()); }

// mincore fails when the range it is given holds an unmapped page, so success means mapped. It
// accepts only a page-aligned address, hence the rounding down, and it writes one byte per page,
// hence the rounding up: 8 bytes need one entry.
bool is_mapped(const void *addr, size_t length)
{
    std::vector<unsigned char> residency((length + page_size() - 1) / page_size());
    void *page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(addr) & ~(page_size() - 1));
    return mincore(page, length, residency.data()) == 0;
}

// A temporary file standing in for a memory device: byte i holds pattern(i).
class memory_file {
public:
    explicit memory_file(off_t length)
    {
        // mkstemp writes the chosen name over the X's, which is why path_ is a writable array and
        // not a pointer to a literal.
        fd_ = mkstemp(path_);
        EXPECT_GE(fd_, 0) << "mkstemp: " << strerror(errno);
        // Setting the length writes no data, so even a file reaching past 0x20101000 takes up
        // almost no disk space.
        EXPECT_EQ(ftruncate(fd_, length), 0);
    }
    ~memory_file()
    {
        close(fd_);
        unlink(path_);
    }

    // 31 is odd, so 256 neighbouring offsets give 256 different bytes (offset 0 gives 7, offset 1
    // gives 38) and a mapping that is off by a few bytes shows.
    static uint8_t pattern(off_t offset) { return static_cast<uint8_t>(offset * 31 + 7); }

    // Writes the pattern to [from, to); the byte at to is left as it was.
    void fill(off_t from, off_t to)
    {
        std::vector<uint8_t> bytes;
        for (off_t i = from; i < to; i++)
            bytes.push_back(pattern(i));
        EXPECT_EQ(pwrite(fd_, bytes.data(), bytes.size(), from), static_cast<ssize_t>(bytes.size()));
    }

    // Reads through the descriptor and not through a mapping, so a store made in memory is seen
    // here only if the mapping is shared with the file.
    uint8_t byte_at(off_t offset) const
    {
        uint8_t byte = 0;
        EXPECT_EQ(pread(fd_, &byte, 1, offset), 1);
        return byte;
    }

    const char *path() const { return path_; }

private:
    char path_[32] = "/tmp/mapmem-XXXXXX";
    int fd_ = -1;
};

TEST(Mapmem, maps_the_byte_at_the_base_and_unmaps_from_the_returned_pointer)
{
    const uint32_t page = static_cast<uint32_t>(page_size());
    const struct {
        const char *name;
        uint32_t base;
        uint32_t size;
    } rows[] = {
        {"base inside a page", 2 * page + 0xA0, 256},
        {"8 bytes, less than a page", page + 0x70, 8},
        {"page-aligned base, two pages", page, 2 * page},
        {"physical-style address (sparse file)", 0x201010A0, 8},
        {"range from inside a page across its end", page + page - 0x100, 0x200},
        {"whole pages from inside a page", 3 * page + 0x20, 2 * page},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t page_start = r.base & ~(page - 1);
        // Rounds the end up so that every page the range touches lies inside the file; touching a
        // mapped page wholly past the end raises SIGBUS. With 4096-byte pages, base 0x20A0 and
        // size 0x100 end at 0x21A0, which gives a length of 0x3000. An end already on a page
        // boundary gains one more page.
        memory_file file(((r.base + r.size) | (page - 1)) + 1);
        file.fill(page_start, r.base + r.size);

        testing::internal::CaptureStderr();
        const int descriptors = open_descriptors();  // the capture holds one of its own
        auto *mem = static_cast<uint8_t *>(mapmem(r.base, r.size, file.path()));
        ASSERT_NE(mem, nullptr) << testing::internal::GetCapturedStderr();
        // An unchanged count shows that mapmem closed the device itself; a mapping stays valid
        // after its descriptor is closed.
        EXPECT_EQ(open_descriptors(), descriptors);

        // The pointer must lead to the byte at the base, not to the start of its page, so both
        // have the same offset within a page.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(mem) % page, r.base % page);
        for (uint32_t i = 0; i < r.size; i++)
            ASSERT_EQ(mem[i], memory_file::pattern(r.base + i)) << "byte " << i;
        mem[r.size - 1] = 0x5A;  // shared and writable: the device sees the store
        EXPECT_EQ(file.byte_at(r.base + r.size - 1), 0x5A);

        // Null comes back on success as well as on failure (see the refused unmapping below), so
        // only the empty stderr and is_mapped tell that the unmapping worked.
        EXPECT_EQ(unmapmem(mem, r.size), nullptr);
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(is_mapped(mem, r.size));
    }
}

TEST(Mapmem, missing_device_is_reported_as_dev_mem_and_yields_null)
{
    const int descriptors = open_descriptors();

    testing::internal::CaptureStderr();
    EXPECT_EQ(mapmem(0x20200000, 4096, "/dev/no-such-memory-device"), nullptr);
    // The message names /dev/mem whatever path was passed in.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open /dev/mem: No such file or directory\n");
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(Mapmem, device_that_refuses_mapping_is_reported_and_closed)
{
    const int descriptors = open_descriptors();

    testing::internal::CaptureStderr();
    // /dev/null can be opened but offers no mapping, so the failure comes after the open, when
    // there is a descriptor to close.
    EXPECT_EQ(mapmem(0, 4096, "/dev/null"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mmap error\n: No such device\n");
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(Unmapmem, refused_unmapping_is_reported_and_yields_null)
{
    memory_file file(static_cast<off_t>(page_size()));
    void *mem = mapmem(0, 16, file.path());
    ASSERT_NE(mem, nullptr);

    testing::internal::CaptureStderr();
    // munmap refuses a length of 0 with EINVAL. Base 0 is page-aligned, so there is no offset
    // within the page that could make the length more than 0.
    EXPECT_EQ(unmapmem(mem, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "munmap error\n: Invalid argument\n");
    EXPECT_TRUE(is_mapped(mem, 16));

    // The refused call left the page mapped, so it is released here with its real size.
    unmapmem(mem, 16);
}

// Must be the same name the driver builds, process id included, or node_watcher would never see
// the node.
std::string node_name() { return "/tmp/mailbox-" + std::to_string(getpid()); }

bool exists(const std::string &path)
{
    // lstat does not follow links, so a dangling symbolic link at the path counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void create_stale_file(const std::string &path)
{
    FILE *stale = fopen(path.c_str(), "w");
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(stale, nullptr) << path << ": " << strerror(errno);
    fclose(stale);
}

bool machine_has_vcio() { return access("/dev/vcio", F_OK) == 0; }

// Root in a container may still lack the right to create device nodes.
bool may_create_device_nodes()
{
    if (geteuid() != 0)
        return false;
    char dir[] = "/tmp/mknod-probe-XXXXXX";
    if (!mkdtemp(dir))
        return false;
    const std::string probe = std::string(dir) + "/node";
    // Tries the very call the fallback needs, with the device number the test expects, inside a
    // fresh folder where the name is free.
    const bool created = mknod(probe.c_str(), S_IFCHR | 0600, makedev(100, 0)) == 0;
    // The node has to go first, since rmdir removes only an empty folder.
    unlink(probe.c_str());
    rmdir(dir);
    return created;
}

// Notes what stands at the node's name at the moment the driver opens it.
class node_watcher : public fake_platform {
public:
    bool seen = false;
    struct stat node {};

    int open(const char *path, int flags) override
    {
        // Looked up before the real open, because the node is already gone when mbox_open returns.
        if (path == node_name())
            seen = lstat(path, &node) == 0;
        return fake_platform::open(path, flags);
    }
};

TEST(MboxOpen, fallback_node_is_a_private_mailbox_device_that_is_gone_afterwards)
{
    if (machine_has_vcio())
        GTEST_SKIP() << "this machine has /dev/vcio, so the fallback node is never made";
    if (!may_create_device_nodes())
        GTEST_SKIP() << "needs root with the right to create device nodes (CAP_MKNOD)";

    // mknod fails with EEXIST on a name in use, so the second round passes only if the stale file
    // is removed first.
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "a stale file holds the node's name" : "the name is free");
        if (stale)
            create_stale_file(node_name());
        node_watcher os;
        scoped_platform use(os);
        const int descriptors = open_descriptors();

        testing::internal::CaptureStderr();
        EXPECT_EQ(mbox_open(), -1);
        const std::string message = testing::internal::GetCapturedStderr();

        // The kernel has no mailbox driver for major 100 here.
        EXPECT_EQ(message.rfind("Can't open device file\n: ", 0), 0u) << message;
        // The checks on os.node below mean nothing unless lstat filled it in.
        ASSERT_TRUE(os.seen);
        EXPECT_TRUE(S_ISCHR(os.node.st_mode));
        EXPECT_EQ(os.node.st_mode & 07777, 0600u);
        EXPECT_EQ(major(os.node.st_rdev), 100u);
        EXPECT_EQ(minor(os.node.st_rdev), 0u);
        EXPECT_FALSE(exists(node_name()));
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

// Forbids creating device nodes, as for a user without the right to.
class no_mknod_platform : public fake_platform {
public:
    int open(const char *path, int flags) override
    {
        // Reporting the usual device as missing forces the fallback even on a machine that has it.
        if (std::string(path) == "/dev/vcio") {
            errno = ENOENT;
            return -1;
        }
        return fake_platform::open(path, flags);
    }
    int mknod(const char *, mode_t, dev_t) override
    {
        // The expected message ends in the text of this errno, "Operation not permitted".
        errno = EPERM;
        return -1;
    }
};

TEST(MboxOpen, without_the_right_to_create_the_node_reports_and_leaves_no_file)
{
    // With a file already at the name, the test shows that it is removed even though no node can
    // take its place.
    create_stale_file(node_name());
    no_mknod_platform os;
    scoped_platform use(os);
    const int descriptors = open_descriptors();

    testing::internal::CaptureStderr();
    EXPECT_EQ(mbox_open(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create mailbox device\n: Operation not permitted\n");
    EXPECT_FALSE(exists(node_name()));
    EXPECT_EQ(open_descriptors(), descriptors);
}

} // namespace
