// SPI mode: one chain on GPIO 10, each frame one spidev transfer.
#include "board_fixture.h"

#include <linux/spi/spidev.h>

namespace {

using spi = on_board;

// Each pass boots its own board for one strip type, so the transfer lengths and pulse times of
// three and four colours are not mixed. GoogleTest runs TearDown again after the body, so it has
// to bear being called twice.
TEST_F(spi, leds_on_gpio10_latch_the_colours_at_the_kernels_spi_clock)
{
    for (uint32_t type : {0x00081000u, 0x18100800u}) {
        SCOPED_TRACE(testing::Message() << std::hex << "strip " << type);
        boot(pi3);
        // A four-colour type uses its top byte: 0x18100800 >> 28 is 1, while 0x00081000 >> 28 is
        // 0.
        const bool four = type >> 28;
        emu::led_chain &chain = board->attach_chain(10, 64, emu::chip::ws2812b, four ? 4 : 3);
        ws2811_t ws = config(10, 64);
        ws.channel[0].strip_type = static_cast<int>(type);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        // Three SPI bits carry one data bit, so 2.4 MHz stands for 800,000 data bits a second.
        EXPECT_EQ(board->spidev_speed(), 2400000u);
        // GPIO 10 is in ALT0: function code 4 in bits 0-2 of GPFSEL1.
        EXPECT_EQ(board->peek(board->periph_base() + 0x200004) & 7, 4u);
        for (uint32_t frame = 1; frame <= 2; frame++) {
            paint(ws, 0, frame);
            show(ws);
            expect_latched(chain, ws, 0, {type});
        }
        // 64 LEDs of three colours take 600 bytes, of four 792.
        const uint32_t length = four ? 792 : 600;
        // A colour byte becomes 3 message bytes: 64 * 3 * 3 is 576 and 64 * 4 * 3 is 768, and 24
        // bytes more make 600 and 792. Two entries mean one transfer a frame.
        EXPECT_EQ(board->spi_transfer_lengths(), (std::vector<uint32_t>{length, length}));
        EXPECT_TRUE(chain.violations().empty()) << chain.violations().front().what;
        // The kernel divides its 250 MHz core clock by 106 for 2.4 MHz:
        // every bit lasts 424 ns, so a 1 is high for two bits.
        const emu::led_chain::stats s = chain.measured();
        // Times are in picoseconds, so the tolerance is 1 ns. 250 / 2.4 is 104.2, which rounded up
        // to an even divisor gives 106; a 1 stays high for 848 ns and a 0 for 424.
        EXPECT_NEAR(static_cast<double>(s.longest_t1h), 2 * 424000.0, 1000.0);
        EXPECT_NEAR(static_cast<double>(s.shortest_t0h), 424000.0, 1000.0);
        ws2811_fini(&ws);
        TearDown();
    }
}

TEST_F(spi, spi_mode_clears_channel_1_and_touches_nothing_but_spidev_and_gpio)
{
    boot(pi3);
    ws2811_t ws = config(10, 8, 0, 30);  // LEDs, but no pin: dropped, not refused
    ws.channel[1].strip_type = 0x00081000;
    ws.channel[1].invert = 1;
    // The driver owns a caller's table from here on: dropped with channel
    // 1, it is freed (the leak checker would see it otherwise).
    ws.channel[1].gamma = static_cast<uint8_t *>(malloc(256));
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    const ws2811_channel_t &ch1 = ws.channel[1];
    EXPECT_EQ(ch1.gpionum, 0);
    EXPECT_EQ(ch1.count, 0);
    EXPECT_EQ(ch1.invert, 0);
    EXPECT_EQ(ch1.strip_type, 0);
    EXPECT_EQ(ch1.brightness, 0);
    EXPECT_EQ(ch1.leds, nullptr);
    EXPECT_EQ(ch1.gamma, nullptr);
    EXPECT_EQ(ws.channel[0].strip_type, 0x00100800);
    ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
    ws2811_fini(&ws);

    // Read after ws2811_fini, so the register trace covers start-up, one frame and shutdown: an
    // access to the clock, PWM or DMA blocks in any of them would fail here.
    EXPECT_TRUE(board->firmware_blocks().empty());
    for (const emu::register_access &a : board->trace())
        EXPECT_EQ(a.block, "GPIO") << a;
}

TEST_F(spi, setup_failures_report_spi_setup_and_release_everything)
{
    // Each row breaks one step of start-up. An empty message means the driver prints nothing and
    // only the return code tells of the failure.
    const struct {
        const char *name;
        std::function<void(emu::board &)> arrange;
        const char *message;
    } rows[] = {
        {"no spidev", [](emu::board &b) { b.withhold("/dev/spidev0.0"); },
         "Cannot open /dev/spidev0.0. spi_bcm2835 module not loaded?\n"},
        {"write mode refused", [](emu::board &b) { b.inject({emu::call::ioctl, "", SPI_IOC_WR_MODE}); }, ""},
        {"read mode refused", [](emu::board &b) { b.inject({emu::call::ioctl, "", SPI_IOC_RD_MODE}); }, ""},
        {"write bits refused", [](emu::board &b) { b.inject({emu::call::ioctl, "", SPI_IOC_WR_BITS_PER_WORD}); }, ""},
        {"read bits refused", [](emu::board &b) { b.inject({emu::call::ioctl, "", SPI_IOC_RD_BITS_PER_WORD}); }, ""},
        {"write speed refused", [](emu::board &b) { b.inject({emu::call::ioctl, "", SPI_IOC_WR_MAX_SPEED_HZ}); }, ""},
        {"read speed refused", [](emu::board &b) { b.inject({emu::call::ioctl, "", SPI_IOC_RD_MAX_SPEED_HZ}); }, ""},
        {"no gpiomem", [](emu::board &b) { b.withhold("/dev/gpiomem"); },
         "Can't open /dev/mem: No such file or directory\n"},
        {"gpiomem cannot be mapped", [](emu::board &b) { b.inject({emu::call::mmap, "/dev/gpiomem", std::nullopt}); },
         "mmap error\n: Input/output error\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        boot(pi3);
        // The fault goes in between boot, which makes the board it acts on, and ws2811_init, whose
        // calls it must meet.
        r.arrange(*board);
        ws2811_t ws = config(10, 8);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_init(&ws), WS2811_ERROR_SPI_SETUP);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        // A failed start-up must leave null pointers, so that the caller is not handed a
        // half-built driver.
        EXPECT_EQ(ws.device, nullptr);
        EXPECT_EQ(ws.channel[0].leds, nullptr);
        TearDown();
    }
}

TEST_F(spi, a_failed_transfer_is_reported_paced_and_the_next_frame_tried_again)
{
    const struct {
        const char *name;
        std::function<void(emu::board &)> arrange;
        int count;
    } rows[] = {
        {"the transfer fails", [](emu::board &b) { b.inject({emu::call::ioctl, "", SPI_IOC_MESSAGE(1), EIO, 1}); }, 8},
        // 2720 bytes over a 2048-byte buffer, which start-up cannot see
        // without the module parameter.
        {"larger than the spidev buffer", [](emu::board &) {}, 300},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        emu::board_options options;
        options.spidev_bufsiz = 2048;
        boot(pi3, options);
        // The count of 8 marks the first row. For the other, the parameter has to be withheld
        // before ws2811_init, which would otherwise refuse 300 LEDs instead of leaving the failure
        // to the render.
        if (r.count != 8)
            board->withhold("/sys/module/spidev/parameters/bufsiz");
        emu::led_chain &chain = board->attach_chain(10, r.count);
        ws2811_t ws = config(10, r.count);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        r.arrange(*board);
        paint(ws, 0, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_render(&ws), WS2811_ERROR_SPI_TRANSFER);
        // The injected error is used up by the first render, so the second succeeds; an oversized
        // message fails again at the same size.
        EXPECT_EQ(ws2811_render(&ws), r.count == 8 ? WS2811_SUCCESS : WS2811_ERROR_SPI_TRANSFER);
        const std::string err = testing::internal::GetCapturedStderr();
        // No line end: a second failure continues on the same line.
        EXPECT_EQ(err, r.count == 8 ? "Can't send spi message" : "Can't send spi messageCan't send spi message");
        // The wait is set after a failure too: 30 µs an LED, which is 24 bits at 1.25 µs, and 300
        // µs of reset, so 540 for 8 LEDs and 9300 for 300.
        EXPECT_EQ(ws.render_wait_time, static_cast<uint64_t>(r.count * 30 + 300));
        board->run_for(emu::us(400));
        if (r.count == 8)
            expect_latched(chain, ws, 0);
        ws2811_fini(&ws);
        TearDown();
    }
}

} // namespace
