/*
 * Programs the SMI registers by hand and judges the result by the edges recorded on the GPIO pins,
 * the status bits and the guest errors. Most bursts go through send, which writes settings, length
 * and words before START; the DMA tests let a channel fill the FIFO instead. Expected times are
 * counted in SMI clock cycles from the first edge on the data lines, so the delay between START
 * and the first transfer does not matter. Fixtures that need a different board pass their options
 * to the base constructor, because the board is built there.
 */
#include "smi_bus.h"

using namespace emu_test;

namespace {

using emu::picos;

// A burst of CPU-written words: the settings of device 0, CS, L, the
// words, START.
void send(volatile reg32 *smi, uint32_t settings, uint32_t cs, uint32_t transfers, const std::vector<uint32_t> &words)
{
    // The settings come first because a write to them during a burst is refused, and START last so
    // that the words are already queued. Nothing here waits for room in the FIFO, so a long list
    // would lose words; an empty list leaves the burst active, waiting for data.
    smi[SMI_DSW0] = settings;
    smi[SMI_CS] = SMI_ENABLE | SMI_WRITE | cs;
    smi[SMI_L] = transfers;
    for (uint32_t w : words)
        smi[SMI_D] = w;
    smi[SMI_CS] = SMI_ENABLE | SMI_WRITE | cs | SMI_START;
}

// `step` is setup + strobe + hold, plus pace where pace applies: 3 + 5 + 2 + 4 = 14, or 10 when
// the board paces only with WPACEALL and the bit is clear.
struct timing_case {
    const char *what;
    uint32_t setup, strobe, hold, pace;
    bool paceall;
    emu::smi_pace mode;
    int step;  // cycles from one transfer's start to the next
};

void PrintTo(const timing_case &c, std::ostream *out) { *out << c.what; }

class smi_timing : public smi_bus, public ::testing::WithParamInterface<timing_case> {
protected:
    // The lambda runs before smi_bus is constructed. GetParam may be called that early because it
    // is a static member that does not need its own base to exist yet.
    smi_timing() : smi_bus([] {
        emu::board_options o;
        o.smi.pace = GetParam().mode;
        return o;
    }()) {}
};

// SD0 goes 1, 0, 1: an edge at each transfer's start, and low once the
// last transfer's hold ends. SWE is low for the strobe part of each.
TEST_P(smi_timing, a_write_holds_its_data_for_setup_strobe_and_hold_then_waits_pace)
{
    const timing_case &c = GetParam();
    wire(8);
    send(smi, dsw(c.setup, c.strobe, c.hold, c.pace) | (c.paceall ? smi_reg::DSW_WPACEALL.mask() : 0), 0, 3,
         {1, 0, 1});
    ASSERT_TRUE(wait_done());
    EXPECT_FALSE(smi[SMI_CS] & SMI_ACTIVE);

    const auto &sd0 = board.gpio_pin(8).edges();
    ASSERT_EQ(sd0.size(), 4u);
    const picos start = sd0[0].time;
    // The last edge comes when the hold ends, without the pace. For 3+5+2 with pace 4 the four
    // edges are due at cycles 0, 14, 28 and 38.
    const int length = int(c.setup + c.strobe + c.hold);
    const double expected[] = {0, double(c.step), 2.0 * c.step, 2.0 * c.step + length};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sd0[i].level, i % 2 == 0) << "edge " << i;
        // A cycle of 9.6 MHz is 104166.67 ps, so edge times are rounded; the 2 ps margin covers
        // that and nothing near a whole cycle.
        EXPECT_NEAR(double(sd0[i].time - start), expected[i] * smi_cycle, 2.0) << "edge " << i;
    }
    std::vector<emu::edge> swe;  // after the high it sat at from its selection on
    // Edges at `start` itself must count: with a setup of 0 the strobe falls together with the
    // first data edge.
    for (const emu::edge &e : board.gpio_pin(7).edges())
        if (e.time >= start)
            swe.push_back(e);
    ASSERT_EQ(swe.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        // Even edges are falls at the end of setup, odd ones rises a strobe later. For 3+5+2 with
        // pace 4 that gives 3, 8, 17, 22, 31 and 36. With a strobe alone, one transfer's rise and
        // the next one's fall share a time, yet both are expected in the record.
        const double at = double(i / 2) * c.step + c.setup + (i % 2 ? c.strobe : 0);
        EXPECT_EQ(swe[i].level, i % 2 == 1) << "strobe edge " << i;
        EXPECT_NEAR(double(swe[i].time - start), at * smi_cycle, 2.0) << "strobe edge " << i;
    }
    EXPECT_TRUE(board.gpio_pin(7).level()) << "the strobe is active low";
    EXPECT_TRUE(board.guest_errors().empty()) << board.guest_errors()[0].what;
}

// The last two cases differ only in WPACEALL. Tests are named by index because `what` holds spaces
// and signs that a test name may not contain.
INSTANTIATE_TEST_SUITE_P(
    settings, smi_timing,
    ::testing::Values(timing_case{"1+2+1, no pace", 1, 2, 1, 0, false, emu::smi_pace::every_transfer, 4},
                      timing_case{"3+5+2, pace 4", 3, 5, 2, 4, false, emu::smi_pace::every_transfer, 14},
                      timing_case{"strobe alone", 0, 1, 0, 0, false, emu::smi_pace::every_transfer, 1},
                      timing_case{"pace only with WPACEALL, clear", 3, 5, 2, 4, false, emu::smi_pace::paceall_only, 10},
                      timing_case{"pace only with WPACEALL, set", 3, 5, 2, 4, true, emu::smi_pace::paceall_only, 14}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

struct packing_case {
    const char *what;
    uint32_t width;  // WWIDTH
    bool pxldat;
    uint32_t transfers;
    // `values` holds the expected bus level of each transfer in order, one entry per transfer.
    std::vector<uint32_t> words, values;
    uint32_t left;  // words still in the FIFO after the burst
};

void PrintTo(const packing_case &c, std::ostream *out) { *out << c.what; }

class smi_packing : public smi_bus, public ::testing::WithParamInterface<packing_case> {};

TEST_P(smi_packing, each_transfer_puts_its_width_on_sd0_upwards_the_first_of_a_word_in_its_low_bits)
{
    const packing_case &c = GetParam();
    // All 18 lines are wired even for narrow widths, so that a bit spilling above the width would
    // show.
    wire(18);
    send(smi, dsw(1, 2, 1, 0, c.width), c.pxldat ? SMI_PXLDAT : 0, c.transfers, c.words);
    ASSERT_TRUE(wait_done());
    // SD0 alone will not do: a first value such as 0x1234 leaves it low. Each case's first value
    // must be non-zero, or no line would mark the start.
    picos start = emu::never;  // the first transfer's, on whichever line it changes
    for (int k = 0; k < 18; ++k)
        if (const picos t = first_edge(board.gpio_pin(8 + k)); t >= 0)
            start = std::min(start, t);
    ASSERT_NE(start, emu::never);
    // A transfer takes 1 + 2 + 1 = 4 cycles, so cycle 4i + 2 is the middle of its strobe, well
    // away from any change on the bus.
    for (size_t i = 0; i < c.values.size(); ++i)
        EXPECT_EQ(bus_at(start + picos((4.0 * i + 2) * smi_cycle)), c.values[i]) << "transfer " << i;
    EXPECT_EQ(bus_at(start + picos(4.0 * c.values.size() * smi_cycle) + 1), 0u) << "an idle bus is low";
    // With L 3 and packed bytes, the first word supplies all three transfers and its fourth byte
    // is dropped, so the second word is still queued: one left.
    EXPECT_EQ(smi[SMI_FD] & 0x3F, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    widths, smi_packing,
    ::testing::Values(
        packing_case{"8 bits packed", 0, true, 8, {0x04030281, 0x00FF0080},
                     {0x81, 0x02, 0x03, 0x04, 0x80, 0, 0xFF, 0}, 0},
        packing_case{"16 bits packed", 1, true, 2, {0xBEEF1234}, {0x1234, 0xBEEF}, 0},
        packing_case{"8 bits, a word each", 0, false, 2, {0xFFFF0081, 0x7E}, {0x81, 0x7E}, 0},
        packing_case{"16 bits, a word each", 1, false, 1, {0x00011234}, {0x1234}, 0},
        packing_case{"18 bits", 2, false, 2, {0xFFFFFFFF, 0x20001}, {0x3FFFF, 0x20001}, 0},
        packing_case{"9 bits", 3, false, 1, {0xFFFF}, {0x1FF}, 0},
        packing_case{"L ends inside a word: its other transfers are dropped", 0, true, 3, {0x04030201, 0x05},
                     {0x01, 0x02, 0x03}, 1}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(smi_bus, the_data_lines_hold_between_transfers_and_wait_with_their_value_for_late_data)
{
    wire(8);
    // Four transfers but one word: the first goes out and the burst then stalls on an empty FIFO.
    send(smi, dsw(1, 2, 1, 0), 0, 4, {0x0F});
    board.run_for(emu::us(50));
    EXPECT_TRUE(smi[SMI_CS] & SMI_ACTIVE) << "three transfers wait for their data";
    EXPECT_EQ(board.gpio_pin(8).edges().size(), 1u);
    EXPECT_EQ(bus_at(board.now(), 8), 0x0Fu);
    smi[SMI_D] = 0x0F;
    smi[SMI_D] = 0x0F;
    // SD2 and SD3 fall when this transfer starts, SD0 and SD1 when it ends. The repeated 0x0F
    // before it must add no edges, so each line still totals two.
    smi[SMI_D] = 0x03;
    ASSERT_TRUE(wait_done());
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(board.gpio_pin(8 + k).edges().size(), 2u) << "SD" << k << ": high for the burst, then low";
    EXPECT_EQ(bus_at(board.now(), 8), 0u);
}

TEST_F(smi_bus, a_dma_channel_on_request_line_4_keeps_the_fifo_below_reqw_filled)
{
    wire(8);
    constexpr uint32_t words = 64;
    memory mem = dma_memory(4096);
    // The control block takes the first 8 words, 32 bytes, so the data starts at word 8, which is
    // mem.bus + 32 for the DMA. The values 1 to 64 fit 8 lines and differ from one transfer to the
    // next, so a lost or doubled word shows.
    for (uint32_t i = 0; i < words; ++i)
        mem.words[8 + i] = i + 1;
    control_block(mem.words, TI_DEST_DREQ | ti_permap(DREQ_SMI) | TI_SRC_INC | TI_WAIT_RESP, mem.bus + 32, SMI_D_BUS,
                  4 * words);
    smi[SMI_DSW0] = dsw(1, 2, 1, 0);
    smi[SMI_CS] = SMI_ENABLE | SMI_WRITE;
    smi[SMI_L] = words;
    smi[SMI_DC] = dc(8);
    volatile reg32 *dma = registers(dma_channel(5));
    dma[DMA_CONBLK_AD] = mem.bus;
    dma[DMA_CS] = DMA_ACTIVE;
    board.run_for(emu::us(20));
    EXPECT_EQ(smi[SMI_FD] & 0x3F, 8u) << "the DMA fills the FIFO up to REQW before the start";
    // At 8 words the FIFO is neither empty nor full, so only the flag for room is set.
    EXPECT_EQ(smi[SMI_CS] & (SMI_TXW | SMI_TXD | SMI_TXE), SMI_TXD);

    smi[SMI_CS] = SMI_ENABLE | SMI_WRITE | SMI_START;
    ASSERT_TRUE(wait_done());
    EXPECT_TRUE(dma[DMA_CS] & DMA_END);
    // The field from bit 8 up keeps the highest level reached while the low bits give the present
    // one, hence 8 << 8 with nothing queued.
    EXPECT_EQ(smi[SMI_FD], 8u << 8) << "empty, and it never held more than REQW";
    // SD0 marks the start because the first value is 1.
    const picos start = first_edge(board.gpio_pin(8));
    for (uint32_t i = 0; i < words; ++i)
        ASSERT_EQ(bus_at(start + picos((4.0 * i + 2) * smi_cycle), 8), i + 1) << "transfer " << i;
    EXPECT_TRUE(board.guest_errors().empty()) << board.guest_errors()[0].what;
}

TEST_F(smi_bus, without_dmaen_there_is_no_request)
{
    // REQW stays at 8, so the empty FIFO is below its request level and only the missing DMAEN
    // holds the request back.
    smi[SMI_DC] = dc(8) & ~smi_reg::DC_DMAEN.mask();
    memory mem = dma_memory(4096);
    control_block(mem.words, TI_DEST_DREQ | ti_permap(DREQ_SMI) | TI_SRC_INC, mem.bus + 32, SMI_D_BUS, 64);
    volatile reg32 *dma = registers(dma_channel(5));
    dma[DMA_CONBLK_AD] = mem.bus;
    dma[DMA_CS] = DMA_ACTIVE;
    board.run_for(emu::us(20));
    EXPECT_EQ(smi[SMI_FD] & 0x3F, 0u);
    // Still active after 20 us: the channel is waiting for a request, not finished.
    EXPECT_TRUE(dma[DMA_CS] & DMA_ACTIVE);
}

// Each word waits for a bus that the ARM and the GPU load: up to 20 us,
// a quarter of it while the SMI signals panic.
class smi_contention : public smi_bus {
protected:
    smi_contention() : smi_bus([] {
        emu::board_options o;
        o.bus_contention = emu::us(20);
        return o;
    }()) {}

    // Returns the longest time between two level changes on SD0. The words alternate 1 and 0, so
    // every transfer changes the line and a late word appears as a long gap. The last word is 0,
    // so the end of the burst adds no edge and 64 words give exactly 64 edges.
    picos longest_gap(uint32_t panicw)
    {
        wire(8);
        constexpr uint32_t words = 64;
        memory mem = dma_memory(4096);
        for (uint32_t i = 0; i < words; ++i)
            mem.words[8 + i] = i % 2 ? 0 : 1;
        control_block(mem.words, TI_DEST_DREQ | ti_permap(DREQ_SMI) | TI_SRC_INC, mem.bus + 32, SMI_D_BUS, 4 * words);
        // A request level of one word leaves almost no reserve in the FIFO, so waits for the bus
        // reach the pin instead of being absorbed.
        smi[SMI_DC] = dc(1, panicw);
        // START comes before the DMA channel here; the burst waits with an empty FIFO until the
        // first word arrives.
        send(smi, dsw(1, 2, 1, 0), 0, words, {});
        volatile reg32 *dma = registers(dma_channel(5));
        dma[DMA_CONBLK_AD] = mem.bus;
        dma[DMA_CS] = DMA_ACTIVE;
        EXPECT_TRUE(wait_done());
        const auto &edges = board.gpio_pin(8).edges();
        EXPECT_EQ(edges.size(), words);
        picos longest = 0;
        for (size_t i = 1; i < edges.size(); ++i)
            longest = std::max(longest, edges[i].time - edges[i - 1].time);
        return longest;
    }
};

TEST_F(smi_contention, panicw_shortens_the_dmas_wait_for_the_bus)
{
    // A quarter of the 20 us bound is 5 us; the extra 1 us leaves room for the transfer itself,
    // about 0.42 us.
    EXPECT_LE(longest_gap(1), emu::us(5) + emu::us(1));
}

TEST_F(smi_contention, without_panic_a_word_can_wait_the_whole_bound)
{
    // The bound is a maximum, not a fixed wait, so the test asks only that the longest of the 63
    // gaps exceed half of it, which is beyond what panic allows.
    EXPECT_GT(longest_gap(0), emu::us(10));
}

TEST_F(smi_bus, settings_written_while_active_are_refused_with_seterr)
{
    wire(8);
    send(smi, dsw(1, 2, 1, 0), 0, 2, {});  // waits for data: ACTIVE
    ASSERT_TRUE(smi[SMI_CS] & SMI_ACTIVE);
    smi[SMI_DSW0] = dsw(5, 5, 5, 5);
    EXPECT_EQ(smi[SMI_DSW0], dsw(1, 2, 1, 0));
    EXPECT_TRUE(smi[SMI_CS] & SMI_SETERR);
    ASSERT_EQ(board.guest_errors().size(), 1u);
    EXPECT_EQ(board.guest_errors()[0].what, "SMI: DSW0 written while ACTIVE; ignored, SETERR set");
    // ENABLE must be written again along with SETERR: clearing it would end the burst, and ACTIVE
    // is checked next.
    smi[SMI_CS] = SMI_ENABLE | SMI_WRITE | SMI_SETERR;
    EXPECT_FALSE(smi[SMI_CS] & SMI_SETERR) << "write 1 to clear";
    EXPECT_TRUE(smi[SMI_CS] & SMI_ACTIVE);
}

TEST_F(smi_bus, a_start_with_the_clock_off_is_named_and_waits_for_the_clock)
{
    // Only the pin is selected; wire would start the clock as well.
    select(8, ALT1);
    send(smi, dsw(1, 2, 1, 0), 0, 1, {1});
    ASSERT_EQ(board.guest_errors().size(), 1u);
    EXPECT_EQ(board.guest_errors()[0].what, "SMI: START with the SMI clock stopped; the transfers wait for it");
    board.run_for(emu::us(50));
    EXPECT_TRUE(board.gpio_pin(8).edges().empty());
    // No second START is given: the burst already accepted runs once the clock does, and its
    // single 1 raises and lowers SD0.
    start_clock(CM_SMICTL, 2);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(board.gpio_pin(8).edges().size(), 2u);
}

struct misuse_case {
    const char *what;
    uint32_t cs;  // with ENABLE and WRITE cleared where the case says
    uint32_t transfers;
    std::vector<uint32_t> words;
    int starts;
    std::string error;
    uint32_t status;  // DONE and ACTIVE after it
};

void PrintTo(const misuse_case &c, std::ostream *out) { *out << c.what; }

class smi_misuse : public smi_bus, public ::testing::WithParamInterface<misuse_case> {};

TEST_P(smi_misuse, is_named_as_a_guest_error)
{
    const misuse_case &c = GetParam();
    wire(8);
    smi[SMI_DSW0] = dsw(1, 2, 1, 0);
    smi[SMI_CS] = c.cs;
    smi[SMI_L] = c.transfers;
    for (uint32_t w : c.words)
        smi[SMI_D] = w;
    // For START while ACTIVE, L is 2 with one word queued, so the first burst cannot finish before
    // the second START. The full FIFO case has no START, so nothing drains and the last of its 33
    // words finds no room.
    for (int i = 0; i < c.starts; ++i)
        smi[SMI_CS] = c.cs | SMI_START;
    ASSERT_FALSE(board.guest_errors().empty());
    // The last error is compared, since the misuse is the last thing the case does.
    EXPECT_EQ(board.guest_errors().back().what, c.error);
    EXPECT_EQ(smi[SMI_CS] & (SMI_DONE | SMI_ACTIVE), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    cases, smi_misuse,
    ::testing::Values(misuse_case{"START with ENABLE clear", SMI_WRITE, 1, {1}, 1,
                                  "SMI: START with ENABLE clear; nothing starts", 0},
                      misuse_case{"START while ACTIVE", SMI_ENABLE | SMI_WRITE, 2, {1}, 2,
                                  "SMI: START while ACTIVE; ignored", SMI_ACTIVE},
                      misuse_case{"START with L 0", SMI_ENABLE | SMI_WRITE, 0, {1}, 1,
                                  "SMI: START with L 0; nothing to send", SMI_DONE},
                      misuse_case{"START of reads", SMI_ENABLE, 1, {1}, 1,
                                  "SMI: START of read transfers, which are not modelled; nothing starts", 0},
                      misuse_case{"a word into a full FIFO", SMI_ENABLE | SMI_WRITE, 1, std::vector<uint32_t>(33, 1),
                                  0, "SMI: D written with the FIFO full; the word is lost", 0}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(smi_bus, a_transfer_of_no_cycles_takes_one)
{
    wire(8);
    // Both transfers have no length, yet the error is expected once. SD0 rises for the 1 and falls
    // one cycle later for the 0, which also leaves nothing to lower at the end.
    send(smi, dsw(0, 0, 0, 0), 0, 2, {1, 0});
    ASSERT_TRUE(wait_done());
    ASSERT_EQ(board.guest_errors().size(), 1u);
    EXPECT_NE(board.guest_errors()[0].what.find("a write transfer of no cycles"), std::string::npos);
    const auto &sd0 = board.gpio_pin(8).edges();
    ASSERT_EQ(sd0.size(), 2u);
    EXPECT_NEAR(double(sd0[1].time - sd0[0].time), smi_cycle, 2.0);
}

class smi_parameters : public smi_bus {
protected:
    // A FIFO of 8 words and an L of 16 bits, so that the limits tested below can only come from
    // the options.
    smi_parameters() : smi_bus([] {
        emu::board_options o;
        o.smi.fifo_words = 8;
        o.smi.length_bits = 16;
        return o;
    }()) {}
};

TEST_F(smi_parameters, the_fifo_depth_and_the_width_of_l_are_the_boards)
{
    EXPECT_EQ(smi[SMI_CS] & (SMI_TXD | SMI_TXE), SMI_TXD | SMI_TXE);
    for (int i = 0; i < 8; ++i)
        smi[SMI_D] = 1;
    EXPECT_EQ(smi[SMI_CS] & (SMI_TXD | SMI_TXE), 0u) << "full";
    // Eight words queued and a peak of eight: 0x808.
    EXPECT_EQ(smi[SMI_FD], 8u | 8u << 8);
    EXPECT_TRUE(board.guest_errors().empty());
    smi[SMI_D] = 1;
    EXPECT_EQ(board.guest_errors().size(), 1u) << "the ninth word is lost";
    smi[SMI_CS] = SMI_CLEAR;
    // The peak in the upper field survives CLEAR; only the present level returns to 0.
    EXPECT_EQ(smi[SMI_FD], 8u << 8) << "CLEAR empties the FIFO";

    // One bit above the 16 is set, so 0x12345 is kept as 0x2345.
    smi[SMI_L] = 0x12345;
    EXPECT_EQ(smi[SMI_L], 0x2345u);
    EXPECT_EQ(board.guest_errors().back().what, "SMI: L written with bits above its 16 bits; they are lost");
}

TEST_F(smi_bus, clearing_enable_ends_the_burst_with_the_bus_low)
{
    wire(8);
    // One word for three transfers keeps the burst active and holds 0xFF on the bus until ENABLE
    // is cleared.
    send(smi, dsw(1, 2, 1, 0), 0, 3, {0xFF});
    board.run_for(emu::us(10));
    ASSERT_EQ(bus_at(board.now(), 8), 0xFFu);
    smi[SMI_CS] = SMI_WRITE;
    // DONE stays clear too, so an abandoned burst is not reported as finished.
    EXPECT_EQ(smi[SMI_CS] & (SMI_ACTIVE | SMI_DONE), 0u);
    board.run_for(emu::us(1));
    EXPECT_EQ(bus_at(board.now(), 8), 0u);
}

TEST_F(smi_bus, alt1_routes_sd0_to_sd17_to_gpio_8_to_25_and_no_further)
{
    wire(18);
    // One pin past SD17, which wire leaves alone; its selection accounts for the single guest
    // error below.
    select(26, ALT1);
    // Width code 2 is 18 bits, and all of them are ones, so every data line must rise once and
    // fall once.
    send(smi, dsw(1, 2, 1, 0, 2), 0, 1, {0x3FFFF});
    ASSERT_TRUE(wait_done());
    for (int pin = 8; pin <= 25; ++pin) {
        EXPECT_EQ(board.gpio_pin(pin).edges().size(), 2u) << "GPIO " << pin;
        EXPECT_STREQ(board.pin_source(pin), "SMI");
    }
    EXPECT_TRUE(board.gpio_pin(26).edges().empty());
    EXPECT_EQ(board.gpio_pin(7).edges().size(), 3u) << "SWE: high from its selection on, then one strobe";
    EXPECT_STREQ(board.pin_source(7), "SMI");
    ASSERT_EQ(board.guest_errors().size(), 1u);
    EXPECT_EQ(board.guest_errors()[0].what,
              "GPIO 26: switched to ALT1, a function no model drives; the pin carries nothing");
}

TEST_F(smi_bus, registers_read_back_and_an_unknown_offset_is_named)
{
    EXPECT_EQ(smi[SMI_CS], SMI_TXD | SMI_TXE) << "after reset: empty FIFO, nothing else";
    smi[SMI_A] = 0xFFFFFFFF;
    // Of all ones, only bits 0-5 and 8-9 are kept: 0x3F | 0x300 = 0x33F.
    EXPECT_EQ(smi[SMI_A], 0x33Fu) << "address lines 0-5, device 8-9";
    smi[SMI_DC] = 0xFEFFFFFF;  // all but DMAP, which is not modelled
    // Bits 0-23 and bit 28 read back; the other bits written are dropped without a guest error.
    EXPECT_EQ(smi[SMI_DC], 0x10FFFFFFu);
    smi[SMI_DSW0 + 2] = 0x12345678;  // DSW1
    EXPECT_EQ(smi[SMI_DSW0 + 2], 0x12345678u);
    EXPECT_TRUE(board.guest_errors().empty());
    // The read itself raises the error and yields 0. The list was checked as empty just before, so
    // the one entry must come from here.
    EXPECT_EQ(smi[0x44 / 4], 0u);
    ASSERT_EQ(board.guest_errors().size(), 1u);
    EXPECT_EQ(board.guest_errors()[0].what, "SMI: read of offset 0x44, where there is no register");
}

} // namespace
