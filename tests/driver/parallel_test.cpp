// The parallel output on the emulated board: lanes of different lengths
// on the SMI's data lines, frames rendered back to back, what it refuses
// and what it leaves behind.
#include "board_fixture.h"

#include <functional>

namespace {

class parallel : public on_board {
protected:
    // Lanes on GPIO 8 + 0, 8 + step, ..., `lanes` of them, lane l with
    // `count_of(l)` LEDs, at 800 kHz on DMA channel 5.
    static ws2811_parallel_t config_lanes(int lanes, int step, const std::function<int(int)> &count_of)
    {
        ws2811_parallel_t p{};
        p.freq = 800000;
        p.dmanum = 5;
        for (int l = 0; l < lanes; l++) {
            p.channel[l].gpionum = 8 + l * step;
            p.channel[l].count = count_of(l);
            p.channel[l].brightness = 255;
        }
        return p;
    }

    static void paint_lanes(ws2811_parallel_t &p, uint32_t seed)
    {
        for (ws2811_channel_t &channel : p.channel)
            for (int i = 0; i < channel.count; i++)
                channel.leds[i] = (seed * 2654435761u + static_cast<uint32_t>(i) * 0x01030507u +
                                   static_cast<uint32_t>(channel.gpionum) * 0x9E3779B9u) &
                                  0x00FFFFFF;
    }
};

struct lanes_case {
    const char *name;
    int lanes, step;
    int (*count_of)(int lane);
    int frames;
};

const lanes_case lanes_cases[] = {
    {"8 lanes of 3 to 40 LEDs", 8, 1, [](int l) { return 3 + 37 * (l % 2) + l; }, 5},
    {"16 lanes of 5 to 60 LEDs", 16, 1, [](int l) { return 5 + 55 * (l % 3 == 1) + l; }, 5},
    {"lanes on GPIO 8 and 23 only", 2, 15, [](int l) { return l ? 20 : 30; }, 4},
    // 1000 four-colour LEDs on 16 lines: 192000 bytes, three chained blocks of lite channel 10.
    {"16 lanes of 1000, three control blocks", 16, 1, [](int) { return 1000; }, 2},
};

// Distinct frames rendered back to back: every lane latches every frame
// whole, in order, exactly its own count of LEDs, on a clean board, a
// dirty one and a contended bus.
TEST_F(parallel, distinct_frames_back_to_back_latch_whole_on_every_lane)
{
    for (const board_kind &kind : board_kinds())
        for (const lanes_case &t : lanes_cases) {
            SCOPED_TRACE(testing::Message() << t.name << ", " << kind.name);
            boot(pi3, kind.options);
            ws2811_parallel_t p = config_lanes(t.lanes, t.step, t.count_of);
            const bool long_chains = t.count_of(0) >= 1000;
            if (long_chains) {
                p.dmanum = 10;
                for (int l = 0; l < t.lanes; l++)
                    p.channel[l].strip_type = SK6812_STRIP_RGBW;
            }
            std::vector<std::unique_ptr<latch_log>> logs;
            for (int l = 0; l < t.lanes; l++)
                logs.push_back(std::make_unique<latch_log>(board->attach_chain(
                    p.channel[l].gpionum, p.channel[l].count, emu::chip::ws2812b, long_chains ? 4 : 3)));
            ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS);

            std::vector<std::vector<std::vector<uint32_t>>> sent(static_cast<size_t>(t.lanes));
            for (int f = 0; f < t.frames; f++) {
                paint_lanes(p, static_cast<uint32_t>(f + 1));
                for (int l = 0; l < t.lanes; l++) {
                    const expectation e{.strip_type = static_cast<uint32_t>(p.channel[l].strip_type)};
                    std::vector<uint32_t> words;
                    for (int i = 0; i < p.channel[l].count; i++)
                        words.push_back(wire_word(e, p.channel[l].leds[i]));
                    sent[static_cast<size_t>(l)].push_back(std::move(words));
                }
                ASSERT_EQ(ws2811_parallel_render(&p), WS2811_SUCCESS) << "frame " << f;
            }
            ASSERT_EQ(ws2811_parallel_wait(&p), WS2811_SUCCESS);
            board->run_for(emu::us(1000));

            for (int l = 0; l < t.lanes; l++) {
                SCOPED_TRACE(testing::Message() << "lane on GPIO " << p.channel[l].gpionum);
                const latch_log &log = *logs[static_cast<size_t>(l)];
                EXPECT_TRUE(log.chain.violations().empty()) << log.chain.violations().front().what;
                ASSERT_EQ(log.frames.size(), sent[static_cast<size_t>(l)].size());
                for (size_t f = 0; f < log.frames.size(); f++)
                    EXPECT_EQ(log.frames[f], sent[static_cast<size_t>(l)][f]) << "frame " << f;
            }
            ws2811_parallel_fini(&p);
            TearDown();
        }
}

// Twenty lives in one process, each start-up, three distinct frames and
// a stop: every lane latches exactly the frames rendered, in order, and
// nothing between them (a restart switches pins already on the bus).
TEST_F(parallel, restarts_latch_exactly_the_frames_rendered_on_every_lane)
{
    for (const int lanes : {8, 16}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        boot(pi3);
        auto count_of = [](int l) { return 3 + l % 3; };
        std::vector<std::unique_ptr<latch_log>> logs;
        for (int l = 0; l < lanes; l++)
            logs.push_back(std::make_unique<latch_log>(board->attach_chain(8 + l, count_of(l))));
        std::vector<std::vector<std::vector<uint32_t>>> sent(static_cast<size_t>(lanes));
        for (uint32_t life = 0; life < 20; life++) {
            ws2811_parallel_t p = config_lanes(lanes, 1, count_of);
            ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS) << "life " << life;
            for (uint32_t f = 0; f < 3; f++) {
                paint_lanes(p, 3 * life + f + 1);
                for (int l = 0; l < lanes; l++)
                    sent[static_cast<size_t>(l)].emplace_back(p.channel[l].leds, p.channel[l].leds + p.channel[l].count);
                ASSERT_EQ(ws2811_parallel_render(&p), WS2811_SUCCESS);
            }
            ws2811_parallel_fini(&p);
        }
        board->run_for(emu::us(1000));
        for (int l = 0; l < lanes; l++) {
            SCOPED_TRACE(testing::Message() << "lane on GPIO " << 8 + l);
            const latch_log &log = *logs[static_cast<size_t>(l)];
            EXPECT_TRUE(log.chain.violations().empty()) << log.chain.violations().front().what;
            ASSERT_EQ(log.frames.size(), sent[static_cast<size_t>(l)].size());
            for (size_t f = 0; f < log.frames.size(); f++) {
                std::vector<uint32_t> wire;
                for (uint32_t colour : sent[static_cast<size_t>(l)][f])
                    wire.push_back(wire_word({}, colour));
                EXPECT_EQ(log.frames[f], wire) << "frame " << f;
            }
        }
        TearDown();
    }
}

// Brightness and gamma as for a PWM chain, per lane; a bus of lanes up to
// GPIO 15 is 8 bits wide and leaves GPIO 16 to 23 alone.
TEST_F(parallel, brightness_and_gamma_per_lane_on_an_8_bit_bus)
{
    boot(pi3);
    ws2811_parallel_t p = config_lanes(2, 7, [](int) { return 10; });  // GPIO 8 and 15
    p.channel[0].brightness = 100;
    auto *gamma = static_cast<uint8_t *>(malloc(256));
    for (int v = 0; v < 256; v++)
        gamma[v] = static_cast<uint8_t>(255 - v);
    p.channel[1].gamma = gamma;
    emu::led_chain &chain0 = board->attach_chain(8, 10), &chain1 = board->attach_chain(15, 10);
    ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS);
    std::vector<uint8_t> gamma_copy(gamma, gamma + 256);
    paint_lanes(p, 7);
    ASSERT_EQ(ws2811_parallel_render(&p), WS2811_SUCCESS);
    ASSERT_EQ(ws2811_parallel_wait(&p), WS2811_SUCCESS);
    board->run_for(emu::us(1000));
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(chain0.received(i), wire_word({.brightness = 100}, p.channel[0].leds[i])) << i;
        EXPECT_EQ(chain1.received(i), wire_word({.gamma = gamma_copy.data()}, p.channel[1].leds[i])) << i;
    }
    EXPECT_STREQ(board->pin_source(9), "");
    EXPECT_STREQ(board->pin_source(16), "");
    EXPECT_STREQ(board->pin_source(8), "SMI");
    ws2811_parallel_fini(&p);
    EXPECT_EQ(p.device, nullptr);
    EXPECT_EQ(p.channel[1].gamma, nullptr);
}

// An inverted lane carries inverted data, but the bus drives the line
// low between frames, which the LEDs behind an inverter see high: as
// with PCM, no reset gap reaches them, and they latch nothing.
TEST_F(parallel, an_inverted_lane_behind_an_inverter_sees_no_reset_gap)
{
    boot(pi3);
    ws2811_parallel_t p = config_lanes(2, 1, [](int) { return 8; });
    p.channel[1].invert = 1;
    emu::led_chain &plain = board->attach_chain(8, 8);
    emu::led_chain &inverted =
        board->gpio_pin(9).attach(std::make_shared<emu::led_chain>(8), emu::level_shifter::inverting);
    ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS);
    for (uint32_t frame = 1; frame <= 2; frame++) {
        paint_lanes(p, frame);
        ASSERT_EQ(ws2811_parallel_render(&p), WS2811_SUCCESS);
        ASSERT_EQ(ws2811_parallel_wait(&p), WS2811_SUCCESS);
        board->run_for(emu::us(10000));
    }
    EXPECT_EQ(plain.frames_latched(), 2u);
    EXPECT_EQ(inverted.frames_latched(), 0u);
    bool reported = false;
    for (const auto &f : inverted.faults())
        if (f.kind == emu::led_chain::fault::held_high) {
            reported = true;
            EXPECT_NE(f.what.find("no reset gap"), std::string::npos) << f.what;
        }
    EXPECT_TRUE(reported);
    ws2811_parallel_fini(&p);
}

struct refusal {
    const char *name;
    std::function<void(ws2811_parallel_t &)> change;
    ws2811_return_t result;
    const char *line;  // on standard error; "" for none
    uint32_t revision = pi3;
};

const refusal refusals[] = {
    {"GPIO 7", [](ws2811_parallel_t &p) { p.channel[3].gpionum = 7; }, WS2811_ERROR_ILLEGAL_GPIO,
     "channel 3 is on GPIO 7; the parallel bus's data lines are GPIO 8 to 23\n"},
    {"GPIO 24", [](ws2811_parallel_t &p) { p.channel[0].gpionum = 24; }, WS2811_ERROR_ILLEGAL_GPIO,
     "channel 0 is on GPIO 24; the parallel bus's data lines are GPIO 8 to 23\n"},
    {"two channels on one pin", [](ws2811_parallel_t &p) { p.channel[2].gpionum = 8; }, WS2811_ERROR_ILLEGAL_GPIO,
     "channels 0 and 2 are both on GPIO 8\n"},
    {"GPIO 12 on a 26-pin board", [](ws2811_parallel_t &) {}, WS2811_ERROR_ILLEGAL_GPIO,
     "channel 4 is on GPIO 12, which this board's 26-pin header does not bring out\n", pi1_model_b_rev2},
    {"no channel with LEDs", [](ws2811_parallel_t &p) { for (auto &c : p.channel) c.count = 0; },
     WS2811_ERROR_GENERIC, "no channel has LEDs\n"},
    {"freq 0", [](ws2811_parallel_t &p) { p.freq = 0; }, WS2811_ERROR_GENERIC, "freq must not be 0\n"},
    {"a freq no clock makes", [](ws2811_parallel_t &p) { p.freq = 100000000; }, WS2811_ERROR_GENERIC,
     "freq 100000000 Hz needs 300000000 transfers a second, which the SMI clock cannot make within 1%\n"},
    {"a negative count", [](ws2811_parallel_t &p) { p.channel[5].count = -1; }, WS2811_ERROR_OUT_OF_MEMORY,
     "-1 LEDs on channel 5 cannot be driven\n"},
    {"a colour shift past the word", [](ws2811_parallel_t &p) { p.channel[1].strip_type = 0x00200800; },
     WS2811_ERROR_GENERIC, "strip_type 0x00200800 of channel 1 has a colour shift of 32 or more\n"},
    {"DMA channel 16", [](ws2811_parallel_t &p) { p.dmanum = 16; }, WS2811_ERROR_MAP_REGISTERS, ""},
};

// Each refusal, by ws2811_parallel_check and by ws2811_parallel_init with
// the same line, leaves nothing held (the fixture checks the board).
TEST_F(parallel, bad_configurations_are_refused_with_a_line_by_check_and_init)
{
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        boot(r.revision);
        ws2811_parallel_t p = config_lanes(8, 1, [](int) { return 4; });
        r.change(p);
        for (const char *op : {"ws2811_parallel_check", "ws2811_parallel_init"}) {
            testing::internal::CaptureStderr();
            const bool check = std::string(op) == "ws2811_parallel_check";
            const ws2811_return_t result = check ? ws2811_parallel_check(&p, r.revision) : ws2811_parallel_init(&p);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, r.result) << op;
            EXPECT_EQ(err, *r.line ? std::string(op) + ": " + r.line : "") << op;
            EXPECT_EQ(p.device, nullptr);
        }
        TearDown();
    }
}

// One DMA channel, one SMI: a channel a PWM output of this process runs
// on is refused, and so is a second parallel output; neither disturbs
// the one running. PWM beside the bus runs on a channel of its own.
TEST_F(parallel, a_dma_channel_or_the_smi_in_use_in_this_process_is_refused)
{
    boot(pi3);
    ws2811_t pwm = config(18, 10);
    pwm.dmanum = 5;
    ASSERT_EQ(ws2811_init(&pwm), WS2811_SUCCESS);
    ws2811_parallel_t p = config_lanes(4, 1, [](int) { return 4; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws2811_parallel_check(&p, 0), WS2811_ERROR_DMA);
    EXPECT_EQ(ws2811_parallel_init(&p), WS2811_ERROR_DMA);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ws2811_parallel_check: DMA channel 5 is taken by a running ws2811_t of this process (PWM, DMA channel 5)\n"
              "ws2811_parallel_init: DMA channel 5 is taken by a running ws2811_t of this process (PWM, DMA channel 5)\n");

    p.dmanum = 11;
    ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS);
    ws2811_parallel_t second = config_lanes(2, 1, [](int) { return 4; });
    second.dmanum = 12;
    ws2811_t on_the_bus = config(21, 10);
    on_the_bus.dmanum = 11;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws2811_parallel_init(&second), WS2811_ERROR_DMA);
    EXPECT_EQ(ws2811_init(&on_the_bus), WS2811_ERROR_DMA);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ws2811_parallel_init: the SMI is taken by a running ws2811_parallel_t of this process (SMI, DMA channel 11)\n"
              "ws2811_init: DMA channel 11 is taken by a running ws2811_parallel_t of this process (SMI, DMA channel 11)\n");

    emu::led_chain &lane = board->attach_chain(8, 4), &chain = board->attach_chain(18, 10);
    paint_lanes(p, 1);
    paint(pwm, 0, 2);
    ASSERT_EQ(ws2811_parallel_render(&p), WS2811_SUCCESS);
    show(pwm);
    ASSERT_EQ(ws2811_parallel_wait(&p), WS2811_SUCCESS);
    board->run_for(emu::us(1000));
    EXPECT_EQ(lane.frames_latched(), 1u);
    EXPECT_EQ(chain.frames_latched(), 1u);
    expect_latched(chain, pwm, 0);
    ws2811_parallel_fini(&p);
    ws2811_fini(&pwm);

    // Both let go: the bus starts again on channel 5.
    ws2811_parallel_t again = config_lanes(2, 1, [](int) { return 4; });
    ASSERT_EQ(ws2811_parallel_init(&again), WS2811_SUCCESS);
    ws2811_parallel_fini(&again);
}

// A record carrying a running instance's device is judged as that
// instance's restart: the DMA channel and the SMI it holds are its own,
// while a record of its own is still refused them.
TEST_F(parallel, a_running_instance_is_checked_for_its_own_restart)
{
    boot(pi3);
    ws2811_parallel_t running = config_lanes(2, 1, [](int) { return 4; });
    ASSERT_EQ(ws2811_parallel_init(&running), WS2811_SUCCESS);
    ws2811_parallel_t restart = config_lanes(3, 1, [](int l) { return 4 + l; });
    restart.device = running.device;
    EXPECT_EQ(ws2811_parallel_check(&restart, 0), WS2811_SUCCESS);
    restart.dmanum = 6;
    EXPECT_EQ(ws2811_parallel_check(&restart, 0), WS2811_SUCCESS);

    ws2811_parallel_t other = config_lanes(3, 1, [](int) { return 4; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws2811_parallel_check(&other, 0), WS2811_ERROR_DMA);
    other.dmanum = 6;
    EXPECT_EQ(ws2811_parallel_check(&other, 0), WS2811_ERROR_DMA);
    EXPECT_EQ(ws2811_parallel_init(&running), WS2811_ERROR_GENERIC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ws2811_parallel_check: the SMI is taken by a running ws2811_parallel_t of this process (SMI, DMA channel 5)\n"
              "ws2811_parallel_check: the SMI is taken by a running ws2811_parallel_t of this process (SMI, DMA channel 5)\n"
              "ws2811_parallel_init: the driver is already running; ws2811_parallel_fini first\n");
    ws2811_parallel_fini(&running);
}

// A failure once hardware is touched releases everything: a firmware
// that hands out no memory.
TEST_F(parallel, a_failed_start_up_holds_nothing)
{
    boot(pi3);
    board->inject({.call = emu::call::firmware, .path = "", .request = 0x3000C});
    ws2811_parallel_t p = config_lanes(4, 1, [](int) { return 4; });
    auto *gamma = static_cast<uint8_t *>(malloc(256));
    p.channel[0].gamma = gamma;
    p.channel[1].gamma = gamma;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws2811_parallel_init(&p), WS2811_ERROR_OUT_OF_MEMORY);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.device, nullptr);
    EXPECT_EQ(p.channel[0].gamma, nullptr);
    board->clear_faults();
    ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS);
    ws2811_parallel_fini(&p);
}

// A count changed after init would outgrow the buffer: the render refuses it.
TEST_F(parallel, a_count_changed_since_init_is_refused_by_the_render)
{
    boot(pi3);
    ws2811_parallel_t p = config_lanes(2, 1, [](int) { return 4; });
    ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS);
    p.channel[1].count = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws2811_parallel_render(&p), WS2811_ERROR_GENERIC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ws2811_parallel_render: channel 1's count changed from 4 to 5 since init\n");
    p.channel[1].count = 4;
    ws2811_parallel_fini(&p);
}

// A program killed mid-frame leaves the SMI in a burst that waits for
// data with its lines high, and its clock running from PLLD at another
// divisor: the next start-up stops both and sends only its own frames.
TEST_F(parallel, a_start_up_over_a_burst_left_running_sends_only_its_own_frames)
{
    boot(pi3);
    std::vector<emu::led_chain *> chains;
    for (int l = 0; l < 16; l++)
        chains.push_back(&board->attach_chain(8 + l, 6));
    constexpr uint32_t CM = 0x101000, SMI = 0x600000, PASSWORD = 0x5A000000;
    poke(CM + 0xB4, PASSWORD | 5u << 12);   // DIV: PLLD / 5
    poke(CM + 0xB0, PASSWORD | 6);          // CTL: PLLD
    poke(CM + 0xB0, PASSWORD | 6 | 0x10);   // enabled
    board->run_for(emu::us(10));
    poke(SMI + 0x14, 1u << 30 | 1u << 24 | 2u | 1u << 16);  // DSW0: 16 bits, setup 1, strobe 2, hold 1
    constexpr uint32_t mode = 1 | 0x20 | 0x4000;            // ENABLE, WRITE, PXLDAT
    poke(SMI + 0x00, mode);
    poke(SMI + 0x0C, 0xFFFFFFFF);
    poke(SMI + 0x04, 1000000);  // L
    poke(SMI + 0x00, mode | 8);  // START
    board->run_for(emu::us(100));
    ASSERT_FALSE(board->running().empty());

    ws2811_parallel_t p = config_lanes(16, 1, [](int) { return 6; });
    ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS);
    for (uint32_t frame = 1; frame <= 2; frame++) {
        paint_lanes(p, frame);
        ASSERT_EQ(ws2811_parallel_render(&p), WS2811_SUCCESS);
        ASSERT_EQ(ws2811_parallel_wait(&p), WS2811_SUCCESS);
        board->run_for(emu::us(1000));
        for (int l = 0; l < 16; l++) {
            SCOPED_TRACE(testing::Message() << "frame " << frame << ", lane " << l);
            for (int i = 0; i < 6; i++)
                EXPECT_EQ(chains[l]->received(i), wire_word({}, p.channel[l].leds[i])) << i;
        }
    }
    ws2811_parallel_fini(&p);
}


// A frame rendered just before fini leaves whole: the DMA channel is idle
// once the last word is in the SMI's FIFO, which a contended bus fills
// late, and fini waits for the bus to send what the FIFO still holds
// before it disables the bus. Each seed draws other delays of the bus.
TEST_F(parallel, a_frame_rendered_just_before_fini_latches_whole)
{
    for (uint64_t seed = 1; seed <= 6; seed++)
    for (const int lanes : {8, 16}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes, contention seed " << seed);
        emu::board_options contended;
        contended.bus_contention = emu::us(40);
        contended.bus_contention_seed = seed;
        boot(pi3, contended);
        ws2811_parallel_t p = config_lanes(lanes, 1, [](int l) { return 12 + l; });
        std::vector<std::unique_ptr<latch_log>> logs;
        for (int l = 0; l < lanes; l++)
            logs.push_back(std::make_unique<latch_log>(board->attach_chain(8 + l, p.channel[l].count)));
        ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS);
        paint_lanes(p, 3);
        std::vector<std::vector<uint32_t>> sent;
        for (int l = 0; l < lanes; l++) {
            std::vector<uint32_t> words;
            for (int i = 0; i < p.channel[l].count; i++)
                words.push_back(wire_word({}, p.channel[l].leds[i]));
            sent.push_back(std::move(words));
        }
        ASSERT_EQ(ws2811_parallel_render(&p), WS2811_SUCCESS);
        ws2811_parallel_fini(&p);
        board->run_for(emu::us(1000));
        for (int l = 0; l < lanes; l++) {
            SCOPED_TRACE(testing::Message() << "lane " << l);
            ASSERT_EQ(logs[static_cast<size_t>(l)]->frames.size(), 1u);
            EXPECT_EQ(logs[static_cast<size_t>(l)]->frames.front(), sent[static_cast<size_t>(l)]);
        }
        logs.clear();
        TearDown();
    }
}

// Words another program left in the SMI's FIFO, its bus enabled but idle,
// are emptied at start-up: they would go out ahead of the first frame.
TEST_F(parallel, a_start_up_over_words_left_in_the_fifo_sends_only_its_own_frames)
{
    boot(pi3);
    std::vector<emu::led_chain *> chains;
    for (int l = 0; l < 16; l++)
        chains.push_back(&board->attach_chain(8 + l, 6));
    constexpr uint32_t SMI = 0x600000;
    poke(SMI + 0x00, 1 | 0x20 | 0x4000);  // ENABLE, WRITE, PXLDAT; no START
    for (int w = 0; w < 8; w++)
        poke(SMI + 0x0C, 0xFFFFFFFF);

    ws2811_parallel_t p = config_lanes(16, 1, [](int) { return 6; });
    ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS);
    paint_lanes(p, 5);
    ASSERT_EQ(ws2811_parallel_render(&p), WS2811_SUCCESS);
    ASSERT_EQ(ws2811_parallel_wait(&p), WS2811_SUCCESS);
    board->run_for(emu::us(1000));
    for (int l = 0; l < 16; l++) {
        SCOPED_TRACE(testing::Message() << "lane " << l);
        EXPECT_TRUE(chains[static_cast<size_t>(l)]->violations().empty());
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(chains[static_cast<size_t>(l)]->received(i), wire_word({}, p.channel[l].leds[i])) << i;
    }
    ws2811_parallel_fini(&p);
}

// A 16-bit bus takes GPIO 8 to 23 and nothing beyond: GPIO 24 and 25
// (SD16 and SD17 in the same function) keep what they were.
TEST_F(parallel, a_16_bit_bus_leaves_the_pins_past_its_lanes_alone)
{
    boot(pi3);
    ws2811_parallel_t p = config_lanes(16, 1, [](int) { return 4; });
    ASSERT_EQ(ws2811_parallel_init(&p), WS2811_SUCCESS);
    EXPECT_STREQ(board->pin_source(23), "SMI");
    EXPECT_STREQ(board->pin_source(24), "");
    EXPECT_STREQ(board->pin_source(25), "");
    EXPECT_STREQ(board->pin_source(7), "");
    ws2811_parallel_fini(&p);
}

} // namespace
