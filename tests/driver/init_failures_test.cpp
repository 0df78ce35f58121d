// Every way ws2811_init can fail, its result and message, and that the
// driver lets go of everything it took on the way.
#include "board_fixture.h"

#include <functional>

namespace {

using init_failures = on_board;

struct failure_case {
    const char *name;
    // Runs after the board is booted and the record is filled in, just before ws2811_init, so it
    // can spoil either.
    std::function<void(emu::board &, ws2811_t &)> arrange;
    ws2811_return_t result;
    const char *message;
};

constexpr unsigned long tag_allocate = 0x3000C, tag_lock = 0x3000D;

// The two numbers after an injection's error code are how often it strikes and how many matching
// calls it lets by first. With 1, 1 the allocation's ioctl passes, the lock's fails, and the
// exchange that releases the block works again; with 1, 4 the fifth mapping of /dev/mem fails
// after four have succeeded.
const failure_case failure_cases[] = {
    {"board not in the table",
     [](emu::board &b, ws2811_t &) { b.set_cpuinfo("processor\t: 0\nRevision\t: c03111\n"); },
     WS2811_ERROR_HW_NOT_SUPPORTED, ""},
    {"no /proc/cpuinfo", [](emu::board &b, ws2811_t &) { b.withhold("/proc/cpuinfo"); },
     WS2811_ERROR_HW_NOT_SUPPORTED, ""},
    {"pin no serialiser reaches", [](emu::board &, ws2811_t &ws) { ws.channel[0].gpionum = 4; },
     WS2811_ERROR_ILLEGAL_GPIO, "Gpio 4 is illegal for LED channel 0\n"},
    {"channel 1 alone on a pin that is no PWM channel 2 pin",
     [](emu::board &, ws2811_t &ws) {
         // Channel 0 without LEDs leaves channel 1 to choose the hardware, and gpio 18 belongs to
         // the other PWM channel.
         ws.channel[0].count = 0;
         ws.channel[1].gpionum = 18;
         ws.channel[1].count = 10;
     },
     WS2811_ERROR_ILLEGAL_GPIO, ""},
    {"channel 1 with LEDs on a pin no PWM channel 2 reaches",
     [](emu::board &, ws2811_t &ws) {
         // Both pins are fixed because the message names them, so the loop's own pin has no effect
         // on this row.
         ws.channel[0].gpionum = 18;
         ws.channel[1].gpionum = 12;
         ws.channel[1].count = 10;
     },
     WS2811_ERROR_ILLEGAL_GPIO, "Gpio 12 cannot drive LED channel 1 beside gpio 18: PWM channel 2 is on gpio 13 or 19\n"},
    {"channel 1 with LEDs beside PCM",
     [](emu::board &, ws2811_t &ws) {
         // Gpio 13 would be right beside PWM; PCM on gpio 21 is what rules it out.
         ws.channel[0].gpionum = 21;
         ws.channel[1].gpionum = 13;
         ws.channel[1].count = 10;
     },
     WS2811_ERROR_ILLEGAL_GPIO, "Gpio 13 cannot drive LED channel 1 beside gpio 21: PCM drives LED channel 0 only\n"},
    {"no mailbox and no right to make its node",
     [](emu::board &b, ws2811_t &) {
         b.withhold("/dev/vcio");
         // Withholding the node alone is not a failure, as the driver then makes one of its own;
         // mknod has to fail too.
         b.inject({emu::call::mknod, "", std::nullopt, EPERM});
     },
     WS2811_ERROR_MAILBOX_DEVICE, "Failed to create mailbox device\n: Operation not permitted\n"},
    {"firmware refuses the allocation",
     [](emu::board &b, ws2811_t &) { b.inject({emu::call::firmware, "", tag_allocate}); },
     WS2811_ERROR_OUT_OF_MEMORY, ""},
    {"mailbox exchange fails",
     [](emu::board &b, ws2811_t &) { b.inject({emu::call::ioctl, "/dev/vcio", std::nullopt, EIO}); },
     WS2811_ERROR_OUT_OF_MEMORY, "ioctl_set_msg failed\n: Input/output error\n"},
    {"firmware refuses the lock", [](emu::board &b, ws2811_t &) { b.inject({emu::call::firmware, "", tag_lock}); },
     WS2811_ERROR_MEM_LOCK, ""},
    {"lock exchange fails",
     [](emu::board &b, ws2811_t &) { b.inject({emu::call::ioctl, "/dev/vcio", std::nullopt, EIO, 1, 1}); },
     WS2811_ERROR_MEM_LOCK, "ioctl_set_msg failed\n: Input/output error\n"},
    {"no /dev/mem", [](emu::board &b, ws2811_t &) { b.withhold("/dev/mem"); }, WS2811_ERROR_MMAP,
     "Can't open /dev/mem: No such file or directory\n"},
    {"the block cannot be mapped",
     [](emu::board &b, ws2811_t &) { b.inject({emu::call::mmap, "/dev/mem", std::nullopt, ENOMEM, 1}); },
     WS2811_ERROR_MMAP, "mmap error\n: Cannot allocate memory\n"},
    {"DMA channel 16", [](emu::board &, ws2811_t &ws) { ws.dmanum = 16; }, WS2811_ERROR_MAP_REGISTERS, ""},
    {"DMA channel -1", [](emu::board &, ws2811_t &ws) { ws.dmanum = -1; }, WS2811_ERROR_MAP_REGISTERS, ""},
    {"DMA registers cannot be mapped",
     [](emu::board &b, ws2811_t &) { b.inject({emu::call::mmap, "/dev/mem", std::nullopt, ENOMEM, 1, 1}); },
     WS2811_ERROR_MAP_REGISTERS, "mmap error\n: Cannot allocate memory\n"},
    {"clock registers cannot be mapped, the others are",
     [](emu::board &b, ws2811_t &) { b.inject({emu::call::mmap, "/dev/mem", std::nullopt, ENOMEM, 1, 4}); },
     WS2811_ERROR_MAP_REGISTERS, "mmap error\n: Cannot allocate memory\n"},
    {"channel 0 on a pin of no PWM channel, judged by channel 1",
     [](emu::board &, ws2811_t &ws) {
         // The same pin with LEDs is refused earlier as illegal. With none, channel 1's gpio 19
         // settles on PWM and gpio 4 gets as far as the pin set-up, which has no PWM function for
         // it.
         ws.channel[0].gpionum = 4;
         ws.channel[0].count = 0;
         ws.channel[1].gpionum = 19;
         ws.channel[1].count = 10;
     },
     WS2811_ERROR_GPIO_INIT, ""},
    {"frequency 0", [](emu::board &, ws2811_t &ws) { ws.freq = 0; }, WS2811_ERROR_GENERIC,
     "ws2811_init: freq must not be 0\n"},
    {"more LEDs than a 32-bit buffer holds", [](emu::board &, ws2811_t &ws) { ws.channel[1].count = 200000000; },
     WS2811_ERROR_OUT_OF_MEMORY, "ws2811_init: 200000000 LEDs on channel 1 cannot be driven\n"},
    {"a negative LED count", [](emu::board &, ws2811_t &ws) { ws.channel[0].count = -1; },
     WS2811_ERROR_OUT_OF_MEMORY, "ws2811_init: -1 LEDs on channel 0 cannot be driven\n"},
};

TEST_F(init_failures, each_failure_reports_its_code_and_releases_everything)
{
    for (const failure_case &f : failure_cases) {
        for (int pin : {18, 21}) {
            // The PWM- and PCM-only wirings need their own mode.
            if (pin == 21 && f.result == WS2811_ERROR_GPIO_INIT)
                continue;
            SCOPED_TRACE(testing::Message() << f.name << ", pin " << pin);
            boot(pi3);
            ws2811_t ws = config(pin, 16);
            // From malloc because the driver releases it with free. It stays unfilled, as no row
            // gets as far as rendering.
            ws.channel[0].gamma = static_cast<uint8_t *>(malloc(256));  // the caller's table
            f.arrange(*board, ws);
            testing::internal::CaptureStderr();
            EXPECT_EQ(ws2811_init(&ws), f.result);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), f.message);
            EXPECT_EQ(ws.device, nullptr);
            for (const ws2811_channel_t &channel : ws.channel)
                EXPECT_EQ(channel.leds, nullptr);
            // Refused before the driver took anything, the caller's table is
            // still the caller's; once the driver had started, it owned the
            // table and freed it with the rest.
            const bool refused_at_once = f.result == WS2811_ERROR_HW_NOT_SUPPORTED ||
                                         f.result == WS2811_ERROR_GENERIC || f.message[0] == 'w';
            // The two bad LED counts share their code with a firmware refusal, so only the leading
            // w of "ws2811_init:" tells them apart. An empty message gives the terminator here,
            // which is no w. A new row has to fit this rule or extend it.
            EXPECT_EQ(ws.channel[0].gamma != nullptr, refused_at_once);
            // Null where the driver has freed the table, and free then does nothing.
            free(ws.channel[0].gamma);
            EXPECT_TRUE(board->firmware_blocks().empty());
            TearDown();
        }
    }
}

TEST_F(init_failures, a_caller_may_mend_the_cause_and_start_again)
{
    boot(pi3);
    // Error code 0, one strike: the first lock is refused and the second attempt meets a working
    // firmware.
    board->inject({emu::call::firmware, "", tag_lock, 0, 1});
    ws2811_t ws = config(18, 8);
    emu::led_chain &chain = board->attach_chain(18, 8);
    EXPECT_EQ(ws2811_init(&ws), WS2811_ERROR_MEM_LOCK);
    // A handle left over from the failed start would make this a start of a running driver, which
    // is refused.
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    paint(ws, 0, 5);
    show(ws);
    expect_latched(chain, ws, 0);
    ws2811_fini(&ws);
}

TEST_F(init_failures, without_dev_vcio_the_mailbox_is_reached_through_a_node_of_its_own)
{
    boot(pi3);
    // mknod is left working here, unlike in the table above. The allocation and the lock both go
    // through the mailbox, so a latched frame proves that the driver's own node serves.
    board->withhold("/dev/vcio");
    ws2811_t ws = config(18, 8);
    emu::led_chain &chain = board->attach_chain(18, 8);
    ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
    paint(ws, 0, 6);
    show(ws);
    expect_latched(chain, ws, 0);
    ws2811_fini(&ws);
}

} // namespace
