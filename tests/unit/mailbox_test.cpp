/*
 * Runs the mailbox functions against firmware_mailbox, which logs each system call and plays the
 * firmware's part, so no device is needed. Every test sets the failures it wants on the fake,
 * installs it with scoped_platform and only then calls the driver. The property tests walk one
 * shared table and check the message sent, the calls around it and the value returned. The open
 * tests check the order of calls, with the private node as the way round a missing /dev/vcio.
 * Where a failure is expected, the text printed to stderr is compared as well.
 */
#include "fake_platform.h"
#include "mailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace {

// The mailbox request as this process's pointer size makes it: 0xC0046400
// on 32-bit systems, 0xC0086400 on 64-bit ones.
const std::string property_exchange = sizeof(char *) == 4 ? "ioctl 7 0xC0046400" : "ioctl 7 0xC0086400";


// The mailbox as the firmware behind it answers, with every system call
// the driver makes written to a log. Nothing reaches the real system.
class firmware_mailbox : public fake_platform {
public:
    // The two descriptors differ, so the result of mbox_open shows which device was opened.
    static constexpr int vcio_fd = 7;
    static constexpr int node_fd = 9;
    // Unlike every argument in property_cases, so a returned answer cannot be mistaken for an
    // argument handed back.
    static constexpr uint32_t answer = 0x5EED0001;

    bool vcio_present = true;
    int mknod_errno = 0;   // 0: the node is created
    // While false, opening the node fails with ENXIO, as if no driver stood behind its device
    // number.
    bool node_opens = false;
    bool ioctl_fails = false;

    std::vector<std::string> log;
    std::vector<std::vector<uint32_t>> messages;  // as sent, before the answer

    int open(const char *path, int flags) override
    {
        log.push_back(std::string("open ") + path + (flags == O_RDONLY ? " read-only" : " other flags"));
        const std::string name = path;
        if (name == "/dev/vcio" && vcio_present)
            return vcio_fd;
        if (name == "/tmp/mailbox-4321" && node_opens)
            return node_fd;
        // The driver prints the text for errno, so the value chosen here decides the message a
        // test expects.
        errno = name == "/dev/vcio" ? ENOENT : ENXIO;
        return -1;
    }
    int close(int fd) override
    {
        log.push_back("close " + std::to_string(fd));
        return 0;
    }
    int mknod(const char *path, mode_t mode, dev_t dev) override
    {
        char text[96];
        // The log keeps node type, permission bits in octal and device number, so a node open to
        // other users would fail the comparison.
        snprintf(text, sizeof text, "mknod %s %s %04o %u:%u", path, S_ISCHR(mode) ? "char" : "other",
                 static_cast<unsigned>(mode & 07777), major(dev), minor(dev));
        log.push_back(text);
        errno = mknod_errno;
        return mknod_errno ? -1 : 0;
    }
    int unlink(const char *path) override
    {
        log.push_back(std::string("unlink ") + path);
        return 0;
    }
    // Fixed, because the name of the private node contains the process id.
    pid_t getpid() override { return 4321; }
    int ioctl(int fd, unsigned long request, void *arg) override
    {
        char text[48];
        snprintf(text, sizeof text, "ioctl %d 0x%lX", fd, request);
        log.push_back(text);
        auto *words = static_cast<uint32_t *>(arg);
        // Word 0 holds the message size in bytes, so 28 means seven words. The cap of 32 words
        // limits the copy if that size is wrong. The copy comes first because the answer is
        // written into the same array.
        messages.emplace_back(words, words + std::min<uint32_t>(words[0] / 4, 32));
        // A refused request leaves the message as it was sent, so word 5 still holds the first
        // argument.
        if (ioctl_fails) {
            errno = ENOTTY;
            return -1;
        }
        // A property message holds the total size, a request or response code, the tag, the value
        // buffer size, a tag code and then the values from word 5 on. The driver finds its result
        // in word 5.
        words[1] = 0x80000000;      // request successful
        words[4] = 0x80000000 | 4;  // response, four bytes of value
        words[5] = answer;
        return 0;
    }
};

// One mailbox function with fixed arguments, the exact words it has to send and its results when
// the exchange fails.
struct property_case {
    const char *name;
    std::function<unsigned(int file_desc)> call;
    std::vector<uint32_t> message;
    unsigned after_failed_exchange;  // the ioctl refused the message
    unsigned when_nothing_sent;      // no descriptor could be opened
};

// The first word is the length of the whole message in bytes: mem_alloc sends nine words, hence
// 36. The closing 0 is the end tag. On failure mem_alloc gives 0 and mem_lock 0xFFFFFFFF, while
// the other five give back their first argument.
const property_case property_cases[] = {
    {"mem_alloc", [](int fd) { return mem_alloc(fd, 4096, 4096, 0xC); },
     {36, 0, 0x0003000C, 12, 12, 4096, 4096, 0xC, 0}, 0, 0},
    {"mem_lock", [](int fd) { return mem_lock(fd, 0x1234); },
     {28, 0, 0x0003000D, 4, 4, 0x1234, 0}, 0xFFFFFFFF, 0xFFFFFFFF},
    {"mem_unlock", [](int fd) { return mem_unlock(fd, 0x1234); },
     {28, 0, 0x0003000E, 4, 4, 0x1234, 0}, 0x1234, 0x1234},
    {"mem_free", [](int fd) { return mem_free(fd, 0x1234); },
     {28, 0, 0x0003000F, 4, 4, 0x1234, 0}, 0x1234, 0x1234},
    {"execute_code", [](int fd) { return execute_code(fd, 0xC0001000, 1, 2, 3, 4, 5, 6); },
     {52, 0, 0x00030010, 28, 28, 0xC0001000, 1, 2, 3, 4, 5, 6, 0}, 0xC0001000, 0xC0001000},
    {"execute_qpu", [](int fd) { return execute_qpu(fd, 4, 0xC0002000, 1, 5000); },
     {40, 0, 0x00030011, 16, 16, 4, 0xC0002000, 1, 5000, 0}, 4, 4},
    {"qpu_enable", [](int fd) { return qpu_enable(fd, 1); },
     {28, 0, 0x00030012, 4, 4, 1, 0}, 1, 1},
};

TEST(MailboxProperty, each_call_sends_its_one_tag_message_and_returns_the_firmware_answer)
{
    for (const auto &c : property_cases) {
        SCOPED_TRACE(c.name);
        firmware_mailbox os;
        scoped_platform use(os);

        EXPECT_EQ(c.call(firmware_mailbox::vcio_fd), firmware_mailbox::answer);

        // A descriptor passed in is used as it is: no open before the exchange and no close after
        // it.
        EXPECT_EQ(os.log, std::vector<std::string>{property_exchange});
        ASSERT_EQ(os.messages.size(), 1u);
        EXPECT_EQ(os.messages[0], c.message);
    }
}

TEST(MailboxProperty, refused_exchange_is_reported_and_yields_the_failure_value)
{
    for (const auto &c : property_cases) {
        SCOPED_TRACE(c.name);
        firmware_mailbox os;
        os.ioctl_fails = true;
        scoped_platform use(os);

        // Capturing must start before the call and end before the result is checked, so that only
        // the driver's own output is compared.
        testing::internal::CaptureStderr();
        const unsigned result = c.call(firmware_mailbox::vcio_fd);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ioctl_set_msg failed\n: Inappropriate ioctl for device\n");
        EXPECT_EQ(result, c.after_failed_exchange);
    }
}

TEST(MailboxProperty, negative_descriptor_opens_and_closes_one_for_the_exchange)
{
    for (const auto &c : property_cases) {
        SCOPED_TRACE(c.name);
        firmware_mailbox os;
        scoped_platform use(os);

        EXPECT_EQ(c.call(-1), firmware_mailbox::answer);

        const std::vector<std::string> expected = {"open /dev/vcio read-only", property_exchange, "close 7"};
        EXPECT_EQ(os.log, expected);
        ASSERT_EQ(os.messages.size(), 1u);
        EXPECT_EQ(os.messages[0], c.message);
    }
}

TEST(MailboxProperty, nothing_is_sent_when_no_descriptor_can_be_opened)
{
    for (const auto &c : property_cases) {
        SCOPED_TRACE(c.name);
        firmware_mailbox os;
        // /dev/vcio is absent and mknod is refused too, so both ways to a descriptor are closed.
        // Only the mknod failure is reported.
        os.vcio_present = false;
        os.mknod_errno = EPERM;
        scoped_platform use(os);

        testing::internal::CaptureStderr();
        const unsigned result = c.call(-1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Failed to create mailbox device\n: Operation not permitted\n");
        EXPECT_EQ(result, c.when_nothing_sent);
        EXPECT_TRUE(os.messages.empty());
    }
}

TEST(MailboxOpen, opens_vcio_read_only_when_present)
{
    firmware_mailbox os;
    scoped_platform use(os);

    testing::internal::CaptureStderr();
    EXPECT_EQ(mbox_open(), firmware_mailbox::vcio_fd);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(os.log, std::vector<std::string>{"open /dev/vcio read-only"});

    mbox_close(firmware_mailbox::vcio_fd);
    EXPECT_EQ(os.log.back(), "close 7");
}

// The first unlink clears away a leftover of the same name, on which mknod would fail. The second
// comes after the open, since an open descriptor stays usable once the name is gone.
TEST(MailboxOpen, without_vcio_opens_a_private_node_and_removes_its_name)
{
    firmware_mailbox os;
    os.vcio_present = false;
    os.node_opens = true;
    scoped_platform use(os);

    testing::internal::CaptureStderr();
    EXPECT_EQ(mbox_open(), firmware_mailbox::node_fd);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const std::vector<std::string> expected = {
        "open /dev/vcio read-only",
        "unlink /tmp/mailbox-4321",
        "mknod /tmp/mailbox-4321 char 0600 100:0",
        "open /tmp/mailbox-4321 read-only",
        "unlink /tmp/mailbox-4321",
    };
    EXPECT_EQ(os.log, expected);
}

TEST(MailboxOpen, node_that_opens_to_no_device_is_reported_and_removed)
{
    firmware_mailbox os;
    os.vcio_present = false;
    scoped_platform use(os);

    testing::internal::CaptureStderr();
    EXPECT_EQ(mbox_open(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open device file\n: No such device or address\n");
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // logged.
    ASSERT_FALSE(os.log.empty());
    EXPECT_EQ(os.log.back(), "unlink /tmp/mailbox-4321");
}

} // namespace
