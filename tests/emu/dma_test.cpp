#include "board_fixture.h"

using namespace emu_test;

namespace {

class dma : public board_test {
protected:
    volatile reg32 *channel = registers(dma_channel(5));
    memory mem = dma_memory(8192);
    uint32_t *source = mem.words + 64;   // 256 bytes on
    uint32_t *dest = mem.words + 1024;   // 4096 bytes on
    uint32_t bus_of(const uint32_t *p) const { return mem.bus + uint32_t((p - mem.words) * 4); }

    void start(const uint32_t *block)
    {
        channel[DMA_CS] = DMA_RESET;
        channel[DMA_CONBLK_AD] = bus_of(block);
        channel[DMA_CS] = DMA_ACTIVE;
    }
    void wait_while_active()
    {
        while (channel[DMA_CS] & DMA_ACTIVE) {
        }
    }
};

TEST_F(dma, copies_memory_and_runs_a_chained_second_block)
{
    for (int i = 0; i < 16; ++i)
        source[i] = 0x1000 + i;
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

TEST_F(dma, end_and_int_clear_by_writing_one)
{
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
        {"SDRAM outside every firmware block", 0xC0001000},
        {"a peripheral address where no block is", 0x7E000000},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        control_block(mem.words, TI_SRC_INC | TI_DEST_INC, c.source, bus_of(dest), 16);
        start(mem.words);
        wait_while_active();
        EXPECT_EQ(channel[DMA_CS] & DMA_ERROR, DMA_ERROR);
        EXPECT_EQ(channel[DMA_DEBUG] & 7, 4u) << "READ_ERROR";
        channel[DMA_DEBUG] = 4;
        EXPECT_EQ(channel[DMA_CS] & DMA_ERROR, 0u) << "cleared with the DEBUG flag";
    }
}

TEST_F(dma, a_block_whose_bus_range_is_broken_fails_to_load)
{
    control_block(mem.words, TI_SRC_INC | TI_DEST_INC, bus_of(source), bus_of(dest), 16);
    board.make_bus_error(mem.bus, 8192);
    start(mem.words);
    wait_while_active();
    EXPECT_EQ(channel[DMA_CS] & DMA_ERROR, DMA_ERROR);
    EXPECT_EQ(channel[DMA_DEBUG] & 7, 4u);
}

TEST_F(dma, an_unlocked_block_is_not_reachable)
{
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
    EXPECT_EQ(copy_time(emu::us(40), 3) - free_bus, loaded[2]) << "the same seed, the same delays";
    for (emu::picos extra : loaded)
        EXPECT_LE(extra, emu::us(40) + emu::ns(200)) << "one burst: the block's transfers, one wait";
    EXPECT_GT(*std::max_element(loaded.begin(), loaded.end()), emu::us(5));
}

} // namespace
