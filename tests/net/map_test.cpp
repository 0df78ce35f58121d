// Universes, slots and DDP offsets onto the outputs' LEDs.
#include "pixel_map.h"

#include <gtest/gtest.h>

using namespace ws2811net;

namespace {

using v = std::vector<uint8_t>;

std::vector<uint8_t> slots_of_pixels(int first, int n, int colours)
{
    std::vector<uint8_t> s;
    for (int i = first; i < first + n; i++)
        for (int c = 0; c < colours; c++)
            s.push_back(static_cast<uint8_t>(i + c * 64));
    return s;
}

TEST(PixelMap, pixels_never_straddle_universes)
{
    // 400 RGB LEDs: 170 + 170 + 60 over universes 5, 6 and 7; slots 511
    // and 512 of a full universe stay unused.
    output_layout l;
    l.count = 400;
    l.universe = 5;
    EXPECT_EQ(l.universes(), 3);
    pixel_map m({l});
    universe_hit hits[2];
    ASSERT_EQ(m.hits(6, hits), 1);
    EXPECT_EQ(hits[0].index, 1);
    EXPECT_EQ(m.hits(8, hits), 0);
    EXPECT_EQ(m.hits(4, hits), 0);
    std::vector<uint8_t> s(512, 0xEE);
    m.write_universe({0, 1}, s);
    EXPECT_EQ(m.pixels(0)[169], 0u);
    EXPECT_EQ(m.pixels(0)[170], 0xEEEEEEu);
    EXPECT_EQ(m.pixels(0)[339], 0xEEEEEEu);
    EXPECT_EQ(m.pixels(0)[340], 0u);
}

TEST(PixelMap, start_slot_and_colour_order)
{
    const struct {
        int colours, start_slot, ppu;
    } rows[] = {{3, 1, 170}, {3, 4, 20}, {4, 1, 128}, {4, 9, 20}};
    for (const auto &row : rows) {
        output_layout l;
        l.count = 20;
        l.colours = row.colours;
        l.start_slot = row.start_slot;
        l.pixels_per_universe = row.ppu;
        pixel_map m({l});
        std::vector<uint8_t> s(row.start_slot - 1, 0xFF); // slots before start_slot are not ours
        const auto px = slots_of_pixels(0, 20, row.colours);
        s.insert(s.end(), px.begin(), px.end());
        m.write_universe({0, 0}, s);
        const uint32_t r = 0, g = 64, b = 128, w = 192;
        const uint32_t want = (row.colours == 4 ? w << 24 : 0) | r << 16 | g << 8 | b;
        EXPECT_EQ(m.pixels(0)[0], want) << row.colours << " colours from slot " << row.start_slot;
        EXPECT_EQ(m.pixels(0)[1], want + 0x010101u + (row.colours == 4 ? 0x01000000u : 0));
    }
}

TEST(PixelMap, short_universes_leave_the_rest_unchanged)
{
    output_layout l;
    l.count = 10;
    pixel_map m({l});
    m.write_universe({0, 0}, std::vector<uint8_t>(30, 0x11));
    m.write_universe({0, 0}, std::vector<uint8_t>(7, 0x22)); // two whole pixels and one slot
    EXPECT_EQ(m.pixels(0)[1], 0x222222u);
    EXPECT_EQ(m.pixels(0)[2], 0x111111u);
    m.write_universe({0, 0}, {});
    EXPECT_EQ(m.pixels(0)[0], 0x222222u);
}

TEST(PixelMap, two_outputs_and_ddp_offsets)
{
    output_layout a, b;
    a.count = 4;
    b.count = 2;
    b.universe = 2;
    b.ddp_offset = 12;
    pixel_map m({a, b});
    // 18 bytes from offset 0: 4 pixels of a, then 2 of b.
    std::vector<uint8_t> data;
    for (int i = 0; i < 18; i++)
        data.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(m.write_ddp(0, data, 3), 3u);
    EXPECT_EQ(m.pixels(0)[0], 0x000102u);
    EXPECT_EQ(m.pixels(0)[3], 0x090A0Bu);
    EXPECT_EQ(m.pixels(1)[1], 0x0F1011u);
    // A packet that starts mid-pixel sets just the bytes it carries.
    EXPECT_EQ(m.write_ddp(13, v{0xAA, 0xBB}, 3), 2u);
    EXPECT_EQ(m.pixels(1)[0], 0x0CAABBu);
    // Beyond both outputs.
    EXPECT_EQ(m.write_ddp(18, v{1, 2, 3}, 3), 0u);
    EXPECT_EQ(m.write_ddp(0xFFFFFFFF, v{1, 2, 3}, 3), 0u);
}

TEST(PixelMap, ddp_rgbw_on_rgb_drops_white_and_rgb_on_rgbw_keeps_it)
{
    output_layout rgb, rgbw;
    rgb.count = 2;
    rgbw.count = 2;
    rgbw.colours = 4;
    rgbw.ddp_offset = 100;
    pixel_map m({rgb, rgbw});
    m.write_ddp(0, v{1, 2, 3, 4, 5, 6, 7, 8}, 4);
    EXPECT_EQ(m.pixels(0)[0], 0x010203u);
    EXPECT_EQ(m.pixels(0)[1], 0x050607u);
    m.write_ddp(100, v{1, 2, 3, 4, 5, 6, 7, 8}, 4);
    EXPECT_EQ(m.pixels(1)[1], 0x08050607u);
    m.write_ddp(100, v{9, 9, 9}, 3);
    EXPECT_EQ(m.pixels(1)[0], 0x04090909u);
    // Every bit of the white kept, the top one too.
    m.write_ddp(100, v{1, 2, 3, 0xFE}, 4);
    m.write_ddp(100, v{9, 9, 9}, 3);
    EXPECT_EQ(m.pixels(1)[0], 0xFE090909u);
}

TEST(PixelMap, a_ddp_packet_that_splits_a_pixel_keeps_no_old_bit_of_the_bytes_it_sets)
{
    // Every bit set first, then zeros from the middle of a pixel into the
    // next: the bytes written are 0 through and through, the rest all ones.
    output_layout rgb, rgbw;
    rgb.count = 2;
    rgbw.count = 2;
    rgbw.colours = 4;
    rgbw.ddp_offset = 100;
    pixel_map m({rgb, rgbw});
    m.write_ddp(0, v(6, 0xFF), 3);
    m.write_ddp(100, v(8, 0xFF), 4);
    const struct {
        uint32_t offset;
        size_t bytes;
        int pixel_bytes;
        size_t output;
        uint32_t first, second;
    } rows[] = {
        {1, 4, 3, 0, 0xFF0000u, 0x0000FFu},          // green, blue | red, green
        {103, 2, 4, 1, 0x00FFFFFFu, 0xFF00FFFFu},    // white | red
        {102, 3, 4, 1, 0x00FFFF00u, 0xFF00FFFFu},    // blue, white | red (after the row above)
    };
    for (const auto &row : rows) {
        m.write_ddp(row.offset, v(row.bytes, 0), row.pixel_bytes);
        EXPECT_EQ(m.pixels(row.output)[0], row.first) << "from byte " << row.offset;
        EXPECT_EQ(m.pixels(row.output)[1], row.second) << "from byte " << row.offset;
    }
}

// A reload hands the pixels of a string to its successor on the same
// pin, which may be longer or shorter.
TEST(PixelMap, pixels_set_from_a_longer_or_shorter_string_fit_the_output)
{
    output_layout four;
    four.count = 4;
    pixel_map m({four});
    m.set_pixels(0, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(m.pixels(0), (std::vector<uint32_t>{1, 2, 3, 4}));
    m.set_pixels(0, {7, 8});
    EXPECT_EQ(m.pixels(0), (std::vector<uint32_t>{7, 8, 0, 0}));
}

TEST(PixelMap, layout_problems)
{
    const struct {
        int count, colours, start_slot, ppu, universe;
        bool ok;
    } rows[] = {
        {170, 3, 1, 170, 1, true},    {170, 3, 3, 170, 1, true},  {170, 3, 4, 170, 1, false},
        {128, 4, 1, 128, 1, true},    {128, 4, 1, 129, 1, false}, {1, 3, 512, 1, 1, false},
        {1, 3, 510, 1, 1, true},      {0, 3, 1, 170, 1, false},   {171, 3, 1, 170, 63999, false},
        {170, 3, 1, 170, 63999, true}, {10, 3, 0, 1, 1, false},
    };
    for (const auto &row : rows) {
        output_layout l{row.count, row.colours, row.universe, row.start_slot, row.ppu, 0};
        EXPECT_EQ(layout_problem(l) == nullptr, row.ok)
            << row.count << " LEDs, " << row.colours << " colours, slot " << row.start_slot << ", " << row.ppu
            << " per universe, from " << row.universe;
    }
}

} // namespace

namespace {

// Data pixels 1, 2, 3, ... on a chain by the string's settings; 0 is dark.
TEST(StringSettings, data_pixels_land_on_the_chain_as_the_string_is_wired)
{
    struct example {
        const char *what;
        int count, null_pixels, group;
        bool reverse;
        int zigzag;
        std::vector<uint32_t> chain;
    } const examples[] = {
        {"as wired", 6, 0, 1, false, 0, {1, 2, 3, 4, 5, 6}},
        {"null pixels", 6, 2, 1, false, 0, {0, 0, 1, 2, 3, 4}},
        {"all null", 3, 3, 1, false, 0, {0, 0, 0}},
        {"grouped, the last group short", 7, 0, 3, false, 0, {1, 1, 1, 2, 2, 2, 3}},
        {"reversed", 5, 0, 1, true, 0, {5, 4, 3, 2, 1}},
        {"zigzag", 10, 0, 1, false, 4, {1, 2, 3, 4, 8, 7, 6, 5, 9, 10}},
        {"zigzag, a short odd run", 6, 0, 1, false, 4, {1, 2, 3, 4, 6, 5}},
        {"zigzag longer than the string", 3, 0, 1, false, 8, {1, 2, 3}},
        // L = 10 behind 2 null pixels, 5 data pixels of 2 LEDs each,
        // reversed, then runs of 3 with the odd ones (positions 3-5 and
        // the lone 9) backwards.
        {"all at once", 12, 2, 2, true, 3, {0, 0, 5, 5, 4, 3, 3, 4, 2, 2, 1, 1}},
    };
    for (const auto &e : examples) {
        output_layout l;
        l.count = e.count;
        l.null_pixels = e.null_pixels;
        l.group = e.group;
        l.reverse = e.reverse;
        l.zigzag = e.zigzag;
        ASSERT_EQ(layout_problem(l), nullptr) << e.what;
        std::vector<uint32_t> data(static_cast<size_t>(l.data_pixels()));
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint32_t>(i + 1);
        std::vector<uint32_t> chain(static_cast<size_t>(e.count), 0xDEAD);
        place_on_chain(l, data.data(), chain.data());
        EXPECT_EQ(chain, e.chain) << e.what;
        // The same through the table the map keeps for the output, frame
        // after frame.
        pixel_map map({l});
        map.set_pixels(0, data);
        for (int frame = 0; frame < 2; frame++) {
            std::vector<uint32_t> kept(static_cast<size_t>(e.count), 0xDEAD);
            map.place_on_chain(0, kept.data());
            EXPECT_EQ(kept, e.chain) << e.what << ", frame " << frame;
        }
    }
}

TEST(StringSettings, the_string_takes_only_its_data_pixels_from_the_universes)
{
    // 512 LEDs grouped by 2 behind 2 null pixels: 255 data pixels, two
    // universes of 170 and 85.
    output_layout l;
    l.count = 512;
    l.null_pixels = 2;
    l.group = 2;
    l.universe = 3;
    EXPECT_EQ(l.data_pixels(), 255);
    EXPECT_EQ(l.universes(), 2);
    pixel_map m({l});
    EXPECT_EQ(m.pixels(0).size(), 255u);
    universe_hit hits[2];
    EXPECT_EQ(m.hits(5, hits), 0);
    ASSERT_EQ(m.hits(4, hits), 1);
    m.write_universe(hits[0], std::vector<uint8_t>(512, 0x11));
    EXPECT_EQ(m.pixels(0)[254], 0x111111u);
    EXPECT_EQ(m.pixels(0)[169], 0u);
    // DDP: 255 pixels of 3 bytes from the offset, no more.
    EXPECT_EQ(m.write_ddp(255 * 3, std::vector<uint8_t>(3, 0x22), 3), 0u);

    l.null_pixels = l.count;
    EXPECT_EQ(l.universes(), 0);
}

TEST(StringSettings, bad_settings_are_refused)
{
    const struct {
        int null_pixels, group, zigzag;
        const char *problem;
    } cases[] = {
        {-1, 1, 0, "null_pixels must be 0 to the count"},
        {11, 1, 0, "null_pixels must be 0 to the count"},
        {0, 0, 0, "group must be 1 to 65535"},
        {0, 1, -2, "zigzag must be 0 (off) to 65535"},
    };
    for (const auto &c : cases) {
        output_layout l;
        l.count = 10;
        l.null_pixels = c.null_pixels;
        l.group = c.group;
        l.zigzag = c.zigzag;
        ASSERT_NE(layout_problem(l), nullptr);
        EXPECT_STREQ(layout_problem(l), c.problem);
    }
}

} // namespace
