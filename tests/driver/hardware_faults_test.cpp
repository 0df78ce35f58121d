// The driver against hardware and firmware that do not behave: dead
// peripherals end every wait on them in a failure and a line, never in
// a hang; firmware answers are checked before they are used.
#include "board_fixture.h"
#include "board_proxy.h"

#include <functional>

namespace {

using hardware_faults = on_board;

constexpr uint32_t cm_page = 0x101000, pwm_page = 0x20C000, pcm_page = 0x203000;

struct dead_peripheral_case {
    const char *name;
    int pin;
    uint32_t page;
    ws2811_return_t init;
    const char *init_message;
    ws2811_return_t render;        // of the first and the second frame
    const char *render_message;    // of each frame
    const char *fini_message;
};

// Twice the 8 LEDs' data time of 240 us, and 100 ms.
constexpr const char *dma_stuck = "DMA Error: the transfer still runs after 100480 us\n";

// Both clock rows stop inside init. In the other two the transfer starts and never ends, so the
// line comes from the second render, which has to wait for the first, and once more from fini. PCM
// has a further wait there, on its FIFO, and so a second line.
const dead_peripheral_case dead_peripheral_cases[] = {
    {"PWM clock never runs", 18, cm_page, WS2811_ERROR_PWM_SETUP, "ws2811_init: the PWM clock does not start\n",
     WS2811_SUCCESS, "", ""},
    {"PCM clock never runs", 21, cm_page, WS2811_ERROR_PCM_SETUP, "ws2811_init: the PCM clock does not start\n",
     WS2811_SUCCESS, "", ""},
    {"PWM never asks for data", 18, pwm_page, WS2811_SUCCESS, "", WS2811_ERROR_DMA, dma_stuck, dma_stuck},
    {"PCM never asks for data nor drains", 21, pcm_page, WS2811_SUCCESS, "", WS2811_ERROR_DMA, dma_stuck,
     "DMA Error: the transfer still runs after 100480 us\nws2811_fini: the PCM FIFO does not run empty\n"},
};

TEST_F(hardware_faults, waits_on_a_dead_peripheral_end_in_a_failure_and_a_line)
{
    for (const dead_peripheral_case &d : dead_peripheral_cases) {
        SCOPED_TRACE(d.name);
        boot(pi3);
        // Built on the booted board and installed before ws2811_init, so that the driver's
        // mappings meet the dead page from the start.
        board_proxy proxy(*board);
        proxy.kill_page(board->periph_base() + d.page);
        proxy.install();
        ws2811_t ws = config(d.pin, 8);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ws2811_init(&ws), d.init);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), d.init_message);
        if (d.init == WS2811_SUCCESS) {
            for (int frame = 0; frame < 2; frame++) {
                testing::internal::CaptureStderr();
                // The first frame finds no transfer ahead of it and returns silently even on a
                // dead block; only the next one meets the stuck transfer and reports it.
                EXPECT_EQ(ws2811_render(&ws), frame == 0 ? WS2811_SUCCESS : d.render);
                EXPECT_EQ(testing::internal::GetCapturedStderr(), frame == 0 ? "" : d.render_message);
            }
            testing::internal::CaptureStderr();
            ws2811_fini(&ws);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), d.fini_message);
        }
        // These hold on both paths, after a failed init as after fini: no handle, no mapping of
        // the dead page and no firmware block may be left.
        EXPECT_EQ(ws.device, nullptr);
        EXPECT_EQ(proxy.dead_mappings(), 0);
        EXPECT_TRUE(board->firmware_blocks().empty());
        board->clear_guest_errors();  // the dead block's own doing
        TearDown();
    }
}

constexpr uint32_t tag_allocate = 0x3000C, tag_lock = 0x3000D;

// A hook that changes the answer to one tag only.
board_proxy::firmware_hook for_tag(uint32_t tag, std::function<bool(uint32_t *, bool)> change)
{
    // Word 2 of a property message is its tag. Other tags pass with true and unchanged, and change
    // is not even called for them. Both captures are copies because the hook is kept in the table
    // long after this function returns.
    return [tag, change](uint32_t *message, bool answered) { return message[2] != tag || change(message, answered); };
}

struct firmware_case {
    const char *name;
    board_proxy::firmware_hook hook;
    ws2811_return_t result;
    const char *message;
};

// Rows that return false keep the request from being served; rows that wait for answered to be
// true spoil a genuine answer. In the unanswered lock, word 5 still holds the handle that was
// sent, which must not pass for a bus address.
const firmware_case firmware_cases[] = {
    {"allocation never answered", for_tag(tag_allocate, [](uint32_t *, bool) { return false; }),
     WS2811_ERROR_OUT_OF_MEMORY, ""},
    {"allocation tag taken for an unknown one: the message is answered, the tag is not",
     for_tag(tag_allocate,
             [](uint32_t *m, bool) {
                 // Word 1 claims success for the message as a whole, yet no tag has been served,
                 // so the driver has to look further than this word.
                 m[1] = 0x80000000;
                 return false;
             }),
     WS2811_ERROR_OUT_OF_MEMORY, ""},
    {"lock never answered: the handle stays in the value buffer",
     for_tag(tag_lock, [](uint32_t *, bool) { return false; }), WS2811_ERROR_MEM_LOCK, ""},
    {"lock message refused as unparsable",
     for_tag(tag_lock,
             [](uint32_t *m, bool answered) {
                 if (!answered)
                     return true;
                 // The lock has been carried out by now; only the message's code turns into the
                 // error response. The driver must still give back the block it was allocated.
                 m[1] = 0x80000001;
                 return true;
             }),
     WS2811_ERROR_MEM_LOCK, ""},
    {"lock answered off the page grid",
     for_tag(tag_lock,
             [](uint32_t *m, bool answered) {
                 // Word 5 is the address the lock returns. A page-aligned one has remainder 32
                 // after this, so it is no longer the start of a page.
                 if (answered)
                     m[5] += 0x20;
                 return true;
             }),
     WS2811_ERROR_MEM_LOCK, nullptr},
};

TEST_F(hardware_faults, firmware_answers_are_checked_and_a_failed_step_releases_the_block)
{
    for (const firmware_case &f : firmware_cases) {
        for (int pin : {18, 21}) {
            SCOPED_TRACE(testing::Message() << f.name << ", pin " << pin);
            boot(pi3);
            board_proxy proxy(*board);
            proxy.on_firmware(f.hook);
            proxy.install();
            ws2811_t ws = config(pin, 8);
            testing::internal::CaptureStderr();
            EXPECT_EQ(ws2811_init(&ws), f.result);
            const std::string message = testing::internal::GetCapturedStderr();
            if (f.message)
                EXPECT_EQ(message, f.message);
            else
                EXPECT_NE(message.find("off the 4096-byte grid"), std::string::npos) << message;
            EXPECT_EQ(ws.device, nullptr);
            EXPECT_TRUE(board->firmware_blocks().empty()) << "the firmware still holds a block";
            TearDown();
        }
    }
}

} // namespace
