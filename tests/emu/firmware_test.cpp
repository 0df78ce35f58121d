/*
 * Sends memory requests to the emulated firmware and checks its answers. Most tests go through the
 * fixture's property(), which returns a single answer word, while message_answers issues the ioctl
 * itself to see the whole message. A block has an ordered life: ALLOCATE gives a handle, LOCK
 * turns the handle into a bus address, and UNLOCK must come before RELEASE. In a bus address the
 * top two bits are the alias and the low 30 bits the physical address, so the tests mask one or
 * the other.
 */
#include "board_fixture.h"

using namespace emu_test;

namespace {

// ALLOCATE takes bytes, alignment and flags; the others take a handle. Zero means failure from
// ALLOCATE and LOCK but success from UNLOCK and RELEASE, so expectations flip between tags.
constexpr uint32_t ALLOCATE = 0x3000C, LOCK = 0x3000D, UNLOCK = 0x3000E, RELEASE = 0x3000F;

class firmware : public board_test {};

struct alias_case {
    uint32_t flags, alias;
};

void PrintTo(const alias_case &c, std::ostream *out) { *out << "flags 0x" << std::hex << c.flags; }

class firmware_flags : public board_test, public ::testing::WithParamInterface<alias_case> {};

TEST_P(firmware_flags, allocate_lock_unlock_release_with_the_flags_bus_alias)
{
    const auto [flags, alias] = GetParam();
    const uint32_t handle = property(ALLOCATE, {10000, 4096, flags});
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(board.held().blocks, 1);
    const uint32_t bus = property(LOCK, {handle});
    EXPECT_EQ(bus & 0xC0000000, alias);
    EXPECT_EQ(bus % 4096, 0u);
    EXPECT_LT(bus & 0x3FFFFFFF, 0x3F000000u) << "in SDRAM";
    EXPECT_EQ(board.held().locked, 1);
    EXPECT_EQ(property(UNLOCK, {handle}), 0u);
    EXPECT_EQ(property(RELEASE, {handle}), 0u);
    // A default held_resources means nothing is held, so a leftover block or lock fails here.
    EXPECT_EQ(board.held(), emu::held_resources{});
}

// Bits 0x4 and 0x8 together pick the alias. The last two cases add 0x10, 0x1 and 0x40 to show that
// these leave it alone.
INSTANTIATE_TEST_SUITE_P(aliases, firmware_flags,
                         ::testing::Values(alias_case{0x0, 0x00000000}, alias_case{0x4, 0xC0000000},
                                           alias_case{0x8, 0x80000000}, alias_case{0xC, 0x40000000},
                                           alias_case{0x4 | 0x10, 0xC0000000}, alias_case{0x1 | 0x40, 0}));

TEST_F(firmware, bad_handles_are_answered_with_failure)
{
    EXPECT_EQ(property(LOCK, {77}), 0u);
    EXPECT_NE(property(UNLOCK, {77}), 0u);
    EXPECT_NE(property(RELEASE, {77}), 0u);
    const uint32_t handle = property(ALLOCATE, {4096, 4096, 4});
    EXPECT_NE(property(UNLOCK, {handle}), 0u) << "not locked";
    property(LOCK, {handle});
    EXPECT_NE(property(RELEASE, {handle}), 0u) << "a locked block stays";
    property(UNLOCK, {handle});
    EXPECT_EQ(property(RELEASE, {handle}), 0u);
    EXPECT_EQ(property(LOCK, {handle}), 0u) << "released";
}

TEST_F(firmware, refuses_what_does_not_fit_or_is_not_a_power_of_two)
{
    // The refusals are an empty block, 1 GiB, which exceeds the 0x3F000000 bytes below the
    // peripherals, and an alignment of 3000.
    EXPECT_EQ(property(ALLOCATE, {0, 4096, 4}), 0u);
    EXPECT_EQ(property(ALLOCATE, {1u << 30, 4096, 4}), 0u);
    EXPECT_EQ(property(ALLOCATE, {4096, 3000, 4}), 0u);
    EXPECT_EQ(board.held().blocks, 0);
}

TEST_F(firmware, blocks_are_distinct_and_aligned)
{
    const uint32_t a = property(LOCK, {property(ALLOCATE, {5000, 4096, 4})});
    const uint32_t b = property(LOCK, {property(ALLOCATE, {100, 65536, 4})});
    EXPECT_EQ(b % 65536, 0u);
    // Sizes count in whole pages here: 5000 bytes take 8192 and 100 take 4096. Either block may
    // lie lower.
    EXPECT_TRUE(b >= a + 8192 || b + 4096 <= a);
}

// A firmware whose heap others use: blocks land anywhere in its pool,
// still aligned, apart and under the flags' alias, and a released place
// can be handed out again.
emu::board_options scattered(uint64_t seed)
{
    emu::board_options options;
    options.firmware_placement_seed = seed;
    return options;
}

class scattered_firmware : public board_test {
protected:
    // The page-bit check below depends on where blocks land, so a different seed may change its
    // outcome.
    scattered_firmware() : board_test(0x00a02082, scattered(7)) {}
};

TEST_F(scattered_firmware, blocks_land_apart_anywhere_in_the_pool_under_the_flags_alias)
{
    constexpr uint32_t pool_end = 0x3F000000, pool_base = pool_end - (64u << 20);  // 64 MB below the peripherals
    uint32_t low_bits_seen = 0;
    std::vector<std::pair<uint32_t, uint32_t>> taken;  // physical, bytes
    for (int i = 0; i < 16; i++) {
        // Sizes cycle through one, two and three pages. No block is released, so each new one is
        // compared with all earlier ones.
        const uint32_t bytes = 4096u * static_cast<uint32_t>(1 + i % 3);
        const uint32_t flags = i % 2 ? 0x4 : 0xC;
        const uint32_t bus = property(LOCK, {property(ALLOCATE, {bytes, 4096, flags})});
        ASSERT_NE(bus, 0u);
        EXPECT_EQ(bus & 0xC0000000, flags == 0x4 ? 0xC0000000u : 0x40000000u);
        const uint32_t physical = bus & 0x3FFFFFFF;
        EXPECT_EQ(physical % 4096, 0u);
        EXPECT_GE(physical, pool_base);
        EXPECT_LE(physical + bytes, pool_end);
        for (const auto &[other, other_bytes] : taken)
            EXPECT_TRUE(physical >= other + other_bytes || physical + bytes <= other) << std::hex << physical;
        taken.emplace_back(physical, bytes);
        low_bits_seen |= physical - pool_base;
    }
    // The expected value is 0x3FFF000, bits 12 to 25. Equality also proves that no offset had a
    // bit below the page size.
    EXPECT_EQ(low_bits_seen, (64u << 20) - 4096) << "every page bit of the pool in some address";
}

TEST_F(scattered_firmware, a_pool_too_full_for_a_drawn_place_still_hands_out_what_fits)
{
    // This leaves exactly two pages. The 8192-byte request fits only if they adjoin, so the large
    // block must sit at one end of the pool; at offset 4096 it would strand one page on each side.
    const uint32_t most = property(ALLOCATE, {(64u << 20) - 8192, 4096, 4});
    ASSERT_NE(most, 0u);
    EXPECT_NE(property(ALLOCATE, {8192, 4096, 4}), 0u);
    EXPECT_EQ(property(ALLOCATE, {4096, 4096, 4}), 0u);
}

TEST_F(firmware, the_zero_flag_clears_the_block_and_other_blocks_hold_stale_data)
{
    // The two flag values differ only in 0x10, so the contents of the block depend on that bit
    // alone.
    for (uint32_t flags : {0x4u, 0x14u}) {
        const uint32_t bus = property(LOCK, {property(ALLOCATE, {4096, 4096, flags})});
        const auto *words = static_cast<const uint32_t *>(map(bus & 0x3FFFFFFF, 4096));
        EXPECT_EQ(words[100] == 0, (flags & 0x10) != 0) << "flags " << flags;
    }
}

TEST_F(firmware, message_answers)
{
    // Nine words make 36 bytes: total size, request code 0, tag, buffer size, request length,
    // three values and the end tag. The answer overwrites words 1 and 4 and the values.
    uint32_t message[] = {36, 0, ALLOCATE, 12, 12, 4096, 4096, 4, 0};
    const int fd = sys::current().open("/dev/vcio", O_RDONLY);
    ASSERT_EQ(sys::current().ioctl(fd, MBOX_PROPERTY, message), 0);
    EXPECT_EQ(message[1], 0x80000000u) << "success";
    EXPECT_EQ(message[4], 0x80000004u) << "response bit and length";

    uint32_t unknown[] = {28, 0, 0x00010001, 4, 4, 0x1234, 0};
    ASSERT_EQ(sys::current().ioctl(fd, MBOX_PROPERTY, unknown), 0);
    EXPECT_EQ(unknown[1], 0x80000000u);
    EXPECT_EQ(unknown[4], 4u) << "unknown tags are not answered";
    EXPECT_EQ(unknown[5], 0x1234u);

    uint32_t not_a_request[] = {28, 1, LOCK, 4, 4, 1, 0};
    ASSERT_EQ(sys::current().ioctl(fd, MBOX_PROPERTY, not_a_request), 0);
    EXPECT_EQ(not_a_request[1], 0x80000001u);

    // The tag claims 400 bytes inside a 24-byte message. As with the bad request code above, the
    // ioctl still returns 0 and the error shows only in word 1.
    uint32_t overrunning[] = {24, 0, LOCK, 400, 4, 1};
    ASSERT_EQ(sys::current().ioctl(fd, MBOX_PROPERTY, overrunning), 0);
    EXPECT_EQ(overrunning[1], 0x80000001u);

    uint32_t too_short[] = {4, 0, 0};
    EXPECT_EQ(sys::current().ioctl(fd, MBOX_PROPERTY, too_short), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sys::current().ioctl(fd, 0xC0046401, message), -1);
    EXPECT_EQ(errno, ENOTTY);
    // The request of the other pointer width is not this process's.
    EXPECT_EQ(sys::current().ioctl(fd, MBOX_PROPERTY ^ 0x000C0000, message), -1);
    EXPECT_EQ(errno, ENOTTY);
    sys::current().close(fd);
}

TEST_F(firmware, a_refused_tag_answers_its_failure_value)
{
    // The fault names the LOCK tag, so the ALLOCATE that follows still succeeds.
    board.inject({emu::call::firmware, "", LOCK});
    const uint32_t handle = property(ALLOCATE, {4096, 4096, 4});
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(property(LOCK, {handle}), 0u);
    board.inject({emu::call::firmware, "", ALLOCATE, 0, 1});
    EXPECT_EQ(property(ALLOCATE, {4096, 4096, 4}), 0u);
    EXPECT_NE(property(ALLOCATE, {4096, 4096, 4}), 0u) << "refused once only";
}

} // namespace
