// The driver used wrongly: calls on a driver that is not running, a
// second start-up, gamma tables shared by both channels, stale LED
// pointers, configurations the hardware cannot carry.
#include "board_fixture.h"

#include <cstring>
#include <functional>

namespace {

using misuse = on_board;

TEST_F(misuse, calls_on_a_driver_that_is_not_running_are_refused_and_touch_nothing)
{
    // One board serves all pins and histories, so each turn also has to leave nothing held for the
    // next.
    boot(pi3);
    // Never started, after a failed start-up, after fini.
    const std::function<void(emu::board &, ws2811_t &)> histories[] = {
        [](emu::board &, ws2811_t &) {},
        [](emu::board &b, ws2811_t &ws) {
            // Mappings fail from here until clear_faults, which keeps the fault from reaching the
            // calls under test and the next turn.
            b.inject({emu::call::mmap, "", std::nullopt, ENOMEM});
            EXPECT_NE(ws2811_init(&ws), WS2811_SUCCESS);
            b.clear_faults();
        },
        [](emu::board &, ws2811_t &ws) {
            // A failed ASSERT leaves this lambda only, and the checks in the loop still run.
            ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
            ws2811_fini(&ws);
        },
    };
    for (int pin : {18, 21, 10}) {
        for (const auto &history : histories) {
            SCOPED_TRACE(testing::Message() << "pin " << pin);
            ws2811_t ws = config(pin, 8);
            // Swallows what the history itself prints, so that the capture below holds lines from
            // the refused calls alone.
            testing::internal::CaptureStderr();
            history(*board, ws);
            testing::internal::GetCapturedStderr();
            // Start-up and fini touch registers; without this the empty trace expected below would
            // fail for the wrong reason.
            board->clear_trace();
            testing::internal::CaptureStderr();
            EXPECT_EQ(ws2811_render(&ws), WS2811_ERROR_GENERIC);
            EXPECT_EQ(ws2811_wait(&ws), WS2811_ERROR_GENERIC);
            // Twice, since a repeated fini must be as harmless as the first: no line, no access,
            // nothing released again.
            ws2811_fini(&ws);
            ws2811_fini(&ws);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "ws2811_render: the driver is not running\nws2811_wait: the driver is not running\n");
            EXPECT_TRUE(board->trace().empty());
            EXPECT_EQ(ws.device, nullptr);
            EXPECT_EQ(board->held(), emu::held_resources{});
        }
    }
}

// No record at all: every operation that answers refuses it with a line,
// the others do nothing; nothing on the board is touched.
TEST_F(misuse, a_null_record_is_refused_with_a_line_by_every_operation)
{
    boot(pi3);
    // The name is also the start of the expected line, so it must match the function's own
    // spelling exactly.
    const struct {
        const char *name;
        std::function<ws2811_return_t()> call;
    } calls[] = {
        {"ws2811_init", [] { return ws2811_init(nullptr); }},
        {"ws2811_check", [] { return ws2811_check(nullptr, 0); }},
        {"ws2811_render", [] { return ws2811_render(nullptr); }},
        {"ws2811_wait", [] { return ws2811_wait(nullptr); }},
        {"ws2811_parallel_init", [] { return ws2811_parallel_init(nullptr); }},
        {"ws2811_parallel_check", [] { return ws2811_parallel_check(nullptr, 0); }},
        {"ws2811_parallel_render", [] { return ws2811_parallel_render(nullptr); }},
        {"ws2811_parallel_wait", [] { return ws2811_parallel_wait(nullptr); }},
    };
    // On before the first call, so that the empty trace at the end speaks for all of them.
    board->set_tracing(true);
    for (const auto &c : calls) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), WS2811_ERROR_GENERIC) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.name) + ": no record (NULL)\n");
    }
    testing::internal::CaptureStderr();
    // These have no result to carry a refusal and stay silent.
    ws2811_fini(nullptr);
    ws2811_cleanup(nullptr);
    ws2811_parallel_fini(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // Both answer a null record with a line, though their results are not looked at here.
    pwm_raw_init(nullptr);
    pcm_raw_init(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pwm_raw_init: no record (NULL)\npcm_raw_init: no record (NULL)\n");
    EXPECT_TRUE(board->trace().empty());
}

TEST_F(misuse, a_second_start_up_of_a_running_driver_is_refused_and_the_first_runs_on)
{
    for (int pin : {18, 21, 10}) {
        SCOPED_TRACE(testing::Message() << "pin " << pin);
        boot(pi3);
        emu::led_chain &chain = board->attach_chain(pin, 8);
        ws2811_t ws = config(pin, 8);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        // Taken after the start, with handle and LED pointers filled in. A second start that
        // dropped the LED buffers first and refused afterwards would show up in the comparison.
        const ws2811_t running = ws;
        const emu::held_resources held = board->held();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_init(&ws), WS2811_ERROR_GENERIC);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ws2811_init: the driver is already running; ws2811_fini first\n");
        EXPECT_EQ(std::memcmp(&ws, &running, sizeof ws), 0) << "the record was changed";
        EXPECT_EQ(board->held(), held);
        // The refusal must come before any hardware is set up anew; a correct frame shows that the
        // first start's registers and block still work.
        paint(ws, 0, 4);
        show(ws);
        expect_latched(chain, ws, 0);
        ws2811_fini(&ws);
        TearDown();
    }
}

// One table in both channels: rendered with by both, freed once, never
// freed while a channel still renders with it (the sanitizer sees a
// double free or a read after free).
TEST_F(misuse, a_gamma_table_shared_by_both_channels_is_used_and_freed_once)
{
    // DMA channel 16 does not exist, and this comes out only after the driver has begun and taken
    // charge of the table.
    const auto no_dma_channel = [](emu::board &, ws2811_t &ws) { ws.dmanum = 16; };
    const struct {
        const char *name;
        int pin0, pin1, count1;
        std::function<void(emu::board &, ws2811_t &)> arrange;
        ws2811_return_t result;
    } rows[] = {
        // Beside PCM and SPI a channel 1 without LEDs is dropped.
        {"PWM, both channels", 18, 13, 6, nullptr, WS2811_SUCCESS},
        {"PCM, channel 1 dropped", 21, 13, 0, nullptr, WS2811_SUCCESS},
        {"SPI, channel 1 dropped", 10, 13, 0, nullptr, WS2811_SUCCESS},
        {"PWM, failed start-up", 18, 13, 6, no_dma_channel, WS2811_ERROR_MAP_REGISTERS},
        {"PCM, failed start-up", 21, 13, 0, no_dma_channel, WS2811_ERROR_MAP_REGISTERS},
        {"SPI, failed start-up", 10, 13, 0, [](emu::board &b, ws2811_t &) { b.withhold("/dev/spidev0.0"); },
         WS2811_ERROR_SPI_SETUP},
        {"channel 1 refused beside PCM", 21, 13, 6, nullptr, WS2811_ERROR_ILLEGAL_GPIO},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        boot(pi3);
        emu::led_chain &chain0 = board->attach_chain(r.pin0, 6);
        emu::led_chain &chain1 = board->attach_chain(r.pin1, 6);
        ws2811_t ws = config(r.pin0, 6, r.pin1, r.count1);
        uint8_t halves[256];
        // Halving shows how often the table was applied: 200 comes out as 100 when it is used
        // once, as 50 when twice and as 200 when not at all.
        for (int x = 0; x < 256; x++)
            halves[x] = static_cast<uint8_t>(x / 2);
        // On the heap because the driver frees it. halves stays behind on the stack as the
        // reference for the expected colours.
        uint8_t *table = static_cast<uint8_t *>(malloc(256));
        std::memcpy(table, halves, 256);
        ws.channel[0].gamma = ws.channel[1].gamma = table;
        // Rows with nullptr hold an empty std::function, and calling one throws.
        if (r.arrange)
            r.arrange(*board, ws);
        testing::internal::CaptureStderr();
        ASSERT_EQ(ws2811_init(&ws), r.result);
        testing::internal::GetCapturedStderr();
        if (r.result == WS2811_SUCCESS) {
            // The driver renders with the caller's own block and puts no copy in its place, which
            // is why a shared one could be freed twice.
            EXPECT_EQ(ws.channel[0].gamma, table);
            paint(ws, 0, 1);
            paint(ws, 1, 2);
            show(ws);
            expect_latched(chain0, ws, 0, {0x00100800, 255, halves});
            // Only the PWM row drives a second chain; beside PCM and SPI channel 1 has been
            // dropped.
            if (r.pin0 == 18)
                expect_latched(chain1, ws, 1, {0x00100800, 255, halves});
            ws2811_fini(&ws);
        }
        // Both pointers must be cleared in every row, the refused one included, or the caller
        // would be left with a freed address.
        EXPECT_EQ(ws.channel[0].gamma, nullptr);
        EXPECT_EQ(ws.channel[1].gamma, nullptr);
        TearDown();
    }
}

// Stale pointers in `leds` (not heap blocks at all): the driver never
// frees them, on success and on every early failure, and drops them.
TEST_F(misuse, stale_led_pointers_are_dropped_never_freed)
{
    // Static storage, so a free of either pointer aborts or is caught by the sanitizer rather than
    // passing unnoticed.
    static ws2811_led_t stale[2][4];
    const struct {
        const char *name;
        std::function<void(emu::board &, ws2811_t &)> arrange;
        ws2811_return_t result;
    } rows[] = {
        {"success", [](emu::board &, ws2811_t &) {}, WS2811_SUCCESS},
        {"freq 0", [](emu::board &, ws2811_t &ws) { ws.freq = 0; }, WS2811_ERROR_GENERIC},
        {"negative count", [](emu::board &, ws2811_t &ws) { ws.channel[1].count = -4; },
         WS2811_ERROR_OUT_OF_MEMORY},
        {"strip type shift 32", [](emu::board &, ws2811_t &ws) { ws.channel[0].strip_type = 0x00200800; },
         WS2811_ERROR_GENERIC},
        {"board not known", [](emu::board &b, ws2811_t &) { b.withhold("/proc/cpuinfo"); },
         WS2811_ERROR_HW_NOT_SUPPORTED},
        {"illegal pin", [](emu::board &, ws2811_t &ws) { ws.channel[0].gpionum = 4; }, WS2811_ERROR_ILLEGAL_GPIO},
        {"freq the clock cannot make", [](emu::board &, ws2811_t &ws) { ws.freq = 7000000; }, WS2811_ERROR_GENERIC},
        {"no mailbox", [](emu::board &b, ws2811_t &) {
             // The missing node alone would be made up for by mknod, so both are needed.
             b.withhold("/dev/vcio");
             b.inject({emu::call::mknod, "", std::nullopt, EPERM});
         },
         WS2811_ERROR_MAILBOX_DEVICE},
        {"no DMA channel", [](emu::board &, ws2811_t &ws) { ws.dmanum = 16; }, WS2811_ERROR_MAP_REGISTERS},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        boot(pi3);
        ws2811_t ws = config(18, 4, 13, 4);
        ws.channel[0].leds = stale[0];
        ws.channel[1].leds = stale[1];
        r.arrange(*board, ws);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_init(&ws), r.result);
        testing::internal::GetCapturedStderr();
        for (int c = 0; c < 2; c++) {
            // Holds after success too, where leds must point to a buffer of the driver's own.
            EXPECT_NE(ws.channel[c].leds, stale[c]) << "channel " << c;
            if (r.result != WS2811_SUCCESS) {
                EXPECT_EQ(ws.channel[c].leds, nullptr) << "channel " << c;
            }
        }
        // Releases the successful start; after a failed one it finds no running driver and does
        // nothing.
        ws2811_fini(&ws);
        TearDown();
    }
}

TEST_F(misuse, configurations_the_hardware_cannot_carry_are_refused_before_anything_is_taken)
{
    // The divisor in the messages is 6400000 / freq, rounded down: 1562 gives 4097, 6400001 gives
    // 0. Strip types hold one shift per byte, from the top white, red, green and blue, so
    // 0x00200800 has red at 0x20 = 32. Shifting a 32-bit colour by 32 or more is undefined in C,
    // hence the refusal.
    const struct {
        const char *name;
        int pin;
        uint32_t freq;
        int strip_type0, strip_type1;
        const char *message;
    } rows[] = {
        {"PWM above 6.4 MHz", 18, 6400001, 0, 0,
         "ws2811_init: freq 6400001 Hz needs clock divisor 0; the clock makes 1 to 4095\n"},
        {"PCM above 6.4 MHz", 21, 20000000, 0, 0,
         "ws2811_init: freq 20000000 Hz needs clock divisor 0; the clock makes 1 to 4095\n"},
        {"PWM at 1 Hz", 18, 1, 0, 0, "ws2811_init: freq 1 Hz needs clock divisor 6400000; the clock makes 1 to 4095\n"},
        {"PCM below the slowest clock", 21, 1562, 0, 0,
         "ws2811_init: freq 1562 Hz needs clock divisor 4097; the clock makes 1 to 4095\n"},
        {"freq whose triple passes 32 bits", 18, 0xFFFFFFFF, 0, 0,
         "ws2811_init: freq 4294967295 Hz needs clock divisor 0; the clock makes 1 to 4095\n"},
        {"red shift 32", 18, 800000, 0x00200800, 0,
         "ws2811_init: strip_type 0x00200800 of channel 0 has a colour shift of 32 or more\n"},
        {"blue shift 255", 21, 800000, 0x001008FF, 0,
         "ws2811_init: strip_type 0x001008ff of channel 0 has a colour shift of 32 or more\n"},
        {"white shift 32 (bit 29 only)", 18, 800000, 0x20100800, 0,
         "ws2811_init: strip_type 0x20100800 of channel 0 has a colour shift of 32 or more\n"},
        {"green shift 64 on channel 1", 18, 800000, 0, 0x00104000,
         "ws2811_init: strip_type 0x00104000 of channel 1 has a colour shift of 32 or more\n"},
        {"negative strip type", 10, 800000, -1, 0,
         "ws2811_init: strip_type 0xffffffff of channel 0 has a colour shift of 32 or more\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        boot(pi3);
        ws2811_t ws = config(r.pin, 8, 13, r.pin == 18 ? 8 : 0);  // channel 1 only beside PWM
        ws.freq = r.freq;
        ws.channel[0].strip_type = r.strip_type0;
        ws.channel[1].strip_type = r.strip_type1;
        board->clear_trace();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_init(&ws), WS2811_ERROR_GENERIC);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        EXPECT_EQ(ws.device, nullptr);
        // The checks have to stand ahead of the first mapping: a refusal after that would leave
        // set-up work to undo.
        EXPECT_TRUE(board->trace().empty()) << "a register was touched";
        EXPECT_TRUE(board->firmware_blocks().empty());
        TearDown();
    }
}

TEST_F(misuse, the_fastest_and_slowest_clocks_the_divisor_makes_are_taken)
{
    // 6400000 gives divisor 1 and 1563 gives 4094, both inside 1 to 4095; one hertz further out on
    // either side is refused in the test above.
    for (uint32_t freq : {6400000u, 1563u}) {
        for (int pin : {18, 21}) {
            SCOPED_TRACE(testing::Message() << freq << " Hz, pin " << pin);
            boot(pi3);
            // Two LEDs keep the slow frame short: 48 bits at 1563 Hz take about 31 ms.
            ws2811_t ws = config(pin, 2);
            ws.freq = freq;
            ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
            ASSERT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
            EXPECT_EQ(ws2811_wait(&ws), WS2811_SUCCESS);
            ws2811_fini(&ws);
            TearDown();
        }
    }
}

// The four-colour test is made on the strip type at every frame, the
// shifts come from start-up: any one of bits 28 to 31 makes four bytes.
TEST_F(misuse, a_strip_type_with_one_of_bits_28_to_31_set_sends_four_colours)
{
    for (uint32_t top : {0x10000000u, 0x20000000u, 0x40000000u, 0x80000000u}) {
        for (int pin : {18, 21, 10}) {
            SCOPED_TRACE(testing::Message() << std::hex << "bit " << top << std::dec << ", pin " << pin);
            boot(pi3);
            // Four bytes per LED; with three sent, the bytes would slip from one LED to the next.
            emu::led_chain &chain = board->attach_chain(pin, 5, emu::chip::ws2812b, 4);
            ws2811_t ws = config(pin, 5);
            // Start-up takes a valid type with white at shift 24. Given 0x20100800 it would
            // refuse, reading the top byte as shift 32, so the bit under test is only set
            // afterwards.
            ws.channel[0].strip_type = 0x18100800;
            ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
            ws.channel[0].strip_type = static_cast<int>(top | 0x00100800);
            // The shift makes 1, 2, 4 and 8, a different picture for each bit.
            paint(ws, 0, top >> 28);
            show(ws);
            expect_latched(chain, ws, 0, {0x18100800});
            ws2811_fini(&ws);
            TearDown();
        }
    }
}

TEST_F(misuse, a_count_raised_after_start_up_is_refused_and_a_lowered_one_sent)
{
    for (int pin : {18, 21, 10}) {
        SCOPED_TRACE(testing::Message() << "pin " << pin);
        boot(pi3);
        emu::led_chain &chain = board->attach_chain(pin, 8);
        ws2811_t ws = config(pin, 8);
        ASSERT_EQ(ws2811_init(&ws), WS2811_SUCCESS);
        // The LED buffer was sized for 8 at start-up, so a ninth would be read from beyond its
        // end.
        ws.channel[0].count = 9;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_render(&ws), WS2811_ERROR_GENERIC);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ws2811_render: channel 0's count was raised from 8 to 9 since init\n");
        // The refusal is not lasting: the same running driver takes the next frame once the count
        // fits.
        ws.channel[0].count = 4;
        // Three equal bytes read the same in every colour order, so the check needs no strip type.
        for (int i = 0; i < 4; i++)
            ws.channel[0].leds[i] = 0x00303030;
        EXPECT_EQ(ws2811_render(&ws), WS2811_SUCCESS);
        EXPECT_EQ(ws2811_wait(&ws), WS2811_SUCCESS);
        // The LEDs latch after a pause on the line, which can end after ws2811_wait has returned.
        board->run_for(emu::us(1000));
        // One frame, not two: the refused render has sent nothing.
        EXPECT_EQ(chain.frames_latched(), 1u);
        EXPECT_EQ(chain.colour(3), 0x303030u);
        ws.channel[0].count = 8;
        ws2811_fini(&ws);
    }
}

} // namespace
