#include "board_fixture.h"

#include <chrono>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

using namespace emu_test;

namespace {

// Looked up on every call, because install() and uninstall() change which platform is current.
sys::platform &os() { return sys::current(); }

std::string read_all(FILE *f)
{
    std::string text;
    char buffer[80];
    // fgets stores at most 79 characters at a time, so a longer line arrives in pieces that the
    // appending joins again.
    while (std::fgets(buffer, sizeof buffer, f))
        text += buffer;
    return text;
}

// The expected texts are searched for as substrings. The newline at the start of revision_line
// ties the match to the start of a line, and the one at its end rejects a longer number with the
// same beginning.
struct cpuinfo_case {
    uint32_t revision;
    const char *revision_line, *cpu_revision_line, *model_line;
    int processors;
    uint32_t periph_base;
};

// GoogleTest finds this overload through the argument's type and uses it to describe a failing
// case by its revision rather than by raw bytes.
void PrintTo(const cpuinfo_case &c, std::ostream *out) { *out << "revision 0x" << std::hex << c.revision; }

class cpuinfo : public ::testing::TestWithParam<cpuinfo_case> {};

TEST_P(cpuinfo, shows_the_boards_revision_among_the_usual_lines)
{
    const cpuinfo_case &c = GetParam();
    emu::board board(c.revision);
    board.install();
    FILE *f = os().fopen("/proc/cpuinfo", "r");
    ASSERT_NE(f, nullptr);
    // A stream from fopen counts as a held descriptor until fclose, which the second check
    // confirms.
    EXPECT_EQ(board.held().descriptors, 1);
    const std::string text = read_all(f);
    std::fclose(f);
    EXPECT_EQ(board.held().descriptors, 0);
    EXPECT_NE(text.find(c.revision_line), std::string::npos) << text;
    EXPECT_NE(text.find(c.cpu_revision_line), std::string::npos);
    EXPECT_NE(text.find(c.model_line), std::string::npos);
    EXPECT_NE(text.find("Hardware\t: BCM2835\n"), std::string::npos);
    size_t processors = 0;
    // The increment steps past the match just found; without it find would return the same
    // position forever.
    for (size_t at = 0; (at = text.find("processor\t: ", at)) != std::string::npos; ++at)
        ++processors;
    EXPECT_EQ(processors, size_t(c.processors));
    EXPECT_EQ(board.periph_base(), c.periph_base);
}

// The cases pair one processor with peripherals at 0x20000000 and four with 0x3F000000. The last
// revision is 0x0002 with bit 24 set: it must be shown with that bit, yet still describe a Model
// B.
INSTANTIATE_TEST_SUITE_P(
    boards, cpuinfo,
    ::testing::Values(
        cpuinfo_case{0x0002, "\nRevision\t: 0002\n", "CPU revision\t: 7\n", "Model\t\t: Raspberry Pi Model B Rev 1\n",
                     1, 0x20000000},
        cpuinfo_case{0x900093, "\nRevision\t: 900093\n", "CPU revision\t: 7\n", "Model\t\t: Raspberry Pi Zero Rev 1.3\n",
                     1, 0x20000000},
        cpuinfo_case{0xa21041, "\nRevision\t: a21041\n", "CPU revision\t: 5\n",
                     "Model\t\t: Raspberry Pi 2 Model B Rev 1.1\n", 4, 0x3F000000},
        cpuinfo_case{0xa020d3, "\nRevision\t: a020d3\n", "CPU revision\t: 4\n",
                     "Model\t\t: Raspberry Pi 3 Model B Plus Rev 1.3\n", 4, 0x3F000000},
        cpuinfo_case{0x902120, "\nRevision\t: 902120\n", "CPU revision\t: 4\n", "Model\t\t: Raspberry Pi Zero 2 W Rev 1.0\n",
                     4, 0x3F000000},
        cpuinfo_case{0x1000002, "\nRevision\t: 1000002\n", "CPU revision\t: 7\n", "Model B", 1, 0x20000000}));

TEST(board_installation, a_board_stands_in_for_the_platform_while_installed)
{
    {
        emu::board board(0x00a02082);
        board.install();
        EXPECT_EQ(sys::current().getpid(), board.getpid()) << "platform calls reach the board";
        EXPECT_NE(sys::reg_observer, nullptr);
        board.uninstall();
        EXPECT_EQ(&sys::current(), &sys::linux_platform());
        EXPECT_EQ(sys::reg_observer, nullptr);
        // Installed again so that the destructor at the end of this scope has something to undo.
        board.install();
    }
    EXPECT_EQ(&sys::current(), &sys::linux_platform()) << "uninstalled when destroyed";
    EXPECT_EQ(sys::reg_observer, nullptr);
}

TEST(board_installation, real_time_mode_ties_virtual_time_to_the_wall_clock)
{
    emu::board board(0x00a02082);
    board.install();
    board.set_real_time(true);
    const emu::picos before = board.now();
    // Time the program spends away from the board passes on the board too:
    // its next call finds the clock moved on by as much.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    timespec ts;
    ASSERT_EQ(sys::current().clock_gettime(CLOCK_MONOTONIC, &ts), 0);
    // Only lower bounds are checked, since a real sleep may overrun. The later bound of 5000 us
    // adds the 2000 us slept through the board to the 3000 us slept outside it.
    EXPECT_GE(board.now() - before, emu::us(3000));
    sys::current().usleep(2000);
    EXPECT_GE(board.now() - before, emu::us(5000));
}

TEST(board_revisions, only_pi_1_to_3_are_emulated)
{
    for (uint32_t revision : {0xc03111u, 0x0001u, 0x0016u, 0xa03082u})
        EXPECT_THROW(emu::board{revision}, std::invalid_argument) << std::hex << revision;
}

class kernel : public board_test {};

TEST_F(kernel, dev_mem_maps_page_aligned_offsets_only)
{
    const int fd = os().open("/dev/mem", O_RDWR | O_SYNC);
    const off_t pwm = board.periph_base() + PWM;
    errno = 0;
    // The length of 40 is acceptable, as the successful call below shows; the offset 0x10 into the
    // page is what fails. The next call has a good offset but asks for a private mapping.
    EXPECT_EQ(os().mmap(nullptr, 40, PROT_READ | PROT_WRITE, MAP_SHARED, fd, pwm + 0x10), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os().mmap(nullptr, 40, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, pwm), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os().mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x1000), MAP_FAILED);
    EXPECT_EQ(errno, EPERM) << "RAM that no firmware block covers";
    void *p = os().mmap(nullptr, 40, PROT_READ | PROT_WRITE, MAP_SHARED, fd, pwm);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    // One open descriptor and one mapping, with no firmware block or lock.
    EXPECT_EQ(board.held(), (emu::held_resources{1, 0, 0, 1}));
    // The 40-byte mapping starts on a page boundary, so the address one page further on lies
    // outside it. The failed call must leave the real mapping in place for the munmap that
    // follows.
    EXPECT_EQ(os().munmap(static_cast<char *>(p) + 4096, 40), -1) << "not a mapping";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os().munmap(p, 40), 0);
    EXPECT_EQ(os().close(fd), 0);
    EXPECT_EQ(board.held(), emu::held_resources{});
    EXPECT_EQ(os().close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(kernel, a_writable_shared_mapping_needs_a_descriptor_open_for_writing)
{
    const int fd = os().open("/dev/mem", O_RDONLY);
    EXPECT_EQ(os().mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, board.periph_base() + GPIO), MAP_FAILED);
    EXPECT_EQ(errno, EACCES);
    os().close(fd);
}

TEST_F(kernel, dev_gpiomem_maps_the_gpio_block_whatever_the_offset)
{
    // A second view of the same registers, so that a write through one mapping can be read back
    // through the other in both directions.
    volatile reg32 *gpio = registers(GPIO);
    for (off_t offset : {off_t(0), off_t(board.periph_base() + GPIO)}) {
        const int fd = os().open("/dev/gpiomem", O_RDWR | O_SYNC);
        void *p = os().mmap(nullptr, 180, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
        // Closed before the mapping is used: a mapping outlives the descriptor it was made from.
        os().close(fd);
        ASSERT_NE(p, MAP_FAILED);
        auto *through_gpiomem = static_cast<volatile reg32 *>(p);
        // Each function select register holds ten pins of three bits, so GPIO 10 has the lowest
        // field of the second register and 0x4 there is ALT0.
        through_gpiomem[GPFSEL0 + 1] = 0x4;  // GPIO 10 to ALT0
        EXPECT_EQ(gpio[GPFSEL0 + 1], 0x4u);
        gpio[GPFSEL0 + 1] = 0;
        EXPECT_EQ(through_gpiomem[GPFSEL0 + 1], 0u);
        os().munmap(p, 180);
    }
    const int fd = os().open("/dev/gpiomem", O_RDWR);
    // The 180-byte request above fits the GPIO block; two pages do not.
    EXPECT_EQ(os().mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    os().close(fd);
}

TEST_F(kernel, gpio_output_latch_and_levels)
{
    volatile reg32 *gpio = registers(GPIO);
    select(17, OUTPUT);
    // GPSET0 and GPCLR0 act on the bits written as 1, so a pin is changed without reading the
    // register first and without disturbing its neighbours.
    gpio[GPSET0] = 1u << 17;
    EXPECT_TRUE(board.gpio_pin(17).level());
    EXPECT_EQ(gpio[GPLEV0] & (1u << 17), 1u << 17);
    gpio[GPCLR0] = 1u << 17;
    EXPECT_FALSE(board.gpio_pin(17).level());
    EXPECT_EQ(gpio[GPLEV0] & (1u << 17 | 1u << 4), 1u << 4) << "GPIO 4 is pulled up, nothing drives it";
    // GPIO 17 is the eighth pin of this register, so its field starts at bit 7 * 3 = 21, and the
    // value 1 means output. Equality shows that the other nine pins are still inputs.
    EXPECT_EQ(gpio[GPFSEL0 + 1], 1u << 21);
}

// spidev's buffer size, as the module parameter shows it in sysfs.
TEST(spidev_parameters, bufsiz_reads_as_the_boards_option)
{
    for (uint32_t bufsiz : {4096u, 65536u}) {
        emu::board_options options;
        options.spidev_bufsiz = bufsiz;
        emu::board board(0xa02082, options);
        // Called on the board directly, so it needs no install().
        FILE *f = board.fopen("/sys/module/spidev/parameters/bufsiz", "r");
        ASSERT_NE(f, nullptr);
        char text[32] = {};
        // One byte more than the digits, for the newline: 4096 gives 5 and 65536 gives 6. The
        // zeroed buffer is one byte larger than the read limit, so the text stays terminated.
        EXPECT_EQ(std::fread(text, 1, sizeof text - 1, f), std::to_string(bufsiz).size() + 1);
        std::fclose(f);
        EXPECT_EQ(std::string(text), std::to_string(bufsiz) + "\n");
        EXPECT_EQ(board.fopen("/sys/module/spidev/parameters/bufsiz", "w"), nullptr);
        // Neither the closed stream nor the refused open for writing may leave a descriptor
        // behind.
        EXPECT_EQ(board.held(), emu::held_resources{});
    }
}

TEST_F(kernel, withheld_devices_are_absent)
{
    for (const char *path : {"/dev/vcio", "/dev/spidev0.0", "/dev/mem", "/dev/gpiomem"}) {
        board.withhold(path);
        // Cleared so that the ENOENT checked below must come from this open and not from the
        // previous round.
        errno = 0;
        EXPECT_EQ(os().open(path, O_RDWR), -1) << path;
        EXPECT_EQ(errno, ENOENT);
    }
    board.withhold("/proc/cpuinfo");
    EXPECT_EQ(os().fopen("/proc/cpuinfo", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os().open("/dev/nonesuch", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A program closes only what the board opened for it: standard input,
// a descriptor never handed out and one closed already are each flagged.
TEST_F(kernel, closing_a_descriptor_the_board_never_handed_out_is_a_guest_error)
{
    const int fd = os().open("/dev/mem", O_RDWR);
    ASSERT_GE(fd, 3) << "the program's own descriptors are not the board's";
    EXPECT_EQ(os().close(fd), 0);
    EXPECT_TRUE(board.guest_errors().empty());
    // Standard input, the descriptor closed just above, and a number that was never given out.
    for (int never : {0, fd, 99}) {
        SCOPED_TRACE(never);
        // Each round starts from an empty list, so the size of 1 counts this close alone.
        board.clear_guest_errors();
        errno = 0;
        EXPECT_EQ(os().close(never), -1);
        EXPECT_EQ(errno, EBADF);
        ASSERT_EQ(board.guest_errors().size(), 1u);
        EXPECT_EQ(board.guest_errors()[0].what,
                  "close(" + std::to_string(never) + "): a descriptor the board never handed out, or closed already");
    }
    board.clear_guest_errors();
}

TEST_F(kernel, faults_fail_matching_calls_once_always_or_after_some)
{
    // A fault names the call, the path, an optional request number, the errno to report, how many
    // times to fail and how many matching calls to let through first. The count of 1 here spends
    // the fault on the first open.
    board.inject({emu::call::open, "/dev/mem", {}, EACCES, 1});
    EXPECT_EQ(os().open("/dev/mem", O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    const int fd = os().open("/dev/mem", O_RDWR);
    EXPECT_GE(fd, 3) << "only once";
    const int vcio = os().open("/dev/vcio", O_RDONLY);
    EXPECT_GE(vcio, 3) << "other paths unaffected";

    // The count of -1 keeps the fault active and the final 1 lets one call through: the first
    // ioctl returns 0 and the next three return -1.
    board.inject({emu::call::ioctl, "/dev/vcio", MBOX_PROPERTY, EIO, -1, 1});
    uint32_t message[] = {28, 0, 0x3000D, 4, 4, 1, 0};
    EXPECT_EQ(os().ioctl(vcio, MBOX_PROPERTY, message), 0) << "the first one passes";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(os().ioctl(vcio, MBOX_PROPERTY, message), -1);

    board.inject({emu::call::mmap, "/dev/mem", {}, ENOMEM});
    EXPECT_EQ(os().mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, board.periph_base()), MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);

    board.inject({emu::call::clock_gettime, "", {}, EINVAL});
    timespec ts;
    EXPECT_EQ(os().clock_gettime(CLOCK_MONOTONIC_RAW, &ts), -1);
    // Removes the faults still active, so the same clock read now succeeds.
    board.clear_faults();
    EXPECT_EQ(os().clock_gettime(CLOCK_MONOTONIC_RAW, &ts), 0);
    os().close(fd);
    os().close(vcio);
}

TEST_F(kernel, the_mailbox_fallback_node_opens_the_mailbox)
{
    board.withhold("/dev/vcio");
    // The process id comes from the board, through the same platform that will create and open the
    // node.
    const std::string node = "/tmp/mailbox-" + std::to_string(os().getpid());
    EXPECT_EQ(os().unlink(node.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // Creates a character device with major number 100 and minor 0. With /dev/vcio withheld, this
    // node is the test's way to the mailbox.
    ASSERT_EQ(os().mknod(node.c_str(), S_IFCHR | 0600, makedev(100, 0)), 0);
    EXPECT_EQ(os().mknod(node.c_str(), S_IFCHR | 0600, makedev(100, 0)), -1);
    EXPECT_EQ(errno, EEXIST);
    const int fd = os().open(node.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Unlinking removes the name only. A new open fails, but the descriptor opened earlier still
    // reaches the mailbox, as the ioctl below shows.
    EXPECT_EQ(os().unlink(node.c_str()), 0);
    EXPECT_EQ(os().open(node.c_str(), O_RDONLY), -1);
    uint32_t message[] = {36, 0, 0x3000C, 12, 12, 4096, 4096, 4, 0};
    EXPECT_EQ(os().ioctl(fd, MBOX_PROPERTY, message), 0) << "the open descriptor stays usable";
    // The answer overwrites the first value word, which held the requested size, with the handle
    // of the new block.
    EXPECT_NE(message[5], 0u);
    os().close(fd);

    board.inject({emu::call::mknod, "", {}, EPERM});
    EXPECT_EQ(os().mknod(node.c_str(), S_IFCHR | 0600, makedev(100, 0)), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(kernel, sleeps_and_clock_reads_follow_the_board_clock)
{
    timespec before, after;
    ASSERT_EQ(os().clock_gettime(CLOCK_MONOTONIC_RAW, &before), 0);
    const emu::picos start = board.now();
    os().usleep(2500);
    EXPECT_GE(board.now() - start, emu::us(2500));
    // The upper bound allows the call less than 1 us of overhead beyond the sleep.
    EXPECT_LT(board.now() - start, emu::us(2501));
    ASSERT_EQ(os().clock_gettime(CLOCK_MONOTONIC_RAW, &after), 0);
    // The nanosecond difference can be negative when a second boundary is crossed, and the seconds
    // make up for it: from 10 s 999000000 ns to 11 s 1500000 ns gives 1000000 - 997500 = 2500.
    const int64_t elapsed_us = (after.tv_sec - before.tv_sec) * 1000000 + (after.tv_nsec - before.tv_nsec) / 1000;
    EXPECT_EQ(elapsed_us, 2500);
    EXPECT_GT(before.tv_sec, 0) << "the board has been up for a while";
}

TEST_F(kernel, register_reads_cost_time_so_busy_waits_end)
{
    volatile reg32 *cm = registers(CM);
    const emu::picos start = board.now();
    // Each read costs 100 ns, so ten take exactly 1000 ns. If reads were free, a loop polling a
    // register until a deadline would never see the clock move.
    for (int i = 0; i < 10; ++i)
        cm[CM_PWMCTL].read();
    EXPECT_EQ(board.now() - start, emu::ns(1000));
}

TEST_F(kernel, the_trace_records_every_register_access)
{
    volatile reg32 *pwm = registers(PWM);
    board.clear_trace();
    pwm[PWM_RNG1] = 24;
    pwm[PWM_RNG1].read();
    volatile reg32 *dma = registers(dma_channel(15));
    // Drops the accesses made so far, so that the two below are the whole trace.
    board.clear_trace();
    dma[DMA_DEBUG].read();
    pwm[PWM_RNG1] = 32;
    ASSERT_EQ(board.trace().size(), 2u);
    const emu::register_access &read = board.trace()[0];
    EXPECT_FALSE(read.write);
    EXPECT_EQ(read.block, "DMA15");
    EXPECT_EQ(read.name, "DEBUG");
    // Channel 15 has its registers at 0xE05000 from the peripheral base, and DEBUG is 0x20 into
    // them.
    EXPECT_EQ(read.address, board.periph_base() + 0xE05020);
    EXPECT_EQ(read.value, 1u << 28);
    const emu::register_access &write = board.trace()[1];
    EXPECT_TRUE(write.write);
    EXPECT_EQ(write.block, "PWM");
    EXPECT_EQ(write.name, "RNG1");
    EXPECT_EQ(write.value, 32u);
    // Entries carry the board's time, and the 100 ns between them is the cost of one access.
    EXPECT_EQ(write.time, read.time + emu::ns(100));
    board.set_tracing(false);
    pwm[PWM_RNG1].read();
    // Turning tracing off stops new entries but keeps the two already recorded.
    EXPECT_EQ(board.trace().size(), 2u);
}

TEST_F(kernel, peek_reads_a_register_without_trace_or_time)
{
    board.clear_trace();
    const emu::picos start = board.now();
    // Offset 0x10 is RNG1. Nothing in this test has written it, so 32 is its starting value, as
    // bit 28 is for the DMA channel's DEBUG below.
    EXPECT_EQ(board.peek(board.periph_base() + PWM + 0x10), 32u);
    EXPECT_EQ(board.peek(board.periph_base() + dma_channel(7) + 0x20), 1u << 28);
    EXPECT_EQ(board.now(), start);
    EXPECT_TRUE(board.trace().empty());
    // This address lies in RAM, where there is no register to look at, so peek throws instead of
    // returning a value.
    EXPECT_THROW(board.peek(0x1000), std::out_of_range);
}

TEST_F(kernel, accesses_where_no_register_is_are_guest_errors)
{
    volatile reg32 *pwm = registers(PWM);
    // The index counts 32-bit words, so 3 is byte offset 0x0C.
    pwm[3] = 1;  // 0x0C is reserved
    // Mapping the block succeeds; the error is recorded when it is read. Errors are kept in order
    // of access, so entry 0 belongs to the PWM write.
    registers(0x204000)[0].read();  // SPI0's block is not modelled
    ASSERT_EQ(board.guest_errors().size(), 2u);
    EXPECT_NE(board.guest_errors()[0].what.find("PWM"), std::string::npos);
}

} // namespace
