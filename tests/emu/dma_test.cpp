/*
 * Runs the emulated DMA controller on control blocks that the tests build in firmware memory, and
 * checks the memory, FIFO and channel registers that result. Blocks and data are written through
 * the ARM's mapping but named to the channel by bus address, so the tests keep both views of the
 * same words. A transfer that can finish is polled until ACTIVE clears; one held back by a
 * peripheral's request is given a fixed span of board time instead. Misuse is read from the
 * board's guest errors, bus failures from the channel's ERROR and DEBUG bits.
 */
#include "board_fixture.h"

using namespace emu_test;

namespace {

// One 8 KiB block holds the control blocks at its start, source words from byte 256 and
// destination words from byte 4096. source and dest are computed from mem, so they have to be
// declared after it.
class dma_on : public board_test {
protected:
    explicit dma_on(uint32_t revision) : board_test(revision) {}
    volatile reg32 *channel = registers(dma_channel(5));
    memory mem = dma_memory(8192);
    uint32_t *source = mem.words + 64;   // 256 bytes on
    uint32_t *dest = mem.words + 1024;   // 4096 bytes on
    // Only for pointers into mem: source, 64 words on, becomes mem.bus + 256.
    uint32_t bus_of(const uint32_t *p) const { return mem.bus + uint32_t((p - mem.words) * 4); }

    // The reset drops flags and state of an earlier run. The block address has to be in place
    // before ACTIVE, which makes the channel fetch it.
    void start(const uint32_t *block)
    {
        channel[DMA_CS] = DMA_RESET;
        channel[DMA_CONBLK_AD] = bus_of(block);
        channel[DMA_CS] = DMA_ACTIVE;
    }
    // Polling moves board time on and so lets the transfer run. A block waiting on a request that
    // nothing raises would never leave this loop.
    void wait_while_active()
    {
        while (channel[DMA_CS] & DMA_ACTIVE) {
        }
    }
};

class dma : public dma_on {
protected:
    dma() : dma_on(0x00a02082) {}  // a Pi 3: 1 GiB of SDRAM
};

class dma_on_a_pi1 : public dma_on {
protected:
    dma_on_a_pi1() : dma_on(0x0010) {}  // a Pi 1 B+: 512 MiB of SDRAM, peripherals at 0x20000000 for the ARM
};

TEST_F(dma, copies_memory_and_runs_a_chained_second_block)
{
    for (int i = 0; i < 16; ++i)
        source[i] = 0x1000 + i;
    // 32 bytes are 8 words, so the first block ends at source[7] and the second starts at source +
    // 8. A next address of 0, the default, ends the chain.
    control_block(mem.words, TI_SRC_INC | TI_DEST_INC, bus_of(source), bus_of(dest), 32, bus_of(mem.words + 8));
    control_block(mem.words + 8, TI_SRC_INC | TI_DEST_INC, bus_of(source + 8), bus_of(dest + 100), 32);
    start(mem.words);
    wait_while_active();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(dest[i], 0x1000u + i);
        EXPECT_EQ(dest[100 + i], 0x1008u + i);
    }
    EXPECT_EQ(channel[DMA_CONBLK_AD], 0u) << "an idle channel shows a zero control block address";
    EXPECT_EQ(channel[DMA_CS] & (DMA_END | DMA_ERROR), DMA_END);
    EXPECT_TRUE(board.guest_errors().empty());
}

// Channel 0 carries the firmware's own transfers: a program that starts
// it is named, once, and its transfer still runs; the others are free.
TEST_F(dma, a_start_on_the_firmwares_channel_is_named_once)
{
    volatile reg32 *firmware_channel = registers(dma_channel(0));
    // Channel 5 comes first to show that an ordinary start logs nothing, and channel 0 twice to
    // show that its second start adds no line: the total stays 1.
    for (volatile reg32 *c : {channel, firmware_channel, firmware_channel}) {
        source[0] = 0x600D;
        dest[0] = 0;
        control_block(mem.words, TI_SRC_INC | TI_DEST_INC, bus_of(source), bus_of(dest), 4);
        c[DMA_CS] = DMA_RESET;
        c[DMA_CONBLK_AD] = bus_of(mem.words);
        c[DMA_CS] = DMA_ACTIVE;
        while (c[DMA_CS] & DMA_ACTIVE) {
        }
        EXPECT_EQ(dest[0], 0x600Du);
    }
    ASSERT_EQ(board.guest_errors().size(), 1u);
    EXPECT_EQ(board.guest_errors()[0].what, "DMA0: started by the software, but the firmware runs its own transfers "
                                            "on this channel; the two would overwrite each other's control blocks");
}

TEST_F(dma, end_and_int_clear_by_writing_one)
{
    // The mask 7 takes ACTIVE, END and INT, bits 0 to 2 of CS; TI_INTEN is what raises INT at the
    // end of the block.
    control_block(mem.words, TI_INTEN | TI_SRC_INC | TI_DEST_INC, bus_of(source), bus_of(dest), 16);
    start(mem.words);
    wait_while_active();
    EXPECT_EQ(channel[DMA_CS] & 7, DMA_END | DMA_INT);
    channel[DMA_CS] = 0;
    EXPECT_EQ(channel[DMA_CS] & 7, DMA_END | DMA_INT) << "writing 0 clears nothing";
    channel[DMA_CS] = DMA_END;
    EXPECT_EQ(channel[DMA_CS] & 7, DMA_INT);
    channel[DMA_CS] = DMA_INT;
    EXPECT_EQ(channel[DMA_CS] & 7, 0u);
}

TEST_F(dma, registers_show_the_block_being_run_and_refuse_writes)
{
    // Paced by the PWM, whose clock is off: the transfer waits after the first words.
    registers(PWM)[PWM_DMAC] = 0x80000001;
    control_block(mem.words, TI_DEST_DREQ | ti_permap(5) | TI_SRC_INC, bus_of(source), PWM_FIF1_BUS, 64);
    // No waiting for the end here: with one word in the FIFO the request drops, and 64 - 4 leaves
    // 60 bytes for as long as nothing empties it.
    start(mem.words);
    board.run_for(emu::us(50));
    EXPECT_EQ(channel[DMA_CS] & (DMA_ACTIVE | 1u << 5), DMA_ACTIVE | 1u << 5) << "active, stopped by DREQ";
    EXPECT_EQ(channel[DMA_TI], TI_DEST_DREQ | ti_permap(5) | TI_SRC_INC);
    EXPECT_EQ(channel[DMA_DEST_AD], PWM_FIF1_BUS);
    EXPECT_EQ(channel[DMA_TXFR_LEN], 60u) << "one word moved to reach the request threshold";
    channel[DMA_TXFR_LEN] = 0;
    channel[DMA_TI] = 0;
    EXPECT_EQ(channel[DMA_TXFR_LEN], 60u);
    EXPECT_EQ(channel[DMA_TI], TI_DEST_DREQ | ti_permap(5) | TI_SRC_INC);
    EXPECT_EQ(board.guest_errors().size(), 2u);
}

TEST_F(dma, reset_stops_a_running_transfer_and_clears_the_channel)
{
    registers(PWM)[PWM_DMAC] = 0x80000004;
    control_block(mem.words, TI_DEST_DREQ | ti_permap(5) | TI_SRC_INC, bus_of(source), PWM_FIF1_BUS, 64);
    start(mem.words);
    board.run_for(emu::us(50));
    ASSERT_TRUE(channel[DMA_CS] & DMA_ACTIVE);
    channel[DMA_CS] = DMA_RESET;
    EXPECT_EQ(channel[DMA_CS] & ~(1u << 3), 0u) << "nothing left but the request line";
    EXPECT_EQ(channel[DMA_CONBLK_AD], 0u);
    EXPECT_EQ(channel[DMA_TXFR_LEN], 0u);
    registers(PWM)[PWM_CTL] = 0x40;  // empty the FIFO: a live channel would refill it
    board.run_for(emu::us(50));
    EXPECT_EQ(registers(PWM)[PWM_STA] & 2, 2u) << "the FIFO stays empty";
}

TEST_F(dma, pause_and_resume_through_active)
{
    registers(PWM)[PWM_DMAC] = 0x80000002;
    control_block(mem.words, TI_DEST_DREQ | ti_permap(5) | TI_SRC_INC, bus_of(source), PWM_FIF1_BUS, 64);
    start(mem.words);
    board.run_for(emu::us(1));
    // Writing CS without ACTIVE pauses; bit 4 is PAUSED. The control block address is not written
    // again, so setting ACTIVE goes on with the same block.
    channel[DMA_CS] = 0;
    EXPECT_EQ(channel[DMA_CS] & (DMA_ACTIVE | 1u << 4), 1u << 4) << "paused";
    channel[DMA_CS] = DMA_ACTIVE;
    EXPECT_EQ(channel[DMA_CS] & (DMA_ACTIVE | 1u << 4), DMA_ACTIVE);
}

TEST_F(dma, abort_abandons_the_block_and_goes_on_with_the_next)
{
    registers(PWM)[PWM_DMAC] = 0x80000001;  // the first block waits on the PWM after one word
    for (int i = 0; i < 4; ++i)
        source[i] = 0xAB00 + i;
    control_block(mem.words, TI_DEST_DREQ | ti_permap(5) | TI_SRC_INC, bus_of(source), PWM_FIF1_BUS, 64,
                  bus_of(mem.words + 8));
    control_block(mem.words + 8, TI_SRC_INC | TI_DEST_INC, bus_of(source), bus_of(dest), 16);
    start(mem.words);
    board.run_for(emu::us(5));
    // Bit 30 is ABORT. ACTIVE has to be set in the same write, since a write without it would
    // pause the channel.
    channel[DMA_CS] = DMA_ACTIVE | 1u << 30;
    wait_while_active();
    EXPECT_EQ(dest[3], 0xAB03u) << "the second block ran";
    EXPECT_EQ(channel[DMA_CS] & (1u << 30), 0u) << "ABORT clears itself";
}

TEST_F(dma, a_bus_address_that_decodes_to_nothing_sets_error_and_read_error)
{
    struct case_ {
        const char *what;
        uint32_t source;
    } cases[] = {
        {"a peripheral address where no block is", 0x7E000000},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        control_block(mem.words, TI_SRC_INC | TI_DEST_INC, c.source, bus_of(dest), 16);
        start(mem.words);
        wait_while_active();
        EXPECT_EQ(channel[DMA_CS] & DMA_ERROR, DMA_ERROR);
        EXPECT_EQ(channel[DMA_DEBUG] & 7, 4u) << "READ_ERROR";
        // The flags in DEBUG clear by writing 1, and ERROR in CS only sums them up, so it goes
        // with them.
        channel[DMA_DEBUG] = 4;
        EXPECT_EQ(channel[DMA_CS] & DMA_ERROR, 0u) << "cleared with the DEBUG flag";
    }
}

// To a bus master the peripherals answer at 0x7E000000 only; the ARM's
// address of a register (0x3F20C018, the PWM FIFO, on a Pi 3) is SDRAM
// there: the word lands in memory, the FIFO gets nothing, and the board
// says whose memory it was not.
TEST_F(dma, the_arms_address_of_a_register_is_sdram_to_the_dma)
{
    volatile reg32 *pwm = registers(PWM);
    constexpr uint32_t PWM_STA_EMPT1 = 1u << 1;
    source[0] = 0xA5A5A5A5;
    const uint32_t arm_fifo = board.periph_base() + PWM + 4 * PWM_FIF1;
    ASSERT_EQ(arm_fifo, 0x3F20C018u);

    control_block(mem.words, 0, bus_of(source), arm_fifo, 4);
    start(mem.words);
    wait_while_active();
    EXPECT_EQ(channel[DMA_CS] & (DMA_END | DMA_ERROR), DMA_END) << "SDRAM answers";
    EXPECT_TRUE(pwm[PWM_STA] & PWM_STA_EMPT1) << "the PWM FIFO got nothing";
    ASSERT_EQ(board.guest_errors().size(), 1u);
    EXPECT_NE(board.guest_errors()[0].what.find("SDRAM at physical 0x3f20c018 outside every locked firmware block"),
              std::string::npos)
        << board.guest_errors()[0].what;

    // It answers a read as well, under another alias too (the board keeps
    // no contents of memory the program does not own: 0).
    dest[0] = 0x12345678;
    // 0xC0000000 | 0x3F20C018 is 0xFF20C018: another alias, but the same physical page, so no
    // second error is logged.
    control_block(mem.words, 0, 0xC0000000 | arm_fifo, bus_of(dest), 4);
    start(mem.words);
    wait_while_active();
    EXPECT_EQ(channel[DMA_CS] & (DMA_END | DMA_ERROR), DMA_END);
    EXPECT_EQ(dest[0], 0u);
    EXPECT_EQ(board.guest_errors().size(), 1u) << "one line a page";

    // The bus address of the same register reaches the FIFO.
    control_block(mem.words, 0, bus_of(source), PWM_FIF1_BUS, 4);
    start(mem.words);
    wait_while_active();
    EXPECT_FALSE(pwm[PWM_STA] & PWM_STA_EMPT1) << "the word is in the PWM FIFO";
}

// On a board with 512 MiB the ARM's peripheral window (0x20000000) lies
// past the SDRAM: to the DMA nothing answers there.
TEST_F(dma_on_a_pi1, past_the_sdram_nothing_answers)
{
    const uint32_t arm_fifo = board.periph_base() + PWM + 4 * PWM_FIF1;
    ASSERT_EQ(arm_fifo, 0x2020C018u);
    // 0x2020C018 is above the 512 MiB mark at 0x20000000, so the read fails on the bus instead of
    // finding SDRAM.
    control_block(mem.words, TI_SRC_INC | TI_DEST_INC, arm_fifo, bus_of(dest), 16);
    start(mem.words);
    wait_while_active();
    EXPECT_EQ(channel[DMA_DEBUG] & 7, 4u) << "READ_ERROR";
}

// A lite channel's TXFR_LEN has 16 bits: a length of 64 KiB + 16 moves 16
// bytes there, and all of them on a full channel.
TEST_F(dma, a_lite_channel_takes_the_low_16_bits_of_the_length)
{
    constexpr uint32_t length = 0x10000 + 16;
    // 4096 bytes in front hold the control block, and source and destination of 65,552 bytes each
    // have a 4096-byte gap between them: 139,296 bytes of 204,800.
    memory big = dma_memory(3 * 0x10000 + 8192);
    uint32_t *from = big.words + 1024, *to = big.words + 1024 + (length + 4096) / 4;
    const uint32_t from_bus = big.bus + 4096, to_bus = big.bus + 4096 + (length + 4096);
    for (int n : {5, 7}) {
        SCOPED_TRACE(testing::Message() << "channel " << n);
        // Filled again for each channel, because channel 5 leaves the destination full and the
        // untouched rest could not be told apart on channel 7.
        for (uint32_t i = 0; i < length / 4; ++i) {
            from[i] = 0x10000000u + i;
            to[i] = 0;
        }
        volatile reg32 *ch = registers(dma_channel(n));
        control_block(big.words, TI_SRC_INC | TI_DEST_INC, from_bus, to_bus, length);
        ch[DMA_CS] = DMA_RESET;
        ch[DMA_CONBLK_AD] = big.bus;
        ch[DMA_CS] = DMA_ACTIVE;
        while (ch[DMA_CS] & DMA_ACTIVE) {
        }
        EXPECT_EQ(ch[DMA_CS] & (DMA_END | DMA_ERROR), DMA_END);
        // 0x10010 & 0xFFFF is 16: on channel 7 to[3] is the last word written and to[4] stays 0,
        // while channel 5 goes up to to[16387].
        const uint32_t moved = n >= 7 ? 16 : length;
        EXPECT_EQ(to[moved / 4 - 1], 0x10000000u + moved / 4 - 1);
        if (moved < length) {
            EXPECT_EQ(to[moved / 4], 0u) << "the rest stays";
            EXPECT_EQ(to[length / 4 - 1], 0u);
        }
    }
}

TEST_F(dma, a_block_whose_bus_range_is_broken_fails_to_load)
{
    control_block(mem.words, TI_SRC_INC | TI_DEST_INC, bus_of(source), bus_of(dest), 16);
    // The broken range covers all of mem, so the channel already fails on fetching the control
    // block, before any data moves.
    board.make_bus_error(mem.bus, 8192);
    start(mem.words);
    wait_while_active();
    EXPECT_EQ(channel[DMA_CS] & DMA_ERROR, DMA_ERROR);
    EXPECT_EQ(channel[DMA_DEBUG] & 7, 4u);
}

TEST_F(dma, an_unlocked_block_is_not_reachable)
{
    // The fixture's memory is the only block asked for so far, so the front one is mem. It is
    // unlocked after the control block is written and before the start that must fail.
    const uint32_t handle = board.firmware_blocks().front().handle;
    control_block(mem.words, TI_SRC_INC | TI_DEST_INC, bus_of(source), bus_of(dest), 16);
    property(0x3000E, {handle});
    start(mem.words);
    wait_while_active();
    EXPECT_EQ(channel[DMA_DEBUG] & 7, 4u);
}

TEST_F(dma, a_control_block_off_its_32_byte_boundary_is_not_loaded)
{
    control_block(mem.words + 4, TI_SRC_INC | TI_DEST_INC, bus_of(source), bus_of(dest), 16);
    source[0] = 0x1234;
    // 16 bytes past an aligned address: the channel must log one error and stay idle, and dest[0]
    // must not take the marker.
    start(mem.words + 4);
    board.run_for(emu::us(10));
    EXPECT_EQ(channel[DMA_CS] & DMA_ACTIVE, 0u);
    EXPECT_NE(dest[0], 0x1234u);
    EXPECT_EQ(board.guest_errors().size(), 1u);
}

TEST_F(dma, channels_7_and_up_are_lite)
{
    for (int n = 0; n < 16; ++n)
        EXPECT_EQ(registers(dma_channel(n))[DMA_DEBUG] & (1u << 28), n >= 7 ? 1u << 28 : 0u) << "channel " << n;
}

} // namespace

namespace {

TEST_F(dma, a_transfer_waiting_on_a_request_nothing_raises_is_named_within_a_millisecond)
{
    struct row {
        const char *what;
        uint32_t line;
        const char *named;
    } rows[] = {
        {"SPI TX, which no model raises", 6, "line 6 (SPI TX), which nothing on this board raises"},
        {"the PWM with its requests off", 5, "line 5 (PWM), which nothing can raise now"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        board.clear_guest_errors();
        control_block(mem.words, TI_DEST_DREQ | ti_permap(r.line) | TI_SRC_INC, bus_of(source), PWM_FIF1_BUS, 64);
        start(mem.words);
        const emu::picos started = board.now();
        // The wait lasts 5 ms though the error is due within about 1 ms, so a count of 1 also
        // shows that a lasting wait is named only once.
        board.run_for(emu::us(5000));
        ASSERT_EQ(board.guest_errors().size(), 1u);
        const emu::logged_error &e = board.guest_errors()[0];
        EXPECT_TRUE(e.stall);
        EXPECT_NE(e.what.find("DMA5: waiting on request " + std::string(r.named)), std::string::npos) << e.what;
        EXPECT_LE(e.time - started, emu::us(1001));
        EXPECT_EQ(channel[DMA_CS] & DMA_ACTIVE, DMA_ACTIVE) << "named, and still waiting";
        channel[DMA_CS] = DMA_RESET;
    }
}

TEST_F(dma, bus_contention_delays_each_burst_by_up_to_its_bound)
{
    for (int i = 0; i < 16; ++i)
        source[i] = i;
    auto copy_time = [&](emu::picos contention, uint64_t seed) {
        emu::board_options options;
        options.bus_contention = contention;
        options.bus_contention_seed = seed;
        // The fixture's board gives up its place as the platform to the one built here. Both need
        // the same revision: registers() takes the peripheral base from the fixture's board while
        // the mapping goes to the new one.
        board.uninstall();
        emu::board loaded(0x00a02082, options);
        loaded.install();
        memory m = dma_memory(4096);
        control_block(m.words, TI_SRC_INC | TI_DEST_INC, m.bus + 256, m.bus + 1024, 64);
        volatile reg32 *ch = registers(dma_channel(5));
        ch[DMA_CONBLK_AD] = m.bus;
        const emu::picos start = loaded.now();
        ch[DMA_CS] = DMA_ACTIVE;
        while (ch[DMA_CS] & DMA_ACTIVE) {
        }
        const emu::picos took = loaded.now() - start;
        loaded.uninstall();
        board.install();
        return took;
    };
    const emu::picos free_bus = copy_time(0, 1);
    std::vector<emu::picos> loaded;
    for (uint64_t seed = 1; seed <= 8; ++seed)
        loaded.push_back(copy_time(emu::us(40), seed) - free_bus);
    // Seeds start at 1, so seed 3 is loaded[2].
    EXPECT_EQ(copy_time(emu::us(40), 3) - free_bus, loaded[2]) << "the same seed, the same delays";
    for (emu::picos extra : loaded)
        EXPECT_LE(extra, emu::us(40) + emu::ns(200)) << "one burst: the block's transfers, one wait";
    // At least one of the eight seeds must add more than 5 µs; without this, a board that added no
    // delay would pass the upper bound.
    EXPECT_GT(*std::max_element(loaded.begin(), loaded.end()), emu::us(5));
}

} // namespace
