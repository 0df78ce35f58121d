/*
 * Drives the emulated /dev/spidev0.0 with the open and ioctl calls a program would make, and
 * checks return values and errno as well as the edges recorded on GPIO 10. The fixture opens one
 * descriptor per test and send() puts one transfer through it. Tests that look at the waveform
 * first switch the pin to ALT0.
 */
#include "board_fixture.h"

#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

using namespace emu_test;

namespace {

class spidev : public board_test {
protected:
    // Opened by a member initializer, so after the base fixture's constructor has run, and closed
    // before the base is destroyed.
    int fd = sys::current().open("/dev/spidev0.0", O_RDWR);
    ~spidev() override { sys::current().close(fd); }

    // Returns the number of bytes sent, or -1 with errno set. A speed_hz of 0 keeps the speed set
    // on the device.
    int send(const std::vector<uint8_t> &bytes, uint32_t speed_hz = 0)
    {
        spi_ioc_transfer tr{};
        tr.tx_buf = reinterpret_cast<uintptr_t>(bytes.data());
        tr.len = uint32_t(bytes.size());
        tr.speed_hz = speed_hz;
        return sys::current().ioctl(fd, SPI_IOC_MESSAGE(1), &tr);
    }
};

TEST_F(spidev, configuration_requests_read_back_what_was_written)
{
    uint8_t mode = SPI_MODE_0, bits = 8;
    uint32_t speed = 2400000;
    EXPECT_EQ(sys::current().ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
    EXPECT_EQ(sys::current().ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
    EXPECT_EQ(sys::current().ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    // Overwritten with other values, so a read request that stores nothing fails the checks below.
    mode = 0xFF;
    bits = 0;
    speed = 0;
    EXPECT_EQ(sys::current().ioctl(fd, SPI_IOC_RD_MODE, &mode), 0);
    EXPECT_EQ(sys::current().ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits), 0);
    EXPECT_EQ(sys::current().ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed), 0);
    EXPECT_EQ(mode, SPI_MODE_0);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(speed, 2400000u);

    bits = 9;
    EXPECT_EQ(sys::current().ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), -1) << "the controller moves bytes";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sys::current().ioctl(fd, 0x40046B05, &speed), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(spidev, a_transfer_leaves_on_gpio_10_at_the_divided_core_clock)
{
    select(10, ALT0);
    uint32_t speed = 2400000;
    sys::current().ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed);
    const emu::picos start = board.now();
    EXPECT_EQ(send({0xA5, 0xFF, 0x01}), 3);
    // 250 MHz / 2.4 MHz is 104.17 and the next even divisor is 106, so a bit lasts 424 ns and the
    // 24 bits 10.176 us.
    const double bit = bit_time(250e6, 106);  // 2.4 MHz asked, 250 MHz / 106 made
    EXPECT_GE(board.now() - start, emu::picos(24 * bit)) << "the call returns when the bytes have left";
    const emu::pin &mosi = board.gpio_pin(10);
    // The line idles low and 0xA5 starts with a 1, so the first edge is the start of the first
    // bit. Thirty levels are the 24 data bits and six of idle.
    const emu::picos first = first_edge(mosi);
    EXPECT_EQ(levels(mosi, first, bit, 30), "101001011111111100000001000000");
    expect_on_bit_boundaries(mosi, first, bit);
    EXPECT_FALSE(mosi.level()) << "MOSI low when idle";
}

TEST_F(spidev, a_transfer_speed_overrides_the_device_speed)
{
    select(10, ALT0);
    EXPECT_EQ(send({0x80, 0x80}, 125000000), 2);
    const emu::pin &mosi = board.gpio_pin(10);
    // Each 0x80 is one high bit, so the edges fall at bits 0, 1, 8 and 9; from edge 0 to edge 2 is
    // one byte, 64 ns.
    ASSERT_EQ(mosi.edges().size(), 4u);
    EXPECT_EQ(mosi.edges()[2].time - mosi.edges()[0].time, 8 * emu::ns(8)) << "divisor 2: 125 MHz";
}

TEST_F(spidev, mosi_reaches_gpio_10_only_in_alt0)
{
    // Without select() the transfer still succeeds; the pin just doesn't show it.
    EXPECT_EQ(send({0xFF}), 1);
    EXPECT_TRUE(board.gpio_pin(10).edges().empty());
}

TEST_F(spidev, a_transfer_longer_than_the_buffer_is_refused)
{
    EXPECT_EQ(send(std::vector<uint8_t>(4096, 0x55)), 4096);
    EXPECT_EQ(send(std::vector<uint8_t>(4097, 0x55)), -1);
    EXPECT_EQ(errno, EMSGSIZE);
}

TEST(spidev_bufsiz, is_a_parameter)
{
    // The size is fixed when the board is built, so this test makes its own board instead of using
    // the fixture's.
    emu::board board(0x00a02082, {.spidev_bufsiz = 65536});
    board.install();
    const int fd = sys::current().open("/dev/spidev0.0", O_RDWR);
    std::vector<uint8_t> bytes(20000);
    spi_ioc_transfer tr{};
    tr.tx_buf = reinterpret_cast<uintptr_t>(bytes.data());
    tr.len = uint32_t(bytes.size());
    EXPECT_EQ(sys::current().ioctl(fd, SPI_IOC_MESSAGE(1), &tr), 20000);
    sys::current().close(fd);
}

} // namespace
