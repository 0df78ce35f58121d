// SPI chains against spidev's buffer: one message carries at most the
// module parameter's bytes, so a chain that needs more is refused at
// start-up with the most LEDs that fit.
#include "board_fixture.h"
#include "encode.h"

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
    // A message carries 24 bits a colour byte and the reset bits, in
    // whole 8-byte groups and 8 bytes more: three-colour chains of 453
    // LEDs fit spidev's default 4096 bytes, four-colour ones of 339.
    const struct {
        uint32_t bufsiz;
        uint32_t strip_type;
        int fit;
    } rows[] = {
        {4096, 0x00100800, 453}, {4096, 0x18100800, 339}, {1000, 0x00081000, 109},
        {65536, 0x00100800, 7279}, {65536, 0x18081000, 5459},
    };
    for (const auto &r : rows) {
        const int colours = r.strip_type >> 28 ? 4 : 3;
        SCOPED_TRACE(testing::Message() << "bufsiz " << r.bufsiz << ", " << colours << " colours");
        const uint32_t fitting_bytes = stream_bytes(800000, static_cast<uint64_t>(r.fit) * colours);
        const uint32_t refused_bytes = stream_bytes(800000, static_cast<uint64_t>(r.fit + 1) * colours);
        EXPECT_LE(fitting_bytes, r.bufsiz);
        EXPECT_GT(refused_bytes, r.bufsiz);
        emu::board_options options;
        options.spidev_bufsiz = r.bufsiz;

        boot(pi3, options);
        ws2811_t ws = config(10, r.fit + 1);
        ws.channel[0].strip_type = static_cast<int>(r.strip_type);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_init(&ws), WS2811_ERROR_SPI_SETUP);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), refusal(r.fit + 1, refused_bytes, r.bufsiz, r.fit));
        EXPECT_EQ(ws.device, nullptr);
        TearDown();

        boot(pi3, options);
        emu::led_chain &chain = board->attach_chain(10, r.fit, emu::chip::ws2812b, colours);
        ws = config(10, r.fit);
        ws.channel[0].strip_type = static_cast<int>(r.strip_type);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        paint(ws, 0, 3);
        show(ws);
        expect_latched(chain, ws, 0, {r.strip_type});
        EXPECT_EQ(board->spi_transfer_lengths(), std::vector<uint32_t>{fitting_bytes});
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

// The check at start-up takes the colours the strip type has then; a
// frame that later needs more (four colours) fails its render, and the
// chain goes on once the strip type is back.
TEST_F(spi_bufsiz, a_frame_that_outgrows_the_buffer_later_fails_its_render_with_a_line)
{
    boot(pi3);
    emu::led_chain &chain = board->attach_chain(10, 400);
    ws2811_t ws = config(10, 400);  // 3624 bytes of three colours, 4824 of four
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    paint(ws, 0, 1);
    show(ws);
    ws.channel[0].strip_type = 0x18100800;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws2811_render(&ws), WS2811_ERROR_SPI_TRANSFER);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ws2811_render: the frame needs an SPI message of 4824 bytes, spidev carries 4096: at most 339 LEDs "
              "of 4 colours fit\n");
    ws.channel[0].strip_type = 0x00100800;
    paint(ws, 0, 2);
    show(ws);
    expect_latched(chain, ws, 0);
    EXPECT_EQ(board->spi_transfer_lengths(), (std::vector<uint32_t>{3624, 3624}));
    EXPECT_EQ(chain.frames_latched(), 2u);
    ws2811_fini(&ws);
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
