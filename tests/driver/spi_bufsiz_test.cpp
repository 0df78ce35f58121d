// SPI chains against spidev's buffer: one message carries at most the
// module parameter's bytes, so a chain that needs more is refused at
// start-up with the most LEDs that fit.
#include "board_fixture.h"
#include "ws2811_internal.h"

#include <string>

namespace {

using spi_bufsiz = on_board;

constexpr const char *bufsiz_path = "/sys/module/spidev/parameters/bufsiz";

std::string refusal(int count, uint32_t bytes, uint32_t bufsiz, int fit)
{
    return "ws2811_init: " + std::to_string(count) + " LEDs need SPI messages of " + std::to_string(bytes) +
           " bytes, spidev carries " + std::to_string(bufsiz) + ": at most " + std::to_string(fit) +
           " LEDs fit (raise the kernel parameter spidev.bufsiz)\n";
}

TEST_F(spi_bufsiz, a_chain_longer_than_one_message_is_refused_with_the_most_that_fit)
{
    for (uint32_t bufsiz : {4096u, 1000u, 65536u}) {
        // The longest chain that fits, found on the board itself.
        int fit = 0;
        while (pcm_byte_count(800000, fit + 1) <= bufsiz)
            fit++;
        SCOPED_TRACE(testing::Message() << "bufsiz " << bufsiz << ", " << fit << " LEDs fit");
        emu::board_options options;
        options.spidev_bufsiz = bufsiz;

        boot(pi3, options);
        ws2811_t ws = config(10, fit + 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_init(&ws), WS2811_ERROR_SPI_SETUP);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  refusal(fit + 1, pcm_byte_count(800000, fit + 1), bufsiz, fit));
        EXPECT_EQ(ws.device, nullptr);
        TearDown();

        boot(pi3, options);
        emu::led_chain &chain = board->attach_chain(10, fit);
        ws = config(10, fit);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        paint(ws, 0, 3);
        show(ws);
        expect_latched(chain, ws, 0);
        ws2811_fini(&ws);
        TearDown();
    }
}

// A chain whose message is exactly spidev's buffer still fits: the
// message's length is taken from what the board's spidev was sent.
TEST_F(spi_bufsiz, a_chain_that_fills_the_buffer_exactly_is_driven)
{
    for (int count : {1, 300}) {
        SCOPED_TRACE(testing::Message() << count << " LEDs");
        emu::board_options roomy;
        roomy.spidev_bufsiz = 1u << 20;
        boot(pi3, roomy);
        ws2811_t ws = config(10, count);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
        ASSERT_EQ(board->spi_transfer_lengths().size(), 1u);
        const uint32_t length = board->spi_transfer_lengths().back();
        ws2811_fini(&ws);
        TearDown();

        emu::board_options exact;
        exact.spidev_bufsiz = length;
        boot(pi3, exact);
        emu::led_chain &chain = board->attach_chain(10, count);
        ws = config(10, count);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS) << "a message of " << length << " bytes in a buffer of as many";
        paint(ws, 0, 5);
        show(ws);
        expect_latched(chain, ws, 0);
        ws2811_fini(&ws);
        TearDown();

        emu::board_options short_by_one;
        short_by_one.spidev_bufsiz = length - 1;
        boot(pi3, short_by_one);
        ws = config(10, count);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_init(&ws), WS2811_ERROR_SPI_SETUP);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("at most " + std::to_string(count - 1) + " LEDs fit"), std::string::npos) << err;
        TearDown();
    }
}

TEST_F(spi_bufsiz, where_the_limit_cannot_be_read_start_up_goes_on_as_before)
{
    boot(pi3);
    board->withhold(bufsiz_path);
    ws2811_t ws = config(10, 600);
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws2811_render(&ws), WS2811_ERROR_SPI_TRANSFER);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't send spi message");
    ws2811_fini(&ws);
}

} // namespace
